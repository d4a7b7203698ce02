// dss_console_fill ROOT ARCHIVE COUNT [MANIFEST]: stores COUNT generated
// documents in archive ARCHIVE of a file root, through the store's own
// interface, for the console's browser test and benchmark. Run it before
// the server starts on that root. MANIFEST receives one line per document
// as stored: "id created type retainUntil" (TAB-separated).
//
// Test data only, so it takes two liberties with the store: its clock is
// set back per document (document i is made i * 7 seconds before now, so
// the documents span about a week and date filters have something to
// select), and the store's fsync calls return at once (one sync() at the
// end makes everything durable), so 100,000 documents take seconds.
//
// Document i: one component "data" of 64 to 575 bytes, of type
// application/pdf, image/tiff, text/plain or text/xml (i % 4), under a
// retention of 3650 days when i % 3 == 0 and of none otherwise, with a
// SHA-256 except when i % 10000 == 5. Three reservations two days old are
// left besides, as a client that died would leave them.
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "dsserver/store/file/file_store.h"
#include "libdswire/digest.h"

namespace {

std::atomic<int64_t> fakeNow{0};

int64_t realNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

}  // namespace

extern "C" {
// The store reads its clock through time(); this program sets it.
time_t time(time_t* out) {
  time_t t = static_cast<time_t>(fakeNow.load() ? fakeNow.load() : realNow());
  if (out) *out = t;
  return t;
}
int fsync(int) { return 0; }
int fdatasync(int) { return 0; }
}

namespace {

const char* kTypes[] = {"application/pdf", "image/tiff", "text/plain", "text/xml"};

bool storeOne(Store& store, const std::string& aid, int64_t i, int64_t* bytes, FILE* manifest) {
  std::string id;
  StoreStatus s = store.reserveDocId(aid, "", &id);
  CompMeta meta;
  meta.type = kTypes[i % 4];
  meta.retention = i % 3 == 0 ? "3650" : "none";
  meta.user = "filler";
  std::unique_ptr<UploadSink> sink;
  if (s.ok()) s = store.beginComponent(aid, id, "data", meta, false, &sink);
  if (!s.ok()) {
    fprintf(stderr, "dss_console_fill: document %lld: %s\n", static_cast<long long>(i),
            s.text.c_str());
    return false;
  }
  std::string data = "generated document " + std::to_string(i) + "\n";
  data.resize(64 + static_cast<size_t>(i % 512), static_cast<char>('a' + i % 26));
  Sha256 sha;
  sha.update(data.data(), data.size());
  std::string digest = i % 10000 == 5 ? "" : sha.finish();
  if (!sink->write(data.data(), data.size()) ||
      !(s = store.commitComponent(aid, id, "data", sink.get(), digest, true)).ok()) {
    fprintf(stderr, "dss_console_fill: document %s: %s\n", id.c_str(),
            s.ok() ? sink->lastError().c_str() : s.text.c_str());
    return false;
  }
  *bytes += static_cast<int64_t>(data.size());
  int64_t until = 0;
  Store::retentionEnd(meta.retention, fakeNow, &until);
  if (manifest)
    fprintf(manifest, "%s\t%lld\t%s\t%lld\n", id.c_str(), static_cast<long long>(fakeNow.load()),
            meta.type.c_str(), static_cast<long long>(until));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  long long count = argc == 4 || argc == 5 ? strtoll(argv[3], &end, 10) : -1;
  if (count < 0 || *end != '\0' || count > 10000000) {
    fprintf(stderr, "usage: dss_console_fill ROOT ARCHIVE COUNT [MANIFEST]\n");
    return 2;
  }
  FILE* manifest = argc == 5 ? fopen(argv[4], "w") : nullptr;
  if (argc == 5 && !manifest) {
    perror(argv[4]);
    return 1;
  }
  ArchiveConfig archive;
  archive.id = argv[2];
  FileStore store(argv[1], {archive});
  StoreStatus s = store.open();
  if (!s.ok()) {
    fprintf(stderr, "dss_console_fill: %s\n", s.text.c_str());
    return 1;
  }
  int64_t start = realNow();
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int64_t bytes = 0;
  // The oldest first, so ids and times rise together.
  for (long long i = count - 1; i >= 0; --i) {
    fakeNow = start - 600 - i * 7;
    if (!storeOne(store, archive.id, i, &bytes, manifest)) return 1;
  }
  // A reservation's age is that of its directory.
  for (int r = 0; r < 3; ++r) {
    std::string id;
    if (!store.reserveDocId(archive.id, "", &id).ok()) return 1;
    struct timeval old[2] = {{start - 2 * 86400, 0}, {start - 2 * 86400, 0}};
    std::string dir = std::string(argv[1]) + "/archives/" + archive.id + "/" + id;
    if (utimes(dir.c_str(), old) != 0) perror(dir.c_str());
    if (manifest)
      fprintf(manifest, "%s\t%lld\t\t0\n", id.c_str(), static_cast<long long>(start - 2 * 86400));
  }
  fakeNow = 0;
  if (manifest && fclose(manifest) != 0) {
    perror(argv[4]);
    return 1;
  }
  sync();
  struct timespec t1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double seconds = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  printf("stored %lld documents, %lld bytes, in %.1f s\n", count, static_cast<long long>(bytes),
         seconds);
  return 0;
}

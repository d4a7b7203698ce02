/*
 * Verifies the stored components of an archive by re-reading their data and comparing its SHA-256
 * with the digest kept alongside it. Scrubber holds the running ScrubCounts, one read buffer, the
 * rate limit and the progress line. scrubArchive feeds it documents found as directories below the
 * file store root, and it reads their component files and headers directly. scrubStore feeds it
 * documents listed by a Store, read through ComponentReader. scrubMain parses the command line and
 * picks one of the two paths; for a whole file archive it also keeps the findings and counts as a
 * scrub record.
 */
#include "dsserver/ops/scrub.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "dsserver/console/scrub_record.h"
#include "dsserver/ops/options.h"
#include "dsserver/store/comp_header.h"
#include "dsserver/store/fileio.h"
#include "dsserver/store/open_store.h"
#include "libdswire/digest.h"
#include "libdswire/wire.h"

namespace {

// Bytes hashed per read and the size of the one buffer, so memory does not grow with component
// size.
constexpr size_t kPiece = 1 << 20;

class Scrubber {
 public:
  // `documents` is only the total shown in the progress line; done_ counts up towards it through
  // documentDone().
  Scrubber(int64_t rate, FILE* out, FILE* progress, int64_t documents)
      : rate_(rate), out_(out), progress_(progress), documents_(documents), buffer_(kPiece) {}
  // Clearing here leaves no progress text behind once scrubbing ends.
  ~Scrubber() { clearProgress(); }

  // One document done: counted for the progress line.
  void documentDone() {
    ++done_;
    showProgress(false);
  }

  void document(const std::string& aid, const std::string& dir, const std::string& docid) {
    std::vector<std::string> names;
    // When the directory cannot be listed, the whole document counts as one unreadable entry and
    // none of its components are counted.
    if (!fileio::listDir(dir, &names)) {
      say("UNREADABLE %s %s: cannot list the document\n", aid.c_str(), docid.c_str());
      ++counts.unreadable;
      return;
    }
    // Sorted so findings come out in a stable name order.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string name;
      // Only entries named "c_" plus a name that wire::decode accepts are components; any other
      // file is skipped.
      if (n.compare(0, 2, "c_") != 0 || !wire::decode(n.substr(2), &name)) continue;
      component(aid, docid, name, dir + "/" + n);
    }
  }

  // The same through the Store interface (engines other than files).
  void document(Store* store, const std::string& aid, const std::string& docid) {
    DocInfo info;
    StoreStatus st = store->docStatus(aid, docid, &info);
    if (!st.ok()) {
      say("UNREADABLE %s %s: %s\n", aid.c_str(), docid.c_str(), st.text.c_str());
      ++counts.unreadable;
      return;
    }
    for (const auto& c : info.comps) {
      ++counts.components;
      std::string where = aid + " " + docid + " " + c.name;
      std::unique_ptr<ComponentReader> reader;
      st = store->openRead(aid, docid, c.name, &reader);
      if (!st.ok()) {
        say("UNREADABLE %s: %s\n", where.c_str(), st.text.c_str());
        ++counts.unreadable;
        continue;
      }
      // With no stored digest there is nothing to compare, so the data is not read at all.
      if (reader->digest().empty()) {
        say("NO DIGEST %s: stored without a digest\n", where.c_str());
        ++counts.withoutDigest;
        continue;
      }
      Sha256 sha;
      bool ok = true;
      // Reads from offset 0 up to length() in pieces of at most kPiece; e.g. a 2.5 MiB component
      // is read as 1, 1 and 0.5 MiB.
      for (int64_t at = 0; at < reader->length();) {
        size_t n = static_cast<size_t>(std::min<int64_t>(reader->length() - at, kPiece));
        if (!reader->read(at, buffer_.data(), n)) {
          ok = false;
          break;
        }
        sha.update(buffer_.data(), n);
        at += static_cast<int64_t>(n);
        pace(static_cast<int64_t>(n));
      }
      if (!ok) {
        say("UNREADABLE %s: %s\n", where.c_str(), reader->lastError().c_str());
        ++counts.unreadable;
        continue;
      }
      std::string now = sha.finish();
      if (now != reader->digest()) {
        say("MISMATCH %s: stored SHA-256 %s, data now %s\n", where.c_str(),
            reader->digest().c_str(), now.c_str());
        ++counts.mismatches;
      }
    }
  }

  ScrubCounts counts;

 private:
  void component(const std::string& aid, const std::string& docid, const std::string& name,
                 const std::string& path) {
    // Counted before opening, so a component that then fails still counts among the components.
    ++counts.components;
    std::string where = aid + " " + docid + " " + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    CompMeta meta;
    int64_t header = 0;
    struct stat sb;
    // Failing to open, parse the header or fstat all make the component unreadable; only a failed
    // open has an errno to print.
    if (fd < 0 || !readCompHeader(fd, &meta, &header) || ::fstat(fd, &sb) != 0) {
      say("UNREADABLE %s: %s\n", where.c_str(), fd < 0 ? strerror(errno) : "malformed header");
      ++counts.unreadable;
      if (fd >= 0) ::close(fd);
      return;
    }
    if (meta.digest.empty()) {
      say("NO DIGEST %s: stored without a digest\n", where.c_str());
      ++counts.withoutDigest;
      ::close(fd);
      return;
    }
    Sha256 sha;
    // Hashing starts after the header that readCompHeader measured, so only the data bytes are
    // compared with meta.digest; the st_size taken by fstat bounds the loop.
    int64_t at = header;
    bool ok = true;
    while (at < sb.st_size) {
      size_t n = static_cast<size_t>(std::min<int64_t>(sb.st_size - at, kPiece));
      // A short read counts as a failure, so a file that shrinks while it is read is reported
      // unreadable rather than hashed short.
      if (fileio::preadFull(fd, buffer_.data(), n, at) != static_cast<int64_t>(n)) {
        ok = false;
        break;
      }
      sha.update(buffer_.data(), n);
      at += static_cast<int64_t>(n);
      pace(static_cast<int64_t>(n));
    }
    ::close(fd);
    if (!ok) {
      say("UNREADABLE %s: %s\n", where.c_str(), strerror(errno));
      ++counts.unreadable;
      return;
    }
    std::string now = sha.finish();
    if (now != meta.digest) {
      say("MISMATCH %s: stored SHA-256 %s, data now %s\n", where.c_str(), meta.digest.c_str(),
          now.c_str());
      ++counts.mismatches;
    }
  }

  // A finding on its own line, never behind the progress line.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    clearProgress();
    va_list args;
    va_start(args, format);
    vfprintf(out_, format, args);
    va_end(args);
    fflush(out_);
  }

  // "scrubbed D of N documents, C components, B bytes" on one line that
  // each showing overwrites: at once the first time, then at most twice a
  // second (`force`: now).
  void showProgress(bool force) {
    if (!progress_) return;
    auto now = std::chrono::steady_clock::now();
    if (shown_ && !force && now - lastShown_ < std::chrono::milliseconds(500)) return;
    // In the test the first line appears after d1's first 9-byte piece and reads "0 of 2
    // documents", because documentDone has not yet run.
    fprintf(progress_, "\rscrubbed %lld of %lld documents, %lld components, %lld bytes",
            static_cast<long long>(done_), static_cast<long long>(documents_),
            static_cast<long long>(counts.components), static_cast<long long>(counts.bytes));
    fflush(progress_);
    shown_ = true;
    lastShown_ = now;
  }
  void clearProgress() {
    if (!progress_ || !shown_) return;
    // A carriage return followed by the ANSI erase-to-end-of-line sequence. shown_ then goes
    // false, so a second clear writes nothing.
    fputs("\r\033[K", progress_);
    fflush(progress_);
    shown_ = false;
  }

  // Sleeps so that no more than rate_ bytes a second are read.
  void pace(int64_t n) {
    counts.bytes += n;
    showProgress(false);
    // rate_ 0 means no limit.
    if (rate_ <= 0) return;
    // The schedule is cumulative from construction: at rate_ 1048576, after 3 MiB reading waits
    // until start_ + 3 s. sleep_until returns at once when that time has passed, so after a slow
    // stretch later pieces go unpaced until the total is back on schedule.
    auto due = start_ + std::chrono::microseconds(counts.bytes * 1000000 / rate_);
    std::this_thread::sleep_until(due);
  }

  int64_t rate_;
  FILE* out_;
  FILE* progress_;  // null: no progress line
  int64_t documents_;
  int64_t done_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point lastShown_;
  std::vector<char> buffer_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

// With `docid` given, the archive is not listed; a missing document directory then shows up as an
// unreadable document.
ScrubCounts scrubArchive(const std::string& root, const std::string& aid, const std::string& docid,
                         int64_t bytesPerSecond, FILE* out, FILE* progress) {
  std::string archiveDir = root + "/archives/" + aid;
  std::vector<std::string> names, docs;
  if (!docid.empty()) {
    docs.push_back(docid);
  } else if (!fileio::listDir(archiveDir, &names)) {
    fprintf(out, "UNREADABLE %s: cannot list the archive\n", aid.c_str());
    ScrubCounts c;
    ++c.unreadable;
    return c;
  }
  std::sort(names.begin(), names.end());
  for (const auto& d : names)
    if (d[0] != '.' && fileio::isDir(archiveDir + "/" + d)) docs.push_back(d);
  Scrubber scrubber(bytesPerSecond, out, progress, static_cast<int64_t>(docs.size()));
  for (const auto& d : docs) {
    scrubber.document(aid, archiveDir + "/" + d, d);
    scrubber.documentDone();
  }
  return scrubber.counts;
}

ScrubCounts scrubStore(Store* store, const std::string& aid, const std::string& docid,
                       int64_t bytesPerSecond, FILE* out, FILE* progress) {
  std::vector<std::string> docs;
  if (!docid.empty()) {
    docs.push_back(docid);
  } else {
    // Documents are scrubbed in the order listDocuments returns, without sorting.
    StoreStatus st = store->listDocuments(aid, &docs);
    if (!st.ok()) {
      fprintf(out, "UNREADABLE %s: %s\n", aid.c_str(), st.text.c_str());
      ScrubCounts c;
      ++c.unreadable;
      return c;
    }
  }
  Scrubber scrubber(bytesPerSecond, out, progress, static_cast<int64_t>(docs.size()));
  for (const auto& d : docs) {
    scrubber.document(store, aid, d);
    scrubber.documentDone();
  }
  return scrubber.counts;
}

int scrubMain(int argc, char** argv) {
  const char usage[] =
      "usage: dsserver scrub [--rate MIB_PER_SECOND] (--root DIR | --store rados\n"
      "                      --ceph-conf FILE --pool NAME [--ceph-id NAME]\n"
      "                      [--ceph-namespace PREFIX]) ARCHIVE [DOCID]\n";
  StoreChoice choice;
  int64_t rate = 0;
  std::vector<std::string> rest;
  // argv[1] is the subcommand.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.compare(0, 2, "--") == 0 && i + 1 < argc && a != "--rate" &&
        applyStoreOption(a.substr(2), argv[i + 1], &choice)) {
      ++i;
    } else if (a == "--rate" && i + 1 < argc) {
      std::string v = argv[++i];
      // The rate is in MiB per second, with 0 meaning no limit. The 1000000 cap keeps rate * 1024
      // * 1024 well inside int64_t.
      if (!wire::parseInt64(v, &rate) || rate < 0 || rate > 1000000) {
        fprintf(stderr, "dsserver scrub: bad rate '%s'\n%s", v.c_str(), usage);
        return 2;
      }
    } else if (a.compare(0, 2, "--") == 0) {
      fprintf(stderr, "dsserver scrub: unknown option %s\n%s", a.c_str(), usage);
      return 2;
    } else {
      rest.push_back(a);
    }
  }
  std::string error;
  if (!checkStoreChoice(choice, &error)) {
    fprintf(stderr, "dsserver scrub: %s\n%s", error.c_str(), usage);
    return 2;
  }
  // One archive id, optionally followed by one document id.
  if (rest.empty() || rest.size() > 2 || !wire::isArchiveId(rest[0]) ||
      (rest.size() == 2 && !wire::isDocId(rest[1]))) {
    fputs(usage, stderr);
    return 2;
  }
  std::string docid = rest.size() == 2 ? rest[1] : "";
  // A progress line for an operator at a terminal; none into logs.
  FILE* progress = isatty(fileno(stderr)) ? stderr : nullptr;
  ScrubCounts c;
  if (choice.engine == "file") {
    // The files are read directly: a serving server's store stays as it is.
    if (!docid.empty() && !fileio::isDir(choice.root + "/archives/" + rest[0] + "/" + docid)) {
      fprintf(stderr, "dsserver scrub: no document '%s' in archive '%s'\n", docid.c_str(),
              rest[0].c_str());
      return 1;
    }
    // A whole archive's result is kept for the console, findings and all.
    std::vector<std::string> findings;
    // Only a whole-archive scrub gets a tee stream; a single document's findings go straight to
    // stdout and no record is written.
    FILE* out = docid.empty() ? teeLines(stdout, &findings) : nullptr;
    c = scrubArchive(choice.root, rest[0], docid, rate * 1024 * 1024, out ? out : stdout, progress);
    if (out) {
      // The tee stream is closed before its findings are copied into the record.
      fclose(out);
      // The record is stamped with the time the scrub ended.
      ScrubRecord record{static_cast<int64_t>(time(nullptr)),
                         c.components,
                         c.bytes,
                         c.mismatches,
                         c.unreadable,
                         c.withoutDigest,
                         findings};
      if (!writeScrubRecord(choice.root, rest[0], record, &error))
        fprintf(stderr, "dsserver scrub: result not kept for the console: %s\n", error.c_str());
    }
  } else {
    std::unique_ptr<Store> store;
    ArchiveConfig archive;
    archive.id = rest[0];
    StoreStatus st = openStore(choice, {archive}, &store);
    if (!st.ok()) {
      fprintf(stderr, "dsserver scrub: %s\n", st.text.c_str());
      return 1;
    }
    // Checked up front so a wrong id is a missing-document error with exit 1, not an unreadable
    // finding.
    if (!docid.empty() && !store->hasDocument(rest[0], docid)) {
      fprintf(stderr, "dsserver scrub: no document '%s' in archive '%s'\n", docid.c_str(),
              rest[0].c_str());
      return 1;
    }
    c = scrubStore(store.get(), rest[0], docid, rate * 1024 * 1024, stdout, progress);
  }
  // The summary goes to stdout directly, after the tee stream is closed, so it is not among the
  // recorded findings.
  printf(
      "scrubbed %lld components, %lld bytes: %lld mismatches, %lld unreadable, "
      "%lld without digest\n",
      static_cast<long long>(c.components), static_cast<long long>(c.bytes),
      static_cast<long long>(c.mismatches), static_cast<long long>(c.unreadable),
      static_cast<long long>(c.withoutDigest));
  // Components without a digest are reported but do not fail the run.
  return c.mismatches > 0 || c.unreadable > 0 ? 1 : 0;
}

/*
 * Keeps documents as directories below <root>/archives/<archive>, each component as a file
 * "c_<encoded name>" that starts with a component header, and document attributes in an optional
 * ".doc" file. Uploads are written to files in tmp/ and then linked or renamed into place under
 * the document's striped shared_mutex, with files and directories synced before success is
 * reported. A meta document holds its members in one META_DOCUMENT data file plus an index of
 * fixed-length records, which open() repairs after a crash. open() must succeed before ids are
 * handed out, because nextId refuses while no instance is claimed.
 */
#include "dsserver/store/file/file_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "dsserver/store/comp_header.h"
#include "dsserver/store/file/temp_file.h"
#include "dsserver/store/fileio.h"
#include "dsserver/store/store_util.h"
#include "libdswire/digest.h"
#include "libdswire/member_id.h"
#include "libdswire/meta_index.h"
#include "libdswire/wire.h"

using storeutil::checkCompName;
using storeutil::checkMeta;
using storeutil::checkNewComponent;
using storeutil::checkOwnDocId;
using storeutil::fail;
using storeutil::isMemberId;
using storeutil::now;
using storeutil::okStatus;
using storeutil::retentionRuns;
using storeutil::underRetention;

namespace {

// Name of the per-document attribute file; it lacks the "c_" prefix, so every scan of component
// files passes it over.
const char kDocAttrs[] = ".doc";
using metaindex::kDataName;
using metaindex::kIndexName;
constexpr int64_t kIndexHeaderLength = metaindex::kHeaderLength;
constexpr int64_t kRecordLength = metaindex::kRecordLength;

// Reads errno when called, so callers build the status before any cleanup call that could change
// errno.
StoreStatus ioFailure(const std::string& what) {
  return fail(StoreError::kIo, what + ": " + fileio::errnoText());
}

// Whether `length` bytes at `a` of one file equal those at `b` of another.
bool sameBytes(int fdA, int64_t a, int fdB, int64_t b, int64_t length) {
  // Compares in 64 KiB chunks; a short read counts as a difference, and a length of 0 counts as
  // equal.
  std::vector<char> x(65536), y(65536);
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(length, 65536));
    if (fileio::preadFull(fdA, x.data(), n, a) != static_cast<int64_t>(n) ||
        fileio::preadFull(fdB, y.data(), n, b) != static_cast<int64_t>(n) ||
        memcmp(x.data(), y.data(), n) != 0)
      return false;
    a += static_cast<int64_t>(n);
    b += static_cast<int64_t>(n);
    length -= static_cast<int64_t>(n);
  }
  return true;
}

// Owns a descriptor and closes it on scope exit unless release() has handed it to another owner,
// as the read handles do.
struct Fd {
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
  int fd;
};

// What the index of a meta document says.
struct IndexState {
  int64_t fileHeader = 0;  // component header of the index file
  int64_t records = 0;     // whole records
  int64_t dataEnd = 0;     // end of the last member in META_DOCUMENT
  int64_t fileSize = 0;
};

// Reads the index's component header, checks the index magic that follows it, then counts whole
// records from the file size, so a trailing partial record left by a crash is not counted. dataEnd
// comes from the last record as offset + length, measured from the start of META_DOCUMENT's data
// rather than from the start of its file.
bool readIndexState(int fd, IndexState* st) {
  CompMeta meta;
  if (!readCompHeader(fd, &meta, &st->fileHeader)) return false;
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return false;
  st->fileSize = sb.st_size;
  char head[kIndexHeaderLength];
  if (fileio::preadFull(fd, head, sizeof head, st->fileHeader) != kIndexHeaderLength ||
      memcmp(head, metaindex::kHeader, kIndexHeaderLength) != 0) {
    errno = EINVAL;
    return false;
  }
  // Example: with body = 2 * kRecordLength + 5, records is 2 and the 5 trailing bytes are ignored.
  int64_t body = sb.st_size - st->fileHeader - kIndexHeaderLength;
  st->records = body / kRecordLength;
  st->dataEnd = 0;
  if (st->records > 0) {
    char rec[kRecordLength];
    int64_t at = st->fileHeader + kIndexHeaderLength + (st->records - 1) * kRecordLength;
    if (fileio::preadFull(fd, rec, kRecordLength, at) != kRecordLength) return false;
    metaindex::Record last;
    if (!metaindex::parseRecord(rec, kRecordLength, &last)) {
      errno = EINVAL;
      return false;
    }
    st->dataEnd = last.offset + last.length;
  }
  return true;
}

// Records are numbered from 1; a record whose stored index differs from n is treated as
// unreadable.
bool readRecord(int fd, const IndexState& st, int n, int64_t* offset, int64_t* length) {
  if (n < 1 || n > st.records) return false;
  char rec[kRecordLength];
  int64_t at = st.fileHeader + kIndexHeaderLength + (n - 1) * kRecordLength;
  if (fileio::preadFull(fd, rec, kRecordLength, at) != kRecordLength) return false;
  metaindex::Record r;
  if (!metaindex::parseRecord(rec, kRecordLength, &r) || r.index != n) return false;
  *offset = r.offset;
  *length = r.length;
  return true;
}

}  // namespace

// Closes only a descriptor it still owns; openRead sets fd to -1 after passing it on.
FileStore::ReadHandle::~ReadHandle() {
  if (fd >= 0) ::close(fd);
}

namespace {

// An upload into a file in tmp/.
class FileSink : public UploadSink {
 public:
  bool write(const char* data, size_t length) override {
    if (file.write(data, length)) return true;
    error_ = fileio::errnoText();
    return false;
  }
  // Payload size: the header written by beginComponent is excluded.
  int64_t size() const override { return file.size() - file.headerLength; }
  std::string lastError() const override { return error_; }

  TempFile file;

 private:
  std::string error_;
};

// Only this store's own sinks come back to it.
TempFile* fileOf(UploadSink* data) {
  // Any other sink yields nullptr, which the commit methods turn into a failure.
  auto* sink = dynamic_cast<FileSink*>(data);
  return sink ? &sink->file : nullptr;
}

StoreStatus noDocument(const std::string& docid) {
  return fail(StoreError::kNoDocument, "no document '" + docid + "'");
}

StoreStatus foreignUpload() { return fail(StoreError::kIo, "the upload belongs to another store"); }

class FileReader : public ComponentReader {
 public:
  // Takes ownership of fd; offset is where the payload starts in the file, so reads are relative
  // to the payload.
  FileReader(int fd, int64_t offset, int64_t length, std::string digest)
      : fd_(fd), offset_(offset), length_(length), digest_(std::move(digest)) {}
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  int64_t length() const override { return length_; }
  const std::string& digest() const override { return digest_; }
  bool read(int64_t offset, char* buffer, size_t length) const override {
    if (fileio::preadFull(fd_, buffer, length, offset_ + offset) == static_cast<int64_t>(length))
      return true;
    // read is const, so the last error is mutable and guarded by its own mutex.
    std::lock_guard<std::mutex> guard(errorMutex_);
    error_ = fileio::errnoText();
    return false;
  }
  std::string lastError() const override {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return error_;
  }

 private:
  int fd_;
  int64_t offset_, length_;
  std::string digest_;
  mutable std::mutex errorMutex_;
  mutable std::string error_;
};

}  // namespace

// ---- FileStore ---------------------------------------------------------------

FileStore::FileStore(std::string root, std::vector<ArchiveConfig> archives, StoreMetrics* metrics)
    : root_(std::move(root)),
      archives_(std::move(archives)),
      metrics_(StoreMetrics::orNone(metrics)),
      archiveSync_([this](const std::string& dir) { return syncArchiveDir(dir); }) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// Closes the archive directory descriptors opened by open().
FileStore::~FileStore() {
  for (const auto& [dir, fd] : archiveFds_) ::close(fd);
}

// Uses the descriptor open() kept for a configured archive; any other path is synced by name.
bool FileStore::syncArchiveDir(const std::string& dir) {
  auto it = archiveFds_.find(dir);
  if (it == archiveFds_.end()) return fileio::syncDir(dir);
  return fileio::syncFd(it->second);
}

// Member ids never count as documents here; they exist only as records of their base meta
// document.
bool FileStore::hasDocument(const std::string& aid, const std::string& docid) {
  return wire::isArchiveId(aid) && hasArchive(aid) && wire::isDocId(docid) && !isMemberId(docid) &&
         fileio::isDir(docDir(aid, docid));
}

bool FileStore::hasArchive(const std::string& aid) const {
  for (const auto& a : archives_)
    if (a.id == aid) return true;
  return false;
}

std::string FileStore::docDir(const std::string& aid, const std::string& docid) const {
  return archiveDir(aid) + "/" + docid;
}

std::string FileStore::archiveDir(const std::string& aid) const {
  return root_ + "/archives/" + aid;
}

// Component files are "c_" plus wire::encode of the name; docStatus decodes the name back from the
// file name.
std::string FileStore::compFileName(const std::string& name) { return "c_" + wire::encode(name); }

// Documents share a fixed set of locks chosen by a hash of "aid/docid", so two documents may map
// to one stripe and then merely serialize. Member operations lock the stripe of their base id.
std::shared_mutex& FileStore::lockFor(const std::string& aid, const std::string& docid) {
  size_t h = std::hash<std::string>()(aid + "/" + docid);
  return stripes_[h % (sizeof stripes_ / sizeof stripes_[0])];
}

// Creates the root, tmp/ and archives/ directories and deletes whatever tmp/ holds from an earlier
// run. Then, for each configured archive, it creates the directory, keeps an open descriptor to it
// and repairs its meta documents; last it claims a fresh instance. Descriptors from an earlier
// open() are closed first, so calling it again does not leak them.
StoreStatus FileStore::open() {
  if (!fileio::makeDirs(root_)) return ioFailure("cannot create " + root_);
  if (!fileio::makeDirs(tmpDir()) || !fileio::makeDirs(root_ + "/archives"))
    return ioFailure("cannot create the directories below " + root_);
  std::vector<std::string> names;
  if (!fileio::listDir(tmpDir(), &names)) return ioFailure("cannot read " + tmpDir());
  // Leftovers are uploads never committed and directories that deleteDoc moved aside but did not
  // finish removing.
  for (const auto& n : names)
    if (!fileio::removeTree(tmpDir() + "/" + n))
      return ioFailure("cannot remove leftover " + tmpDir() + "/" + n);

  for (const auto& [dir, fd] : archiveFds_) ::close(fd);
  archiveFds_.clear();
  for (const auto& a : archives_) {
    std::string dir = root_ + "/archives/" + a.id;
    if (!fileio::makeDirs(dir)) return ioFailure("cannot create " + dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ioFailure("cannot open " + dir);
    archiveFds_[dir] = fd;
    if (!fileio::listDir(dir, &names)) return ioFailure("cannot read " + dir);
    for (const auto& d : names) {
      // Meta documents always have .doc; only those need a look.
      DocInfo info;
      // A document whose .doc cannot be read is skipped rather than failing the start.
      if (fileio::exists(dir + "/" + d + "/" + kDocAttrs) && readDocAttrs(dir + "/" + d, &info) &&
          info.type == "MTA" && !repairMeta(dir + "/" + d))
        return ioFailure("cannot repair meta document " + dir + "/" + d);
    }
  }
  return claimInstance();
}

// Every start takes an instance no id below the root begins with and none
// the registry lists, so a root restored from a copy never hands out an id
// it gave before: the ids it gave after the copy was made begin with an
// instance the copy does not know, and a new one is drawn from 2^32. The
// file "instance" and its counter "idmark" of older versions stay as they
// are (their instance counts as used), so an older version put back
// continues its own series.
StoreStatus FileStore::claimInstance() {
  std::set<std::string> used;
  std::string text;
  // Both the registry and the older single-instance file are read; the first 8 characters of each
  // line count as used, and a missing file is fine.
  for (const char* file : {"instances", "instance"}) {
    if (!fileio::readSmallFile(root_ + "/" + file, 16 << 20, &text)) {
      if (errno != ENOENT) return ioFailure("cannot read " + root_ + "/" + file);
      continue;
    }
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (end - at >= 8) used.insert(text.substr(at, 8));
      at = end + 1;
    }
  }
  std::vector<std::string> archives, names;
  if (!fileio::listDir(root_ + "/archives", &archives))
    return ioFailure("cannot read " + root_ + "/archives");
  // The first 8 characters of every entry of every archive directory count too, including archives
  // no longer configured; an unreadable archive is skipped.
  for (const auto& a : archives) {
    if (!fileio::listDir(root_ + "/archives/" + a, &names)) continue;
    for (const auto& d : names)
      if (d.size() >= 8) used.insert(d.substr(0, 8));
  }
  std::string hex;
  // Draws 32 random bits as 8 hex digits, giving up after 100 draws that all hit used instances.
  for (int attempt = 0; attempt < 100 && hex.empty(); ++attempt) {
    unsigned char bytes[4];
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
      return ioFailure("cannot get random bytes");
    char digits[9];
    snprintf(digits, sizeof digits, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    if (!used.count(digits)) hex = digits;
  }
  if (hex.empty()) return fail(StoreError::kIo, "no free instance id found");
  // Durable in the registry before the first id of it goes out.
  std::string registry;
  // Appends a newline first when the existing registry lacks one, so the new instance stays on a
  // line of its own.
  if (fileio::readSmallFile(root_ + "/instances", 16 << 20, &registry) && !registry.empty() &&
      registry.back() != '\n')
    registry += '\n';
  registry += hex + "\n";
  if (!fileio::replaceFile(tmpDir(), root_, "instances", registry))
    return ioFailure("cannot write " + root_ + "/instances");
  // Restarts the counter: ids of the new instance begin at 000000000000.
  std::lock_guard<std::mutex> guard(idMutex_);
  instance_ = hex;
  nextId_ = 0;
  return okStatus();
}

// Brings a meta document back to what its index acknowledges: without an index the data file is
// removed, a partial record is cut from the index, and data behind the last record is cut from
// META_DOCUMENT. Example: a crash after a member's data was appended but before its record was
// written leaves extra bytes past header + dataEnd, which the truncation drops. Returns false only
// when a removal, truncation or sync fails.
bool FileStore::repairMeta(const std::string& dir) {
  std::string indexPath = dir + "/" + compFileName(kIndexName);
  std::string dataPath = dir + "/" + compFileName(kDataName);
  Fd index(::open(indexPath.c_str(), O_RDWR | O_CLOEXEC));
  if (index.fd < 0) {
    if (errno != ENOENT) return false;
    // Data without any record: never acknowledged, so it goes.
    if (::unlink(dataPath.c_str()) != 0 && errno != ENOENT) return false;
    return fileio::syncDir(dir);
  }
  IndexState st;
  // A damaged index is left as it is and reported as true, so the store still starts.
  if (!readIndexState(index.fd, &st)) return true;  // left for readers to see
  int64_t whole = st.fileHeader + kIndexHeaderLength + st.records * kRecordLength;
  if (st.fileSize > whole) {
    if (::ftruncate(index.fd, whole) != 0 || !fileio::syncFd(index.fd)) return false;
  }
  Fd data(::open(dataPath.c_str(), O_RDWR | O_CLOEXEC));
  if (data.fd < 0) return errno == ENOENT;
  CompMeta meta;
  int64_t header = 0;
  struct stat sb;
  if (!readCompHeader(data.fd, &meta, &header) || ::fstat(data.fd, &sb) != 0) return true;
  if (sb.st_size > header + st.dataEnd) {
    if (::ftruncate(data.fd, header + st.dataEnd) != 0 || !fileio::syncFd(data.fd)) return false;
  }
  return true;
}

// Example: instance "0a1b2c3d" with counter 7 gives "0a1b2c3d000000000007"; the 12-digit zero
// padding keeps string order equal to creation order within an instance.
StoreStatus FileStore::nextId(std::string* id) {
  std::lock_guard<std::mutex> guard(idMutex_);
  if (instance_.empty()) return fail(StoreError::kIo, "the store is not open");
  char digits[32];
  snprintf(digits, sizeof digits, "%012lld", static_cast<long long>(nextId_++));
  *id = instance_ + digits;
  return okStatus();
}

// Both plain document ids and member ids pass here; whether a member id is acceptable is up to the
// caller.
StoreStatus FileStore::checkIds(const std::string& aid, const std::string& docid) const {
  if (!wire::isArchiveId(aid)) return fail(StoreError::kBadRequest, "malformed archive id");
  if (!hasArchive(aid)) return fail(StoreError::kUnknownArchive, "unknown archive '" + aid + "'");
  if (!wire::isDocId(docid) && !wire::isMemberDocId(docid))
    return fail(StoreError::kBadRequest, "malformed document id");
  return okStatus();
}

StoreStatus FileStore::checkOwnIds(const std::string& aid, const std::string& docid) const {
  StoreStatus s = checkIds(aid, docid);
  return s.ok() ? checkOwnDocId(docid) : s;
}

// Any failure, including unreadable attributes, is reported as no document.
StoreStatus FileStore::readExistingDoc(const std::string& dir, const std::string& docid,
                                       DocInfo* info) const {
  if (!fileio::isDir(dir) || !readDocAttrs(dir, info))
    return fail(StoreError::kNoDocument, "no document '" + docid + "'");
  return okStatus();
}

// Reads .doc, at most 4096 bytes. When only that file is missing from an existing directory, the
// attributes are derived from the components instead. Numbers in .doc that do not parse do not
// make the read fail.
bool FileStore::readDocAttrs(const std::string& dir, DocInfo* info) const {
  std::string text;
  if (!fileio::readSmallFile(dir + "/" + kDocAttrs, 4096, &text)) {
    if (errno != ENOENT || !fileio::isDir(dir)) return false;
    return attrsFromComps(dir, info);
  }
  wire::Fields f;
  if (!wire::parseFields(text, &f)) return false;
  *info = DocInfo();
  info->type = f["type"];
  wire::parseInt64(f["created"], &info->created);
  wire::parseInt64(f["retainUntil"], &info->retainUntil);
  info->locked = f["locked"] == "1";
  return true;
}

// Attributes of a document without .doc: created when its earliest
// component was (the directory's time while it has none), retained as long
// as its longest retained component is.
bool FileStore::attrsFromComps(const std::string& dir, DocInfo* info) const {
  struct stat sb;
  std::vector<std::string> names;
  if (::stat(dir.c_str(), &sb) != 0 || !fileio::listDir(dir, &names)) return false;
  *info = DocInfo();
  info->created = sb.st_mtime;
  bool first = true;
  for (const auto& n : names) {
    if (n.compare(0, 2, "c_") != 0) continue;
    Fd fd(::open((dir + "/" + n).c_str(), O_RDONLY | O_CLOEXEC));
    CompMeta meta;
    int64_t header = 0;
    if (fd.fd < 0 || !readCompHeader(fd.fd, &meta, &header)) continue;
    if (first || meta.created < info->created) info->created = meta.created;
    first = false;
    // Retention rule: components with retainUntil 100, 0 and 200 give 200; any component with -1
    // gives -1, which no later value replaces; 0 never raises it. Components whose header cannot
    // be read are skipped.
    if (meta.retainUntil != 0 && info->retainUntil != -1 &&
        (meta.retainUntil == -1 || meta.retainUntil > info->retainUntil))
      info->retainUntil = meta.retainUntil;
  }
  return true;
}

// The archive directory is found by cutting dir at its last slash.
bool FileStore::writeDocAttrs(const std::string& dir, const DocInfo& info) {
  // .doc stands for a document whose directory is durable: the archive
  // directory is synced before the first one is written.
  if (!fileio::exists(dir + "/" + kDocAttrs) &&
      !archiveSync_.sync(dir.substr(0, dir.find_last_of('/'))))
    return false;
  wire::Fields f;
  f["type"] = info.type;
  f["created"] = std::to_string(info.created);
  f["retainUntil"] = std::to_string(info.retainUntil);
  f["locked"] = info.locked ? "1" : "0";
  return fileio::replaceFile(tmpDir(), dir, kDocAttrs, wire::formatFields(f));
}

// Called with the document's lock held.
StoreStatus FileStore::ensureDoc(const std::string& aid, const std::string& docid,
                                 const std::string& type, int64_t retainUntil) {
  // Creates the document directory if needed and writes .doc whenever it is new or absent, or the
  // type or retention changes. The retention only grows: -1 is kept, a non-zero value replaces a
  // smaller one, and 0 changes nothing. If writing .doc fails for a directory made here, the
  // directory is removed again and the archive directory synced.
  std::string dir = docDir(aid, docid);
  bool fresh = false;
  if (!fileio::isDir(dir)) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      return ioFailure("cannot create document " + docid);
    fresh = true;
    metrics_->countStored(aid, 1, 0);
  }
  DocInfo info;
  if (!fresh && !readDocAttrs(dir, &info))
    return ioFailure("cannot read attributes of document " + docid);
  // A missing .doc is written now, freezing the attributes that were derived from the components.
  bool change = fresh || !fileio::exists(dir + "/" + kDocAttrs);
  if (fresh) info.created = now();
  if (!type.empty() && info.type != type) {
    info.type = type;
    change = true;
  }
  if (retainUntil != 0 && info.retainUntil != -1 &&
      (retainUntil == -1 || retainUntil > info.retainUntil)) {
    info.retainUntil = retainUntil;
    change = true;
  }
  if (change && !writeDocAttrs(dir, info)) {
    StoreStatus failed = ioFailure("cannot write attributes of document " + docid);
    if (fresh && ::rmdir(dir.c_str()) == 0) fileio::syncDir(root_ + "/archives/" + aid);
    return failed;
  }
  return okStatus();
}

// A wanted id gets one attempt and kExists if it is taken; a generated id is retried on collision
// up to 1000 times. mkdir is the claim, so two callers cannot get the same id. The archive
// directory is not synced here; commitComponent or writeDocAttrs does that later.
StoreStatus FileStore::reserveDocId(const std::string& aid, const std::string& wanted,
                                    std::string* id) {
  if (!wire::isArchiveId(aid)) return fail(StoreError::kBadRequest, "malformed archive id");
  if (!hasArchive(aid)) return fail(StoreError::kUnknownArchive, "unknown archive '" + aid + "'");
  if (!wanted.empty()) {
    StoreStatus s = checkOwnDocId(wanted);
    if (!s.ok()) return s;
  }
  std::string archiveDir = root_ + "/archives/" + aid;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = wanted;
    if (candidate.empty()) {
      StoreStatus s = nextId(&candidate);
      if (!s.ok()) return s;
    }
    std::string dir = archiveDir + "/" + candidate;
    if (::mkdir(dir.c_str(), 0755) != 0) {
      if (errno != EEXIST) return ioFailure("cannot create document");
      if (!wanted.empty())
        return fail(StoreError::kExists, "document id '" + wanted + "' is in use");
      continue;
    }
    *id = candidate;
    metrics_->countStored(aid, 1, 0);
    return okStatus(true);
  }
  return fail(StoreError::kIo, "no free document id found");
}

// Validates the request, writes the component header into a new temp file and hands back a sink
// for the payload; nothing under the document changes until commitComponent.
StoreStatus FileStore::beginComponent(const std::string& aid, const std::string& docid,
                                      const std::string& name, CompMeta meta, bool update,
                                      std::unique_ptr<UploadSink>* out) {
  StoreStatus s = checkIds(aid, docid);
  if (!s.ok()) return s;
  s = checkNewComponent(docid, name, &meta);
  if (!s.ok()) return s;
  // Without a readable old component, the attributes set by checkNewComponent stand.
  if (update && meta.retention.empty()) {
    // An update keeps the retention of the component it replaces.
    Fd old(::open((docDir(aid, docid) + "/" + compFileName(name)).c_str(), O_RDONLY | O_CLOEXEC));
    CompMeta previous;
    int64_t header = 0;
    if (old.fd >= 0 && readCompHeader(old.fd, &previous, &header)) {
      meta.retention = previous.retention;
      meta.retainUntil = previous.retainUntil;
    }
  }
  auto sink = std::make_unique<FileSink>();
  TempFile* file = &sink->file;
  if (!file->create(tmpDir())) return ioFailure("cannot create a file");
  std::string header = formatCompHeader(meta);
  if (!file->write(header.data(), header.size())) return ioFailure("cannot write a file");
  // Recorded so that the sink's size() and later commits skip the header.
  file->headerLength = static_cast<int64_t>(header.size());
  *out = std::move(sink);
  return okStatus();
}

// Puts the digest into the header slot, syncs the temp file and reads its header back, all before
// the document lock is taken. Then, under the lock, it checks that the document can change,
// applies the write-once rule, and links (create) or renames (replace) the file into place before
// syncing the directories. create fails with kExists on an existing component, since link never
// overwrites.
StoreStatus FileStore::commitComponent(const std::string& aid, const std::string& docid,
                                       const std::string& name, UploadSink* data,
                                       const std::string& digest, bool create) {
  TempFile* file = fileOf(data);
  if (!file) return foreignUpload();
  StoreStatus own = checkOwnIds(aid, docid);
  if (!own.ok()) return own;
  if (!digest.empty() && !writeCompDigest(file->fd(), digest))
    return fail(StoreError::kIo, "cannot record the digest");
  if (!file->sync()) return ioFailure("cannot sync the component");
  CompMeta meta;
  int64_t header = 0;
  if (!readCompHeader(file->fd(), &meta, &header))
    return ioFailure("cannot read back the component header");
  std::unique_lock<std::shared_mutex> guard(lockFor(aid, docid));
  std::string dir = docDir(aid, docid);
  std::string target = dir + "/" + compFileName(name);
  DocInfo info;
  bool attrs = false;  // the document has .doc
  bool existed = false;
  if (fileio::isDir(dir)) {
    // Only .doc can lock a document or make it a meta document.
    attrs = fileio::exists(dir + "/" + kDocAttrs);
    if (attrs && !readDocAttrs(dir, &info))
      return ioFailure("cannot read attributes of document " + docid);
    StoreStatus changeable = storeutil::checkChangeable(docid, info.locked, info.type);
    if (!changeable.ok()) return changeable;
    existed = fileio::exists(target);
  } else if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return ioFailure("cannot create document " + docid);
  }
  if (!create && existed) {
    // Write-once: a component under retention is only "replaced" by the
    // very bytes it holds (a repeated upload), which changes nothing.
    Fd old(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    CompMeta stored;
    int64_t storedHeader = 0;
    struct stat sb;
    if (old.fd >= 0 && readCompHeader(old.fd, &stored, &storedHeader) &&
        retentionRuns(stored.retainUntil)) {
      int64_t length = file->size() - file->headerLength;
      if (::fstat(old.fd, &sb) == 0 && sb.st_size - storedHeader == length &&
          sameBytes(old.fd, storedHeader, file->fd(), file->headerLength, length))
        return okStatus();
      return underRetention("component '" + name + "'");
    }
  }
  // Without .doc, a new component tells the attributes itself; a
  // replacement would change what the components tell, so .doc is written
  // first.
  if (attrs || existed) {
    // Also raises the document's retention to this component's.
    StoreStatus s = ensureDoc(aid, docid, "", meta.retainUntil);
    if (!s.ok()) return s;
    attrs = true;
  }
  if (create) {
    if (::link(file->path().c_str(), target.c_str()) != 0) {
      if (errno == EEXIST)
        return fail(StoreError::kExists,
                    "component '" + name + "' of document '" + docid + "' exists");
      return ioFailure("cannot store component '" + name + "'");
    }
  } else {
    if (::rename(file->path().c_str(), target.c_str()) != 0)
      return ioFailure("cannot store component '" + name + "'");
    // After the rename the temp path no longer exists, so the temp file must not remove it.
    file->forget();
  }
  // Without .doc the archive directory has not been synced for this document yet; with .doc,
  // writeDocAttrs already did it.
  if (!fileio::syncDir(dir) || (!attrs && !archiveSync_.sync(archiveDir(aid))))
    return ioFailure("cannot sync document " + docid);
  // Counts payload bytes: the file size minus the header read back.
  metrics_->countStored(aid, 0, file->size() - header);
  return okStatus(create || !existed);
}

// Returns a sink without a component header, used for appends and members; only the archive is
// checked.
StoreStatus FileStore::beginData(const std::string& aid, std::unique_ptr<UploadSink>* out) {
  if (!hasArchive(aid)) return fail(StoreError::kUnknownArchive, "unknown archive '" + aid + "'");
  auto sink = std::make_unique<FileSink>();
  if (!sink->file.create(tmpDir())) return ioFailure("cannot create a file");
  *out = std::move(sink);
  return okStatus();
}

// Appends by copying the whole old file, header included, followed by the new data into a new temp
// file, which then replaces the component by rename, so readers holding the old file keep seeing
// it. A component that had a digest gets a new one over all its data: for example, 100 stored
// bytes plus 20 appended are hashed as 120 bytes from the end of the old header.
StoreStatus FileStore::commitAppend(const std::string& aid, const std::string& docid,
                                    const std::string& name, UploadSink* sink) {
  TempFile* data = fileOf(sink);
  if (!data) return foreignUpload();
  StoreStatus s = checkOwnIds(aid, docid);
  if (!s.ok()) return s;
  s = checkCompName(name);
  if (!s.ok()) return s;
  std::unique_lock<std::shared_mutex> guard(lockFor(aid, docid));
  std::string dir = docDir(aid, docid);
  DocInfo info;
  s = readExistingDoc(dir, docid, &info);
  if (!s.ok()) return s;
  s = storeutil::checkChangeable(docid, info.locked, info.type);
  if (!s.ok()) return s;
  std::string target = dir + "/" + compFileName(name);
  Fd old(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  if (old.fd < 0) return fail(StoreError::kNoComponent, "no component '" + name + "'");
  CompMeta stored;
  int64_t storedHeader = 0;
  if (!readCompHeader(old.fd, &stored, &storedHeader))
    return ioFailure("cannot read component '" + name + "'");
  if (retentionRuns(stored.retainUntil)) return underRetention("component '" + name + "'");
  struct stat sb;
  if (::fstat(old.fd, &sb) != 0) return ioFailure("cannot read component");
  TempFile copy;
  if (!copy.create(tmpDir()) || !fileio::copyRange(old.fd, 0, copy.fd(), sb.st_size) ||
      !fileio::copyRange(data->fd(), 0, copy.fd(), data->size()) ||
      (!stored.digest.empty() &&
       !writeCompDigest(copy.fd(), digestOf(copy.fd(), storedHeader,
                                            sb.st_size - storedHeader + data->size()))) ||
      !copy.sync())
    return ioFailure("cannot append to component '" + name + "'");
  if (::rename(copy.path().c_str(), target.c_str()) != 0)
    return ioFailure("cannot append to component '" + name + "'");
  copy.forget();
  if (!fileio::syncDir(dir) ||
      (!fileio::exists(dir + "/" + kDocAttrs) && !archiveSync_.sync(archiveDir(aid))))
    return ioFailure("cannot sync document " + docid);
  metrics_->countStored(aid, 0, data->size());
  return okStatus();
}

// Member indexes run from 1 to 9999999; the creation time is set to now and retainUntil is derived
// from the retention period. Index 1 starts the meta document, and any other index must follow the
// last existing member.
StoreStatus FileStore::commitMember(const std::string& aid, const std::string& base, int index,
                                    const CompMeta& given, UploadSink* sink) {
  TempFile* data = fileOf(sink);
  if (!data) return foreignUpload();
  StoreStatus s = checkOwnIds(aid, base);
  if (!s.ok()) return s;
  if (index < 1 || index > 9999999)
    return fail(StoreError::kBadRequest, "member index out of range");
  s = checkMeta(given);
  if (!s.ok()) return s;
  CompMeta meta = given;
  meta.created = now();
  if (!retentionEnd(meta.retention, meta.created, &meta.retainUntil))
    return fail(StoreError::kBadRequest, "malformed retention period '" + meta.retention + "'");
  std::unique_lock<std::shared_mutex> guard(lockFor(aid, base));
  return index == 1 ? startMeta(aid, base, meta, data) : addMember(aid, base, index, meta, data);
}

// Member 1: the meta document with its data and index files. Called with
// the document's lock held.
StoreStatus FileStore::startMeta(const std::string& aid, const std::string& base,
                                 const CompMeta& meta, TempFile* data) {
  int64_t length = data->size();
  std::string dir = docDir(aid, base);
  std::string dataPath = dir + "/" + compFileName(kDataName);
  std::string indexPath = dir + "/" + compFileName(kIndexName);
  StoreStatus s;
  // An existing directory may hold only .doc (a reservation with attributes); any component means
  // the id is taken.
  if (fileio::isDir(dir)) {
    std::vector<std::string> names;
    if (!fileio::listDir(dir, &names)) return ioFailure("cannot read " + dir);
    for (const auto& n : names)
      if (n != kDocAttrs) return fail(StoreError::kExists, "document '" + base + "' exists");
    DocInfo info;
    if (readDocAttrs(dir, &info) && info.locked)
      return fail(StoreError::kLocked, "document '" + base + "' is locked");
  }
  // Marks the document MTA before any file is linked, so repairMeta finds it on the next start.
  s = ensureDoc(aid, base, "MTA", meta.retainUntil);
  if (!s.ok()) return s;
  TempFile doc, idx;
  std::string header = formatCompHeader(meta);
  if (!doc.create(tmpDir()) || !doc.write(header.data(), header.size()) ||
      !fileio::copyRange(data->fd(), 0, doc.fd(), length) || !doc.sync())
    return ioFailure("cannot write META_DOCUMENT");
  CompMeta indexMeta = meta;
  indexMeta.type = "IDX";
  indexMeta.timestamp.clear();
  // The index starts with one record: member 1 at offset 0 with the full upload length.
  std::string indexText =
      formatCompHeader(indexMeta) + metaindex::kHeader + metaindex::formatRecord(1, 0, length);
  if (!idx.create(tmpDir()) || !idx.write(indexText.data(), indexText.size()) || !idx.sync())
    return ioFailure("cannot write META_DOCUMENT_INDEX");
  // Data is linked and synced before the index, because an index is what acknowledges members and
  // repairMeta removes data without one.
  if (::link(doc.path().c_str(), dataPath.c_str()) != 0)
    return ioFailure("cannot store META_DOCUMENT");
  if (!fileio::syncDir(dir) || ::link(idx.path().c_str(), indexPath.c_str()) != 0 ||
      !fileio::syncDir(dir)) {
    // The status is built first so errno still describes the failed step; then both names are
    // removed to leave no half-made meta document.
    StoreStatus failed = ioFailure("cannot store META_DOCUMENT_INDEX");
    ::unlink(indexPath.c_str());
    ::unlink(dataPath.c_str());
    fileio::syncDir(dir);
    return failed;
  }
  metrics_->countStored(aid, 0, length);
  return okStatus(true);
}

// A further member, appended behind the last. Called with the document's
// lock held.
StoreStatus FileStore::addMember(const std::string& aid, const std::string& base, int index,
                                 const CompMeta& meta, TempFile* data) {
  // Accepts member `index` only when the index holds exactly index - 1 records; for example, with
  // 3 records only member 4 is accepted and anything else is kOutOfSequence.
  int64_t length = data->size();
  std::string dir = docDir(aid, base);
  std::string dataPath = dir + "/" + compFileName(kDataName);
  std::string indexPath = dir + "/" + compFileName(kIndexName);
  StoreStatus s;
  DocInfo info;
  if (!fileio::isDir(dir) || !readDocAttrs(dir, &info))
    return fail(StoreError::kNoDocument, "no meta document '" + base + "'");
  if (info.type != "MTA")
    return fail(StoreError::kNotMetaDocument, "document '" + base + "' is not a meta document");
  if (info.locked) return fail(StoreError::kLocked, "document '" + base + "' is locked");
  Fd indexFd(::open(indexPath.c_str(), O_RDWR | O_CLOEXEC));
  Fd dataFd(::open(dataPath.c_str(), O_RDWR | O_CLOEXEC));
  IndexState st;
  CompMeta dataMeta;
  int64_t dataHeader = 0;
  if (indexFd.fd < 0 || dataFd.fd < 0 || !readIndexState(indexFd.fd, &st) ||
      !readCompHeader(dataFd.fd, &dataMeta, &dataHeader))
    return fail(StoreError::kNotMetaDocument, "meta document '" + base + "' is incomplete");
  if (st.records != index - 1)
    return fail(StoreError::kOutOfSequence, "member " + std::to_string(index) +
                                                " out of sequence; meta "
                                                "document '" +
                                                base + "' has " + std::to_string(st.records) +
                                                " members");
  // .doc (read above) changes only when the retention grows.
  if (meta.retainUntil != 0 && info.retainUntil != -1 &&
      (meta.retainUntil == -1 || meta.retainUntil > info.retainUntil)) {
    s = ensureDoc(aid, base, "", meta.retainUntil);
    if (!s.ok()) return s;
  }
  // File positions: the data file's header plus the data length the index records, and the end of
  // the last whole record.
  int64_t dataEnd = dataHeader + st.dataEnd;
  int64_t indexEnd = st.fileHeader + kIndexHeaderLength + st.records * kRecordLength;
  // The new record points at the old end of the data; it is written only after the data is synced,
  // so a durable record never points at unsynced bytes.
  std::string record = metaindex::formatRecord(index, st.dataEnd, length);
  struct stat dataStat;
  if (::fstat(dataFd.fd, &dataStat) != 0) return ioFailure("cannot add member to '" + base + "'");
  // Bytes behind the last record, left by a member that failed, go first.
  bool ok = (dataStat.st_size == dataEnd || ::ftruncate(dataFd.fd, dataEnd) == 0) &&
            ::lseek(dataFd.fd, dataEnd, SEEK_SET) == dataEnd &&
            fileio::copyRange(data->fd(), 0, dataFd.fd, length) && fileio::syncFd(dataFd.fd) &&
            (st.fileSize == indexEnd || ::ftruncate(indexFd.fd, indexEnd) == 0) &&
            fileio::pwriteAll(indexFd.fd, record.data(), record.size(), indexEnd) &&
            fileio::syncFd(indexFd.fd);
  // On any failure both files are truncated back to their previous ends, so the member is absent
  // and can be sent again.
  if (!ok) {
    StoreStatus failed = ioFailure("cannot add member to '" + base + "'");
    if (::ftruncate(indexFd.fd, indexEnd) == 0) fileio::syncFd(indexFd.fd);
    if (::ftruncate(dataFd.fd, dataEnd) == 0) fileio::syncFd(dataFd.fd);
    return failed;
  }
  // A member counts as a new document as well as adding its bytes.
  metrics_->countStored(aid, 1, length);
  return okStatus(true);
}

// Resolves a member id to its base document and record number, then to its place within
// META_DOCUMENT: the handle's offset is the data file's header length plus the record's offset.
// Every member reports the attributes in META_DOCUMENT's header, which startMeta wrote from member
// 1's. Any missing or unreadable piece reads as no document.
StoreStatus FileStore::resolveMember(const std::string& aid, const std::string& docid,
                                     CompMeta* meta, ReadHandle* handle, int64_t* length) {
  std::string base;
  int n = 0;
  if (!memberid::split(docid, &base, &n) || !wire::isDocId(base))
    return fail(StoreError::kNoDocument, "no document '" + docid + "'");
  std::shared_lock<std::shared_mutex> guard(lockFor(aid, base));
  std::string dir = docDir(aid, base);
  DocInfo info;
  if (!fileio::isDir(dir) || !readDocAttrs(dir, &info) || info.type != "MTA")
    return fail(StoreError::kNoDocument, "no document '" + docid + "'");
  Fd indexFd(::open((dir + "/" + compFileName(kIndexName)).c_str(), O_RDONLY | O_CLOEXEC));
  Fd dataFd(::open((dir + "/" + compFileName(kDataName)).c_str(), O_RDONLY | O_CLOEXEC));
  IndexState st;
  int64_t offset = 0, len = 0, header = 0;
  CompMeta dataMeta;
  if (indexFd.fd < 0 || dataFd.fd < 0 || !readIndexState(indexFd.fd, &st) ||
      !readRecord(indexFd.fd, st, n, &offset, &len) ||
      !readCompHeader(dataFd.fd, &dataMeta, &header))
    return fail(StoreError::kNoDocument, "no document '" + docid + "'");
  if (meta) *meta = dataMeta;
  if (length) *length = len;
  if (handle) {
    // The descriptor moves to the handle, so it outlives this call and the lock.
    handle->fd = dataFd.release();
    handle->offset = header + offset;
    handle->length = len;
  }
  return okStatus();
}

// For a member id the component name is only checked for form, and the size is the member's
// length.
StoreStatus FileStore::compStatus(const std::string& aid, const std::string& docid,
                                  const std::string& name, CompMeta* meta, int64_t* size) {
  StoreStatus s = checkIds(aid, docid);
  if (!s.ok()) return s;
  if (!wire::isCompName(name)) return fail(StoreError::kBadRequest, "malformed component name");
  if (isMemberId(docid)) return resolveMember(aid, docid, meta, nullptr, size);
  if (!fileio::isDir(docDir(aid, docid))) return noDocument(docid);
  ReadHandle handle;
  s = openHandle(aid, docid, name, &handle);
  if (!s.ok()) return s;
  int64_t header = 0;
  if (!readCompHeader(handle.fd, meta, &header))
    return ioFailure("cannot read component '" + name + "'");
  *size = handle.length;
  return okStatus();
}

// The reader takes the descriptor; clearing h.fd keeps the handle's destructor from closing it.
StoreStatus FileStore::openRead(const std::string& aid, const std::string& docid,
                                const std::string& name, std::unique_ptr<ComponentReader>* out) {
  ReadHandle h;
  StoreStatus s = openHandle(aid, docid, name, &h);
  if (!s.ok()) return s;
  *out = std::make_unique<FileReader>(h.fd, h.offset, h.length, h.digest);
  h.fd = -1;
  return s;
}

// Opens a component under the document's shared lock and returns its descriptor with the payload
// offset and length. Once open, the descriptor keeps the old file even if a later commit renames a
// new one into place.
StoreStatus FileStore::openHandle(const std::string& aid, const std::string& docid,
                                  const std::string& name, ReadHandle* handle) {
  StoreStatus s = checkIds(aid, docid);
  if (!s.ok()) return s;
  s = checkCompName(name);
  if (!s.ok()) return s;
  std::string dir = docDir(aid, docid);
  if (isMemberId(docid)) return resolveMember(aid, docid, nullptr, handle, nullptr);
  if (!fileio::isDir(dir)) return noDocument(docid);
  std::shared_lock<std::shared_mutex> guard(lockFor(aid, docid));
  Fd fd(::open((dir + "/" + compFileName(name)).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT)
      return fail(StoreError::kNoComponent,
                  "no component '" + name + "' in document '" + docid + "'");
    return ioFailure("cannot open component '" + name + "'");
  }
  CompMeta meta;
  int64_t header = 0;
  struct stat sb;
  if (!readCompHeader(fd.fd, &meta, &header) || ::fstat(fd.fd, &sb) != 0)
    return ioFailure("cannot read component '" + name + "'");
  int64_t length = sb.st_size - header;
  // For a meta document, bytes past the last record belong to no member (an unfinished append), so
  // the reported length stops at dataEnd.
  if (name == kDataName) {
    // Only what the index records belongs to META_DOCUMENT.
    DocInfo info;
    if (readDocAttrs(dir, &info) && info.type == "MTA") {
      Fd indexFd(::open((dir + "/" + compFileName(kIndexName)).c_str(), O_RDONLY | O_CLOEXEC));
      IndexState st;
      if (indexFd.fd >= 0 && readIndexState(indexFd.fd, &st)) length = std::min(length, st.dataEnd);
    }
  }
  handle->fd = fd.release();
  handle->offset = header;
  if (name != kDataName) handle->digest = meta.digest;
  handle->length = length;
  return okStatus();
}

// For a member id, builds a DocInfo from the member alone, with one component named META_DOCUMENT.
// Otherwise it lists the component files and asks openHandle for each one's type, size and digest.
StoreStatus FileStore::docStatus(const std::string& aid, const std::string& docid, DocInfo* info) {
  StoreStatus s = checkIds(aid, docid);
  if (!s.ok()) return s;
  std::string dir = docDir(aid, docid);
  if (isMemberId(docid)) {
    CompMeta meta;
    int64_t length = 0;
    s = resolveMember(aid, docid, &meta, nullptr, &length);
    if (!s.ok()) return s;
    *info = DocInfo();
    info->member = true;
    info->type = meta.type;
    info->created = meta.created;
    info->retainUntil = meta.retainUntil;
    CompEntry e;
    e.name = kDataName;
    e.type = meta.type;
    e.size = length;
    info->comps.push_back(e);
    return okStatus();
  }
  if (!fileio::isDir(dir)) return noDocument(docid);
  std::shared_lock<std::shared_mutex> guard(lockFor(aid, docid));
  if (!readDocAttrs(dir, info)) return ioFailure("cannot read attributes of document " + docid);
  std::vector<std::string> names;
  if (!fileio::listDir(dir, &names)) return ioFailure("cannot read " + dir);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (n.compare(0, 2, "c_") != 0) continue;
    CompEntry e;
    if (!wire::decode(n.substr(2), &e.name)) continue;
    // openHandle takes the same stripe lock itself, so the shared lock is dropped around the call;
    // a component removed meanwhile is simply skipped.
    guard.unlock();
    ReadHandle handle;
    CompMeta meta;
    int64_t header = 0;
    bool ok =
        openHandle(aid, docid, e.name, &handle).ok() && readCompHeader(handle.fd, &meta, &header);
    guard.lock();
    if (!ok) continue;
    e.type = meta.type;
    e.size = handle.length;
    e.digest = handle.digest;
    info->comps.push_back(e);
  }
  // Files were sorted by their encoded names; sorting again by the decoded names gives name order.
  std::sort(info->comps.begin(), info->comps.end(),
            [](const CompEntry& a, const CompEntry& b) { return a.name < b.name; });
  return okStatus();
}

// The document is held when its own retention runs or when any readable component's retention
// does.
StoreStatus FileStore::checkDocRetention(const std::string& dir, const std::string& docid,
                                         const DocInfo& info) {
  StoreStatus held = underRetention("document '" + docid + "'");
  if (retentionRuns(info.retainUntil)) return held;
  std::vector<std::string> names;
  if (!fileio::listDir(dir, &names)) return ioFailure("cannot read " + dir);
  for (const auto& n : names) {
    if (n.compare(0, 2, "c_") != 0) continue;
    Fd fd(::open((dir + "/" + n).c_str(), O_RDONLY | O_CLOEXEC));
    CompMeta meta;
    int64_t header = 0;
    if (fd.fd >= 0 && readCompHeader(fd.fd, &meta, &header) && retentionRuns(meta.retainUntil))
      return held;
  }
  return okStatus();
}

// Refused when the document is locked or under retention. The directory is renamed into tmp/ and
// the archive directory synced, which removes the document in one step. Removing the moved tree is
// best effort, and open() clears whatever remains on the next start.
StoreStatus FileStore::deleteDoc(const std::string& aid, const std::string& docid) {
  StoreStatus s = checkOwnIds(aid, docid);
  if (!s.ok()) return s;
  std::unique_lock<std::shared_mutex> guard(lockFor(aid, docid));
  std::string dir = docDir(aid, docid);
  DocInfo info;
  s = readExistingDoc(dir, docid, &info);
  if (!s.ok()) return s;
  if (info.locked) return fail(StoreError::kLocked, "document '" + docid + "' is locked");
  s = checkDocRetention(dir, docid, info);
  if (!s.ok()) return s;
  std::string grave = tmpDir() + "/d-XXXXXX";
  if (!::mkdtemp(grave.data())) return ioFailure("cannot delete " + docid);
  if (::rename(dir.c_str(), grave.c_str()) != 0) {
    StoreStatus failed = ioFailure("cannot delete " + docid);
    ::rmdir(grave.c_str());
    return failed;
  }
  if (!fileio::syncDir(root_ + "/archives/" + aid))
    return ioFailure("cannot sync archive directory");
  fileio::removeTree(grave);
  return okStatus();
}

// Refused when the document cannot change or the component is under retention; a component whose
// header cannot be read can still be deleted.
StoreStatus FileStore::deleteComp(const std::string& aid, const std::string& docid,
                                  const std::string& name) {
  StoreStatus s = checkOwnIds(aid, docid);
  if (!s.ok()) return s;
  s = checkCompName(name);
  if (!s.ok()) return s;
  std::unique_lock<std::shared_mutex> guard(lockFor(aid, docid));
  std::string dir = docDir(aid, docid);
  DocInfo info;
  s = readExistingDoc(dir, docid, &info);
  if (!s.ok()) return s;
  s = storeutil::checkChangeable(docid, info.locked, info.type);
  if (!s.ok()) return s;
  std::string path = dir + "/" + compFileName(name);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return fail(StoreError::kNoComponent, "no component '" + name + "'");
  CompMeta meta;
  int64_t header = 0;
  if (readCompHeader(fd.fd, &meta, &header) && retentionRuns(meta.retainUntil))
    return underRetention("component '" + name + "'");
  // The attributes the components told stay the document's.
  if (!fileio::exists(dir + "/" + kDocAttrs) && !writeDocAttrs(dir, info))
    return ioFailure("cannot write attributes of document " + docid);
  if (::unlink(path.c_str()) != 0 || !fileio::syncDir(dir))
    return ioFailure("cannot delete component '" + name + "'");
  return okStatus();
}

// Locking is always allowed, while unlocking is allowed only when neither the document nor any
// component is under retention. Either way .doc is written, which also freezes any attributes
// derived from the components.
StoreStatus FileStore::setLock(const std::string& aid, const std::string& docid, bool locked) {
  StoreStatus s = checkOwnIds(aid, docid);
  if (!s.ok()) return s;
  std::unique_lock<std::shared_mutex> guard(lockFor(aid, docid));
  std::string dir = docDir(aid, docid);
  DocInfo info;
  s = readExistingDoc(dir, docid, &info);
  if (!s.ok()) return s;
  if (!locked && info.locked) {
    // Unlocking would open the document to changes.
    s = checkDocRetention(dir, docid, info);
    if (!s.ok()) return s;
  }
  info.locked = locked;
  if (!writeDocAttrs(dir, info)) return ioFailure("cannot write attributes of document " + docid);
  return okStatus();
}

// Only an empty directory goes, by rmdir: a component linked into it
// first makes rmdir fail, and a commit after it finds no directory.
StoreStatus FileStore::removeReservation(const std::string& aid, const std::string& docid) {
  StoreStatus s = checkOwnIds(aid, docid);
  if (!s.ok()) return s;
  std::unique_lock<std::shared_mutex> guard(lockFor(aid, docid));
  std::string dir = docDir(aid, docid);
  if (::rmdir(dir.c_str()) != 0) {
    if (errno == ENOENT) return noDocument(docid);
    // POSIX lets rmdir report a non-empty directory with either ENOTEMPTY or EEXIST.
    if (errno == ENOTEMPTY || errno == EEXIST)
      return fail(StoreError::kExists, "document '" + docid + "' is no longer empty");
    return ioFailure("cannot remove " + docid);
  }
  if (!fileio::syncDir(archiveDir(aid))) return ioFailure("cannot sync archive directory");
  return okStatus();
}

// Entries starting with '.' and non-directories are skipped; the ids are sorted, which
// listDocumentPage needs for its upper_bound.
StoreStatus FileStore::listDocuments(const std::string& aid, std::vector<std::string>* ids) {
  ids->clear();
  if (!hasArchive(aid)) return fail(StoreError::kUnknownArchive, "unknown archive '" + aid + "'");
  std::vector<std::string> names;
  if (!fileio::listDir(archiveDir(aid), &names)) return ioFailure("cannot read " + archiveDir(aid));
  for (const auto& n : names)
    if (n[0] != '.' && fileio::isDir(archiveDir(aid) + "/" + n)) ids->push_back(n);
  std::sort(ids->begin(), ids->end());
  return okStatus();
}

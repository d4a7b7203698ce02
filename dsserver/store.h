// The document store of dsserver: archives, documents, components and meta
// documents as files below a root directory.
//
// Layout below the root:
//   instance            8 hex digits, the first part of every new document id
//   idmark              ids below this counter value may have been handed out
//   tmp/                files being written; emptied at start
//   archives/<aid>/<docid>/.doc      document attributes (key=value)
//   archives/<aid>/<docid>/c_<name>  one component: header, then the data
//
// The header of a component keeps the SHA-256 of its data, checked against
// the client's digest before the component is committed.
//
// A component file is written whole to tmp/, synced, and then linked (create,
// fails when the name exists) or renamed (update) into its document
// directory, which is synced before the store reports success. So a
// component is either whole or absent after a crash.
//
// Retention: a component under a running retention period is write-once;
// it refuses replacement (except by the bytes it already holds), appends
// and deletion, and a document holding one refuses deletion and unlocking.
//
// A reservation only makes the document's directory: the id counter keeps
// ids unique, so nothing of it is synced. A document without .doc takes
// its attributes from its components (created: the earliest, retention:
// the longest), and each commit into it syncs the archive directory too,
// so the document's own entry is durable with its first component. .doc
// is written (after that sync) only when the attributes must say more:
// a type, a lock, or a component replaced or removed.
//
// Meta documents: META_DOCUMENT_INDEX is the commit record. A member's bytes
// are appended to META_DOCUMENT and synced, then its record is appended to
// the index and synced; bytes behind the last record are cut off when the
// next member comes and when the store opens.
#ifndef STOWAGE_DSSERVER_STORE_H_
#define STOWAGE_DSSERVER_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dsserver/group_sync.h"

struct ArchiveConfig {
  std::string id;
  std::string pool;     // "" = not given
  std::string appType;  // "" = any
};

// What the header of a component file holds.
struct CompMeta {
  std::string type, appType, timestamp, retention, storageTier, user,
      application;
  int64_t created = 0;
  int64_t retainUntil = 0;  // 0 = none, -1 = without end
  // SHA-256 of the data as 64 hex digits; "" = none (stored before digests
  // were kept, or a meta document's data file).
  std::string digest;
};

struct CompEntry {
  std::string name;
  std::string type;
  int64_t size = 0;
  std::string digest;  // "" = none
};

struct DocInfo {
  std::string type;
  int64_t created = 0;
  int64_t retainUntil = 0;
  bool locked = false;
  std::vector<CompEntry> comps;  // name order
  bool member = false;           // a meta document member
};

// Result of a store operation. `code` is the HTTP status to answer with
// (200/201 success), `word` the short reason, `text` the message.
struct StoreStatus {
  int code = 200;
  std::string word;
  std::string text;
  bool ok() const { return code < 300; }
};

// A file in tmp/ that is removed when the object goes unless committed.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool create(const std::string& dir);
  bool write(const char* data, size_t length);
  bool sync();
  // After the file was renamed away: nothing to remove any more.
  void forget() { path_.clear(); }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }
  // Number of bytes of the header at the start (component files).
  int64_t headerLength = 0;

 private:
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
};

// An open component for reading: `length` bytes at `offset` of `fd`.
struct ReadHandle {
  ~ReadHandle();
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  std::string digest;  // of the whole component; "" = none
};

class Store {
 public:
  Store(std::string root, std::vector<ArchiveConfig> archives);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Creates the root on first start, empties tmp/, repairs meta documents
  // cut short by a crash and reads the id counter.
  StoreStatus open();

  const std::vector<ArchiveConfig>& archives() const { return archives_; }
  bool hasArchive(const std::string& aid) const;

  // Reserves `wanted`, or a new id when it is empty.
  StoreStatus reserveDocId(const std::string& aid, const std::string& wanted,
                           std::string* id);

  // Checks the arguments and opens a temporary component file with its
  // header; the caller writes the data and commits.
  StoreStatus beginComponent(const std::string& aid, const std::string& docid,
                             const std::string& name, CompMeta meta,
                             bool update, std::unique_ptr<TempFile>* out);
  StoreStatus commitComponent(const std::string& aid, const std::string& docid,
                              const std::string& name, TempFile* file,
                              bool create);
  // A temporary file for plain data (appends, members).
  StoreStatus beginData(const std::string& aid, std::unique_ptr<TempFile>* out);
  StoreStatus commitAppend(const std::string& aid, const std::string& docid,
                           const std::string& name, TempFile* data);
  // Adds member `index` of meta document `base`; index 1 starts it.
  StoreStatus commitMember(const std::string& aid, const std::string& base,
                           int index, const CompMeta& meta, TempFile* data);

  // Reads. A member id (when not a document of its own) resolves to the
  // member's bytes whatever the component name.
  StoreStatus compStatus(const std::string& aid, const std::string& docid,
                         const std::string& name, CompMeta* meta,
                         int64_t* size);
  StoreStatus openRead(const std::string& aid, const std::string& docid,
                       const std::string& name, ReadHandle* handle);
  StoreStatus docStatus(const std::string& aid, const std::string& docid,
                        DocInfo* info);

  StoreStatus deleteDoc(const std::string& aid, const std::string& docid);
  StoreStatus deleteComp(const std::string& aid, const std::string& docid,
                         const std::string& name);
  StoreStatus setLock(const std::string& aid, const std::string& docid,
                      bool locked);
  StoreStatus search(const std::string& aid, const std::string& docid,
                     const std::string& name, const std::string& pattern,
                     int64_t from, int maxHits, std::vector<int64_t>* hits);

  // Parses a retention period text: days, "infinite", "event", "none", "".
  static bool retentionEnd(const std::string& text, int64_t created,
                           int64_t* until);
  // File name of a component in its document directory.
  static std::string compFileName(const std::string& name);

  const std::string& root() const { return root_; }
  std::string tmpDir() const { return root_ + "/tmp"; }

 private:
  std::string docDir(const std::string& aid, const std::string& docid) const;
  std::string archiveDir(const std::string& aid) const;
  std::shared_mutex& lockFor(const std::string& aid, const std::string& docid);
  StoreStatus checkIds(const std::string& aid, const std::string& docid) const;
  StoreStatus ensureDoc(const std::string& aid, const std::string& docid,
                        const std::string& type, int64_t retainUntil);
  bool readDocAttrs(const std::string& dir, DocInfo* info) const;
  // 403 while the document or one of its components is under retention.
  StoreStatus checkDocRetention(const std::string& dir,
                                const std::string& docid,
                                const DocInfo& info);
  bool attrsFromComps(const std::string& dir, DocInfo* info) const;
  bool writeDocAttrs(const std::string& dir, const DocInfo& info);
  StoreStatus resolveMember(const std::string& aid, const std::string& docid,
                            CompMeta* meta, ReadHandle* handle,
                            int64_t* length);
  bool repairMeta(const std::string& dir);
  StoreStatus nextId(std::string* id);
  bool syncArchiveDir(const std::string& dir);

  std::string root_;
  std::vector<ArchiveConfig> archives_;
  std::string instance_;
  std::mutex idMutex_;
  int64_t nextId_ = 0;
  int64_t idMark_ = 0;
  std::shared_mutex stripes_[64];
  // Archive directories, kept open from open() on and synced for many
  // commits at once.
  std::map<std::string, int> archiveFds_;
  GroupSync archiveSync_;
};

// Header of a component file: "DSHC1 <length>\n" and key=value fields.
std::string formatCompHeader(const CompMeta& meta);
// Parses the header at the start of `data`; *headerLength gets its size.
// False when `data` does not start with a whole, well-formed header.
bool parseCompHeader(const std::string& data, CompMeta* meta,
                     int64_t* headerLength);
// Reads the header from an open component file.
bool readCompHeader(int fd, CompMeta* meta, int64_t* headerLength);
// The header holds a fixed-width digest field, so that the digest of data
// that is still arriving can be filled in before the file is synced. False
// when the file has no such field (written before digests were kept).
bool writeCompDigest(int fd, const std::string& hex);
// SHA-256 (hex) of `length` bytes at `offset` of `fd`; "" when unreadable.
std::string digestOf(int fd, int64_t offset, int64_t length);

#endif  // STOWAGE_DSSERVER_STORE_H_

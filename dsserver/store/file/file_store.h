// The file engine of the document store: archives, documents, components
// and meta documents as files below a root directory.
//
// Layout below the root:
//   instances           every instance claimed so far, one a line: each
//                       start claims a new one, whose 8 hex digits begin
//                       every document id handed out until the next start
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
// A reservation only makes the document's directory: the instance (durable
// before its first id) and a counter in memory keep ids unique, so nothing
// of it is synced. A document without .doc takes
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
#ifndef STOWAGE_DSSERVER_FILE_STORE_H_
#define STOWAGE_DSSERVER_FILE_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dsserver/store/file/group_sync.h"
#include "dsserver/store/store.h"
#include "dsserver/store/store_metrics.h"

class TempFile;

class FileStore : public Store {
 public:
  // `metrics`: what it reports to (null: nothing).
  FileStore(std::string root, std::vector<ArchiveConfig> archives, StoreMetrics* metrics = nullptr);
  ~FileStore() override;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;
  // Creates the root on first start, empties tmp/, repairs meta documents
  // cut short by a crash and claims a new instance (see claimInstance).
  StoreStatus open();

  const std::vector<ArchiveConfig>& archives() const override { return archives_; }
  bool hasArchive(const std::string& aid) const override;
  bool hasDocument(const std::string& aid, const std::string& docid) override;
  StoreStatus reserveDocId(const std::string& aid, const std::string& wanted,
                           std::string* id) override;
  StoreStatus beginComponent(const std::string& aid, const std::string& docid,
                             const std::string& name, CompMeta meta, bool update,
                             std::unique_ptr<UploadSink>* out) override;
  StoreStatus commitComponent(const std::string& aid, const std::string& docid,
                              const std::string& name, UploadSink* data, const std::string& digest,
                              bool create) override;
  StoreStatus beginData(const std::string& aid, std::unique_ptr<UploadSink>* out) override;
  StoreStatus commitAppend(const std::string& aid, const std::string& docid,
                           const std::string& name, UploadSink* data) override;
  StoreStatus commitMember(const std::string& aid, const std::string& base, int index,
                           const CompMeta& meta, UploadSink* data) override;
  StoreStatus compStatus(const std::string& aid, const std::string& docid, const std::string& name,
                         CompMeta* meta, int64_t* size) override;
  StoreStatus openRead(const std::string& aid, const std::string& docid, const std::string& name,
                       std::unique_ptr<ComponentReader>* out) override;
  StoreStatus docStatus(const std::string& aid, const std::string& docid, DocInfo* info) override;
  StoreStatus deleteDoc(const std::string& aid, const std::string& docid) override;
  StoreStatus deleteComp(const std::string& aid, const std::string& docid,
                         const std::string& name) override;
  StoreStatus setLock(const std::string& aid, const std::string& docid, bool locked) override;
  StoreStatus removeReservation(const std::string& aid, const std::string& docid) override;
  StoreStatus listDocuments(const std::string& aid, std::vector<std::string>* ids) override;

  // File name of a component in its document directory.
  static std::string compFileName(const std::string& name);

  const std::string& root() const { return root_; }
  std::string tmpDir() const { return root_ + "/tmp"; }

 private:
  // An open component: `length` bytes at `offset` of `fd`.
  struct ReadHandle {
    ~ReadHandle();
    int fd = -1;
    int64_t offset = 0;
    int64_t length = 0;
    std::string digest;  // of the whole component; "" = none
  };

  StoreStatus openHandle(const std::string& aid, const std::string& docid, const std::string& name,
                         ReadHandle* handle);
  std::string docDir(const std::string& aid, const std::string& docid) const;
  std::string archiveDir(const std::string& aid) const;
  std::shared_mutex& lockFor(const std::string& aid, const std::string& docid);
  // The archive and a document id to read (a member id too).
  StoreStatus checkIds(const std::string& aid, const std::string& docid) const;
  // The archive and the id of a document of its own, to change.
  StoreStatus checkOwnIds(const std::string& aid, const std::string& docid) const;
  StoreStatus ensureDoc(const std::string& aid, const std::string& docid, const std::string& type,
                        int64_t retainUntil);
  bool readDocAttrs(const std::string& dir, DocInfo* info) const;
  // The attributes of the document in `dir`; kNoDocument when it is not
  // there.
  StoreStatus readExistingDoc(const std::string& dir, const std::string& docid,
                              DocInfo* info) const;
  // Refused while the document or one of its components is under retention.
  StoreStatus checkDocRetention(const std::string& dir, const std::string& docid,
                                const DocInfo& info);
  bool attrsFromComps(const std::string& dir, DocInfo* info) const;
  bool writeDocAttrs(const std::string& dir, const DocInfo& info);
  StoreStatus resolveMember(const std::string& aid, const std::string& docid, CompMeta* meta,
                            ReadHandle* handle, int64_t* length);
  StoreStatus startMeta(const std::string& aid, const std::string& base, const CompMeta& meta,
                        TempFile* data);
  StoreStatus addMember(const std::string& aid, const std::string& base, int index,
                        const CompMeta& meta, TempFile* data);
  bool repairMeta(const std::string& dir);
  StoreStatus claimInstance();
  StoreStatus nextId(std::string* id);
  bool syncArchiveDir(const std::string& dir);

  std::string root_;
  std::vector<ArchiveConfig> archives_;
  StoreMetrics* metrics_;  // never null
  std::string instance_;
  std::mutex idMutex_;
  int64_t nextId_ = 0;  // of the current instance
  std::shared_mutex stripes_[64];
  // Archive directories, kept open from open() on and synced for many
  // commits at once.
  std::map<std::string, int> archiveFds_;
  GroupSync archiveSync_;
};

#endif  // STOWAGE_DSSERVER_FILE_STORE_H_

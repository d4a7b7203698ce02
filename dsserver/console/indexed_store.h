// A Store that passes every call to another and tells the console's index
// (doc_index.h) and series (series.h) about each change that succeeded.
// The front ends of a server that serves the console change the store
// through it.
#ifndef STOWAGE_DSSERVER_CONSOLE_INDEXED_STORE_H_
#define STOWAGE_DSSERVER_CONSOLE_INDEXED_STORE_H_

#include "dsserver/console/doc_index.h"
#include "dsserver/store/store.h"

// Wraps another Store and forwards every call to it. Reads and the begin calls pass straight
// through. Calls that commit, delete, lock or reserve are defined in the .cc file, so the index
// and Series follow each success. Neither pointer is owned.
class IndexedStore : public Store {
 public:
  // Both must outlive this.
  IndexedStore(Store* store, DocIndex* index) : store_(store), index_(index) {}

  // Lookups and reads change no document, so the index is not told.
  const std::vector<ArchiveConfig>& archives() const override { return store_->archives(); }
  bool hasArchive(const std::string& aid) const override { return store_->hasArchive(aid); }
  bool hasDocument(const std::string& aid, const std::string& docid) override {
    return store_->hasDocument(aid, docid);
  }
  StoreStatus reserveDocId(const std::string& aid, const std::string& wanted,
                           std::string* id) override;
  // Starting an upload changes no document yet. The index learns of it when commitComponent,
  // commitAppend or commitMember succeeds.
  StoreStatus beginComponent(const std::string& aid, const std::string& docid,
                             const std::string& name, CompMeta meta, bool update,
                             std::unique_ptr<UploadSink>* out) override {
    return store_->beginComponent(aid, docid, name, std::move(meta), update, out);
  }
  StoreStatus commitComponent(const std::string& aid, const std::string& docid,
                              const std::string& name, UploadSink* data, const std::string& digest,
                              bool create) override;
  StoreStatus beginData(const std::string& aid, std::unique_ptr<UploadSink>* out) override {
    return store_->beginData(aid, out);
  }
  StoreStatus commitAppend(const std::string& aid, const std::string& docid,
                           const std::string& name, UploadSink* data) override;
  StoreStatus commitMember(const std::string& aid, const std::string& base, int index,
                           const CompMeta& meta, UploadSink* data) override;
  StoreStatus compStatus(const std::string& aid, const std::string& docid, const std::string& name,
                         CompMeta* meta, int64_t* size) override {
    return store_->compStatus(aid, docid, name, meta, size);
  }
  StoreStatus openRead(const std::string& aid, const std::string& docid, const std::string& name,
                       std::unique_ptr<ComponentReader>* out) override {
    return store_->openRead(aid, docid, name, out);
  }
  StoreStatus docStatus(const std::string& aid, const std::string& docid, DocInfo* info) override {
    return store_->docStatus(aid, docid, info);
  }
  StoreStatus deleteDoc(const std::string& aid, const std::string& docid) override;
  StoreStatus deleteComp(const std::string& aid, const std::string& docid,
                         const std::string& name) override;
  StoreStatus setLock(const std::string& aid, const std::string& docid, bool locked) override;
  StoreStatus removeReservation(const std::string& aid, const std::string& docid) override;
  StoreStatus listDocuments(const std::string& aid, std::vector<std::string>* ids) override {
    return store_->listDocuments(aid, ids);
  }

 private:
  // Returns st as it came, after refreshing docid in the index when st is ok.
  StoreStatus changed(const StoreStatus& st, const std::string& aid, const std::string& docid);

  Store* store_;
  // Each successful change is reported here; deletions go to remove, everything else to refresh.
  DocIndex* index_;
};

#endif  // STOWAGE_DSSERVER_CONSOLE_INDEXED_STORE_H_

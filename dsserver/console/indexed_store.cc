/*
 * Implements IndexedStore's changing calls. Each forwards to the wrapped store and touches the
 * index only when that call succeeds. Calls that leave the document in place go through changed,
 * which rereads the document into the index. Deleting a document or a reservation removes its
 * entry instead.
 */
#include "dsserver/console/indexed_store.h"

#include "dsserver/console/series.h"

StoreStatus IndexedStore::changed(const StoreStatus& st, const std::string& aid,
                                  const std::string& docid) {
  // refresh is true only when the document has just got its first component. Series therefore
  // counts each document once, however many components follow.
  if (st.ok() && index_->refresh(aid, docid)) Series::process().countDocument();
  return st;
}

StoreStatus IndexedStore::reserveDocId(const std::string& aid, const std::string& wanted,
                                       std::string* id) {
  StoreStatus st = store_->reserveDocId(aid, wanted, id);
  // Refreshes *id as the store filled it in, not `wanted`.
  return changed(st, aid, *id);
}

StoreStatus IndexedStore::commitComponent(const std::string& aid, const std::string& docid,
                                          const std::string& name, UploadSink* data,
                                          const std::string& digest, bool create) {
  return changed(store_->commitComponent(aid, docid, name, data, digest, create), aid, docid);
}

StoreStatus IndexedStore::commitAppend(const std::string& aid, const std::string& docid,
                                       const std::string& name, UploadSink* data) {
  return changed(store_->commitAppend(aid, docid, name, data), aid, docid);
}

StoreStatus IndexedStore::commitMember(const std::string& aid, const std::string& base, int index,
                                       const CompMeta& meta, UploadSink* data) {
  // A member commit is recorded under base, so base's entry is the one reread.
  return changed(store_->commitMember(aid, base, index, meta, data), aid, base);
}

StoreStatus IndexedStore::deleteDoc(const std::string& aid, const std::string& docid) {
  StoreStatus st = store_->deleteDoc(aid, docid);
  if (st.ok()) index_->remove(aid, docid);
  return st;
}

StoreStatus IndexedStore::deleteComp(const std::string& aid, const std::string& docid,
                                     const std::string& name) {
  return changed(store_->deleteComp(aid, docid, name), aid, docid);
}

StoreStatus IndexedStore::setLock(const std::string& aid, const std::string& docid, bool locked) {
  return changed(store_->setLock(aid, docid, locked), aid, docid);
}

StoreStatus IndexedStore::removeReservation(const std::string& aid, const std::string& docid) {
  StoreStatus st = store_->removeReservation(aid, docid);
  if (st.ok()) index_->remove(aid, docid);
  return st;
}

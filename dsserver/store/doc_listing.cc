/*
 * Builds one page of an archive listing by walking the store's sorted document ids after
 * filter.after, asking docStatus about each one and keeping those that pass the time and type
 * filters.
 */
#include "dsserver/store/doc_listing.h"

#include <algorithm>

#include "libdswire/wire.h"

StoreStatus listDocumentPage(Store* store, const std::string& aid, const ListFilter& filter,
                             std::vector<ListedDoc>* docs, std::string* next) {
  docs->clear();
  next->clear();
  if (!wire::isArchiveId(aid)) return {StoreError::kBadRequest, "malformed archive id"};
  if (filter.limit < 1 || filter.limit > kMaxListLimit)
    return {StoreError::kBadRequest, "the limit must be 1 to " + std::to_string(kMaxListLimit)};
  if (filter.since < 0 || filter.until < 0) return {StoreError::kBadRequest, "negative time"};
  std::vector<std::string> ids;
  StoreStatus st = store->listDocuments(aid, &ids);
  if (!st.ok()) return st;
  // upper_bound needs the ids sorted; it skips filter.after itself, so a page continues strictly
  // after the id the previous page returned.
  auto it = std::upper_bound(ids.begin(), ids.end(), filter.after);
  int scanned = 0;
  for (; it != ids.end(); ++it) {
    // Stops before looking at the next id once the page is full or 10000 ids were scanned, and
    // points next at the last id examined, listed or not; if the page fills on the final id, next
    // stays empty.
    if (static_cast<int>(docs->size()) == filter.limit || scanned == kMaxListScan) {
      *next = *(it - 1);
      break;
    }
    ++scanned;
    DocInfo info;
    StoreStatus s = store->docStatus(aid, *it, &info);
    if (s.error == StoreError::kNoDocument) continue;
    if (!s.ok()) return s;
    if (filter.since > 0 && info.created < filter.since) continue;
    if (filter.until > 0 && info.created >= filter.until) continue;
    bool typeMatches = info.type == filter.type;
    // A type filter matches the document's own type or that of any of its components.
    for (const CompEntry& c : info.comps) typeMatches = typeMatches || c.type == filter.type;
    if (!filter.type.empty() && !typeMatches) continue;
    ListedDoc d;
    d.id = *it;
    d.created = info.created;
    d.type = info.type.empty() && !info.comps.empty() ? info.comps[0].type : info.type;
    d.reserved = info.comps.empty() && !info.member;
    d.locked = info.locked;
    d.retainUntil = info.retainUntil;
    docs->push_back(std::move(d));
  }
  return StoreStatus();
}

/*
 * Keeps an in-memory, per-archive index of documents, ordered newest first by (created, id),
 * together with running totals. A background scan fills it once from the store's listing and
 * docStatus. refresh and remove keep it current as changes succeed. Both paths add and drop
 * entries only through put and erase, under mutex_, so an entry and its share of the totals always
 * change together. page and select read the ordered map under the same lock, and page's cursors
 * are "<created>.<id>" strings that parse back into map keys.
 */
#include "dsserver/console/doc_index.h"

#include <stdlib.h>

#include "libdswire/wire.h"

// The type falls back to the first component's type only when the document names none. reserved is
// set only for a document with no components that is not marked member. Example: components of 3
// and 5 bytes, one of them without a digest, give components 2, bytes 8 and withoutDigest 1.
IndexedDoc indexedDoc(const std::string& docid, const DocInfo& info) {
  IndexedDoc d;
  d.id = docid;
  d.type = info.type.empty() && !info.comps.empty() ? info.comps[0].type : info.type;
  d.created = info.created;
  d.retainUntil = info.retainUntil;
  d.locked = info.locked;
  d.reserved = info.comps.empty() && !info.member;
  d.components = static_cast<int>(info.comps.size());
  for (const CompEntry& c : info.comps) {
    d.bytes += c.size;
    if (c.digest.empty()) ++d.withoutDigest;
  }
  return d;
}

// Creates one empty Archive per configured id, and no other code adds any. Calls naming another
// archive therefore find nothing, and hasArchive can look the id up without the lock.
DocIndex::DocIndex(Store* store, const std::vector<ArchiveConfig>& archives) : store_(store) {
  for (const ArchiveConfig& a : archives) archives_[a.id];
}

// Joins the scan thread, so it never outlives the index it writes.
DocIndex::~DocIndex() { stop(); }

void DocIndex::start() {
  thread_ = std::thread([this] { scan(); });
}

// scan checks stop_ before each document, so a running scan returns at the next one and leaves
// ready_ false. With no thread started, joinable is false and only the flag is set.
void DocIndex::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string DocIndex::problem() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return problem_;
}

// A listing failure records problem_ and moves on to the next archive, so problem_ keeps the last
// failure. ready_ is set after all archives, failures included, but not when stop_ ends the scan
// early.
void DocIndex::scan() {
  for (auto& [aid, archive] : archives_) {
    std::vector<std::string> ids;
    StoreStatus st = store_->listDocuments(aid, &ids);
    if (!st.ok()) {
      std::lock_guard<std::mutex> guard(mutex_);
      problem_ = "archive " + aid + ": " + st.text;
      continue;
    }
    for (const std::string& id : ids) {
      if (stop_) return;
      // Read and taken in under the lock, so that a change that comes
      // meanwhile is taken in after this, never overwritten by it.
      std::lock_guard<std::mutex> guard(mutex_);
      DocInfo info;
      // An id already in created was put by refresh since the scan began, and that entry is newer
      // than what the scan would read, so it is skipped. A failed docStatus leaves the document
      // out but still counts it as scanned.
      if (archive.created.count(id) == 0 && store_->docStatus(aid, id, &info).ok())
        put(archive, indexedDoc(id, info));
      ++scanned_;
    }
  }
  ready_ = true;
}

// Adds doc's figures to the totals and records its key in both maps. Callers erase any earlier
// entry for the id first, since a second put of the same id would count it twice in the totals.
void DocIndex::put(Archive& a, IndexedDoc doc) {
  ArchiveTotals& t = a.totals;
  ++t.documents;
  t.components += doc.components;
  t.bytes += doc.bytes;
  t.reservations += doc.reserved ? 1 : 0;
  t.withoutDigest += doc.withoutDigest;
  a.created[doc.id] = doc.created;
  Key key(doc.created, doc.id);
  a.docs[key] = std::move(doc);
}

// docs is keyed by (created, id), so the key is found through created first. On success it
// subtracts exactly what put added and moves the entry into *old. Returns false when the id is not
// indexed.
bool DocIndex::erase(Archive& a, const std::string& docid, IndexedDoc* old) {
  auto it = a.created.find(docid);
  if (it == a.created.end()) return false;
  auto d = a.docs.find(Key(it->second, docid));
  a.created.erase(it);
  if (d == a.docs.end()) return false;
  ArchiveTotals& t = a.totals;
  --t.documents;
  t.components -= d->second.components;
  t.bytes -= d->second.bytes;
  t.reservations -= d->second.reserved ? 1 : 0;
  t.withoutDigest -= d->second.withoutDigest;
  *old = std::move(d->second);
  a.docs.erase(d);
  return true;
}

// Erases before reading the store, so a document gone from the store (docStatus fails) stays out
// and the result is false. The result is true only on a first component: a reservation
// (old.components 0) committed with one component gives true, while a second component gives
// false.
bool DocIndex::refresh(const std::string& aid, const std::string& docid) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto a = archives_.find(aid);
  if (a == archives_.end()) return false;
  IndexedDoc old;
  bool had = erase(a->second, docid, &old);
  DocInfo info;
  if (!store_->docStatus(aid, docid, &info).ok()) return false;
  IndexedDoc now = indexedDoc(docid, info);
  bool first = now.components > 0 && (!had || old.components == 0);
  put(a->second, std::move(now));
  return first;
}

void DocIndex::remove(const std::string& aid, const std::string& docid) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto a = archives_.find(aid);
  IndexedDoc old;
  if (a != archives_.end()) erase(a->second, docid, &old);
}

ArchiveTotals DocIndex::totals(const std::string& aid) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto a = archives_.find(aid);
  return a == archives_.end() ? ArchiveTotals() : a->second.totals;
}

std::string DocIndex::cursorOf(const IndexedDoc& doc) {
  return std::to_string(doc.created) + "." + doc.id;
}

// Takes 1 to 19 digits before the first dot as base-10 seconds, and everything after the dot as
// the id, which wire::isDocId must accept. Example: "12.d001" gives (12, "d001"). ".a" and "12"
// fail.
bool DocIndex::parseCursor(const std::string& text, Key* key) {
  size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 19) return false;
  for (size_t i = 0; i < dot; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  key->first = strtoll(text.substr(0, dot).c_str(), nullptr, 10);
  key->second = text.substr(dot + 1);
  return wire::isDocId(key->second);
}

// from is inclusive and to exclusive, each ignored at 0. The retention test applies only when
// asked, measured at q.now.
bool DocIndex::matches(const IndexedDoc& d, const PageQuery& q) {
  if (q.from > 0 && d.created < q.from) return false;
  if (q.to > 0 && d.created >= q.to) return false;
  if (!q.type.empty() && d.type != q.type) return false;
  return !q.retained || d.retained(q.now);
}

bool DocIndex::page(const std::string& aid, const PageQuery& q, Page* out,
                    std::string* error) const {
  *out = Page();
  if (q.limit < 1 || q.limit > kMaxPage) {
    *error = "a page holds 1 to " + std::to_string(kMaxPage) + " documents";
    return false;
  }
  Key cursor;
  if (!q.cursor.empty() && !parseCursor(q.cursor, &cursor)) {
    *error = "malformed cursor";
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  auto a = archives_.find(aid);
  if (a == archives_.end()) {
    *error = "no archive " + aid;
    return false;
  }
  const auto& docs = a->second.docs;
  // The newest entry inside the date range.
  auto first = q.to > 0 ? docs.lower_bound(Key(q.to, "")) : docs.begin();
  int scanned = 0;
  if (!q.newer) {
    // upper_bound is the first entry strictly older than the cursor, so the previous page's last
    // entry is not repeated. A cursor newer than the range would start above it, so the walk then
    // begins at first.
    auto it = q.cursor.empty() ? first : docs.upper_bound(cursor);
    if (it != docs.end() && first != docs.end() && docs.key_comp()(it->first, first->first))
      it = first;
    for (; it != docs.end(); ++it) {
      // Entries run newest first, so the first one older than from ends the walk.
      if (q.from > 0 && it->first.first < q.from) break;
      // The check runs before an entry is taken, so next is set only when an entry remains. next
      // is the last entry looked at, possibly a filtered-out one, so the older page resumes just
      // past what was scanned. Reaching the end leaves next empty.
      if (static_cast<int>(out->docs.size()) == q.limit || scanned == kMaxScan) {
        out->cut = scanned == kMaxScan;
        out->next = cursorOf(std::prev(it)->second);
        break;
      }
      ++scanned;
      if (matches(it->second, q)) out->docs.push_back(it->second);
    }
  } else {
    // Backwards from the cursor, up to the newest entry of the range.
    auto it = docs.lower_bound(cursor);
    while (it != first && it != docs.begin()) {
      --it;
      if (static_cast<int>(out->docs.size()) == q.limit || scanned == kMaxScan) {
        out->cut = scanned == kMaxScan;
        break;
      }
      ++scanned;
      if (matches(it->second, q)) out->docs.insert(out->docs.begin(), it->second);
    }
    if (!out->docs.empty()) out->next = cursorOf(out->docs.back());
  }
  // A link to newer pages whenever entries of the range come before this
  // one (they may all be filtered out).
  if (!out->docs.empty()) {
    // prev is left empty only when the page starts at the newest entry of the range, as a first
    // page does.
    auto head = docs.find(Key(out->docs.front().created, out->docs.front().id));
    if (head != first) out->prev = cursorOf(out->docs.front());
  }
  return true;
}

// Walks every entry newest first. It counts each one pick accepts into *total but copies only the
// first limit of them. An unknown archive gives an empty result and a total of zero.
std::vector<IndexedDoc> DocIndex::select(const std::string& aid,
                                         const std::function<bool(const IndexedDoc&)>& pick,
                                         size_t limit, int64_t* total) const {
  std::vector<IndexedDoc> out;
  *total = 0;
  std::lock_guard<std::mutex> guard(mutex_);
  auto a = archives_.find(aid);
  if (a == archives_.end()) return out;
  for (const auto& [key, doc] : a->second.docs) {
    if (!pick(doc)) continue;
    ++*total;
    if (out.size() < limit) out.push_back(doc);
  }
  return out;
}

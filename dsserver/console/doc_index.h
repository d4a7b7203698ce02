// The console's index of the documents of every archive, newest first by
// (creation time, id), so that a page of an archive of any size is one
// ordered lookup from a cursor and a walk of the page's entries, without
// a call to the store.
//
// It lives in the server's memory, whatever the engine: filled once at
// start by a background scan (Store::listDocuments and docStatus of each
// document), and kept current by IndexedStore (indexed_store.h), through
// which every front end of this server changes the store. A change made
// by another server that shares the store (a RADOS pool) shows after this
// server's next start. Nothing in it is durable, so nothing survives a
// crash that could disagree with the store. Thread-safe.
#ifndef STOWAGE_DSSERVER_CONSOLE_DOC_INDEX_H_
#define STOWAGE_DSSERVER_CONSOLE_DOC_INDEX_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dsserver/store/store.h"

// What the console shows of one document in lists.
struct IndexedDoc {
  std::string id;
  std::string type;  // the document's type, else that of its first component
  int64_t created = 0;
  int64_t retainUntil = 0;  // as DocInfo
  bool locked = false;
  bool reserved = false;  // holds nothing yet
  int components = 0;
  int withoutDigest = 0;  // components stored without a SHA-256
  int64_t bytes = 0;
  // Under a running retention period at `now`.
  bool retained(int64_t now) const { return retainUntil == -1 || retainUntil > now; }
};

struct ArchiveTotals {
  int64_t documents = 0, components = 0, bytes = 0;
  int64_t reservations = 0, withoutDigest = 0;
};

// One page of an archive: a filter and where to go on.
struct PageQuery {
  std::string cursor;  // "" = from the newest; else a Page::next or prev
  bool newer = false;  // the page before the cursor (towards the newest)
  int64_t from = 0;    // created at or after (seconds); 0 = any
  int64_t to = 0;      // created before; 0 = any
  std::string type;    // "" = any
  bool retained = false;
  int limit = 50;  // 1 to kMaxPage
  int64_t now = 0;
};

struct Page {
  std::vector<IndexedDoc> docs;  // newest first
  std::string next;              // cursor of the older page; "" = none
  std::string prev;              // cursor of the newer page; "" = none
  bool cut = false;              // kMaxScan entries looked at before the page was full
};

class DocIndex {
 public:
  static constexpr int kMaxPage = 500;
  // Entries looked at for one page at most, so that a filter that matches
  // little still answers in bounded time (the page then ends early).
  static constexpr int kMaxScan = 200000;

  DocIndex(Store* store, const std::vector<ArchiveConfig>& archives);
  ~DocIndex();
  // Starts the scan of the store in a thread of its own.
  void start();
  // Ends the scan (early when it runs).
  void stop();
  bool ready() const { return ready_; }
  int64_t scanned() const { return scanned_; }
  // The scan's failure ("" when none).
  std::string problem() const;

  // Reads the document's state from the store again and takes it in; gone
  // from the store, it goes. True when the document got its first
  // component by this.
  bool refresh(const std::string& aid, const std::string& docid);
  void remove(const std::string& aid, const std::string& docid);

  bool hasArchive(const std::string& aid) const { return archives_.count(aid) > 0; }
  ArchiveTotals totals(const std::string& aid) const;
  // False with *error for a malformed cursor or limit.
  bool page(const std::string& aid, const PageQuery& query, Page* out, std::string* error) const;
  // The newest `limit` documents for which `pick` holds, and how many there
  // are in all.
  std::vector<IndexedDoc> select(const std::string& aid,
                                 const std::function<bool(const IndexedDoc&)>& pick, size_t limit,
                                 int64_t* total) const;
  // "<created>.<id>", and back; false for malformed text.
  static std::string cursorOf(const IndexedDoc& doc);
  static bool parseCursor(const std::string& text, std::pair<int64_t, std::string>* key);

 private:
  using Key = std::pair<int64_t, std::string>;  // created, id
  struct Archive {
    std::map<Key, IndexedDoc, std::greater<Key>> docs;
    std::unordered_map<std::string, int64_t> created;
    ArchiveTotals totals;
  };
  void scan();
  // Under mutex_.
  void put(Archive& a, IndexedDoc doc);
  bool erase(Archive& a, const std::string& docid, IndexedDoc* old);
  static bool matches(const IndexedDoc& d, const PageQuery& q);

  Store* store_;
  mutable std::mutex mutex_;
  std::map<std::string, Archive> archives_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, ready_{false};
  std::atomic<int64_t> scanned_{0};
  std::string problem_;
};

// The entry of a document as the store describes it.
IndexedDoc indexedDoc(const std::string& docid, const DocInfo& info);

#endif  // STOWAGE_DSSERVER_CONSOLE_DOC_INDEX_H_

// One page of the documents of an archive, for operators: id, creation
// time, type and state, in id order, filtered by creation time and type.
// Engine-neutral: built on Store::listDocuments() and Store::docStatus().
#ifndef STOWAGE_DSSERVER_DOC_LISTING_H_
#define STOWAGE_DSSERVER_DOC_LISTING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dsserver/store/store.h"

struct ListFilter {
  std::string after;  // ids after this one; "" = from the first
  int64_t since = 0;  // created at or after (seconds since 1970); 0 = any
  int64_t until = 0;  // created before; 0 = any
  std::string type;   // document type or the type of a component; "" = any
  int limit = 100;    // at most this many entries (1 to kMaxListLimit)
};

struct ListedDoc {
  std::string id;
  int64_t created = 0;
  // The document's type; where none is kept, that of its first component
  // in name order.
  std::string type;
  // A reservation that never got a component (what a tool that failed or
  // was killed leaves behind).
  bool reserved = false;
  bool locked = false;
  int64_t retainUntil = 0;  // as DocInfo
};

// Most entries in one page, and most documents looked at for one page
// (so that a filter that matches little still answers in bounded time).
constexpr int kMaxListLimit = 1000;
constexpr int kMaxListScan = 10000;

// Fills `docs` with the next page; `next` receives the id to continue
// after, "" when the listing is complete. A document that vanishes while
// the page is made is passed over.
StoreStatus listDocumentPage(Store* store, const std::string& aid, const ListFilter& filter,
                             std::vector<ListedDoc>* docs, std::string* next);

#endif  // STOWAGE_DSSERVER_DOC_LISTING_H_

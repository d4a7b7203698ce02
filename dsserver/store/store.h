// The document store behind dsserver's front ends: archives, documents,
// components and meta documents. FileStore (dsserver/store/file/file_store.h) keeps
// them as files; another engine implements the same interface.
//
// What every engine promises:
//   - A component is either whole or absent after a crash: the commit
//     calls report success only once the component and the document that
//     holds it are durable.
//   - A reserved document id stays taken across restarts; ids are never
//     handed out twice.
//   - Retention: a component under a running retention period is
//     write-once; it refuses replacement (except by the bytes it already
//     holds), appends and deletion, and a document holding one refuses
//     deletion and unlocking.
//   - Meta documents: members are added in sequence; a member is durable
//     with its index record, and bytes of a member whose record never came
//     are dropped before the next member is stored and when the store opens.
//   - Nothing of an upload that was not committed stays behind.
#ifndef STOWAGE_DSSERVER_STORE_H_
#define STOWAGE_DSSERVER_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ArchiveConfig {
  std::string id;
  std::string pool;     // "" = not given
  std::string appType;  // "" = any
};

// The attributes kept with a component.
struct CompMeta {
  std::string type, appType, timestamp, retention, storageTier, user, application;
  int64_t created = 0;
  int64_t retainUntil = 0;  // 0 = none, -1 = without end
  // SHA-256 of the data as 64 hex digits; "" = none (stored before digests
  // were kept, or a meta document's data).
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

// Why the store refused. Each front end maps these to its own codes.
enum class StoreError {
  kNone,
  kBadRequest,  // malformed id, name, attribute or argument
  kTooLarge,    // an attribute is too long
  kUnknownArchive,
  kNoDocument,
  kNoComponent,
  kExists,           // the document id or component is taken
  kMetaDocument,     // a meta document changes only by adding members
  kNotMetaDocument,  // not a meta document, or an incomplete one
  kOutOfSequence,    // a member out of sequence
  kLocked,
  kRetention,  // under a running retention period
  kIo,         // the storage failed
};

// Result of a store operation: the error and a message for people.
struct StoreStatus {
  StoreError error = StoreError::kNone;
  std::string text;
  bool created = false;  // success that made something new
  bool ok() const { return error == StoreError::kNone; }
};

// Data on its way into the store, from begin*() to a commit*() call.
// Dropping it without a commit stores nothing.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // False when the data cannot be kept; lastError() says why.
  virtual bool write(const char* data, size_t length) = 0;
  // Data bytes written so far.
  virtual int64_t size() const = 0;
  virtual std::string lastError() const = 0;
};

// The data of a stored component (or meta document member) for reading.
class ComponentReader {
 public:
  virtual ~ComponentReader() = default;
  virtual int64_t length() const = 0;
  // SHA-256 (hex) of the whole component; "" = none kept.
  virtual const std::string& digest() const = 0;
  // Reads exactly `length` bytes at `offset` of the data; false when they
  // cannot be read (lastError() says why). Safe from several threads.
  virtual bool read(int64_t offset, char* buffer, size_t length) const = 0;
  virtual std::string lastError() const = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual const std::vector<ArchiveConfig>& archives() const = 0;
  virtual bool hasArchive(const std::string& aid) const = 0;
  // Whether `docid` is a document (or a reservation) of archive `aid`; a
  // meta document member is none of its own.
  //
  // An id of a member's form (libdswire/member_id.h) always means that
  // member: every call below that reserves, creates, writes, appends to,
  // deletes or locks a document refuses it (kBadRequest), and reads resolve
  // it through its meta document's index only.
  virtual bool hasDocument(const std::string& aid, const std::string& docid) = 0;

  // Reserves `wanted`, or a new id when it is empty.
  virtual StoreStatus reserveDocId(const std::string& aid, const std::string& wanted,
                                   std::string* id) = 0;

  // Checks the arguments and opens an upload for a component; the caller
  // writes the data and commits with commitComponent(), which creates the
  // component (update false: fails when it exists) or replaces it.
  virtual StoreStatus beginComponent(const std::string& aid, const std::string& docid,
                                     const std::string& name, CompMeta meta, bool update,
                                     std::unique_ptr<UploadSink>* out) = 0;
  // `digest`: SHA-256 (hex) of the data, kept with it; "" = none.
  virtual StoreStatus commitComponent(const std::string& aid, const std::string& docid,
                                      const std::string& name, UploadSink* data,
                                      const std::string& digest, bool create) = 0;
  // An upload of plain data (appends, members).
  virtual StoreStatus beginData(const std::string& aid, std::unique_ptr<UploadSink>* out) = 0;
  virtual StoreStatus commitAppend(const std::string& aid, const std::string& docid,
                                   const std::string& name, UploadSink* data) = 0;
  // Adds member `index` of meta document `base`; index 1 starts it.
  virtual StoreStatus commitMember(const std::string& aid, const std::string& base, int index,
                                   const CompMeta& meta, UploadSink* data) = 0;

  // Reads. A member id resolves to the member's bytes whatever the
  // component name.
  virtual StoreStatus compStatus(const std::string& aid, const std::string& docid,
                                 const std::string& name, CompMeta* meta, int64_t* size) = 0;
  virtual StoreStatus openRead(const std::string& aid, const std::string& docid,
                               const std::string& name, std::unique_ptr<ComponentReader>* out) = 0;
  virtual StoreStatus docStatus(const std::string& aid, const std::string& docid,
                                DocInfo* info) = 0;

  virtual StoreStatus deleteDoc(const std::string& aid, const std::string& docid) = 0;
  virtual StoreStatus deleteComp(const std::string& aid, const std::string& docid,
                                 const std::string& name) = 0;
  virtual StoreStatus setLock(const std::string& aid, const std::string& docid, bool locked) = 0;
  // Offsets of up to `maxHits` (default 1000) places of `pattern` (1 to
  // 4096 bytes) in a component, from offset `from` on; one engine-neutral
  // pass over openRead() in bounded memory.
  StoreStatus search(const std::string& aid, const std::string& docid, const std::string& name,
                     const std::string& pattern, int64_t from, int maxHits,
                     std::vector<int64_t>* hits);
  // Removes a reservation: a document that holds nothing (no component,
  // type, lock or attribute file). kExists when it holds something by now
  // (a commit that comes first wins), kNoDocument when it is gone. Safe
  // beside serving servers.
  virtual StoreStatus removeReservation(const std::string& aid, const std::string& docid) = 0;
  // The ids of the documents of an archive, sorted (for scrubbing; not
  // for serving).
  virtual StoreStatus listDocuments(const std::string& aid, std::vector<std::string>* ids) = 0;

  // Parses a retention period text: days, "infinite", "event", "none", "".
  static bool retentionEnd(const std::string& text, int64_t created, int64_t* until);
};

#endif  // STOWAGE_DSSERVER_STORE_H_

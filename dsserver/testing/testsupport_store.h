// Short forms for the tests of the store engines: a status in one word and
// one-call uploads and reads on archive "A1".
#ifndef STOWAGE_DSSERVER_TESTSUPPORT_STORE_H_
#define STOWAGE_DSSERVER_TESTSUPPORT_STORE_H_

#include <memory>
#include <string>

#include "dsserver/store/store.h"

namespace testsupport {

// "created", "ok" (done, nothing new) or the error.
inline std::string said(const StoreStatus& s) {
  // Each StoreError maps to one fixed word. Only kNone looks at `created`, so a success that made
  // nothing new reads "ok".
  switch (s.error) {
    case StoreError::kNone:
      return s.created ? "created" : "ok";
    case StoreError::kBadRequest:
      return "bad-request";
    case StoreError::kTooLarge:
      return "too-large";
    case StoreError::kUnknownArchive:
      return "unknown-archive";
    case StoreError::kNoDocument:
      return "no-document";
    case StoreError::kNoComponent:
      return "no-component";
    case StoreError::kExists:
      return "exists";
    case StoreError::kMetaDocument:
      return "meta-document";
    case StoreError::kNotMetaDocument:
      return "not-meta-document";
    case StoreError::kOutOfSequence:
      return "out-of-sequence";
    case StoreError::kLocked:
      return "locked";
    case StoreError::kRetention:
      return "retention";
    case StoreError::kIo:
      return "io";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// `create` is passed negated to beginComponent and unchanged to commitComponent. A failed begin
// returns its own status, and a failed write gives kIo "write" without a commit.
inline StoreStatus putComp(Store* store, const std::string& doc, const std::string& name,
                           const std::string& data, bool create, const std::string& retention = "",
                           const std::string& digest = "") {
  std::unique_ptr<UploadSink> file;
  CompMeta meta;
  meta.retention = retention;
  StoreStatus s = store->beginComponent("A1", doc, name, meta, !create, &file);
  if (!s.ok()) return s;
  if (!file->write(data.data(), data.size())) return StoreStatus{StoreError::kIo, "write"};
  return store->commitComponent("A1", doc, name, file.get(), digest, create);
}

// The data is first uploaded through beginData and only then committed as member `index` of
// `base`, with type text/plain; a failed write stops before the commit.
inline StoreStatus putMember(Store* store, const std::string& base, int index,
                             const std::string& data) {
  std::unique_ptr<UploadSink> file;
  StoreStatus s = store->beginData("A1", &file);
  if (!s.ok()) return s;
  if (!file->write(data.data(), data.size())) return StoreStatus{StoreError::kIo, "write"};
  CompMeta meta;
  meta.type = "text/plain";
  return store->commitMember("A1", base, index, meta, file.get());
}

// Writes the data to a new data upload, then commitAppend adds it to the component; the status of
// a failing step is returned unchanged.
inline StoreStatus appendComp(Store* store, const std::string& doc, const std::string& name,
                              const std::string& data) {
  std::unique_ptr<UploadSink> file;
  StoreStatus s = store->beginData("A1", &file);
  if (!s.ok()) return s;
  if (!file->write(data.data(), data.size())) return StoreStatus{StoreError::kIo, "write"};
  return store->commitAppend("A1", doc, name, file.get());
}

// The whole component; "<none>" when it cannot be opened, "<short>" when
// it cannot be read.
inline std::string readComp(Store* store, const std::string& doc, const std::string& name) {
  std::unique_ptr<ComponentReader> h;
  if (!store->openRead("A1", doc, name, &h).ok()) return "<none>";
  // The buffer is sized from length() and filled by one read from offset 0; a read that fails
  // gives "<short>" instead of partial data.
  std::string out(static_cast<size_t>(h->length()), '\0');
  if (!h->read(0, out.data(), out.size())) return "<short>";
  return out;
}

}  // namespace testsupport

#endif  // STOWAGE_DSSERVER_TESTSUPPORT_STORE_H_

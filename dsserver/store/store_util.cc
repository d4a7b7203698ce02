/*
 * Builds the StoreStatus values that the engines return, and runs the checks that come before a
 * change: whether an id may name a document of its own, the component name, attribute lengths and
 * retention. checkNewComponent chains checkOwnDocId, checkCompName and checkMeta and returns the
 * first refusal. Only after all three pass does it stamp the creation time and derive retainUntil
 * from it.
 */
#include "dsserver/store/store_util.h"

#include <time.h>

#include "dsserver/store/file/file_store.h"
#include "libdswire/member_id.h"
#include "libdswire/wire.h"

namespace storeutil {

StoreStatus fail(StoreError error, const std::string& text) {
  StoreStatus s;
  s.error = error;
  s.text = text;
  return s;
}

StoreStatus okStatus(bool created) {
  StoreStatus s;
  s.created = created;
  return s;
}

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

// 0, which retentionEnd gives for an empty period or "none", is never after now, so that retention
// counts as ended.
bool retentionRuns(int64_t until) { return until == -1 || until > now(); }

StoreStatus underRetention(const std::string& what) {
  return fail(StoreError::kRetention, what + " is under a retention period");
}

StoreStatus checkCompName(const std::string& name) {
  // Both must hold: the wire form of the name, and the length of the file name the file engine
  // derives, which is longer than the name itself.
  if (!wire::isCompName(name) || FileStore::compFileName(name).size() > 255)
    return fail(StoreError::kBadRequest, "malformed component name");
  return okStatus();
}

StoreStatus checkMeta(const CompMeta& meta) {
  if (meta.type.size() > wire::kMaxType || meta.appType.size() > wire::kMaxShort ||
      meta.retention.size() > wire::kMaxShort || meta.storageTier.size() > wire::kMaxShort ||
      meta.user.size() > wire::kMaxShort || meta.application.size() > wire::kMaxShort ||
      meta.timestamp.size() > wire::kMaxTimestamp)
    return fail(StoreError::kTooLarge, "a component attribute is too long");
  return okStatus();
}

bool isMemberId(const std::string& docid) {
  std::string base;
  int index = 0;
  // Only whether the split succeeds matters; base and index are discarded.
  return memberid::split(docid, &base, &index);
}

StoreStatus checkOwnDocId(const std::string& docid) {
  // This runs before the general id syntax check, so a member id gets this specific message even
  // if isDocId would accept it.
  if (isMemberId(docid))
    return fail(StoreError::kBadRequest, "'" + docid +
                                             "' is the id of a meta document member; a member "
                                             "changes only as part of its meta document");
  if (!wire::isDocId(docid)) return fail(StoreError::kBadRequest, "malformed document id");
  return okStatus();
}

StoreStatus checkNewComponent(const std::string& docid, const std::string& name, CompMeta* meta) {
  StoreStatus s = checkOwnDocId(docid);
  if (!s.ok()) return s;
  s = checkCompName(name);
  if (!s.ok()) return s;
  s = checkMeta(*meta);
  if (!s.ok()) return s;
  // This is set before retentionEnd, which counts the period from it: with created 1000 and a
  // period of "2", retainUntil becomes 1000 + 2 * 86400.
  meta->created = now();
  // A period such as "2days" or "-1" is refused here, after created has already been set on meta.
  if (!Store::retentionEnd(meta->retention, meta->created, &meta->retainUntil))
    return fail(StoreError::kBadRequest, "malformed retention period '" + meta->retention + "'");
  return okStatus();
}

StoreStatus checkChangeable(const std::string& docid, bool locked, const std::string& type) {
  if (locked) return fail(StoreError::kLocked, "document '" + docid + "' is locked");
  // The lock is checked first, so a locked meta document reports kLocked rather than
  // kMetaDocument.
  if (type == "MTA")
    return fail(StoreError::kMetaDocument,
                "components of meta document '" + docid + "' change only by adding members");
  return okStatus();
}

}  // namespace storeutil

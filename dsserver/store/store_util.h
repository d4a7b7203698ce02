// What both storage engines (FileStore, RadosStore) say and check alike:
// status values, the clock, retention and the limits of a component's
// attributes. Only the engines include this.
#ifndef STOWAGE_DSSERVER_STORE_UTIL_H_
#define STOWAGE_DSSERVER_STORE_UTIL_H_

#include <cstdint>
#include <string>

#include "dsserver/store/store.h"

namespace storeutil {

// A refusal with a message for people.
StoreStatus fail(StoreError error, const std::string& text);
// Success; `created` when something new was made.
StoreStatus okStatus(bool created = false);
// Seconds since the epoch.
int64_t now();
// A retention period that has not ended (-1: without end).
bool retentionRuns(int64_t until);
// The refusal of a change to `what` under a running retention period.
StoreStatus underRetention(const std::string& what);
// kBadRequest unless `name` is a component name the file engine can keep
// as a file name ("c_" and the name escaped, at most 255 bytes); the RADOS
// engine takes the same names, so that an archive can move between them.
StoreStatus checkCompName(const std::string& name);
// kTooLarge when an attribute of `meta` is longer than the wire allows.
StoreStatus checkMeta(const CompMeta& meta);
// Whether `docid` has the form of a meta document member's id
// (libdswire/member_id.h). Such an id always means that member: it is read
// through its meta document's index and never names a document of its own.
bool isMemberId(const std::string& docid);
// kBadRequest unless `docid` may name a document of its own: one that is
// reserved, created, written, appended to, deleted or locked. A member id
// may not, so that nothing can stand in for a member.
StoreStatus checkOwnDocId(const std::string& docid);
// The components of an ordinary document change only while it is unlocked;
// those of a meta document (`type` "MTA") only by adding members.
StoreStatus checkChangeable(const std::string& docid, bool locked, const std::string& type);
// Checks the document id, name and attributes of a component about to be
// uploaded, and sets its creation time and the end of its retention.
StoreStatus checkNewComponent(const std::string& docid, const std::string& name, CompMeta* meta);

}  // namespace storeutil

#endif  // STOWAGE_DSSERVER_STORE_UTIL_H_

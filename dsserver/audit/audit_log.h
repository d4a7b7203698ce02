// The audit trail of dsserver: one text line per change of the store
// (reserve, create, update, append, member, delete, lock, unlock) and per
// refused logon, each carrying the SHA-256 of the line before it, so that a
// removed, changed or reordered record breaks the chain (format:
// docs/audit.md; checked by `dsserver audit verify`, audit_verify.h). The
// records go to a file (audit_file.h) or, on the RADOS engine, to objects
// of the pool (audit_rados.h).
//
// The front ends call append() after the store succeeded and before they
// answer, and answer an error when it fails: a change is never acknowledged
// without its record, while a change whose answer was lost (or whose
// record could not be written) may be in the store with or without one.
#ifndef STOWAGE_DSSERVER_AUDIT_LOG_H_
#define STOWAGE_DSSERVER_AUDIT_LOG_H_

#include <cstdint>
#include <string>
#include <vector>

// What one record says. Empty texts and a size of -1 are written as empty
// fields.
struct AuditEvent {
  std::string user;       // the logged-on user; "" = not known
  std::string client;     // address:port
  std::string transport;  // "http" or "rpc"
  std::string action;     // reserve, create, update, append, member, delete,
                          // lock, unlock, logon-refused
  std::string archive, document, component;
  int64_t size = -1;   // bytes of the data, -1 = none
  std::string sha256;  // of the data (hex), "" = none
  std::string result = "ok";
};

struct AuditOptions {
  std::string file;                         // "" = the engine's default
  int64_t rotateBytes = int64_t{64} << 20;  // size at which the file rotates
  bool off = false;                         // --audit-log off
};

// Takes "--audit-log FILE|off" and "--audit-rotate-size BYTES" out of
// `args`; false with *error for a bad value.
bool takeAuditOptions(std::vector<std::string>* args, AuditOptions* options, std::string* error);
extern const char kAuditUsage[];

namespace audit {

// The hash of the first record's predecessor: 64 zeros.
extern const char kNoHash[];
// Bytes outside 0x21..0x7e and '%' as %XX; fields longer than 1024 bytes
// are cut there (before encoding).
std::string encode(const std::string& text);
// The record line without its line end: its fields in order, then
// "prev=<prevHash> hash=<SHA-256 of everything before ' hash='>".
std::string formatRecord(int64_t number, int64_t timeMs,
                         const std::vector<std::pair<std::string, std::string>>& fields,
                         const std::string& prevHash);
// The fields of an event, in record order.
std::vector<std::pair<std::string, std::string>> eventFields(const AuditEvent& e);
// A record line taken apart.
struct Record {
  int64_t number = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // all, in order
  std::string prev, hash;
  std::string hashed;  // the text the hash covers
  // The value of field `key` (decoded); "" when absent.
  std::string field(const std::string& key) const;
};
// False when `line` is no record: fields "n" first, "prev" and "hash" last,
// 64 hex digits each, a well-formed number.
bool parseRecord(const std::string& line, Record* r);
bool decode(const std::string& text, std::string* out);
// Milliseconds since the epoch, for the records' time.
int64_t nowMs();

}  // namespace audit

// Where the front ends record what they changed.
class AuditLog {
 public:
  virtual ~AuditLog() = default;
  // Appends the record of `e` and makes it durable; false with *error.
  virtual bool append(const AuditEvent& e, std::string* error) = 0;
};

// Records a refused logon of `user` from `client` over `transport` ("http",
// "rpc"); nothing when `log` is null. A logon refused stays refused: false
// with *error when the record cannot be written, for the caller's log.
bool auditRefusedLogon(AuditLog* log, const std::string& user, const std::string& client,
                       const std::string& transport, std::string* error);

#endif  // STOWAGE_DSSERVER_AUDIT_LOG_H_

// The audit trail of dsserver: one text line per change of the store
// (reserve, create, update, append, member, delete, lock, unlock) and per
// refused logon, each carrying the SHA-256 of the line before it, so that a
// removed, changed or reordered record breaks the chain (format:
// docs/audit.md; checked by `dsserver audit verify`, audit_verify.h).
//
// What survives a crash:
//   - append() returns true only once its record is on disk (write, then
//     fdatasync shared by the threads appending at the same time). The
//     front ends call it after the store succeeded and before they answer,
//     so a change is never acknowledged without its record; a change whose
//     answer was lost, or whose record could not be written (the request
//     failed), may be in the store with or without a record.
//   - A record cut short by a crash (a last line without its line end) is
//     cut away when the log opens again, and the cut is itself recorded
//     (action "cut-torn-record", with the size and SHA-256 of the bytes
//     cut), so the chain stays whole and the cut stays visible.
//   - Rotation renames the live file to <file>.NNNNNN (synced, directory
//     synced) and starts a new live file whose first record names that
//     file and chains to its last record. A crash between the two leaves
//     no live file; the next open starts it the same way.
//   - After a failed write the file is cut back to its last whole record;
//     after a failed sync nothing more is appended (the page cache can no
//     longer be trusted): every later append fails until a restart.
#ifndef STOWAGE_DSSERVER_AUDIT_LOG_H_
#define STOWAGE_DSSERVER_AUDIT_LOG_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsserver/group_sync.h"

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
  std::string file;                        // "" = the engine's default
  int64_t rotateBytes = int64_t{64} << 20;  // size at which the file rotates
  bool off = false;                        // --audit-log off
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
// Name of rotated file `n` of the live file `path`: "<path>.NNNNNN".
std::string rotatedName(const std::string& path, int64_t n);
// The numbers of the rotated files of `path`, ascending.
std::vector<int64_t> rotatedNumbers(const std::string& path);

}  // namespace audit

class AuditLog {
 public:
  // Opens the chain whose live file is `path` (making its directory), cuts
  // a torn last record and continues the chain. Null with *error when the
  // file cannot be opened or its last record is not one.
  static std::unique_ptr<AuditLog> open(const std::string& path, int64_t rotateBytes,
                                        std::string* error);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends the record of `e` and makes it durable; false with *error.
  bool append(const AuditEvent& e, std::string* error);
  const std::string& path() const { return path_; }

 private:
  struct File;
  AuditLog(std::string path, int64_t rotateBytes);
  bool start(std::string* error);
  // Writes one record line under mutex_; on failure cuts the file back.
  bool writeLocked(const std::vector<std::pair<std::string, std::string>>& fields,
                   std::string* error);
  bool rotateLocked(std::string* error);
  bool openLive(bool* fresh, std::string* error);
  bool syncCurrent(std::string* error);

  const std::string path_;
  const int64_t rotateBytes_;
  std::mutex mutex_;  // order of the chain
  std::shared_ptr<File> file_;
  int64_t size_ = 0;   // of the live file
  int64_t number_ = 0;  // of the last record
  std::string last_;   // its hash
  int64_t lastRotated_ = 0;
  bool failed_ = false;  // a sync failed: no more appends
  GroupSync sync_;
};

// Records a refused logon of `user` from `client` over `transport` ("http",
// "rpc"); nothing when `log` is null. A logon refused stays refused: false
// with *error when the record cannot be written, for the caller's log.
bool auditRefusedLogon(AuditLog* log, const std::string& user, const std::string& client,
                       const std::string& transport, std::string* error);

#endif  // STOWAGE_DSSERVER_AUDIT_LOG_H_

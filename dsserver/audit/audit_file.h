// The audit trail in a file (audit_log.h), with its rotated files beside it.
//
// What survives a crash:
//   - append() returns true only once its record is on disk (write, then
//     fdatasync shared by the threads appending at the same time).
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
#ifndef STOWAGE_DSSERVER_AUDIT_FILE_H_
#define STOWAGE_DSSERVER_AUDIT_FILE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsserver/audit/audit_log.h"
#include "dsserver/store/file/group_sync.h"

namespace audit {

// Name of rotated file `n` of the live file `path`: "<path>.NNNNNN".
std::string rotatedName(const std::string& path, int64_t n);
// The numbers of the rotated files of `path`, ascending.
std::vector<int64_t> rotatedNumbers(const std::string& path);

}  // namespace audit

class AuditFile : public AuditLog {
 public:
  // Opens the chain whose live file is `path` (making its directory), cuts
  // a torn last record and continues the chain. Null with *error when the
  // file cannot be opened or its last record is not one.
  static std::unique_ptr<AuditFile> open(const std::string& path, int64_t rotateBytes,
                                         std::string* error);
  ~AuditFile() override;
  AuditFile(const AuditFile&) = delete;
  AuditFile& operator=(const AuditFile&) = delete;

  // Appends the record of `e` and makes it durable; false with *error.
  bool append(const AuditEvent& e, std::string* error) override;
  const std::string& path() const { return path_; }

 private:
  struct File;
  AuditFile(std::string path, int64_t rotateBytes);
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
  int64_t size_ = 0;    // of the live file
  int64_t number_ = 0;  // of the last record
  std::string last_;    // its hash
  int64_t lastRotated_ = 0;
  bool failed_ = false;  // a sync failed: no more appends
  GroupSync sync_;
};

#endif  // STOWAGE_DSSERVER_AUDIT_FILE_H_

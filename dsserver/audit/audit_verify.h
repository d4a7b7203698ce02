// Checking an audit trail (audit_log.h): every record's hash, its number
// and its link to the record before, through the segments of the chain in
// order (rotated files, then the live file; or the objects of a server
// instance on RADOS). Reads each segment as a stream, one line at a time.
#ifndef STOWAGE_DSSERVER_AUDIT_VERIFY_H_
#define STOWAGE_DSSERVER_AUDIT_VERIFY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AuditVerdict {
  bool whole = false;
  int64_t records = 0;
  int segments = 0;
  std::string lastHash;  // of the last record
  // The first break: "<segment>: line N: what is wrong".
  std::string problem;
};

// One segment of a chain: its name, as a `previous` field of a rotation
// record names it, and how to read it.
struct AuditSegment {
  using Bytes = std::function<bool(const char* data, size_t length)>;
  std::string name;
  std::string where;  // for messages: the path, or the object
  // Hands the segment's bytes to onBytes in order, until onBytes returns
  // false; false with *error when they cannot be read.
  std::function<bool(const Bytes& onBytes, std::string* error)> read;
};

// Checks the chain made of `segments`, the first one first.
AuditVerdict verifyAuditSegments(const std::vector<AuditSegment>& segments);
// Checks the file chain whose live file is `path`.
AuditVerdict verifyAudit(const std::string& path);

#endif  // STOWAGE_DSSERVER_AUDIT_VERIFY_H_

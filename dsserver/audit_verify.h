// Checking an audit trail (audit_log.h): every record's hash, its number
// and its link to the record before, through the rotated files in order and
// into the live file. Reads the files as streams, one line at a time.
#ifndef STOWAGE_DSSERVER_AUDIT_VERIFY_H_
#define STOWAGE_DSSERVER_AUDIT_VERIFY_H_

#include <cstdint>
#include <string>

struct AuditVerdict {
  bool whole = false;
  int64_t records = 0;
  int files = 0;
  std::string lastHash;  // of the last record
  // The first break: "<file>: line N: what is wrong".
  std::string problem;
};

// Checks the chain whose live file is `path`.
AuditVerdict verifyAudit(const std::string& path);

// "dsserver audit verify [--audit-log FILE | --root DIR]": prints the
// verdict; 0 when the chain is whole, 1 when it is broken, 2 for bad usage.
int auditMain(int argc, char** argv);

#endif  // STOWAGE_DSSERVER_AUDIT_VERIFY_H_

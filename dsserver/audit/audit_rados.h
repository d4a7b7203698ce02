// The audit trail on the RADOS engine: each server instance (RadosStore::
// instance()) keeps a chain of its own in the store-wide namespace, in
// the objects
//   audit.<instance>.000001, audit.<instance>.000002, ...
// each begun once the one before holds the rotation size, with a record
// that names the one before and chains to its last record (as rotated
// files do, audit_file.h). Records are the lines of audit_log.h.
//
// What survives a crash: a record is appended to its object in chain order
// (the cluster applies one client's operations on an object in the order
// sent) and append() returns once the cluster has it durably, so a change
// is never acknowledged without its record. After a failed append nothing
// more is appended (later records may have been applied behind the gap,
// which verify then shows); the server refuses changes until a restart. A
// restarted server claims a new instance and starts a new chain.
#ifndef STOWAGE_DSSERVER_AUDIT_RADOS_H_
#define STOWAGE_DSSERVER_AUDIT_RADOS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsserver/audit/audit_log.h"
#include "dsserver/audit/audit_verify.h"
#include "dsserver/ops/options.h"

class AuditRados : public AuditLog {
 public:
  // Connects to the cluster and pool of `choice` and starts the chain of
  // `instance` in namespace `ns`. Null with *error.
  static std::unique_ptr<AuditRados> open(const StoreChoice& choice, const std::string& ns,
                                          const std::string& instance, int64_t rotateBytes,
                                          std::string* error);
  ~AuditRados() override;
  AuditRados(const AuditRados&) = delete;
  AuditRados& operator=(const AuditRados&) = delete;

  bool append(const AuditEvent& e, std::string* error) override;
  // The object of segment `n` of `instance`'s chain.
  static std::string objectName(const std::string& instance, int64_t n);

 private:
  struct Cluster;
  AuditRados() = default;

  std::unique_ptr<Cluster> cluster_;
  std::string instance_;
  int64_t rotateBytes_ = 0;
  std::mutex mutex_;  // order of the chain
  int64_t segment_ = 1;
  int64_t size_ = 0;  // of the current segment
  int64_t number_ = 0;
  std::string last_ = audit::kNoHash;
  bool failed_ = false;
};

// Checks every chain in namespace `ns` of the pool of `choice`, one
// verdict per instance (its name in `instances`). False with *error when
// the pool cannot be listed.
bool verifyRadosAudit(const StoreChoice& choice, const std::string& ns,
                      std::vector<std::string>* instances, std::vector<AuditVerdict>* verdicts,
                      std::string* error);

#endif  // STOWAGE_DSSERVER_AUDIT_RADOS_H_

/*
 * Keeps the audit chain in RADOS objects named "audit.<instance>.NNNNNN" in one pool namespace,
 * and verifies every such chain found there. open connects a Cluster and creates segment 1
 * exclusively. append formats records under mutex_, queues them as asynchronous appends in chain
 * order and waits for them outside the lock. A rotation moves to the next segment number and makes
 * a rotate record naming the previous object the new segment's first record. verifyRadosAudit
 * lists the namespace, groups objects by instance and segment number, and hands each chain to
 * verifyAuditSegments.
 */
#include "dsserver/audit/audit_rados.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <rados/librados.hpp>

#include "libdswire/wire.h"

namespace {

constexpr char kPrefix[] = "audit.";
// Bytes asked for by each read while verifying: 4 MiB.
constexpr size_t kReadChunk = 4 << 20;

// Accepts a negative librados return or a positive error number.
std::string failure(const std::string& what, int rc) {
  return what + ": " + strerror(rc < 0 ? -rc : rc);
}

}  // namespace

// connected turns true as soon as init2 succeeds, before connect(), so shutdown runs for every
// handle that was set up, even when a later step failed.
struct AuditRados::Cluster {
  librados::Rados rados;
  bool connected = false;
  librados::IoCtx io;

  ~Cluster() {
    io.close();
    if (connected) rados.shutdown();
  }

  // Connects with the same client, timeouts and pool as the store.
  bool connect(const StoreChoice& choice, const std::string& ns, std::string* error) {
    // The client is named "client.<cephId>" in the cluster "ceph".
    int rc = rados.init2(("client." + choice.cephId).c_str(), "ceph", 0);
    if (rc < 0) {
      *error = failure("audit trail: cannot set up a Ceph client", rc);
      return false;
    }
    connected = true;
    rc = rados.conf_read_file(choice.cephConf.c_str());
    if (rc < 0) {
      *error = failure("audit trail: cannot read " + choice.cephConf, rc);
      return false;
    }
    // Timeouts in seconds, so an unreachable cluster makes a call fail instead of blocking it.
    rados.conf_set("client_mount_timeout", "15");
    rados.conf_set("rados_mon_op_timeout", "15");
    rados.conf_set("rados_osd_op_timeout", "20");
    rc = rados.connect();
    if (rc >= 0) rc = rados.ioctx_create(choice.pool.c_str(), io);
    if (rc < 0) {
      *error = failure("audit trail: cannot open pool '" + choice.pool + "'", rc);
      return false;
    }
    io.set_namespace(ns);
    return true;
  }
};

// Instance "s1" and n 3 give "audit.s1.000003"; numbers past six digits just grow wider.
std::string AuditRados::objectName(const std::string& instance, int64_t n) {
  char suffix[24];
  snprintf(suffix, sizeof suffix, ".%06lld", static_cast<long long>(n));
  return kPrefix + instance + suffix;
}

std::unique_ptr<AuditRados> AuditRados::open(const StoreChoice& choice, const std::string& ns,
                                             const std::string& instance, int64_t rotateBytes,
                                             std::string* error) {
  std::unique_ptr<AuditRados> log(new AuditRados());
  log->cluster_ = std::make_unique<Cluster>();
  if (!log->cluster_->connect(choice, ns, error)) return nullptr;
  log->instance_ = instance;
  log->rotateBytes_ = rotateBytes;
  // A new instance has no chain yet; an object already there would be
  // another server's.
  librados::ObjectWriteOperation create;
  // An exclusive create fails when the object exists, so open refuses an instance whose first
  // segment is already there.
  create.create(true);
  int rc = log->cluster_->io.operate(objectName(instance, 1), &create);
  if (rc < 0) {
    *error = failure("audit trail: cannot create " + objectName(instance, 1), rc);
    return nullptr;
  }
  return log;
}

AuditRados::~AuditRados() = default;

bool AuditRados::append(const AuditEvent& e, std::string* error) {
  std::vector<librados::AioCompletion*> pending;
  int rc = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (failed_) {
      *error = "an audit record failed before; changes are refused until a restart";
      return false;
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> records;
    // Rotation is checked before the event, so a segment can pass rotateBytes by its last record:
    // at 4096, size 4000 plus a 400-byte record is 4400, and the next append rotates first.
    if (size_ >= rotateBytes_) {
      records.push_back({{"action", "rotate"}, {"previous", objectName(instance_, segment_)}});
      ++segment_;
      size_ = 0;
    }
    records.push_back(audit::eventFields(e));
    // Sent in order under the lock: the cluster applies them in that order.
    for (const auto& fields : records) {
      // number_ and last_ advance as each line is built, before the cluster confirms it; a failure
      // therefore sets failed_, since later records would chain to a line that may not be stored.
      std::string line = audit::formatRecord(number_ + 1, audit::nowMs(), fields, last_);
      // The last 64 characters of the line are its hash.
      last_ = line.substr(line.size() - 64);
      ++number_;
      line += '\n';
      librados::bufferlist bl;
      bl.append(line);
      librados::AioCompletion* c = librados::Rados::aio_create_completion();
      // Queued under the lock so that queue order is chain order; here only a failure to queue is
      // known.
      rc = cluster_->io.aio_append(objectName(instance_, segment_), c, bl, bl.length());
      if (rc < 0) {
        c->release();
        failed_ = true;
        break;
      }
      pending.push_back(c);
      size_ += static_cast<int64_t>(line.size());
    }
  }
  // Waiting happens outside the lock, so other threads can queue their records meanwhile; the
  // first error is kept and every completion is released.
  for (librados::AioCompletion* c : pending) {
    c->wait_for_complete();
    if (rc == 0 && c->get_return_value() < 0) rc = c->get_return_value();
    c->release();
  }
  if (rc == 0) return true;
  std::lock_guard<std::mutex> guard(mutex_);
  failed_ = true;
  *error = failure("cannot append to the audit trail", rc);
  return false;
}

namespace {

// Segment `oid` of a chain, read in chunks.
AuditSegment radosSegment(librados::IoCtx* io, const std::string& oid) {
  AuditSegment s;
  s.name = oid;
  s.where = oid;
  // The lambda keeps the io pointer, so io must stay open while read runs; verifyRadosAudit closes
  // it only after verifying.
  s.read = [io, oid](const AuditSegment::Bytes& onBytes, std::string* error) {
    for (uint64_t offset = 0;;) {
      librados::bufferlist bl;
      int rc = io->read(oid, bl, kReadChunk, offset);
      if (rc < 0) {
        *error = strerror(-rc);
        return false;
      }
      // A read of zero bytes marks the end; otherwise the offset advances by the bytes returned.
      if (rc == 0) return true;
      std::string chunk = bl.to_str();
      if (!onBytes(chunk.data(), chunk.size())) return false;
      offset += static_cast<uint64_t>(rc);
    }
  };
  return s;
}

}  // namespace

bool verifyRadosAudit(const StoreChoice& choice, const std::string& ns,
                      std::vector<std::string>* instances, std::vector<AuditVerdict>* verdicts,
                      std::string* error) {
  librados::Rados rados;
  int rc = rados.init2(("client." + choice.cephId).c_str(), "ceph", 0);
  if (rc < 0) {
    *error = failure("cannot set up a Ceph client", rc);
    return false;
  }
  std::map<std::string, std::map<int64_t, std::string>> chains;  // instance -> n -> oid
  librados::IoCtx io;
  rc = rados.conf_read_file(choice.cephConf.c_str());
  if (rc >= 0) rc = rados.connect();
  if (rc >= 0) rc = rados.ioctx_create(choice.pool.c_str(), io);
  if (rc < 0) {
    *error = failure("cannot open pool '" + choice.pool + "'", rc);
    rados.shutdown();
    return false;
  }
  io.set_namespace(ns);
  // The object listing reports errors by throwing.
  try {
    for (auto it = io.nobjects_begin(); it != io.nobjects_end(); ++it) {
      const std::string& oid = it->get_oid();
      // The last dot splits the instance from the number, so "audit.a.b.000002" gives instance
      // "a.b" and n 2; dot <= the prefix length skips an empty instance.
      size_t dot = oid.rfind('.');
      int64_t n = 0;
      if (oid.compare(0, strlen(kPrefix), kPrefix) != 0 || dot <= strlen(kPrefix) ||
          !wire::parseInt64(oid.substr(dot + 1), &n) || n < 1)
        continue;
      // std::map keeps segments in number order and chains in instance order.
      chains[oid.substr(strlen(kPrefix), dot - strlen(kPrefix))][n] = oid;
    }
  } catch (const std::exception& e) {
    *error = std::string("cannot list the audit trails: ") + e.what();
    io.close();
    rados.shutdown();
    return false;
  }
  for (const auto& chain : chains) {
    std::vector<AuditSegment> segments;
    for (const auto& object : chain.second) segments.push_back(radosSegment(&io, object.second));
    // instances and verdicts grow together, one entry each per chain, so index i of each belongs
    // to the same instance.
    instances->push_back(chain.first);
    verdicts->push_back(verifyAuditSegments(segments));
  }
  io.close();
  rados.shutdown();
  return true;
}

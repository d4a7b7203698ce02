// The RPC programs of dsserver (records: libdsrpc/dsrpc_prot.x): the write
// component, the read component and the administration service, over the
// same store as the HTTP services. RpcServer (dsserver/rpc/rpc_server.h) takes
// the records off the connections and hands them here, from a thread per
// connection: calls of different connections are served at once.
//
// Its procedures are written in four files: the dispatch (rpc_service.cc),
// logons and sessions (rpc_logon.cc), uploads and the meta document index
// (rpc_uploads.cc), and reads (rpc_reads.cc).
//
// Locking: the sessions and the logons in progress are kept under
// sessionsMutex_; each session has a mutex of its own, held by a call while
// it works on the session's open documents and uploads, so calls of one
// session take turns while those of different sessions run side by side.
// The store, the audit trail, the metrics and the logon throttle are safe
// to use from several threads (as the HTTP front end uses them).
//
// A client logs on with SCRAM-SHA-256 against the users file and gets a
// session that every later call carries, with the user's role; each
// procedure names the least role that may call it. Logons in progress are
// capped per client address, each connection has at most one logon in
// progress, and failed logons slow down their pair of address and user
// (LogonThrottle).
#ifndef STOWAGE_DSSERVER_RPC_SERVICE_H_
#define STOWAGE_DSSERVER_RPC_SERVICE_H_

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsserver/audit/audit_log.h"
#include "dsserver/front/admin_commands.h"
#include "dsserver/front/users.h"
#include "dsserver/rpc/rpc_call.h"
#include "dsserver/store/store.h"
#include "libdswire/digest.h"
#include "libdswire/dsrpc_prot.h"
#include "libdswire/scram.h"

// Strings of a reply live here until it is sent.
struct Reply {
  std::deque<std::string> texts;
  char* keep(std::string s) {
    texts.push_back(std::move(s));
    return texts.back().data();
  }
};

// The verdict of one call.
struct Outcome {
  int err = 0;
  std::string text;
  static Outcome ok() { return Outcome(); }
  static Outcome error(int e, std::string t) {
    Outcome o;
    o.err = e;
    o.text = std::move(t);
    return o;
  }
  // A refusal of the store as the service's error number.
  static Outcome of(const StoreStatus& s);
  bool good() const { return err == 0; }
};

class RpcService {
 public:
  // `audit`: where every change and refused logon is recorded before it is
  // answered; null: nowhere. `log`: the log, or null.
  RpcService(Store* store, const Adms* adms, Users users, FILE* log, AuditLog* audit = nullptr);

  // The document port named in logon answers (the read component's port).
  void setDsPort(int port) { dsPort_ = port; }

  // Serves one call record that came on the document port (or, with
  // `admsPort`, the administration port): decodes the call, checks its
  // program and version and runs the procedure. Leaves the reply in
  // call->reply (empty: the record was no call, and the connection ends)
  // and its status in call->status. call->peer: the connection's state.
  void serveRecord(bool admsPort, std::string& record, RpcCall* call);
  // Serves one decoded call of procedure `proc` of `program`.
  void call(rpcprog_t program, rpcproc_t proc, RpcCall* x);
  // Procedure names for the metrics; "other" for unknown ones.
  static std::string procName(rpcprog_t program, rpcproc_t proc);
  // Forgets expired sessions and logons in progress.
  void sweep();
  // Forgets the logon in progress `id` (its connection went).
  void dropExchange(const std::string& id);

 private:
  enum class Kind { kComponent, kAppend, kMetaData, kMetaIndex, kMemberData, kMemberIndex };
  struct Upload {
    Kind kind = Kind::kComponent;
    int descriptor = 0;
    std::string aid, docid, name, type;
    CompMeta attrs;  // what the component is stored with beyond its type
    bool create = true;
    int64_t expected = -1;
    int64_t written = 0;
    std::unique_ptr<UploadSink> file;  // the data (not for index kinds)
    std::string record;                // what index kinds wrote, up to kMaxIndexText + 1
    std::unique_ptr<Sha256> sha;       // of the data so far
    std::string received;              // its hex, once closed
  };
  struct OpenDoc {
    std::string aid, docid;
    bool created = false;
    bool meta = false;
    std::map<std::string, std::string> charset;  // component -> value
    std::vector<std::string> written;
    std::unique_ptr<UploadSink> metaData;  // the first member, until its index
    std::string metaType;
    CompMeta metaAttrs;
  };
  // Member bytes appended to META_DOCUMENT, waiting for their record.
  struct PendingMember {
    std::unique_ptr<UploadSink> data;
    CompMeta attrs;
  };
  struct Session {
    std::string user;         // fixed once made
    Role role = Role::kRead;  // fixed once made
    int64_t lastUsed = 0;     // under sessionsMutex_
    std::mutex mutex;         // for all below
    int next = 1;
    std::map<int, OpenDoc> docs;
    std::map<int, Upload> uploads;
    std::map<std::string, PendingMember> pending;  // by archive and document
  };
  struct Exchange {
    std::unique_ptr<scram::ScramServer> scram;
    int64_t started = 0;
    std::string address;
  };
  // A session held by one call: its mutex is locked while the object
  // lives, and the session stays alive even when it expires meanwhile.
  class SessionRef {
   public:
    SessionRef() = default;
    explicit SessionRef(std::shared_ptr<Session> s) : s_(std::move(s)), lock_(s_->mutex) {}
    explicit operator bool() const { return s_ != nullptr; }
    Session* operator->() const { return s_.get(); }
    Session* get() const { return s_.get(); }

   private:
    std::shared_ptr<Session> s_;
    std::unique_lock<std::mutex> lock_;
  };
  // The session of `token`, when it is valid and its role may call the
  // procedure of `x` (x->need); sets x->user.
  SessionRef session(RpcCall* x, const char* token, Outcome* o);
  // Ends the session of `token` (a logoff).
  void endSession(const std::string& token);
  void sweepLocked();  // sweep() with sessionsMutex_ held
  Outcome findDoc(const char* docid, std::string* aid);
  // The session, then the document: what most procedures start with.
  Outcome sessionDoc(RpcCall* x, const char* token, const char* docid, std::string* aid);
  Outcome docInfo(RpcCall* x, const dsrpc_doc_args& a, DocInfo* info);

  // One handler per procedure, found in the tables below.
  struct Procedure {
    rpcproc_t proc;
    const char* name;
    Role role;  // the least role that may call it
    void (RpcService::*handler)(RpcCall* x);
  };
  static const Procedure kWcProcedures[];
  static const Procedure kRcProcedures[];
  static const Procedure kAdmsProcedures[];
  static const Procedure* find(rpcprog_t program, rpcproc_t proc);
  void nullProc(RpcCall* x);
  void wcLogonStart(RpcCall* x);
  void wcLogonFinish(RpcCall* x);
  void wcLogoff(RpcCall* x);
  void wcDocOpen(RpcCall* x);
  void wcDocClose(RpcCall* x);
  void wcDocCleanup(RpcCall* x);
  void closeDocCall(RpcCall* x, bool cleanup);
  void wcSetAttribute(RpcCall* x);
  void wcCompCreate(RpcCall* x);
  void wcCompCreateAttrs(RpcCall* x);
  void wcAppendOpen(RpcCall* x);
  void wcAppendOpenAttrs(RpcCall* x);
  void wcWrite(RpcCall* x);
  void wcClose(RpcCall* x);
  void wcCloseDigest(RpcCall* x);
  void wcReserve(RpcCall* x);
  void wcDelete(RpcCall* x);
  void wcLock(RpcCall* x);
  void rcVersion(RpcCall* x);
  void rcAttach(RpcCall* x);
  void rcRead(RpcCall* x);
  void rcReadDigest(RpcCall* x);
  void rcCompStatus(RpcCall* x);
  void rcDocStatus(RpcCall* x);
  void rcListComps(RpcCall* x);
  void rcAttributes(RpcCall* x);
  void rcSearch(RpcCall* x);
  void rcCache(RpcCall* x);
  void rcCompInfo(RpcCall* x);
  void rcListDocs(RpcCall* x);
  void admsCommand(RpcCall* x);
  // "<time> <peer> dsserver rpc: <line>" (x: the call, or null).
  void logLine(RpcCall* x, const std::string& line);
  // `o` for a change the store made (o.good()) once its audit record is
  // written; the I/O error when the record cannot be.
  Outcome audited(RpcCall* x, Outcome o, const char* action, const std::string& aid,
                  const std::string& docid, const std::string& comp, int64_t size = -1,
                  const std::string& sha256 = "");
  void auditRefusedLogon(RpcCall* x, const std::string& user);

  Outcome logonStart(RpcCall* x, const dsrpc_logon_start_args& a, dsrpc_logon_start_res* r,
                     Reply* reply);
  Outcome logonFinish(RpcCall* x, const dsrpc_logon_finish_args& a, dsrpc_logon_finish_res* r,
                      Reply* reply);
  // Under sessionsMutex_: a refusal when `address` has too many logons in
  // progress, or all addresses together.
  Outcome exchangeRoom(const std::string& address) const;
  Outcome docOpen(RpcCall* x, const dsrpc_doc_open_args& a, dsrpc_doc_open_res* r, Reply* reply);
  Outcome docClose(RpcCall* x, const dsrpc_descriptor_args& a, bool cleanup);
  Outcome setAttribute(RpcCall* x, const dsrpc_set_attribute_args& a);
  // `attrs`: what the component is stored with beyond its type (the
  // procedures that carry it), or null.
  Outcome compCreate(RpcCall* x, const dsrpc_comp_create_args& a, const dsrpc_comp_attrs* attrs,
                     int* handle);
  Outcome appendOpen(RpcCall* x, const dsrpc_append_open_args& a, const dsrpc_comp_attrs* attrs,
                     int* handle);
  Outcome write(RpcCall* x, const dsrpc_write_args& a);
  // `claimed`: the client's digest field (WC_CLOSE_DIGEST), or null.
  Outcome close(RpcCall* x, const char* token, int handle, int commitWanted,
                const dsrpc_digest* claimed);
  // With the session's mutex held.
  Outcome commit(RpcCall* x, Session* s, Upload* u);
  // *size and *digest: of the whole component ("" = no digest kept).
  Outcome read(RpcCall* x, const dsrpc_read_args& a, int64_t* size, std::string* digest,
               std::vector<char>* buffer);
  Outcome compInfo(RpcCall* x, const dsrpc_comp_status_args& a, CompMeta* meta, int64_t* size);

  Store* const store_;
  const Adms* const adms_;
  const Users users_;
  FILE* const log_;
  AuditLog* const audit_;
  const std::string mockSecret_;
  int dsPort_ = 0;  // set before the first call
  std::mutex sessionsMutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // under sessionsMutex_
  std::map<std::string, Exchange> exchanges_;                 // under sessionsMutex_
};

#endif  // STOWAGE_DSSERVER_RPC_SERVICE_H_

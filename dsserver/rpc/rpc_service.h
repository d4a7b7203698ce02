// The RPC programs of dsserver (records: libdsrpc/dsrpc_prot.x): the write
// component, the read component and the administration service, over the
// same store as the HTTP services. RpcServer (dsserver/rpc/rpc_server.h) takes
// the calls off the connections and hands them here one at a time.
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
#include <string>
#include <vector>

#include "dsserver/audit/audit_log.h"
#include "dsserver/front/admin_commands.h"
#include "dsserver/front/users.h"
#include "dsserver/rpc/rpc_call.h"
#include "dsserver/store/store.h"
#include "libdsrpc/dsrpc_prot.h"
#include "libdswire/digest.h"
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
  RpcService(Store* store, const Adms* adms, Users users, FILE* log);

  int dsPort = 0;
  // Where every change and refused logon is recorded before it is
  // answered; null: nowhere.
  AuditLog* audit = nullptr;
  // The call in hand (calls are served one at a time).
  RpcCall* current = nullptr;

  // Serves one call of procedure `proc` of `program`.
  void call(rpcprog_t program, rpcproc_t proc, RpcCall* x);
  // Procedure names for the metrics; "other" for unknown ones.
  static std::string procName(rpcprog_t program, rpcproc_t proc);
  void sweep();
  void dropExchange(const std::string& id) { exchanges_.erase(id); }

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
    std::string user;
    Role role = Role::kRead;
    int64_t lastUsed = 0;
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
  // The session of `token`, when it is valid and its role may call the
  // procedure in hand.
  Session* session(const char* token, Outcome* o);
  Outcome findDoc(const char* docid, std::string* aid);
  // The session, then the document: what most procedures start with.
  Outcome sessionDoc(const char* token, const char* docid, std::string* aid);
  Outcome docInfo(const dsrpc_doc_args& a, DocInfo* info);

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
  void logLine(const std::string& line);
  // `o` for a change the store made (o.good()) once its audit record is
  // written; the I/O error when the record cannot be.
  Outcome audited(Outcome o, const char* action, const std::string& aid, const std::string& docid,
                  const std::string& comp, int64_t size = -1, const std::string& sha256 = "");
  void auditRefusedLogon(const std::string& user);

  Outcome logonStart(const dsrpc_logon_start_args& a, dsrpc_logon_start_res* r, Reply* reply);
  Outcome logonFinish(const dsrpc_logon_finish_args& a, dsrpc_logon_finish_res* r, Reply* reply);
  Outcome docOpen(const dsrpc_doc_open_args& a, dsrpc_doc_open_res* r, Reply* reply);
  Outcome docClose(const dsrpc_descriptor_args& a, bool cleanup);
  Outcome setAttribute(const dsrpc_set_attribute_args& a);
  // `attrs`: what the component is stored with beyond its type (the
  // procedures that carry it), or null.
  Outcome compCreate(const dsrpc_comp_create_args& a, const dsrpc_comp_attrs* attrs, int* handle);
  Outcome appendOpen(const dsrpc_append_open_args& a, const dsrpc_comp_attrs* attrs, int* handle);
  Outcome write(const dsrpc_write_args& a);
  // `claimed`: the client's digest field (WC_CLOSE_DIGEST), or null.
  Outcome close(const char* token, int handle, int commitWanted, const dsrpc_digest* claimed);
  Outcome commit(Session* s, Upload* u);
  // *size and *digest: of the whole component ("" = no digest kept).
  Outcome read(const dsrpc_read_args& a, int64_t* size, std::string* digest,
               std::vector<char>* buffer);
  Outcome compInfo(const dsrpc_comp_status_args& a, CompMeta* meta, int64_t* size);

  Store* store_;
  std::string callUser_;  // the session user of the call in hand
  const Adms* adms_;
  Users users_;
  FILE* log_;
  std::string mockSecret_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Exchange> exchanges_;
  const Procedure* calling_ = nullptr;  // the procedure in hand
};

#endif  // STOWAGE_DSSERVER_RPC_SERVICE_H_

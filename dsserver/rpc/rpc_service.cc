// The dispatch of dsserver's RPC programs: the call records, the table of
// procedures with the least role each needs, and what every procedure
// shares (the log, the audit trail, the administration command).
#include "dsserver/rpc/rpc_service.h"

#include <string.h>

#include "dsserver/front/log_text.h"
#include "dsserver/rpc/rpc_serve.h"
#include "libdswire/dsrpc_prot.h"

using namespace rpcserve;

namespace {

// The error number of each refusal of the store.
int errOf(const StoreStatus& s) {
  // Unknown document and unknown component share DSRPC_NOT_FOUND; kIo, and any value not listed,
  // fall through to DSRPC_ERR_IO.
  switch (s.error) {
    case StoreError::kNone:
      return 0;
    case StoreError::kUnknownArchive:
      return DSRPC_ERR_UNKNOWN_ARCHIVE;
    case StoreError::kNoDocument:
    case StoreError::kNoComponent:
      return DSRPC_NOT_FOUND;
    case StoreError::kExists:
      return DSRPC_DOC_EXISTS;
    case StoreError::kMetaDocument:
    case StoreError::kNotMetaDocument:
    case StoreError::kOutOfSequence:
      return DSRPC_ERR_SEQUENCE;
    case StoreError::kLocked:
      return DSRPC_ERR_LOCKED;
    case StoreError::kRetention:
      return DSRPC_ERR_RETENTION;
    case StoreError::kBadRequest:
    case StoreError::kTooLarge:
      return DSRPC_ERR_ARGUMENT;
    case StoreError::kIo:
      break;
  }
  return DSRPC_ERR_IO;
}

}  // namespace

// A good status drops the store's text: the outcome carries err 0 and no text.
Outcome Outcome::of(const StoreStatus& s) { return s.ok() ? ok() : error(errOf(s), s.text); }

// mockSecret_ is 32 random bytes per service, made once here; randomBytes aborts the process when
// the kernel has no random source.
RpcService::RpcService(Store* store, const Adms* adms, Users users, FILE* log, AuditLog* audit)
    : store_(store),
      adms_(adms),
      users_(std::move(users)),
      log_(log),
      audit_(audit),
      mockSecret_(randomBytes(32)) {}

// "<time> <peer> rpc: <line>"; names in `line` come through printable().
void RpcService::logLine(RpcCall* x, const std::string& line) {
  // Without a log nothing is written; each line is flushed at once.
  if (!log_) return;
  std::string peer = x && x->peer ? x->peer->name : "-";
  fprintf(log_, "%s %s dsserver rpc: %s\n", logTime().c_str(), peer.c_str(), line.c_str());
  fflush(log_);
}

Outcome RpcService::audited(RpcCall* x, Outcome o, const char* action, const std::string& aid,
                            const std::string& docid, const std::string& comp, int64_t size,
                            const std::string& sha256) {
  // Only changes that succeeded are audited; a failed outcome, or any outcome without an audit
  // trail, passes through unchanged.
  if (!o.good() || !audit_) return o;
  AuditEvent e;
  e.user = x->user;
  e.client = x->peer ? x->peer->name : "";
  e.transport = "rpc";
  e.action = action;
  e.archive = aid;
  e.document = docid;
  e.component = comp;
  e.size = size;
  e.sha256 = sha256;
  std::string error;
  // When the record cannot be written, the store has already changed but the client gets
  // DSRPC_ERR_IO with the full reason; the log line keeps at most 200 characters of it.
  if (audit_->append(e, &error)) return o;
  logLine(x, "audit record not written: " + oneLine(error, 200));
  return Outcome::error(DSRPC_ERR_IO, "the change was made but cannot be recorded: " + error);
}

void RpcService::auditRefusedLogon(RpcCall* x, const std::string& user) {
  std::string error;
  // A refused logon whose audit record fails is only logged; the caller's answer does not change.
  if (!::auditRefusedLogon(audit_, user, x->peer ? x->peer->name : "", "rpc", &error))
    logLine(x, "audit record not written: " + oneLine(error, 200));
}

void RpcService::serveRecord(bool admsPort, std::string& record, RpcCall* call) {
  struct rpc_msg msg;
  memset(&msg, 0, sizeof msg);
  // xdr_callmsg decodes the credential and verifier bodies into these halves, MAX_AUTH_BYTES each,
  // instead of allocating.
  char auth[2 * MAX_AUTH_BYTES];
  msg.rm_call.cb_cred.oa_base = auth;
  msg.rm_call.cb_verf.oa_base = auth + MAX_AUTH_BYTES;
  // The stream reads `record` in place, so `record` must outlive call->in; the server destroys the
  // stream before reusing the buffer.
  xdrmem_create(&call->in, record.data(), static_cast<u_int>(record.size()), XDR_DECODE);
  call->record = record.data();
  // A record that does not decode as a call message, or is a reply, leaves call->reply empty,
  // which ends the connection.
  if (!xdr_callmsg(&call->in, &msg) || msg.rm_direction != CALL) return;
  call->xid = msg.rm_xid;
  // A wrong RPC version is denied with RPC_MISMATCH, giving RPC_MSG_VERSION as both lowest and
  // highest version.
  if (msg.rm_call.cb_rpcvers != RPC_MSG_VERSION) {
    struct rpc_msg reply;
    memset(&reply, 0, sizeof reply);
    reply.rm_xid = msg.rm_xid;
    reply.rm_direction = REPLY;
    reply.rm_reply.rp_stat = MSG_DENIED;
    reply.rjcted_rply.rj_stat = RPC_MISMATCH;
    reply.rjcted_rply.rj_vers.low = RPC_MSG_VERSION;
    reply.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
    encodeReply(call, &reply, nullptr, nullptr);
    return;
  }
  rpcprog_t program = msg.rm_call.cb_prog;
  // Programs are bound to ports: the administration program is known only on the administration
  // port, the write and read components only on the document port; the other port answers
  // PROG_UNAVAIL.
  bool known = admsPort ? program == DSRPC_ADMS_PROGRAM
                        : program == DSRPC_WC_PROGRAM || program == DSRPC_RC_PROGRAM;
  if (!known) {
    acceptedReply(call, PROG_UNAVAIL, nullptr, nullptr);
    return;
  }
  // The mismatch reply names DSRPC_VERSION as the only version served.
  if (msg.rm_call.cb_vers != DSRPC_VERSION) {
    acceptedReply(call, PROG_MISMATCH, nullptr, nullptr, DSRPC_VERSION, DSRPC_VERSION);
    return;
  }
  // The method name is set before dispatch so even unknown procedures get a metrics label
  // ("other").
  call->method = procName(program, msg.rm_call.cb_proc);
  this->call(program, msg.rm_call.cb_proc, call);
}

// ---- the procedures ------------------------------------------------------

// Each procedure with the least role that may call it (checked by
// session()). The administration program answers before a logon, as the
// clients ask it for the archives first; it changes nothing.

const RpcService::Procedure RpcService::kWcProcedures[] = {
    {0, "NULL", Role::kAnyone, &RpcService::nullProc},
    {WC_LOGON_START, "WC_LOGON_START", Role::kAnyone, &RpcService::wcLogonStart},
    {WC_LOGON_FINISH, "WC_LOGON_FINISH", Role::kAnyone, &RpcService::wcLogonFinish},
    {WC_LOGOFF, "WC_LOGOFF", Role::kRead, &RpcService::wcLogoff},
    {WC_DOC_OPEN, "WC_DOC_OPEN", Role::kWrite, &RpcService::wcDocOpen},
    {WC_DOC_CLOSE, "WC_DOC_CLOSE", Role::kWrite, &RpcService::wcDocClose},
    {WC_DOC_CLEANUP, "WC_DOC_CLEANUP", Role::kWrite, &RpcService::wcDocCleanup},
    {WC_SET_ATTRIBUTE, "WC_SET_ATTRIBUTE", Role::kWrite, &RpcService::wcSetAttribute},
    {WC_COMP_CREATE, "WC_COMP_CREATE", Role::kWrite, &RpcService::wcCompCreate},
    {WC_APPEND_OPEN, "WC_APPEND_OPEN", Role::kWrite, &RpcService::wcAppendOpen},
    {WC_WRITE, "WC_WRITE", Role::kWrite, &RpcService::wcWrite},
    {WC_CLOSE, "WC_CLOSE", Role::kWrite, &RpcService::wcClose},
    {WC_RESERVE, "WC_RESERVE", Role::kWrite, &RpcService::wcReserve},
    {WC_DELETE, "WC_DELETE", Role::kAdmin, &RpcService::wcDelete},
    {WC_LOCK, "WC_LOCK", Role::kAdmin, &RpcService::wcLock},
    {WC_CLOSE_DIGEST, "WC_CLOSE_DIGEST", Role::kWrite, &RpcService::wcCloseDigest},
    {WC_COMP_CREATE_ATTRS, "WC_COMP_CREATE_ATTRS", Role::kWrite, &RpcService::wcCompCreateAttrs},
    {WC_APPEND_OPEN_ATTRS, "WC_APPEND_OPEN_ATTRS", Role::kWrite, &RpcService::wcAppendOpenAttrs},
};

const RpcService::Procedure RpcService::kRcProcedures[] = {
    {0, "NULL", Role::kAnyone, &RpcService::nullProc},
    {RC_VERSION, "RC_VERSION", Role::kAnyone, &RpcService::rcVersion},
    {RC_ATTACH, "RC_ATTACH", Role::kRead, &RpcService::rcAttach},
    {RC_READ, "RC_READ", Role::kRead, &RpcService::rcRead},
    {RC_COMP_STATUS, "RC_COMP_STATUS", Role::kRead, &RpcService::rcCompStatus},
    {RC_DOC_STATUS, "RC_DOC_STATUS", Role::kRead, &RpcService::rcDocStatus},
    {RC_LIST_COMPS, "RC_LIST_COMPS", Role::kRead, &RpcService::rcListComps},
    {RC_ATTRIBUTES, "RC_ATTRIBUTES", Role::kRead, &RpcService::rcAttributes},
    {RC_SEARCH, "RC_SEARCH", Role::kRead, &RpcService::rcSearch},
    {RC_CACHE, "RC_CACHE", Role::kRead, &RpcService::rcCache},
    {RC_COMP_INFO, "RC_COMP_INFO", Role::kRead, &RpcService::rcCompInfo},
    {RC_READ_DIGEST, "RC_READ_DIGEST", Role::kRead, &RpcService::rcReadDigest},
    {RC_LIST_DOCS, "RC_LIST_DOCS", Role::kRead, &RpcService::rcListDocs},
};

const RpcService::Procedure RpcService::kAdmsProcedures[] = {
    {0, "NULL", Role::kAnyone, &RpcService::nullProc},
    {ADMS_COMMAND, "ADMS_COMMAND", Role::kAnyone, &RpcService::admsCommand},
};

// A linear search of the program's table; an unknown program or procedure gives null.
const RpcService::Procedure* RpcService::find(rpcprog_t program, rpcproc_t proc) {
  auto pick = [proc](const Procedure* table, size_t n) -> const Procedure* {
    for (size_t i = 0; i < n; ++i)
      if (table[i].proc == proc) return &table[i];
    return nullptr;
  };
  if (program == DSRPC_WC_PROGRAM) return pick(kWcProcedures, std::size(kWcProcedures));
  if (program == DSRPC_RC_PROGRAM) return pick(kRcProcedures, std::size(kRcProcedures));
  if (program == DSRPC_ADMS_PROGRAM) return pick(kAdmsProcedures, std::size(kAdmsProcedures));
  return nullptr;
}

std::string RpcService::procName(rpcprog_t program, rpcproc_t proc) {
  const Procedure* p = find(program, proc);
  return p ? p->name : "other";
}

void RpcService::call(rpcprog_t program, rpcproc_t proc, RpcCall* x) {
  // The user is cleared before dispatch; only session() sets it again, for a valid token.
  x->user.clear();
  const Procedure* p = find(program, proc);
  if (!p) {
    callNoProc(x);
    return;
  }
  x->method = p->name;
  // session() checks this least role against the session's role before the procedure does
  // anything.
  x->need = p->role;
  (this->*p->handler)(x);
}

// NULL decodes no arguments and answers an empty result: xdrNothing encodes nothing and succeeds.
void RpcService::nullProc(RpcCall* x) { callReply(x, (xdrproc_t)xdrNothing, nullptr); }

void RpcService::admsCommand(RpcCall* x) {
  serve<dsrpc_adms_args, dsrpc_adms_res>(
      x, (xdrproc_t)xdr_dsrpc_adms_args, (xdrproc_t)xdr_dsrpc_adms_res,
      [&](auto& a, auto* r, Reply* reply) {
        int status = 0;
        std::string answer = adms_->answer(text(a.command), &status);
        // An answer longer than DSRPC_MAX_ANSWER is refused with DSRPC_ERR_LIMIT and an empty
        // text; r->status stays 0 from serve's memset.
        if (answer.size() > DSRPC_MAX_ANSWER) {
          r->answer = kEmpty;
          setStatus(x, &r->st, reply, Outcome::error(DSRPC_ERR_LIMIT, "answer too long"));
          return;
        }
        r->status = status;
        // The text lives in the reply's deque, whose push_back keeps earlier elements in place, so
        // this pointer stays valid until serve encodes the result.
        r->answer = reply->keep(answer);
        setStatus(x, &r->st, reply, Outcome::ok());
      });
}

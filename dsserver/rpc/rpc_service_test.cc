// The RPC dispatch without a socket: call records encoded here go through
// RpcService::serveRecord over a FileStore in a temporary directory, and
// the replies are decoded here. Each call's status (for the metrics), its
// procedure name, its user and its delay come back in the RpcCall.
#include "dsserver/rpc/rpc_service.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "dsserver/front/admin_commands.h"
#include "dsserver/front/users.h"
#include "dsserver/rpc/rpc_call.h"
#include "dsserver/store/file/file_store.h"
#include "libbase/testsupport_files.h"
#include "libdswire/dsrpc_prot.h"
#include "libdswire/rpc_codes.h"
#include "libdswire/scram.h"

namespace {

// Encodes nothing and reports success, so a call can carry an empty argument body; that lets a
// procedure expecting arguments see them cut short.
bool_t xdrNothing(XDR*, ...) { return TRUE; }

// A call record: the header, then the arguments `xargs` encodes.
std::string callRecord(rpcprog_t program, rpcproc_t proc, xdrproc_t xargs, void* args,
                       rpcvers_t version = DSRPC_VERSION, uint32_t rpcVersion = RPC_MSG_VERSION) {
  // The buffer is far larger than any record these tests build, and the resize below trims it to
  // the bytes actually encoded, so serveRecord sees exactly one record.
  std::string out(256 * 1024, '\0');
  XDR x;
  xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
  struct rpc_msg msg;
  memset(&msg, 0, sizeof msg);
  // decodeReply never checks the xid, so any fixed value serves.
  msg.rm_xid = 7;
  msg.rm_direction = CALL;
  msg.rm_call.cb_rpcvers = rpcVersion;
  msg.rm_call.cb_prog = program;
  msg.rm_call.cb_vers = version;
  msg.rm_call.cb_proc = proc;
  // Both credential and verifier are empty: identity travels only as the session token inside the
  // procedure arguments.
  msg.rm_call.cb_cred = _null_auth;
  msg.rm_call.cb_verf = _null_auth;
  EXPECT_TRUE(xdr_callmsg(&x, &msg));
  EXPECT_TRUE(xargs(&x, args));
  out.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

// What serving a record left in its RpcCall.
struct Served {
  std::string reply, status, method, user;
  int delayMs = 0;
};

// The accepted reply's status; SUCCESS decodes the result into `res`.
enum accept_stat decodeReply(const std::string& reply, xdrproc_t xres, void* res) {
  // xdrmem_create needs a writable buffer, which the const reply cannot give, so it decodes a
  // copy.
  std::string copy = reply;
  XDR x;
  xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
  struct rpc_msg msg;
  memset(&msg, 0, sizeof msg);
  msg.acpted_rply.ar_verf = _null_auth;
  // xdr_replymsg runs `xres` into `res` only when the accepted status is SUCCESS; for any other
  // status `res` stays as the caller zeroed it.
  msg.acpted_rply.ar_results.where = static_cast<caddr_t>(res);
  msg.acpted_rply.ar_results.proc = xres;
  bool ok = xdr_replymsg(&x, &msg);
  xdr_destroy(&x);
  EXPECT_TRUE(ok);
  // The refusals these tests expect (unknown program, version or procedure, garbage arguments) all
  // come as accepted replies with a non-SUCCESS status, not as denied messages.
  EXPECT_EQ(msg.rm_reply.rp_stat, MSG_ACCEPTED);
  return msg.acpted_rply.ar_stat;
}

class RpcDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // One archive, A1, with the same configuration the Adms member below is built from.
    store_ = std::make_unique<FileStore>(dir_.path() + "/root",
                                         std::vector<ArchiveConfig>{{"A1", "P1", ""}});
    ASSERT_TRUE(store_->open().ok());
    std::string users = dir_.path() + "/users", error;
    // Two users whose roles differ, so a test can tell a write refused by role from one refused
    // for lack of a session.
    ASSERT_TRUE(Users::addUser(users, "writer", "pw-w", Role::kWrite, 4096, &error)) << error;
    ASSERT_TRUE(Users::addUser(users, "reader", "pw-r", Role::kRead, 4096, &error)) << error;
    Users u;
    ASSERT_TRUE(u.load(users, &error)) << error;
    service_ = std::make_unique<RpcService>(store_.get(), &adms_, u, nullptr);
    peer_.address = "127.0.0.1";
    peer_.name = "127.0.0.1:1000";
  }

  // `admsPort` selects which port the record is taken to have arrived on; the program must match
  // it or the call is refused.
  Served serve(std::string record, bool admsPort = false) {
    RpcCall call;
    call.peer = &peer_;
    service_->serveRecord(admsPort, record, &call);
    // serveRecord leaves a decode stream in call.in that the caller must destroy before the
    // RpcCall goes.
    xdr_destroy(&call.in);
    return {call.reply, call.status, call.method, call.user, call.delayMs};
  }

  // Logs on through both logon procedures; the session, or "" with the
  // last status in *status.
  std::string logon(const std::string& user, const std::string& password, Served* last) {
    // SCRAM needs two round trips: the start call answers with the server's first message and an
    // exchange id, and the finish call sends both back.
    scram::ScramClient client(user, password);
    std::string first = client.first();
    dsrpc_logon_start_args a1 = {first.data()};
    *last = serve(
        callRecord(DSRPC_WC_PROGRAM, WC_LOGON_START, (xdrproc_t)xdr_dsrpc_logon_start_args, &a1));
    dsrpc_logon_start_res r1;
    memset(&r1, 0, sizeof r1);
    decodeReply(last->reply, (xdrproc_t)xdr_dsrpc_logon_start_res, &r1);
    // A refused start may leave server_first null, so it is read as "" rather than dereferenced.
    std::string serverFirst = r1.server_first ? r1.server_first : "", clientFinal, error;
    dsrpc_logon_finish_args a2;
    // The exchange bytes are copied out before xdr_free releases r1.
    memcpy(a2.exchange, r1.exchange, DSRPC_EXCHANGE_SIZE);
    xdr_free((xdrproc_t)xdr_dsrpc_logon_start_res, reinterpret_cast<char*>(&r1));
    EXPECT_TRUE(client.finalMessage(serverFirst, &clientFinal, &error)) << error;
    a2.client_final = clientFinal.data();
    *last = serve(
        callRecord(DSRPC_WC_PROGRAM, WC_LOGON_FINISH, (xdrproc_t)xdr_dsrpc_logon_finish_args, &a2));
    dsrpc_logon_finish_res r2;
    memset(&r2, 0, sizeof r2);
    decodeReply(last->reply, (xdrproc_t)xdr_dsrpc_logon_finish_res, &r2);
    // The session is returned only when the finish status is 0, so a refused logon yields "" and
    // the caller reads the reason from last->status.
    std::string session = r2.st.err == 0 ? std::string(r2.session, DSRPC_SESSION_SIZE) : "";
    xdr_free((xdrproc_t)xdr_dsrpc_logon_finish_res, reinterpret_cast<char*>(&r2));
    return session;
  }

  // WC_RESERVE with `session`: the status and the new id.
  Served reserve(const std::string& session, int* err, std::string* docid) {
    dsrpc_reserve_args a;
    memcpy(a.session, session.data(), DSRPC_SESSION_SIZE);
    // archiv_id is a non-const char*, so the literal is copied into a writable array first.
    char archive[] = "A1";
    a.archiv_id = archive;
    Served s =
        serve(callRecord(DSRPC_WC_PROGRAM, WC_RESERVE, (xdrproc_t)xdr_dsrpc_reserve_args, &a));
    dsrpc_docid_res r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(decodeReply(s.reply, (xdrproc_t)xdr_dsrpc_docid_res, &r), SUCCESS);
    *err = r.st.err;
    *docid = r.docid ? r.docid : "";
    xdr_free((xdrproc_t)xdr_dsrpc_docid_res, reinterpret_cast<char*>(&r));
    return s;
  }

  // Declared first so it is destroyed last: service_ and store_ go before the directory they work
  // in is removed.
  testsupport::TempDir dir_;
  std::unique_ptr<FileStore> store_;
  Adms adms_{{{"A1", "P1", ""}}, "dshost"};
  std::unique_ptr<RpcService> service_;
  RpcPeer peer_;
};

TEST_F(RpcDispatch, RecordsThatNameNoProcedureGetTheRpcRefusal) {
  struct Case {
    const char* what;
    bool admsPort;
    rpcprog_t program;
    rpcvers_t version;
    rpcproc_t proc;
    const char* status;
  };
  // Every case must get a reply, a refusal status for the metrics and the method "other", since no
  // procedure was reached.
  const Case cases[] = {
      {"unknown program", false, 0x20001234, DSRPC_VERSION, 0, "prog-unavail"},
      {"administration program on the document port", false, DSRPC_ADMS_PROGRAM, DSRPC_VERSION,
       ADMS_COMMAND, "prog-unavail"},
      {"write program on the administration port", true, DSRPC_WC_PROGRAM, DSRPC_VERSION, 0,
       "prog-unavail"},
      {"other version", false, DSRPC_RC_PROGRAM, DSRPC_VERSION + 1, RC_VERSION, "prog-mismatch"},
      {"unknown procedure", false, DSRPC_RC_PROGRAM, DSRPC_VERSION, 999, "proc-unavail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s =
        serve(callRecord(c.program, c.proc, (xdrproc_t)xdrNothing, nullptr, c.version), c.admsPort);
    ASSERT_FALSE(s.reply.empty());
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.method, "other");
  }
  // No call at all: no reply, and the connection ends.
  std::string garbage = "not a call record";
  // Bytes that do not decode as a call produce no reply at all, unlike every refusal above.
  EXPECT_TRUE(serve(garbage).reply.empty());
  // Arguments cut short: the decode error.
  Served cut = serve(callRecord(DSRPC_WC_PROGRAM, WC_LOGON_START, (xdrproc_t)xdrNothing, nullptr));
  EXPECT_EQ(cut.status, "garbage-args");
  EXPECT_EQ(cut.method, "WC_LOGON_START");
}

TEST_F(RpcDispatch, TheVersionNeedsNoLogon) {
  Served s = serve(callRecord(DSRPC_RC_PROGRAM, RC_VERSION, (xdrproc_t)xdrNothing, nullptr));
  dsrpc_version_res r;
  memset(&r, 0, sizeof r);
  ASSERT_EQ(decodeReply(s.reply, (xdrproc_t)xdr_dsrpc_version_res, &r), SUCCESS);
  // The version text must mention protocol version 1; nothing else in it is checked.
  EXPECT_NE(std::string(r.text_version).find("Protvers=1"), std::string::npos);
  xdr_free((xdrproc_t)xdr_dsrpc_version_res, reinterpret_cast<char*>(&r));
  // Success is recorded as the status "0", the same form the error codes take via std::to_string.
  EXPECT_EQ(s.status, "0");
  EXPECT_EQ(s.method, "RC_VERSION");
}

TEST_F(RpcDispatch, EachCallCarriesItsOwnSessionUserAndRole) {
  Served last;
  std::string writer = logon("writer", "pw-w", &last);
  ASSERT_EQ(writer.size(), static_cast<size_t>(DSRPC_SESSION_SIZE)) << last.status;
  std::string reader = logon("reader", "pw-r", &last);
  ASSERT_EQ(reader.size(), static_cast<size_t>(DSRPC_SESSION_SIZE)) << last.status;

  // Calls of the two sessions in turn: each is answered for its own user.
  int err = -1;
  std::string docid;
  Served w = reserve(writer, &err, &docid);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(w.status, "0");
  EXPECT_EQ(w.user, "writer");
  // The reserved id must exist in the store, not merely be returned.
  EXPECT_TRUE(store_->hasDocument("A1", docid));
  Served r = reserve(reader, &err, &docid);
  // The reader holds a valid session, but its Role::kRead refuses a write procedure.
  EXPECT_EQ(err, DSRPC_ERR_ROLE);
  EXPECT_EQ(r.status, std::to_string(DSRPC_ERR_ROLE));
  // The user stays empty because the call was refused before it acted for anyone.
  EXPECT_EQ(r.user, "");  // refused before it acted for anyone
  EXPECT_EQ(r.method, "WC_RESERVE");

  // No session, or one that was logged off.
  Served none = reserve(std::string(DSRPC_SESSION_SIZE, 'x'), &err, &docid);
  EXPECT_EQ(err, DSRPC_ERR_NOT_LOGGED_ON);
  EXPECT_EQ(none.status, std::to_string(DSRPC_ERR_NOT_LOGGED_ON));
  dsrpc_session_args off;
  memcpy(off.session, writer.data(), DSRPC_SESSION_SIZE);
  Served o =
      serve(callRecord(DSRPC_WC_PROGRAM, WC_LOGOFF, (xdrproc_t)xdr_dsrpc_session_args, &off));
  EXPECT_EQ(o.status, "0");
  // Logging off invalidates the token, so the same writer session is now treated as no session.
  reserve(writer, &err, &docid);
  EXPECT_EQ(err, DSRPC_ERR_NOT_LOGGED_ON);
}

TEST_F(RpcDispatch, ARefusedLogonIsAnsweredLateAndCounted) {
  Served last;
  EXPECT_EQ(logon("writer", "wrong", &last), "");
  EXPECT_EQ(last.status, std::to_string(DSRPC_ERR_LOGON));
  // A refused logon records a positive delay before its answer is sent.
  EXPECT_GT(last.delayMs, 0);
  EXPECT_EQ(last.method, "WC_LOGON_FINISH");
  // The connection's logon in progress is gone with it: a new one starts.
  EXPECT_EQ(logon("writer", "pw-w", &last).size(), static_cast<size_t>(DSRPC_SESSION_SIZE));
  // A fresh logon on the same connection is not delayed by the earlier failure.
  EXPECT_EQ(last.delayMs, 0);
}

}  // namespace

// dsserver's RPC programs facing malformed records, oversized fields and
// bytes that are no records at all: each gets an RPC error or a closed
// connection, and the server keeps serving. Also its users file and options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "libdsrpc/dsrpc.h"
#include "libdsrpc/dsrpc_errors.h"
#include "libdsrpc/socket.h"
#include "libdsrpc/testsupport_rpc_server.h"
#include "libdswire/dsrpc_prot.h"

namespace {

// Arguments given as raw XDR bytes (a multiple of four).
bool_t xdrRaw(XDR* xdrs, ...) {
  va_list ap;
  va_start(ap, xdrs);
  auto* bytes = va_arg(ap, std::string*);
  va_end(ap);
  return XDR_PUTBYTES(xdrs, bytes->data(), static_cast<u_int>(bytes->size()));
}

bool_t xdrNone(XDR*, ...) { return TRUE; }

std::string be32(uint32_t v) {
  uint32_t n = htonl(v);
  return std::string(reinterpret_cast<char*>(&n), 4);
}

class RpcServerInput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
  }

  CLIENT* raw(int port, rpcprog_t program, rpcvers_t version = DSRPC_VERSION) {
    std::string error;
    int fd = dsrpcConnect("127.0.0.1", port, &error);
    EXPECT_GE(fd, 0) << error;
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    struct netbuf nb = {sizeof addr, len, &addr};
    CLIENT* c = clnt_vc_create(fd, &nb, program, version, 0, 0);
    clnt_control(c, CLSET_FD_CLOSE, nullptr);
    return c;
  }

  enum clnt_stat callRaw(CLIENT* c, u_long proc, std::string bytes) {
    struct timeval timeout = {20, 0};
    char reply[64];
    SigpipeGuard guard;
    return clnt_call(c, proc, (xdrproc_t)xdrRaw, (caddr_t)&bytes, (xdrproc_t)xdrNone,
                     (caddr_t)reply, timeout);
  }

  // The server still logs on and answers.
  void expectAlive() {
    std::string error;
    DSCLIENT* c = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
    ASSERT_NE(c, nullptr) << error;
    std::string version;
    EXPECT_EQ(ds_versionR(c, &version), 0);
    closeDSCLIENT(c);
  }

  RpcTestServer server_;
};

TEST_F(RpcServerInput, MalformedAndOversizedRecordsGetDecodeErrors) {
  std::string session(DSRPC_SESSION_SIZE, 's');
  std::string huge = be32(100000) + std::string(100000, 'd');
  std::string chunkTooBig = be32(DSRPC_MAX_CHUNK + 4) + std::string(DSRPC_MAX_CHUNK + 4, 'x');
  struct Case {
    const char* what;
    bool adms;
    rpcprog_t program;
    u_long proc;
    std::string bytes;
  };
  const Case cases[] = {
      {"logon without fields", false, DSRPC_WC_PROGRAM, WC_LOGON_START, ""},
      {"logon text too long", false, DSRPC_WC_PROGRAM, WC_LOGON_START, huge},
      {"logon text length beyond the record", false, DSRPC_WC_PROGRAM, WC_LOGON_START,
       be32(0x7ffffff0) + "abcd"},
      {"finish cut short", false, DSRPC_WC_PROGRAM, WC_LOGON_FINISH, "abcd"},
      {"open: docid too long", false, DSRPC_WC_PROGRAM, WC_DOC_OPEN, session + huge},
      {"open: too many attributes", false, DSRPC_WC_PROGRAM, WC_DOC_OPEN,
       session + be32(0) + be32(2) + std::string("A1\0\0", 4) + be32(1) + be32(100000)},
      {"write: chunk too big", false, DSRPC_WC_PROGRAM, WC_WRITE,
       session + be32(1) + be32(0) + be32(0) + chunkTooBig},
      {"read: name too long", false, DSRPC_RC_PROGRAM, RC_READ,
       session + be32(1) + "D\0\0\0" + huge},
      {"search: pattern too long", false, DSRPC_RC_PROGRAM, RC_SEARCH,
       session + be32(1) + "D\0\0\0" + be32(1) + "c\0\0\0" + huge},
      {"attach without session", false, DSRPC_RC_PROGRAM, RC_ATTACH, "ab\0\0"},
      {"adms command too long", true, DSRPC_ADMS_PROGRAM, ADMS_COMMAND, huge},
      {"adms command cut short", true, DSRPC_ADMS_PROGRAM, ADMS_COMMAND, be32(10) + "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CLIENT* h = raw(c.adms ? server_.rpcAdmsPort() : server_.rpcPort(), c.program);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(callRaw(h, c.proc, c.bytes), RPC_CANTDECODEARGS);
    clnt_destroy(h);
  }
  expectAlive();
}

TEST_F(RpcServerInput, UnknownProceduresAndVersionsAreRefused) {
  CLIENT* h = raw(server_.rpcPort(), DSRPC_WC_PROGRAM);
  EXPECT_EQ(callRaw(h, 99, ""), RPC_PROCUNAVAIL);
  clnt_destroy(h);
  h = raw(server_.rpcPort(), DSRPC_RC_PROGRAM, 7);
  EXPECT_EQ(callRaw(h, RC_VERSION, ""), RPC_PROGVERSMISMATCH);
  clnt_destroy(h);
  h = raw(server_.rpcPort(), 123456);
  EXPECT_EQ(callRaw(h, 1, ""), RPC_PROGUNAVAIL);
  clnt_destroy(h);
  expectAlive();
}

// The document listing serves a logged-on session only, and refuses a page
// size out of its range.
TEST_F(RpcServerInput, DocumentListingNeedsALogonAndABoundedPage) {
  CLIENT* h = raw(server_.rpcPort(), DSRPC_RC_PROGRAM);
  ASSERT_NE(h, nullptr);
  char empty[] = "", archive[] = "A1";
  dsrpc_list_docs_args args = {};
  args.archiv_id = archive;
  args.after = empty;
  args.type = empty;
  args.limit = 10;
  dsrpc_list_docs_res res;
  memset(&res, 0, sizeof res);
  struct timeval timeout = {20, 0};
  ASSERT_EQ(clnt_call(h, RC_LIST_DOCS, (xdrproc_t)xdr_dsrpc_list_docs_args, (caddr_t)&args,
                      (xdrproc_t)xdr_dsrpc_list_docs_res, (caddr_t)&res, timeout),
            RPC_SUCCESS);
  EXPECT_EQ(res.st.err, DSRPC_ERR_NOT_LOGGED_ON);
  EXPECT_EQ(res.docs.docs_len, 0u);
  xdr_free((xdrproc_t)xdr_dsrpc_list_docs_res, (caddr_t)&res);
  clnt_destroy(h);

  std::string error;
  DSCLIENT* c = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(c, nullptr) << error;
  std::vector<DsListedDoc> docs;
  std::string next;
  for (int limit : {0, -1, 1001}) {
    EXPECT_EQ(ds_listDocs(c, "A1", "", 0, 0, "", limit, &docs, &next), -1) << limit;
    EXPECT_EQ(dsrpcErrorNo(c), DSRPC_ERR_ARGUMENT) << dsrpcErrorText(c);
  }
  EXPECT_EQ(ds_listDocs(c, "NOARCHIVE", "", 0, 0, "", 10, &docs, &next), -1);
  EXPECT_EQ(dsrpcErrorNo(c), DSRPC_ERR_UNKNOWN_ARCHIVE) << dsrpcErrorText(c);
  EXPECT_EQ(ds_listDocs(c, "A1", "", 0, 0, "", 10, &docs, &next), 0) << dsrpcErrorText(c);
  closeDSCLIENT(c);
  expectAlive();
}

TEST_F(RpcServerInput, BytesThatAreNoRecordsCloseOnlyTheirConnection) {
  const std::string inputs[] = {
      std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
      be32(0x80000000u | 0x7ffffff0u) + "xxxx",  // a record mark of 2 GiB
      be32(0x80000008u) + be32(1) + be32(7),     // a reply, not a call
      std::string(64, '\xff'),
  };
  for (const auto& bytes : inputs) {
    std::string error;
    int fd = dsrpcConnect("127.0.0.1", server_.rpcPort(), &error);
    ASSERT_GE(fd, 0) << error;
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    // Whatever comes back, the connection ends.
    struct pollfd p = {fd, POLLIN, 0};
    char buffer[256];
    bool closed = false;
    while (poll(&p, 1, 5000) > 0) {
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed);
    close(fd);
  }
  expectAlive();
}

TEST_F(RpcServerInput, AClientStuckInARecordHoldsUpNobodyElse) {
  std::string error;
  int fd = dsrpcConnect("127.0.0.1", server_.rpcPort(), &error);
  ASSERT_GE(fd, 0) << error;
  std::string half = be32(0x80000000u | 100) + std::string(10, 'x');
  send(fd, half.data(), half.size(), MSG_NOSIGNAL);
  auto start = std::chrono::steady_clock::now();
  expectAlive();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(fd);
}

}  // namespace

namespace {

// Runs a shell command; its exit status and its standard error.
int run(const std::string& command, std::string* err) {
  std::string errFile = "/tmp/dsrpc-run-" + std::to_string(getpid());
  int status = system((command + " 2>" + errFile).c_str());
  std::ifstream in(errFile);
  err->assign(std::istreambuf_iterator<char>(in), {});
  unlink(errFile.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RpcServerSetup, UsersFileAndOptions) {
  char tmpl[] = "/tmp/dsrpc-setup-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string program = TestServer::programPath();
  std::string users = dir + "/users", err;

  // Adding twice replaces; an empty password is refused.
  ASSERT_EQ(run("echo first | " + program + " adduser --users " + users + " u1", &err), 0) << err;
  ASSERT_EQ(run("echo second | " + program + " adduser --users " + users + " u1", &err), 0) << err;
  ASSERT_EQ(run("echo other | " + program + " adduser --users " + users + " u2", &err), 0) << err;
  std::ifstream in(users);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_EQ(run("echo | " + program + " adduser --users " + users + " u3", &err), 1);
  EXPECT_NE(err.find("empty password"), std::string::npos) << err;
  EXPECT_EQ(run(program + " adduser --users " + users + " u:x </dev/null", &err), 1);

  // The server refuses to start without a users file or with a bad one.
  std::string base = program + " --root " + dir +
                     "/root --archive A1 --ds-port 0 "
                     "--adms-port 0 --rpc-port 0";
  EXPECT_EQ(run(base + " </dev/null", &err), 2);
  EXPECT_NE(err.find("--rpc-port needs --users FILE"), std::string::npos) << err;
  std::ofstream(dir + "/bad") << "u1:SCRAM-SHA-256$4096:short\n";
  EXPECT_EQ(run(base + " --users " + dir + "/bad </dev/null", &err), 1);
  EXPECT_NE(err.find("line 1"), std::string::npos) << err;

  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

namespace {

// dsserver's RPC service against hostile and unlucky clients: idle
// connections, logon floods, password guessing, forged log lines, strings
// with NUL bytes, and write-once retention. Idle clients come from other
// loopback addresses (127.0.x.y) than the real client.
class RpcServerHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
  }
  // A plain TCP connection from `source` to the RPC document port.
  int connectFrom(const std::string& source) { return ::connectFrom(source, server_.rpcPort()); }
  // True when the server closes `fd` within `ms`.
  static bool closedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, ms) == 1 && recv(fd, &c, 1, 0) <= 0;
  }
  CLIENT* raw() {
    std::string error;
    int fd = dsrpcConnect("127.0.0.1", server_.rpcPort(), &error);
    EXPECT_GE(fd, 0) << error;
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    struct netbuf nb = {sizeof addr, len, &addr};
    CLIENT* c = clnt_vc_create(fd, &nb, DSRPC_WC_PROGRAM, DSRPC_VERSION, 0, 0);
    clnt_control(c, CLSET_FD_CLOSE, nullptr);
    return c;
  }
  // WC_LOGON_START with `text` (any bytes) as client-first message; the
  // error number of the answer, or -1 without one.
  int logonStart(CLIENT* c, const std::string& text) {
    std::string bytes = be32(static_cast<uint32_t>(text.size())) + text +
                        std::string((4 - text.size() % 4) % 4, '\0');
    dsrpc_logon_start_res res;
    memset(&res, 0, sizeof res);
    struct timeval timeout = {20, 0};
    SigpipeGuard guard;
    if (clnt_call(c, WC_LOGON_START, (xdrproc_t)xdrRaw, (caddr_t)&bytes,
                  (xdrproc_t)xdr_dsrpc_logon_start_res, (caddr_t)&res, timeout) != RPC_SUCCESS)
      return -1;
    int err = res.st.err;
    xdr_free((xdrproc_t)xdr_dsrpc_logon_start_res, (caddr_t)&res);
    return err;
  }

  RpcTestServer server_{{"A1"}, {"--rpc-logon-timeout", "2"}};
};

TEST_F(RpcServerHostile, IdleConnectionsAreCappedAndClosed) {
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = connectFrom("127.0.5.1");
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Beyond the cap of one address: closed at once. The others wait for
  // their logon deadline; a real client is served meanwhile.
  auto start = std::chrono::steady_clock::now();
  std::string error;
  DSCLIENT* c = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(c, nullptr) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  closeDSCLIENT(c);
  int closedAtOnce = 0;
  for (size_t i = 32; i < idle.size(); ++i) closedAtOnce += closedWithin(idle[i], 500);
  EXPECT_EQ(closedAtOnce, 300 - 32);
  int closedLater = 0;
  for (size_t i = 0; i < 32; ++i) closedLater += closedWithin(idle[i], 4000);
  EXPECT_EQ(closedLater, 32);
  for (int fd : idle) close(fd);
}

TEST_F(RpcServerHostile, LogonFloodsAndGuessesDoNotLockOthersOut) {
  // A thousand logon starts on one connection hold one logon in progress.
  // (The connection may reach its logon deadline on a slow machine: then it
  // is closed, which ends the flood as well.)
  CLIENT* flood = raw();
  int started = 0;
  while (started < 1000 &&
         logonStart(flood, "n,,n=" + std::string(RpcTestServer::kUser) + ",r=abcdefgh") == 0)
    ++started;
  EXPECT_GE(started, 100);
  std::string error;
  DSCLIENT* c = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(c, nullptr) << error;
  closeDSCLIENT(c);
  clnt_destroy(flood);

  // Failed logons: each answer comes late, and after the third the address
  // must wait before it tries that user again.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(server_.logon("evil\nFORGED line", "wrong", &error), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  int errNo = 0;
  EXPECT_EQ(server_.logon("evil\nFORGED line", "wrong", &error, &errNo), nullptr);
  EXPECT_EQ(errNo, DSRPC_ERR_LIMIT) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  c = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  EXPECT_NE(c, nullptr) << error;
  if (c) closeDSCLIENT(c);

  // The log: every RPC line has time and peer; the name cannot forge one.
  std::string log = server_.server().logText();
  EXPECT_NE(log.find("logon of 'evil?FORGED?line' refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos);
  size_t at = 0, lines = 0;
  while ((at = log.find("dsserver rpc: ", at)) != std::string::npos) {
    size_t begin = log.rfind('\n', at) + 1;
    std::string head = log.substr(begin, at - begin);
    EXPECT_EQ(head.compare(0, 2, "20"), 0) << head;
    EXPECT_NE(head.find(" 127.0.0.1:"), std::string::npos) << head;
    ++lines;
    ++at;
  }
  EXPECT_GE(lines, 4u);
}

TEST_F(RpcServerHostile, StringsWithNulGetTheArgumentError) {
  CLIENT* c = raw();
  EXPECT_EQ(logonStart(c, std::string("n,,n=archuser,r=ok\0x", 20)), DSRPC_ERR_ARGUMENT);
  EXPECT_EQ(logonStart(c, std::string("ok\0x", 4)), DSRPC_ERR_ARGUMENT);
  EXPECT_EQ(logonStart(c, "n,,n=archuser,r=abcdefgh"), 0);
  clnt_destroy(c);
}

TEST_F(RpcServerHostile, RetainedComponentsAreWriteOnce) {
  // Retention comes over HTTP; the RPC transport must keep to it as well.
  std::string error;
  int fd = dsrpcConnect("127.0.0.1", server_.server().dsPort(), &error);
  ASSERT_GE(fd, 0) << error;
  std::string meta = "retention=infinite\n";
  std::string request =
      "PUT /archives/A1/docs/keep/comps/c?mode=create HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
      TestServer::basicHeader() + "X-Dsh-Meta-Length: " + std::to_string(meta.size()) +
      "\r\nContent-Length: " + std::to_string(meta.size() + 8) + "\r\nConnection: close\r\n\r\n" +
      meta + "original";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char answer[64] = {};
  ASSERT_GT(recv(fd, answer, sizeof answer - 1, MSG_WAITALL), 12);
  EXPECT_EQ(std::string(answer, 12), "HTTP/1.1 201");
  close(fd);

  DSCLIENT* c = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(c, nullptr) << error;
  int d = 0;
  std::string id;
  ASSERT_EQ(ds_docOpen2(c, "keep", "A1", DS_OPEN, {}, &d, &id), 0) << dsrpcErrorText(c);
  EXPECT_NE(ds_compWriteBuffer(c, d, "c", "", "changed!", 8, "t", DS_OPEN), 0);
  EXPECT_EQ(dsrpcErrorNo(c), DSRPC_ERR_RETENTION) << dsrpcErrorText(c);
  EXPECT_EQ(ds_compWriteBuffer(c, d, "c", "", "original", 8, "t", DS_OPEN), 0) << dsrpcErrorText(c);
  EXPECT_EQ(ds_docClose(c, d, ""), 0);
  EXPECT_NE(ds_appendBuffer(c, "keep", "c", "more", 4, 0), 0);
  EXPECT_EQ(dsrpcErrorNo(c), DSRPC_ERR_RETENTION) << dsrpcErrorText(c);
  EXPECT_NE(ds_delete(c, "keep", "c"), 0);
  EXPECT_EQ(dsrpcErrorNo(c), DSRPC_ERR_RETENTION) << dsrpcErrorText(c);
  closeDSCLIENT(c);
}

// The procedures with component attributes serve a logged-on session only.
TEST_F(RpcServerHostile, AttributeProceduresNeedALogon) {
  CLIENT* c = raw();
  char empty[] = "";
  dsrpc_comp_attrs attrs = {empty, empty, empty, empty, empty, empty};
  dsrpc_comp_create_attrs_args create = {};
  create.create = {{}, 1, empty, empty, empty, -1, DS_CREAT};
  create.attrs = attrs;
  dsrpc_append_open_attrs_args append = {};
  append.open = {{}, empty, empty, 0};
  append.attrs = attrs;
  struct timeval timeout = {20, 0};
  for (auto [proc, xargs, args] :
       {std::tuple<u_long, xdrproc_t, void*>{WC_COMP_CREATE_ATTRS,
                                             (xdrproc_t)xdr_dsrpc_comp_create_attrs_args, &create},
        {WC_APPEND_OPEN_ATTRS, (xdrproc_t)xdr_dsrpc_append_open_attrs_args, &append}}) {
    SCOPED_TRACE(proc);
    dsrpc_handle_res res;
    memset(&res, 0, sizeof res);
    ASSERT_EQ(clnt_call(c, proc, xargs, (caddr_t)args, (xdrproc_t)xdr_dsrpc_handle_res,
                        (caddr_t)&res, timeout),
              RPC_SUCCESS);
    EXPECT_EQ(res.st.err, DSRPC_ERR_NOT_LOGGED_ON);
    xdr_free((xdrproc_t)xdr_dsrpc_handle_res, (caddr_t)&res);
  }
  clnt_destroy(c);
}

// One HTTP request on a connection of its own, as the test server's admin
// user (no role may forge a member); the status and the body.
int httpCall(int port, const std::string& method, const std::string& target,
             const std::string& meta, const std::string& data, std::string* body) {
  std::string error;
  int fd = dsrpcConnect("127.0.0.1", port, &error);
  if (fd < 0) return -1;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        TestServer::basicHeader() +
                        "X-Dsh-Meta-Length: " + std::to_string(meta.size()) +
                        "\r\nContent-Length: " + std::to_string(meta.size() + data.size()) +
                        "\r\nConnection: close\r\n\r\n" + meta + data;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  std::string answer;
  char buffer[4096];
  for (int i = 0; i < 1000; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = answer.find("\r\n\r\n");
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return -1;
  *body = answer.substr(end + 4);
  return atoi(answer.c_str() + 9);
}

// A member id names no document of its own on either transport, so no
// client can stand a forgery in for a retained member, or take the id of
// one still to come.
TEST_F(RpcServerHostile, MetaDocumentMembersCannotBeForged) {
  int port = server_.server().dsPort();
  std::string body;
  ASSERT_EQ(httpCall(port, "POST", "/archives/A1/docs/B/mta?index=1", "retention=30\n",
                     "member one", &body),
            201)
      << body;
  const std::string member = "/archives/A1/docs/BMTA0000001";
  struct Case {
    const char *method, *target;
  } cases[] = {{"PUT", "/archives/A1/docs/BMTA0000001/comps/data?mode=create"},
               {"PUT", "/archives/A1/docs/BMTA0000001/comps/data?mode=update"},
               {"POST", "/archives/A1/docs/BMTA0000001/comps/data/append"},
               {"POST", "/archives/A1/docids?docid=BMTA0000002"},
               {"PUT", "/archives/A1/docs/BMTA0000002/comps/data?mode=create"},
               {"POST", "/archives/A1/docs/BMTA0000001/mta?index=1"},
               {"DELETE", "/archives/A1/docs/BMTA0000001"},
               {"DELETE", "/archives/A1/docs/BMTA0000001/comps/data"},
               {"POST", "/archives/A1/docs/BMTA0000001/lock"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(httpCall(port, c.method, c.target, "", "forged", &body), 400) << body;
  }

  std::string error;
  DSCLIENT* rpc = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(rpc, nullptr) << error;
  int d = 0;
  std::string id;
  EXPECT_NE(ds_docOpen2(rpc, "BMTA0000002", "A1", DS_CREAT, {}, &d, &id), 0);
  EXPECT_EQ(dsrpcErrorNo(rpc), DSRPC_ERR_ARGUMENT) << dsrpcErrorText(rpc);
  EXPECT_NE(ds_docOpen2(rpc, "BMTA0000001", "A1", DS_OPEN, {}, &d, &id), 0);
  EXPECT_EQ(dsrpcErrorNo(rpc), DSRPC_NOT_FOUND) << dsrpcErrorText(rpc);
  EXPECT_NE(ds_appendBuffer(rpc, "BMTA0000001", "data", "more", 4, 0), 0);
  EXPECT_NE(ds_delete(rpc, "BMTA0000001", ""), 0);
  EXPECT_NE(ds_lock(rpc, "BMTA0000001", 1), 0);
  closeDSCLIENT(rpc);

  // The member reads as stored, and the next one takes its place.
  ASSERT_EQ(httpCall(port, "GET", member + "/comps/data", "", "", &body), 200);
  EXPECT_EQ(body, "member one");
  ASSERT_EQ(httpCall(port, "POST", "/archives/A1/docs/B/mta?index=2", "", "member two", &body), 201)
      << body;
  ASSERT_EQ(httpCall(port, "GET", "/archives/A1/docs/BMTA0000002/comps/data", "", "", &body), 200);
  EXPECT_EQ(body, "member two");
  ASSERT_EQ(httpCall(port, "GET", member, "", "", &body), 200);
  EXPECT_NE(body.find("member=1\n"), std::string::npos) << body;
  EXPECT_EQ(httpCall(port, "DELETE", "/archives/A1/docs/B", "", "", &body), 403) << body;
}

}  // namespace

namespace {

// The RPC ports' slots against clients that take them and sit on them:
// idle administration connections, and records trickled in byte by byte.
// Idle clients come from other loopback addresses (127.0.x.y) than the
// real client.
class RpcServerSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
  }
  // An administration client on its own connection from `source`, or null.
  CLIENT* admsFrom(const std::string& source) {
    int fd = connectFrom(source, server_.rpcAdmsPort());
    if (fd < 0) return nullptr;
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    struct netbuf nb = {sizeof addr, len, &addr};
    CLIENT* c = clnt_vc_create(fd, &nb, DSRPC_ADMS_PROGRAM, DSRPC_VERSION, 0, 0);
    if (!c) {
      close(fd);
      return nullptr;
    }
    clnt_control(c, CLSET_FD_CLOSE, nullptr);
    return c;
  }
  static enum clnt_stat nullCall(CLIENT* c) {
    struct timeval timeout = {10, 0};
    SigpipeGuard guard;
    return clnt_call(c, NULLPROC, (xdrproc_t)xdrNone, nullptr, (xdrproc_t)xdrNone, nullptr,
                     timeout);
  }
  static int fdOf(CLIENT* c) {
    int fd = -1;
    clnt_control(c, CLGET_FD, reinterpret_cast<char*>(&fd));
    return fd;
  }
  // Milliseconds until the server closes `fd`, or -1 when it has not
  // within `ms`.
  static int closedAfter(int fd, int ms) {
    auto start = std::chrono::steady_clock::now();
    pollfd p{fd, POLLIN, 0};
    char buffer[64];
    while (poll(&p, 1, ms) == 1) {
      if (recv(fd, buffer, sizeof buffer, 0) <= 0)
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    }
    return -1;
  }

  RpcTestServer server_{{"A1"}, {"--rpc-adms-idle-timeout", "2", "--rpc-record-timeout", "2"}};
};

TEST_F(RpcServerSlots, IdleAdministrationClientsCannotLockOutTheDocumentPort) {
  // All 256 slots of the administration port: 32 from each of 8 addresses,
  // each after one proper call.
  std::vector<CLIENT*> idle;
  for (int a = 0; a < 8; ++a) {
    for (int i = 0; i < 32; ++i) {
      CLIENT* c = admsFrom("127.0.6." + std::to_string(a + 1));
      ASSERT_NE(c, nullptr);
      idle.push_back(c);
      ASSERT_EQ(nullCall(c), RPC_SUCCESS) << idle.size();
    }
  }
  // The administration port is full ...
  CLIENT* extra = admsFrom("127.0.6.100");
  ASSERT_NE(extra, nullptr);
  EXPECT_NE(nullCall(extra), RPC_SUCCESS);
  clnt_destroy(extra);
  // ... and the document port logs on at once.
  auto start = std::chrono::steady_clock::now();
  std::string error;
  DSCLIENT* c = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(c, nullptr) << error;
  std::string version;
  EXPECT_EQ(ds_versionR(c, &version), 0);
  closeDSCLIENT(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The idle ones go after their idle time, which frees the port again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  int closed = 0;
  for (CLIENT* h : idle) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    closed += closedAfter(fdOf(h), std::max<int>(0, static_cast<int>(left.count()))) >= 0;
  }
  EXPECT_EQ(closed, 256);
  for (CLIENT* h : idle) clnt_destroy(h);
  CLIENT* again = admsFrom("127.0.6.100");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(nullCall(again), RPC_SUCCESS);
  clnt_destroy(again);
}

TEST_F(RpcServerSlots, AdministrationIdleTimeCountsFromTheLastCall) {
  CLIENT* c = admsFrom("127.0.6.200");
  ASSERT_NE(c, nullptr);
  // Calls a second apart keep it open past the idle time ...
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(nullCall(c), RPC_SUCCESS) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  // ... then silence closes it.
  int ms = closedAfter(fdOf(c), 5000);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 2500);
  clnt_destroy(c);
}

TEST_F(RpcServerSlots, ATrickledRecordIsCutAtItsDeadline) {
  // A mark promising 100 bytes, then one byte every 300 ms: every single
  // wait is short, but the record as a whole takes too long.
  for (int port : {server_.rpcPort(), server_.rpcAdmsPort()}) {
    SCOPED_TRACE(port);
    int fd = connectFrom("127.0.6.201", port);
    ASSERT_GE(fd, 0);
    std::string mark = be32(0x80000000u | 100);
    ASSERT_EQ(send(fd, mark.data(), mark.size(), MSG_NOSIGNAL), 4);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {  // at most 12 s
      send(fd, "x", 1, MSG_NOSIGNAL);
      closed = closedAfter(fd, 300) >= 0;
    }
    EXPECT_TRUE(closed);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    close(fd);
  }
}

}  // namespace

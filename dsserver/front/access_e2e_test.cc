// Who may use a real dsserver, on both transports: logons, roles, the
// requests of web pages, the throttle of failed logons and the start-up
// refusals. Every request goes to loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "dsserver/testing/testsupport_server.h"
#include "libdsrpc/dsrpc.h"
#include "libdsrpc/dsrpc_errors.h"
#include "libdsrpc/testsupport_rpc_server.h"

namespace {

// Users given to every Access and RpcAccess server besides the admin. The third field is the role
// that decides the 403 and DSRPC_ERR_ROLE cases below.
const TestServer::User kReader{"reader", "reader-Pw-1", "read"};
const TestServer::User kWriter{"writer", "writer-Pw-2", "write"};

// Status stays 0 when the connection, the send or the parse fails, so a dead server shows up as a
// failed comparison rather than a crash.
struct Answer {
  int status = 0;
  std::string head, body;
  bool hasHeader(const std::string& line) const {
    // The match requires CRLF on both sides, so only a whole header line, value included, matches.
    // The first header works because head begins with the status line, and the last because head
    // keeps its closing CRLF (end + 2 below).
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

// One request with `headers` (each ending in CRLF) on a fresh connection;
// the answer, read until the server closes (at most 10 seconds).
Answer ask(int port, const std::string& method, const std::string& target,
           const std::string& headers, const std::string& body = "") {
  Answer a;
  int fd = connectFrom("127.0.0.1", port);
  // A connection that cannot be made returns the empty Answer with status 0.
  if (fd < 0) return a;
  // "Connection: close" makes the server end the connection after one answer, so the loop below
  // normally ends on recv returning 0 instead of at the deadline. Content-Length is always sent, 0
  // for an empty body.
  std::string request = method + " " + target + " HTTP/1.1\r\n" + headers +
                        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  // MSG_NOSIGNAL keeps a server that has already closed from ending the test with SIGPIPE. A short
  // send counts as a failure.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    close(fd);
    return a;
  }
  std::string in;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A quiet second just loops back to the deadline check, so a server that never answers costs
    // about 10 seconds.
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, size_t(n));
  }
  close(fd);
  size_t end = in.find("\r\n\r\n");
  // "HTTP/1.1 " is 9 characters, and atoi stops at the following space. Example: "HTTP/1.1 401
  // Unauthorized" gives 401.
  if (in.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return a;
  a.status = atoi(in.c_str() + 9);
  // head keeps the status line and every header with its CRLF; body is everything after the blank
  // line.
  a.head = in.substr(0, end + 2);
  a.body = in.substr(end + 4);
  return a;
}

// A loopback Host header, which the server takes on both ports. Every request builder starts from
// it.
std::string host() { return "Host: 127.0.0.1\r\n"; }
std::string as(const TestServer::User& u) {
  return host() + TestServer::basicHeader(u.name, u.password);
}
// basicHeader without arguments gives the admin's credentials, the ones the null user in the role
// cases stands for.
std::string asAdmin() { return host() + TestServer::basicHeader(); }

// Who may do what does not depend on the store: every server here keeps
// its archives in files.
TestServer::Config onFiles() {
  TestServer::Config config;
  config.engine = "file";
  return config;
}

class Access : public ::testing::Test {
 protected:
  // A fresh server for each test, so documents and counts of failed logons from one test never
  // reach another.
  void SetUp() override {
    TestServer::Config config = onFiles();
    config.users = {kReader, kWriter};
    server_ = std::make_unique<TestServer>(config);
    ASSERT_TRUE(server_->start());
  }
  int ds() const { return server_->dsPort(); }
  int adms() const { return server_->admsPort(); }
  // A document with component "c", stored by the admin.
  std::string newDoc() {
    // The body of the 201 answer is the reserved docid, which the PUT and the return value both
    // use.
    Answer id = ask(ds(), "POST", "/archives/A1/docids", asAdmin());
    EXPECT_EQ(id.status, 201) << id.body;
    Answer put =
        ask(ds(), "PUT", "/archives/A1/docs/" + id.body + "/comps/c?mode=create", asAdmin(), "abc");
    EXPECT_EQ(put.status, 201) << put.body;
    return id.body;
  }
  std::unique_ptr<TestServer> server_;
};

// Each route is sent with only a Host header and the body "x". An unknown path answers 401 just
// like a real one, so a caller without a logon cannot tell which routes exist.
TEST_F(Access, EveryRouteButPingAndMetricsWantsALogon) {
  std::string doc = "/archives/A1/docs/" + newDoc();
  struct Route {
    bool onAdms;
    const char* method;
    std::string target;
  } routes[] = {
      {false, "GET", "/archives/A1"},
      {false, "POST", "/archives/A1/docids"},
      {false, "DELETE", "/archives/A1/docids/" + newDoc()},
      {false, "PUT", doc + "/comps/n?mode=create"},
      {false, "POST", doc + "/comps/c/append"},
      {false, "POST", doc + "/mta?index=1"},
      {false, "GET", doc + "/comps/c"},
      {false, "GET", doc + "/comps/c/status"},
      {false, "GET", doc + "/comps/c/search?pattern=a"},
      {false, "GET", "/archives/A1/docs?limit=5"},
      {false, "GET", doc},
      {false, "DELETE", doc},
      {false, "DELETE", doc + "/comps/c"},
      {false, "POST", doc + "/lock"},
      {false, "POST", doc + "/unlock"},
      {false, "GET", "/no/such/route"},
      {true, "POST", "/adms"},
      {true, "GET", "/no-such-route"},
  };
  for (const Route& r : routes) {
    Answer a = ask(r.onAdms ? adms() : ds(), r.method, r.target, host(), "x");
    EXPECT_EQ(a.status, 401) << r.method << " " << r.target << ": " << a.body;
    // rfind from position 0 checks that the head starts with this exact status line.
    EXPECT_EQ(a.head.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << a.head;
    EXPECT_TRUE(a.hasHeader("WWW-Authenticate: Basic realm=\"dsserver\", charset=\"UTF-8\""))
        << r.target << ": " << a.head;
  }
  // Nothing of those was done: the document is whole and unlocked.
  Answer read = ask(ds(), "GET", doc + "/comps/c", asAdmin());
  // The content is still "abc", so none of the refused PUT, append or DELETE requests touched the
  // document.
  EXPECT_EQ(read.body, "abc");
  // "locked=0" in the document description shows the refused lock took no effect.
  EXPECT_NE(ask(ds(), "GET", doc, asAdmin()).body.find("locked=0"), std::string::npos);

  // ping on both ports and metrics on the admin port are the only routes answered without a logon.
  EXPECT_EQ(ask(ds(), "GET", "/ping", host()).status, 200);
  EXPECT_EQ(ask(adms(), "GET", "/ping", host()).status, 200);
  EXPECT_EQ(ask(adms(), "GET", "/metrics", host()).status, 200);
  EXPECT_NE(ask(adms(), "GET", "/metrics", host()).body.find("\ndsserver_auth_enabled 1\n"),
            std::string::npos);
}

// Six broken Authorization headers, from a wrong password to another scheme. All get the same 401
// with the same challenge, so the answer does not reveal whether the user exists.
TEST_F(Access, WrongCredentialsAreRefusedAlike) {
  struct Case {
    const char* what;
    std::string authorization;
  } cases[] = {
      {"wrong password", TestServer::basicHeader(kReader.name, "reader-Pw-X")},
      {"unknown user", TestServer::basicHeader("nobody", kReader.password)},
      {"empty password", TestServer::basicHeader(kReader.name, "")},
      {"not base64", "Authorization: Basic !!!!\r\n"},
      {"no colon", "Authorization: Basic cmVhZGVy\r\n"},
      {"other scheme", "Authorization: Bearer abc\r\n"},
  };
  for (const Case& c : cases) {
    Answer a = ask(ds(), "GET", "/archives/A1", host() + c.authorization);
    EXPECT_EQ(a.status, 401) << c.what << ": " << a.body;
    EXPECT_TRUE(a.hasHeader("WWW-Authenticate: Basic realm=\"dsserver\", charset=\"UTF-8\""))
        << c.what;
  }
  // The reader's right password is still taken after these refusals.
  EXPECT_EQ(ask(ds(), "GET", "/archives/A1", as(kReader)).status, 200);
}

TEST_F(Access, EachRoleDoesWhatItMayAndNoMore) {
  std::string doc = "/archives/A1/docs/" + newDoc();
  // A docid that is reserved but never written, for the delete cases.
  std::string unused =
      "/archives/A1/docids/" + ask(ds(), "POST", "/archives/A1/docids", asAdmin()).body;
  // The docid of doc, taken as the last path segment.
  std::string used = "/archives/A1/docids/" + doc.substr(doc.rfind('/') + 1);
  struct Case {
    const TestServer::User* user;  // null: the admin
    bool onAdms;
    const char* method;
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {&kReader, false, "GET", doc + "/comps/c", "", 200},
      {&kReader, false, "GET", doc + "/comps/c/status", "", 200},
      {&kReader, false, "GET", doc + "/comps/c/search?pattern=b", "", 200},
      {&kReader, false, "GET", doc, "", 200},
      {&kReader, false, "GET", "/archives/A1/docs?limit=5", "", 200},
      {&kReader, true, "POST", "/adms", "cf_get_archive_list1", 200},
      {&kReader, false, "POST", "/archives/A1/docids", "", 403},
      {&kReader, false, "PUT", doc + "/comps/r?mode=create", "r", 403},
      {&kReader, false, "POST", doc + "/comps/c/append", "r", 403},
      {&kReader, false, "DELETE", doc + "/comps/c", "", 403},
      {&kReader, false, "DELETE", unused, "", 403},
      {&kWriter, false, "POST", "/archives/A1/docids", "", 201},
      {&kWriter, false, "PUT", doc + "/comps/w?mode=create", "w", 201},
      {&kWriter, false, "POST", doc + "/comps/c/append", "d", 200},
      {&kWriter, false, "GET", doc + "/comps/c", "", 200},
      {&kWriter, false, "DELETE", doc + "/comps/w", "", 403},
      {&kWriter, false, "DELETE", doc, "", 403},
      // A writer gives up an unused reservation, never a used document.
      {&kWriter, false, "DELETE", used, "", 409},
      {&kWriter, false, "DELETE", unused, "", 200},
      {&kWriter, false, "POST", doc + "/lock", "", 403},
      {&kWriter, false, "POST", doc + "/unlock", "", 403},
      {nullptr, false, "POST", doc + "/lock", "", 200},
      {&kWriter, false, "POST", doc + "/unlock", "", 403},
      {nullptr, false, "POST", doc + "/unlock", "", 200},
      {nullptr, false, "DELETE", doc + "/comps/w", "", 200},
      {nullptr, false, "DELETE", doc, "", 200},
  };
  // The cases run in order and several depend on earlier ones. The writer creates w before the
  // admin deletes it. The admin locks before the writer's second unlock attempt, showing a writer
  // cannot unlock even a locked document. The admin unlocks before deleting the document. The
  // reader's 403 on unused leaves it in place for the writer's 200.
  for (const Case& c : cases) {
    Answer a =
        ask(c.onAdms ? adms() : ds(), c.method, c.target, c.user ? as(*c.user) : asAdmin(), c.body);
    EXPECT_EQ(a.status, c.status) << (c.user ? c.user->name : "admin") << " " << c.method << " "
                                  << c.target << ": " << a.body;
    if (c.status == 403) {
      // A 403 body names the missing role, which sets a role refusal apart from other 403 answers.
      EXPECT_NE(a.body.find("needs the role"), std::string::npos) << a.body;
    }
  }
}

TEST_F(Access, NoBrowserReachesEitherPort) {
  for (int port : {ds(), adms()}) {
    struct Case {
      const char* what;
      std::string headers;
      int status;
    } cases[] = {
        {"foreign host", "Host: evil.example\r\n" + TestServer::basicHeader(), 421},
        {"foreign host with port", "Host: evil.example:" + std::to_string(port) + "\r\n", 421},
        {"rebound name", "Host: 127.0.0.1.evil.example\r\n", 421},
        {"no host", "", 421},
        {"origin", asAdmin() + "Origin: http://127.0.0.1\r\n", 403},
        {"null origin", asAdmin() + "Origin: null\r\n", 403},
        {"localhost", "Host: localhost:" + std::to_string(port) + "\r\n", 200},
        {"loopback v6", "Host: [::1]:" + std::to_string(port) + "\r\n", 200},
        {"loopback v4", "Host: 127.0.0.1\r\n", 200},
    };
    for (const Case& c : cases) {
      // The ping needs no logon: only the source decides.
      Answer a = ask(port, "GET", "/ping", c.headers);
      EXPECT_EQ(a.status, c.status) << port << " " << c.what << ": " << a.body;
    }
  }
  // Also before a logon is looked at: a foreign host learns nothing of it.
  EXPECT_EQ(ask(ds(), "GET", "/archives/A1", "Host: evil.example\r\n").status, 421);
}

// Names given with --host-name and --allow-host are taken besides loopback.
TEST(AccessHosts, ConfiguredNamesAreTaken) {
  // Both --host-name and --allow-host values are given so that each kind is checked.
  TestServer::Config config = onFiles();
  config.extraArgs = {"--host-name", "archive.example", "--allow-host", "alias.example"};
  TestServer server(config);
  ASSERT_TRUE(server.start());
  // "ARCHIVE.example:80" shows the name is compared without regard to case and with a port
  // appended.
  for (const char* name : {"archive.example", "ARCHIVE.example:80", "alias.example"})
    EXPECT_EQ(ask(server.dsPort(), "GET", "/ping", std::string("Host: ") + name + "\r\n").status,
              200)
        << name;
  // Configured names are added to the loopback names, not a wildcard: an unlisted name still gets
  // 421.
  EXPECT_EQ(ask(server.dsPort(), "GET", "/ping", "Host: other.example\r\n").status, 421);
}

// One user failing many logons from an address blocks that user only.
TEST_F(Access, FailedLogonsOfOneUserLeaveOthersAlone) {
  int refused = 0, blocked = 0;
  // Four wrong passwords for the writer: the first three answer 401 and the fourth 429, so three
  // failures are enough to block.
  for (int i = 0; i < 4; ++i) {  // each takes a second
    Answer a = ask(ds(), "GET", "/archives/A1", host() + TestServer::basicHeader("writer", "bad"));
    refused += a.status == 401;
    blocked += a.status == 429;
  }
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(blocked, 1);
  // Blocked even with the right password, for now; the reader is not.
  Answer writer = ask(ds(), "GET", "/archives/A1", as(kWriter));
  // Once blocked, even the right password is refused with 429 and a Retry-After header.
  EXPECT_EQ(writer.status, 429) << writer.body;
  EXPECT_TRUE(writer.head.find("\r\nRetry-After: ") != std::string::npos) << writer.head;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(ds(), "GET", "/archives/A1", as(kReader)).status, 200);
  // The reader answers in under 900 ms, far below the second a failed logon takes, so the writer's
  // failures neither block nor slow other users from the same address.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  // The server log records the block together with its count of three failures.
  EXPECT_NE(server_->logText().find("logon of 'writer' refused (3 failed"), std::string::npos);
}

class RpcAccess : public ::testing::Test {
 protected:
  // The config is built in a lambda so that the file engine and the two users fit into one
  // expression in the member initializer.
  RpcAccess()
      : server_({"A1"}, {}, [] {
          TestServer::Config config = onFiles();
          config.users = {kReader, kWriter};
          return config;
        }()) {}
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
  }
  DSCLIENT* logon(const TestServer::User& u) {
    std::string error;
    DSCLIENT* c = server_.logon(u.name, u.password, &error);
    // EXPECT rather than ASSERT lets the helper return null; callers check the result themselves.
    EXPECT_NE(c, nullptr) << u.name << ": " << error;
    return c;
  }
  static void logoff(DSCLIENT* c) {
    // A null client from a failed logon is skipped, so the helper can run on every client
    // unchecked.
    if (!c) return;
    // The logoff goes first, then both connections are dropped and the client is freed.
    ds_logoff(c);
    disconnectFromServer(c, RCSERVER);
    disconnectFromServer(c, WCSERVER);
    closeDSCLIENT(c);
  }
  RpcTestServer server_;
};

TEST_F(RpcAccess, EachProcedureChecksTheRole) {
  // The admin logs on as RpcTestServer's own user, with "admin" as the role.
  DSCLIENT* admin = logon({RpcTestServer::kUser, RpcTestServer::kPassword, "admin"});
  DSCLIENT* reader = logon(kReader);
  DSCLIENT* writer = logon(kWriter);
  ASSERT_TRUE(admin && reader && writer);
  int descriptor = 0;
  std::string docid;
  // Creating with an empty docid makes the server choose one and return it in docid, with an open
  // descriptor for the writes.
  ASSERT_EQ(ds_docOpen(admin, "", "A1", DS_CREAT, {}, &descriptor, &docid), 0)
      << dsrpcErrorText(admin);
  ASSERT_EQ(ds_compWriteBuffer(admin, descriptor, "c", "", "abc", 3, "text/plain", DS_CREAT), 0)
      << dsrpcErrorText(admin);
  ASSERT_EQ(ds_docClose(admin, descriptor, ""), 0) << dsrpcErrorText(admin);

  // The reader reads, and cannot create.
  std::vector<std::string> names;
  EXPECT_EQ(ds_listComps(reader, docid.c_str(), &names), 0) << dsrpcErrorText(reader);
  std::string other;
  // The reader cannot reserve a docid: the error is DSRPC_ERR_ROLE and its text names the role
  // write.
  EXPECT_NE(ds_reserveDocid(reader, &other), 0);
  EXPECT_EQ(dsrpcErrorNo(reader), DSRPC_ERR_ROLE) << dsrpcErrorText(reader);
  EXPECT_NE(std::string(dsrpcErrorText(reader)).find("needs the role write"), std::string::npos)
      << dsrpcErrorText(reader);
  std::string made;
  // Even opening an existing document with DS_OPEN is refused to the reader with a role error.
  EXPECT_NE(ds_docOpen(reader, docid.c_str(), "A1", DS_OPEN, {}, &descriptor, &made), 0);
  EXPECT_EQ(dsrpcErrorNo(reader), DSRPC_ERR_ROLE);

  // The writer writes, and can neither delete nor lock.
  EXPECT_EQ(ds_reserveDocid(writer, &other), 0) << dsrpcErrorText(writer);
  EXPECT_NE(ds_delete(writer, docid.c_str(), "c"), 0);
  EXPECT_EQ(dsrpcErrorNo(writer), DSRPC_ERR_ROLE);
  EXPECT_NE(ds_lock(writer, docid.c_str(), 1), 0);
  EXPECT_EQ(dsrpcErrorNo(writer), DSRPC_ERR_ROLE);
  // Component c is still there after the writer's refused delete.
  EXPECT_EQ(ds_listComps(reader, docid.c_str(), &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"c"});

  // Only the admin may lock, unlock and delete, and each of these succeeds here.
  EXPECT_EQ(ds_lock(admin, docid.c_str(), 1), 0) << dsrpcErrorText(admin);
  EXPECT_EQ(ds_lock(admin, docid.c_str(), 0), 0) << dsrpcErrorText(admin);
  EXPECT_EQ(ds_delete(admin, docid.c_str(), ""), 0) << dsrpcErrorText(admin);
  for (DSCLIENT* c : {admin, reader, writer}) logoff(c);
}

TEST_F(RpcAccess, FailedLogonsOfOneUserLeaveOthersAlone) {
  int errNo = 0;
  std::string error;
  // Three wrong passwords each fail with DSRPC_ERR_LOGON and take about a second.
  for (int i = 0; i < 3; ++i) {  // each takes a second
    EXPECT_EQ(server_.logon(kWriter.name, "bad", &error, &errNo), nullptr);
    EXPECT_EQ(errNo, DSRPC_ERR_LOGON) << error;
  }
  EXPECT_EQ(server_.logon(kWriter.name, kWriter.password, &error, &errNo), nullptr);
  // The fourth try, with the right password, fails with DSRPC_ERR_LIMIT instead of succeeding.
  EXPECT_EQ(errNo, DSRPC_ERR_LIMIT) << error;
  auto started = std::chrono::steady_clock::now();
  DSCLIENT* reader = logon(kReader);
  // The reader still logs on at once; the block holds only for the writer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  logoff(reader);
}

// Runs dsserver with `args` (it is expected to end at once); its status and
// standard error.
int runServer(const std::string& args, std::string* err) {
  // 2>&1 sends the server's standard error into the pipe read below. </dev/null keeps the server
  // from reading the test's input.
  std::string command = TestServer::programPath() + " " + args + " 2>&1 </dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buffer[512];
  err->clear();
  while (fgets(buffer, sizeof buffer, p)) *err += buffer;
  int status = pclose(p);
  // -1 if popen fails or the server did not exit normally, so a crash never matches an expected
  // exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AccessStart, ServesNoOneUnlessToldWhom) {
  // This server is never started; only its work directory is used, for the root and the users
  // paths.
  TestServer scratch(onFiles());  // for its directory
  std::string base = "--root " + scratch.workDir() + "/root --archive A1 --ds-port 0 --adms-port 0";
  std::string err;
  // Without --users or --no-auth the server exits with code 2 and names the missing option.
  EXPECT_EQ(runServer(base, &err), 2);
  EXPECT_NE(err.find("no users: give --users FILE"), std::string::npos) << err;
  // Checked before anything listens: the wildcard bind is never served.
  EXPECT_EQ(runServer(base + " --no-auth --bind 0.0.0.0", &err), 2);
  EXPECT_NE(err.find("--no-auth is taken only on a loopback --bind"), std::string::npos) << err;
  // --no-auth together with --users is also refused with code 2.
  EXPECT_EQ(runServer(base + " --no-auth --users " + scratch.workDir() + "/users", &err), 2);
  EXPECT_NE(err.find("exclude each other"), std::string::npos) << err;
  // An unreadable users file exits with code 1, unlike the option errors above, which exit with
  // code 2.
  EXPECT_EQ(runServer(base + " --users " + scratch.workDir() + "/missing", &err), 1);
  EXPECT_NE(err.find("cannot read users file"), std::string::npos) << err;
}

TEST(AccessStart, NoAuthOnLoopbackServesEveryoneAndSaysSo) {
  TestServer::Config config = onFiles();
  config.noAuth = true;
  TestServer server(config);
  ASSERT_TRUE(server.start());
  // With --no-auth a request carrying only a Host header may reserve and delete, rights that
  // otherwise take the admin.
  Answer id = ask(server.dsPort(), "POST", "/archives/A1/docids", host());
  EXPECT_EQ(id.status, 201) << id.body;
  EXPECT_EQ(ask(server.dsPort(), "DELETE", "/archives/A1/docs/" + id.body, host()).status, 200);
  // Web pages stay out all the same.
  EXPECT_EQ(ask(server.dsPort(), "GET", "/ping", "Host: evil.example\r\n").status, 421);
  // metrics reports auth as disabled with a value of 0.
  EXPECT_NE(
      ask(server.admsPort(), "GET", "/metrics", host()).body.find("\ndsserver_auth_enabled 0\n"),
      std::string::npos);
  // The server log states that it serves every request without a logon.
  EXPECT_NE(server.logText().find("--no-auth: every request is served without logon"),
            std::string::npos);
}

}  // namespace

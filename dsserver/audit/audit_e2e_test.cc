// The audit trail of a real dsserver: a small day of work over HTTP and
// RPC is recorded record by record, `dsserver audit verify` passes, and
// each kind of tampering makes it fail naming the place. A server whose
// records cannot be written acknowledges no change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dsserver/audit/audit_log.h"
#include "libdsrpc/dsrpc.h"
#include "libdsrpc/dsrpc_errors.h"
#include "libdsrpc/testsupport_rpc_server.h"
#include "libdswire/digest.h"

namespace {

// One HTTP request on a connection of its own; the status and the body.
// `logon`: the Authorization header line (with CRLF); the test server's
// admin user unless given.
int http(int port, const std::string& method, const std::string& target,
         const std::string& body = "", std::string* answerBody = nullptr,
         const std::string& logon = TestServer::basicHeader()) {
  // connectFrom failing gives status 0, which matches no expected HTTP status, so the caller's
  // check fails.
  int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) return 0;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + logon +
                        "Content-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  // With Connection: close the server ends its answer by closing; the loop stops at that close, a
  // read error, 100 reads, or 5 seconds with nothing to read.
  for (int i = 0; i < 100 && poll(&p, 1, 5000) > 0; ++i) {  // until the server closes
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = answer.find("\r\n\r\n");
  // The body is everything after the first blank line; an answer without one gives an empty body.
  if (answerBody) *answerBody = end == std::string::npos ? "" : answer.substr(end + 4);
  // The status is the number after "HTTP/1.1 "; an answer without that prefix, an empty one
  // included, gives 0.
  return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(answer.c_str() + 9) : 0;
}

std::string sha256(const std::string& data) {
  Sha256 sha;
  sha.update(data.data(), data.size());
  return sha.finish();
}

// `dsserver audit verify` on `path`: its exit status and what it printed.
int verify(const std::string& path, std::string* out) {
  // The output goes to a file beside the log and is removed after reading, so each run sees only
  // its own output.
  std::string outFile = path + ".verify-out";
  std::string command = TestServer::programPath() + " audit verify --audit-log '" + path + "' >'" +
                        outFile + "' 2>&1";
  int status = system(command.c_str());
  std::ifstream in(outFile);
  out->assign(std::istreambuf_iterator<char>(in), {});
  unlink(outFile.c_str());
  // A command ended by a signal gives -1, which matches no exit status a test expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  // getline drops the line ends and writeLines adds one after each line, so writing back untouched
  // lines restores a log that ended in a newline.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& l : lines) out << l << "\n";
}

TEST(AuditTrail, ADayOfWorkIsRecordedAndTamperingIsFound) {
  // A file of the test's own, so the test runs on either engine.
  char tmpl[] = "/tmp/audit-e2e-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array.
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/audit.log";
  // The server records into this file given by --audit-log, whatever its store engine.
  RpcTestServer server({"A1"}, {"--audit-log", path});
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  int port = server.server().dsPort();

  // HTTP: a refused logon, then reserve, create, update, append, lock,
  // unlock, delete both ways.
  EXPECT_EQ(http(port, "POST", "/archives/A1/docids", "", nullptr,
                 TestServer::basicHeader(TestServer::kUser, "wrong")),
            401);
  std::string doc;
  // The body of the reserve answer is the new docid, used in every later path and compared with
  // each record's doc field.
  ASSERT_EQ(http(port, "POST", "/archives/A1/docids", "", &doc), 201);
  std::string comp = "/archives/A1/docs/" + doc + "/comps/data";
  ASSERT_EQ(http(port, "PUT", comp + "?mode=create", "hello"), 201);
  ASSERT_EQ(http(port, "PUT", comp + "?mode=update", "hello, world"), 200);
  ASSERT_EQ(http(port, "POST", comp + "/append", "!!"), 200);
  // No line in want stands for this GET, so the record count below shows that reads leave no
  // record.
  ASSERT_EQ(http(port, "GET", comp), 200);  // reads are no changes
  ASSERT_EQ(http(port, "POST", "/archives/A1/docs/" + doc + "/lock"), 200);
  ASSERT_EQ(http(port, "POST", "/archives/A1/docs/" + doc + "/unlock"), 200);
  ASSERT_EQ(http(port, "DELETE", comp), 200);
  ASSERT_EQ(http(port, "DELETE", "/archives/A1/docs/" + doc), 200);

  // RPC: a refused logon, then reserve, create, append, delete.
  EXPECT_EQ(server.logon(RpcTestServer::kUser, "wrong", &error), nullptr);
  DSCLIENT* c = server.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(c, nullptr) << error;
  int d = 0;
  std::string rpcDoc;
  // Opening with DS_CREAT and an empty docid reserves one, which is why the RPC part expects a
  // reserve record before the create.
  ASSERT_EQ(ds_docOpen2(c, "", "A1", DS_CREAT, {}, &d, &rpcDoc), 0) << dsrpcErrorText(c);
  ASSERT_EQ(ds_compWriteBuffer(c, d, "c", "", "rpcdata", 7, "t", DS_CREAT), 0) << dsrpcErrorText(c);
  ASSERT_EQ(ds_docClose(c, d, ""), 0);
  ASSERT_EQ(ds_appendBuffer(c, rpcDoc.c_str(), "c", "more", 4, 0), 0) << dsrpcErrorText(c);
  ASSERT_EQ(ds_delete(c, rpcDoc.c_str(), "c"), 0) << dsrpcErrorText(c);
  closeDSCLIENT(c);

  // One expected record per change, in log order; an empty string means the record's field is
  // expected to be empty.
  struct Want {
    const char* transport;
    const char* action;
    std::string doc, comp, size, sha, user, result;
  };
  const std::string user = RpcTestServer::kUser;
  const std::string web = TestServer::kUser;
  // The component delete and the document delete are both "delete" and are told apart by the comp
  // field.
  const Want want[] = {
      {"http", "logon", "", "", "", "", web, "refused"},
      {"http", "reserve", doc, "", "", "", web, "ok"},
      {"http", "create", doc, "data", "5", sha256("hello"), web, "ok"},
      {"http", "update", doc, "data", "12", sha256("hello, world"), web, "ok"},
      {"http", "append", doc, "data", "2", sha256("!!"), web, "ok"},
      {"http", "lock", doc, "", "", "", web, "ok"},
      {"http", "unlock", doc, "", "", "", web, "ok"},
      {"http", "delete", doc, "data", "", "", web, "ok"},
      {"http", "delete", doc, "", "", "", web, "ok"},
      {"rpc", "logon", "", "", "", "", user, "refused"},
      {"rpc", "reserve", rpcDoc, "", "", "", user, "ok"},
      {"rpc", "create", rpcDoc, "c", "7", sha256("rpcdata"), user, "ok"},
      {"rpc", "append", rpcDoc, "c", "4", sha256("more"), user, "ok"},
      {"rpc", "delete", rpcDoc, "c", "", "", user, "ok"},
  };
  std::vector<std::string> lines = readLines(path);
  // Exactly one line per entry of want: each refused logon wrote one, the GET wrote none.
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    audit::Record r;
    ASSERT_TRUE(audit::parseRecord(lines[i], &r));
    EXPECT_EQ(r.field("transport"), want[i].transport);
    EXPECT_EQ(r.field("action"), want[i].action);
    // Refused logons name no archive, so the expected archive is empty exactly where the result is
    // not ok.
    EXPECT_EQ(r.field("archive"), want[i].result == "ok" ? "A1" : "");
    EXPECT_EQ(r.field("doc"), want[i].doc);
    EXPECT_EQ(r.field("comp"), want[i].comp);
    EXPECT_EQ(r.field("size"), want[i].size);
    EXPECT_EQ(r.field("sha256"), want[i].sha);
    EXPECT_EQ(r.field("user"), want[i].user);
    EXPECT_EQ(r.field("result"), want[i].result);
    // Only the address part of the client is fixed; the port differs per connection, so just the
    // prefix is compared.
    EXPECT_EQ(r.field("client").compare(0, 10, "127.0.0.1:"), 0);
  }

  std::string out;
  EXPECT_EQ(verify(path, &out), 0) << out;
  // 14 is the number of entries in want.
  EXPECT_NE(out.find("14 records"), std::string::npos) << out;

  // Each tampering, on a copy of the whole log, is found and placed.
  struct Tamper {
    const char* what;
    void (*apply)(std::vector<std::string>&);
    const char* says;
  };
  // Each expected message names the line in the file and the record number; after a removal or
  // swap the two differ.
  const Tamper tampers[] = {
      {"a size changed",
       [](auto& ls) {
         // Index 4 is the fifth line, the update record with size=12; offset 5 from "size=" is the
         // digit 1, so the field becomes size=92 and no longer matches the record's hash.
         size_t at = ls[4].find("size=12");
         ls[4][at + 5] = '9';
       },
       "audit.log: line 5: record 5 was changed"},
      {"the refused RPC logon removed", [](auto& ls) { ls.erase(ls.begin() + 9); },
       "audit.log: line 10: record 11 where record 10 was due"},
      {"two records swapped", [](auto& ls) { std::swap(ls[5], ls[6]); },
       "audit.log: line 6: record 7 where record 6 was due"},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.what);
    // Each tampering starts from the untouched lines, so one change cannot hide or cause another's
    // finding.
    std::vector<std::string> copy = lines;
    t.apply(copy);
    writeLines(path, copy);
    EXPECT_EQ(verify(path, &out), 1) << out;
    EXPECT_NE(out.find(t.says), std::string::npos) << out;
  }
  // Writing the original lines back must verify again, which shows that rewriting the file alone
  // changes nothing the verifier checks.
  writeLines(path, lines);
  EXPECT_EQ(verify(path, &out), 0) << out;
  std::string command = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

// Runs the rados tool on the server's store-wide namespace; its status.
int radosTool(const TestServer& server, const std::string& args) {
  // The ":store" namespace suffix matches the one audit verify passes to verifyRadosAudit, so the
  // tool reaches the same objects.
  std::string command = "rados --conf '" + server.cephConf() + "' --pool '" + server.pool() +
                        "' --namespace '" + server.cephNamespace() + ":store' " + args +
                        " >/dev/null 2>&1";
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AuditTrail, OnRadosEachServerKeepsAChainInThePool) {
  if (testEngine() != "rados") GTEST_SKIP() << "a test of the RADOS engine";
  // A rotation size of 4096 bytes makes the 30 changes below span several segments.
  RpcTestServer server({"A1"}, {"--audit-rotate-size", "4096"});
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  int port = server.server().dsPort();
  // Enough changes for a few segments of 4096 bytes.
  for (int i = 0; i < 15; ++i) {
    std::string doc;
    ASSERT_EQ(http(port, "POST", "/archives/A1/docids", "", &doc), 201);
    ASSERT_EQ(http(port, "PUT", "/archives/A1/docs/" + doc + "/comps/c?mode=create", "x"), 201);
  }
  std::string log = server.server().logText();
  // The server's log names the first segment after "audit trail in "; that phrase is 15
  // characters, so the substring is the object name, starting with "audit.", up to the line end.
  size_t at = log.find("audit trail in audit.");
  ASSERT_NE(at, std::string::npos) << log;
  std::string first = log.substr(at + 15, log.find('\n', at) - at - 15);

  std::string command = TestServer::programPath() + " audit verify";
  // The verifier gets the server's own store options, so it reads the chain this server wrote.
  for (const auto& a : server.server().storeArgs()) command += " '" + a + "'";
  std::string outFile = server.server().workDir() + "/verify.out";
  // Unlike verify above, this keeps the output file in the server's work directory and does not
  // remove it.
  auto run = [&](std::string* out) {
    int status = system((command + " >'" + outFile + "' 2>&1").c_str());
    std::ifstream in(outFile);
    out->assign(std::istreambuf_iterator<char>(in), {});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  EXPECT_EQ(run(&out), 0) << out;
  // 30 changes and one rotation record for each segment after the first.
  size_t whole = out.find("whole: ");
  ASSERT_NE(whole, std::string::npos) << out;
  long long records = 0;
  int segments = 0;
  ASSERT_EQ(sscanf(out.c_str() + whole, "whole: %lld records in %d segment", &records, &segments),
            2)
      << out;
  EXPECT_GE(segments, 2);
  // With 3 segments the count must be 32: 30 changes plus 2 rotation records.
  EXPECT_EQ(records, 30 + segments - 1);
  EXPECT_NE(out.find("1 chain(s) checked"), std::string::npos) << out;

  // One byte of the first segment changed in the pool.
  std::string copy = server.server().workDir() + "/segment";
  ASSERT_EQ(radosTool(server.server(), "get '" + first + "' '" + copy + "'"), 0);
  std::vector<std::string> lines = readLines(copy);
  ASSERT_GE(lines.size(), 3u);
  // XOR with 1 flips the lowest bit of the first character of the action value on the third line,
  // changing the text but not its length.
  lines[2][lines[2].find("action=") + 7] ^= 1;
  writeLines(copy, lines);
  ASSERT_EQ(radosTool(server.server(), "put '" + first + "' '" + copy + "'"), 0);
  EXPECT_EQ(run(&out), 1) << out;
  // The message names the segment object in the pool rather than a local file.
  EXPECT_NE(out.find(first + ": line 3: record 3 was changed"), std::string::npos) << out;
}

TEST(AuditTrail, NoChangeIsAcknowledgedWithoutItsRecord) {
  // Every write to /dev/full fails: each change is made, but its answer is
  // the error, never success.
  RpcTestServer server({"A1"}, {"--audit-log", "/dev/full"});
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  std::string answer;
  // 500 with "cannot be recorded" shows that the change was refused to the client although the
  // write to the audit file failed.
  EXPECT_EQ(http(server.server().dsPort(), "POST", "/archives/A1/docids", "", &answer), 500);
  EXPECT_NE(answer.find("cannot be recorded"), std::string::npos) << answer;
  EXPECT_EQ(http(server.server().dsPort(), "GET", "/ping"), 200);  // reads go on
  DSCLIENT* c = server.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(c, nullptr) << error;
  std::string docid;
  // The RPC path refuses the same way, with the same wording in its error text.
  EXPECT_NE(ds_reserveDocid(c, &docid), 0);
  EXPECT_NE(std::string(dsrpcErrorText(c)).find("cannot be recorded"), std::string::npos)
      << dsrpcErrorText(c);
  closeDSCLIENT(c);
}

}  // namespace

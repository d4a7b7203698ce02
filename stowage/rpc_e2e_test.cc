// stowage in test mode on the RPC transport (DSC_HTTP=no) against dsserver,
// every component read back through dsctl on both transports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dsserver/testing/testsupport_bitflip_proxy.h"
#include "kwsim/testsupport.h"
#include "libbf/bf.h"
#include "libdsh/dsh.h"
#include "libdsrpc/testsupport_old_server_proxy.h"
#include "libdsrpc/testsupport_rpc_server.h"
#include "libdswire/digest.h"

namespace {

using testsupport::Child;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Splits on '\n' with getline: "a\nb\n" gives two lines, not three, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

// Each test starts its own RPC test server with archive A1 and writes a setup file under a
// temporary config directory. It then places document directories under "pipeline", runs the built
// tool once as a child process and checks the DOCID lines, protocols, log and notifications it
// leaves behind.
class ToolOverRpc : public ::testing::Test {
 protected:
  ToolOverRpc() : server_({"A1:PDEF", "A1:PFAX:FAXAPP"}) {}

  // The server must be running before writeSetup, which takes its ports. The key file is made
  // owner-only so that the exposed-key notification appears only in the test that loosens it.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    tmp_.mkdir("config/setup");
    pipeline_ = tmp_.mkdir("pipeline");
    keyFile_ = tmp_.path() + "/bfkey";
    writeFile(keyFile_, "87654321a-key-for-the-tool-test");
    ASSERT_EQ(0, chmod(keyFile_.c_str(), 0600));
    setenv("BFKEYFILE", keyFile_.c_str(), 1);
    writeSetup(RpcTestServer::kPassword);
  }

  // Encrypt returns a positive count on success; the encrypted text must fit in 512 bytes.
  static std::string encrypt(const std::string& plain) {
    char out[512];
    EXPECT_GT(Encrypt(plain.c_str(), out, sizeof out), 0);
    return out;
  }

  // Rewritten whenever a test changes the password, `logLevel_` or `dsPort_`; the last write
  // before runTool wins. DSPORT points at a proxy when `dsPort_` is set, while ADMPORT always
  // stays on the server. MAX_MTA_INDEX=2 closes a meta document after two members, which the
  // expected member ids rely on.
  void writeSetup(const std::string& password) {
    writeFile(tmp_.path() + "/config/setup/COMMON.Setup",
              "DSC_HTTP=no\nDSHOST=127.0.0.1\n"
              "DSPORT=" +
                  std::to_string(dsPort_ ? dsPort_ : server_.rpcPort()) + "\n" +
                  "ADMPORT=" + std::to_string(server_.rpcAdmsPort()) + "\n" +
                  "ARCHIVEUSER=" + encrypt(RpcTestServer::kUser) + "\n" +
                  "ARCHIVEPASSWORD=" + encrypt(password) + "\n" + "BFKEYFILE=" + keyFile_ +
                  "\nMAX_MTA_INDEX=2\nLOGLEVEL=" + logLevel_ + "\n" + "NOTIFY_FILE=" + tmp_.path() +
                  "/notifications\n" + "ECM_KESTRELWAY_CONF=" + tmp_.path() + "/kestrelway\n");
  }

  // `files` maps a file name in the document directory to its content; COMMANDS is always written.
  std::string doc(const std::string& name, const std::string& commands,
                  const std::map<std::string, std::string>& files) {
    std::string dir = tmp_.mkdir("pipeline/" + name);
    writeFile(dir + "/COMMANDS", commands);
    for (const auto& f : files) writeFile(dir + "/" + f.first, f.second);
    return dir;
  }

  // Runs the tool in test mode over the pipeline directory with a 120-second limit; the tests
  // expect exit status 0 when every document is archived and 1 when any fails. Standard output and
  // error are joined for failure messages.
  int runTool(std::string* out) {
    Child child({testsupport::buildDir() + "/stowage/stowage", "-test", "-testpath", pipeline_,
                 "-logfile", tmp_.path() + "/stowage.log"},
                {"CONFIG=" + tmp_.path() + "/config", "MY_HOST_NAME=127.0.0.1"},
                tmp_.path() + "/out", tmp_.path() + "/err");
    int status = child.wait(120);
    *out = child.out() + child.err();
    return status;
  }

  // dsctl read on the RPC transport or on HTTP; the bytes or "(failed ...)".
  std::string dsctlRead(bool rpc, const std::string& docid, const std::string& comp) {
    std::string file = tmp_.path() + "/readback";
    // Removed first so that a read that writes nothing cannot return the bytes of an earlier read.
    unlink(file.c_str());
    std::string out;
    if (!dsctl(rpc, {"read", "A1", docid, comp, file}, &out)) return out;
    return readFile(file);
  }

  // Runs dsctl; false with "(failed ...)" in *out when it fails, else its
  // standard output.
  bool dsctl(bool rpc, const std::vector<std::string>& args, std::string* out) {
    // The same user on both transports.
    std::vector<std::string> env = {"BFKEYFILE=" + keyFile_,
                                    "ARCHIVEUSER=" + encrypt(RpcTestServer::kUser),
                                    "ARCHIVEPASSWORD=" + encrypt(RpcTestServer::kPassword)};
    // Over RPC the tool's transport and the server's RPC ports are used; over HTTP the ports of
    // the HTTP server inside the test server.
    if (rpc) {
      env.insert(env.end(),
                 {"DSC_HTTP=no", "DSHOST=127.0.0.1", "DSPORT=" + std::to_string(server_.rpcPort()),
                  "ADMPORT=" + std::to_string(server_.rpcAdmsPort())});
    } else {
      env.insert(env.end(), {"DSC_HTTP=yes", "ALHOST=127.0.0.1",
                             "DSC_HTTP_DS_PORT=" + std::to_string(server_.server().dsPort()),
                             "DSC_ADMS_PORT=" + std::to_string(server_.server().admsPort())});
    }
    std::vector<std::string> argv = {testsupport::buildDir() + "/dsctl/dsctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, env, tmp_.path() + "/dsctl.out", tmp_.path() + "/dsctl.err");
    int status = child.wait(60);
    // On failure the message, not the data, goes back through `out`, so a comparison with the
    // expected bytes fails and shows the error.
    if (status != 0) {
      *out = "(failed " + std::to_string(status) + ": " + child.err() + ")";
      return false;
    }
    *out = child.out();
    return true;
  }

  // The tool writes a DOCID line only for an archived document, so "" means nothing was stored.
  std::string docid(const std::string& dir) {
    for (const auto& line : lines(readFile(dir + "/COMMANDS")))
      if (line.compare(0, 6, "DOCID ") == 0) return line.substr(6);
    return "";
  }

  RpcTestServer server_;
  TempDir tmp_;
  std::string pipeline_, keyFile_;
  std::string logLevel_ = "9";
  // Set by tests that put a proxy between the tool and the server.
  int dsPort_ = 0;  // the write component's port; 0: the server's
};

TEST_F(ToolOverRpc, ArchivesDocumentsAndMembersThatReadBackOnBothTransports) {
  // 13 is odd, so i*13+5 runs through all 256 byte values, zero bytes included, over every 256
  // positions.
  std::string pdf(90000, '\0');
  for (size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>(i * 13 + 5);
  std::string single = doc("a-single",
                           "ARCHIVID A1\nDOCTYPE FAX\nCOMP data application/pdf a.pdf FAXAPP\n"
                           "COMP note text/plain n.txt\nCOMP_VERIFY data\n",
                           {{"a.pdf", pdf}, {"n.txt", "a note\n"}});
  std::vector<std::string> members;
  for (int i = 1; i <= 5; ++i)
    members.push_back(doc("m" + std::to_string(i),
                          "ARCHIVID A1\nDOCTYPE RECEIPT\nMETA_DOCUMENT\n"
                          "COMP data text/plain r.txt\n",
                          {{"r.txt", "receipt " + std::to_string(i) + "\n"}}));
  std::string out;
  ASSERT_EQ(runTool(&out), 0) << out << readFile(tmp_.path() + "/stowage.log");

  std::string id = docid(single);
  ASSERT_FALSE(id.empty());
  for (bool rpc : {true, false}) {
    SCOPED_TRACE(rpc ? "rpc" : "http");
    // EXPECT_TRUE on the comparison keeps a mismatch from printing both 90000-byte strings.
    EXPECT_TRUE(dsctlRead(rpc, id, "data") == pdf);
    EXPECT_EQ(dsctlRead(rpc, id, "note"), "a note\n");
  }
  // Two members per meta document: 1 2 | 1 2 | 1.
  const char* expected[] = {"MTA0000001", "MTA0000002", "MTA0000001", "MTA0000002", "MTA0000001"};
  for (int i = 0; i < 5; ++i) {
    std::string member = docid(members[i]);
    SCOPED_TRACE(member);
    // Asserted first, because substr with npos would throw.
    ASSERT_NE(member.find("MTA"), std::string::npos);
    EXPECT_EQ(member.substr(member.find("MTA")), expected[i]);
    std::string text = "receipt " + std::to_string(i + 1) + "\n";
    EXPECT_EQ(dsctlRead(true, member, "data"), text);
    // Each member reads back as component "data" over RPC and as "META_DOCUMENT" over HTTP, both
    // with the same text.
    EXPECT_EQ(dsctlRead(false, member, "META_DOCUMENT"), text);
  }
}

// A document whose statement fails once its meta document is open takes
// nothing with it: the meta document keeps the members of the documents
// before it, and the next document goes on filling it.
TEST_F(ToolOverRpc, FaultOfAMemberKeepsTheMembersBeforeIt) {
  std::string meta = "ARCHIVID A1\nDOCTYPE RECEIPT\nMETA_DOCUMENT\n";
  std::string first = doc("m1", meta + "COMP data text/plain r.txt\n", {{"r.txt", "first\n"}});
  // This COMP statement has no file name, so the statement fails after the meta document is open.
  std::string broken = doc("m2", meta + "COMP data text/plain\n", {});
  std::string next = doc("m3", meta + "COMP data text/plain r.txt\n", {{"r.txt", "next\n"}});
  std::string out;
  // Exit status 1 because one of the three documents failed.
  EXPECT_EQ(runTool(&out), 1) << out;
  EXPECT_NE(readFile(broken + "/KWprotocol").find("ERROR: wrong COMP COMMANDS-statement"),
            std::string::npos)
      << readFile(broken + "/KWprotocol");
  EXPECT_EQ(docid(broken), "");
  ASSERT_NE(docid(first), "");
  ASSERT_NE(docid(next), "");
  EXPECT_EQ(dsctlRead(true, docid(first), "data"), "first\n");
  EXPECT_EQ(dsctlRead(true, docid(next), "data"), "next\n");
}

TEST_F(ToolOverRpc, WrongPasswordFailsTheDocumentWithAClearError) {
  // Overwrites the setup written in SetUp, so only the password differs.
  writeSetup("not the password");
  std::string dir = doc("a", "ARCHIVID A1\nCOMP data text/plain t.txt\n", {{"t.txt", "t"}});
  std::string out;
  EXPECT_EQ(runTool(&out), 1) << out;
  EXPECT_NE(readFile(dir + "/KWprotocol").find("logon refused: wrong user or password"),
            std::string::npos)
      << readFile(dir + "/KWprotocol");
  EXPECT_EQ(docid(dir), "");
}

// Neither DOCTYPE nor DOCID: a new document is created, as over HTTP.
TEST_F(ToolOverRpc, DocumentWithoutTypeIsCreated) {
  std::string dir =
      doc("a-untyped", "ARCHIVID A1\nCOMP data text/plain t.txt\n", {{"t.txt", "untyped"}});
  std::string out;
  ASSERT_EQ(runTool(&out), 0) << out << readFile(dir + "/KWprotocol");
  ASSERT_NE(docid(dir), "");
  EXPECT_EQ(dsctlRead(true, docid(dir), "data"), "untyped");
}

TEST_F(ToolOverRpc, DataChangedOnTheWayFailsTheDocumentAndTheNextGoesOn) {
  // The proxy sits between the tool and the server's RPC port and changes data at the marker; both
  // documents carry the same content, and only the first is expected to fail, so only one transfer
  // gets altered.
  BitFlipProxy proxy(server_.rpcPort(), "FLIP-HERE!");
  ASSERT_TRUE(proxy.start());
  dsPort_ = proxy.port();
  writeSetup(RpcTestServer::kPassword);
  std::string content = "a page that FLIP-HERE! goes through a faulty line\n";
  std::string a = doc("a-changed", "ARCHIVID A1\nDOCTYPE T\nCOMP data text/plain f.txt\n",
                      {{"f.txt", content}});
  std::string b =
      doc("b-good", "ARCHIVID A1\nDOCTYPE T\nCOMP data text/plain f.txt\n", {{"f.txt", content}});
  std::string out;
  EXPECT_EQ(runTool(&out), 1) << out;
  EXPECT_TRUE(proxy.flipped());

  std::vector<std::string> protocol = lines(readFile(a + "/KWprotocol"));
  // Exactly one protocol line and one notification: the altered transfer fails the document once,
  // without further reports.
  ASSERT_EQ(protocol.size(), 1u) << readFile(a + "/KWprotocol");
  EXPECT_NE(protocol[0].find("] ERROR: "), std::string::npos) << protocol[0];
  EXPECT_NE(protocol[0].find("does not match its SHA-256; nothing stored"), std::string::npos)
      << protocol[0];
  EXPECT_EQ(docid(a), "");
  EXPECT_EQ(lines(readFile(tmp_.path() + "/notifications")).size(), 1u);

  std::string id = docid(b);
  ASSERT_NE(id, "") << readFile(b + "/KWprotocol");
  EXPECT_EQ(dsctlRead(true, id, "data"), content);
  // The log shows what was sent, and the archive keeps the same digest.
  Sha256 sha;
  sha.update(content.data(), content.size());
  std::string hex = sha.finish();
  EXPECT_NE(readFile(tmp_.path() + "/stowage.log")
                .find("component 'data' of document '" + id + "' stored, SHA-256 " + hex),
            std::string::npos);
  std::string info;
  ASSERT_TRUE(dsctl(true, {"info", "A1", id, "data"}, &info)) << info;
  EXPECT_NE(info.find("\tsha-256:" + hex + "\n"), std::string::npos) << info;
}

// Every log level on: the decrypted archive user and password appear
// nowhere in the log; a key file that others can read is reported once.
TEST_F(ToolOverRpc, CredentialsStayOutOfTheLogAndAnExposedKeyFileIsReported) {
  // Level 13 turns on every log level, the RPC trace included.
  logLevel_ = "13";
  writeSetup(RpcTestServer::kPassword);
  // Made readable by others after SetUp; with two documents the notification must still appear
  // only once.
  ASSERT_EQ(0, chmod(keyFile_.c_str(), 0644));
  doc("a", "ARCHIVID A1\nDOCTYPE T\nCOMP data text/plain t.txt\n", {{"t.txt", "a"}});
  doc("b", "ARCHIVID A1\nDOCTYPE T\nCOMP data text/plain t.txt\n", {{"t.txt", "b"}});
  std::string out;
  ASSERT_EQ(runTool(&out), 0) << out;
  std::string log = readFile(tmp_.path() + "/stowage.log");
  ASSERT_NE(log.find("ds_logon"), std::string::npos);  // the logon was logged
  EXPECT_EQ(log.find(RpcTestServer::kUser), std::string::npos);
  EXPECT_EQ(log.find(RpcTestServer::kPassword), std::string::npos);
  EXPECT_NE(log.find("key file '" + keyFile_ + "' can be read by group or others"),
            std::string::npos);
  std::vector<std::string> notes = lines(readFile(tmp_.path() + "/notifications"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("\t413\tWRN\tDocTool 'stowage' uses the credential key file '" +
                          keyFile_ + "', which group or others can read"),
            std::string::npos)
      << notes[0];
}

// What a document's statements say about its components is stored over RPC
// as over HTTP: a retained component is write-once, and its time stamp,
// app type, user and application read back over HTTP.
TEST_F(ToolOverRpc, RetentionTimeStampAndAttributesAreKept) {
  std::string statements =
      "ARCHIVID A1\nDOCTYPE FAX\nVLUSER clerk\nVLAPPL scanner\nRETENTION_PERIOD 30\n";
  std::string single = doc("a-kept",
                           statements +
                               "COMP data text/plain f.txt FAXAPP\n"
                               "COMP_TIMESTAMP data MIIBc2FtcGxlIHRpbWUgc3RhbXA=\n",
                           {{"f.txt", "kept\n"}});
  std::string member = doc("b-member", statements + "META_DOCUMENT\nCOMP data text/plain r.txt\n",
                           {{"r.txt", "receipt\n"}});
  std::string out;
  ASSERT_EQ(runTool(&out), 0) << out << readFile(single + "/KWprotocol");
  std::string id = docid(single), memberId = docid(member);
  ASSERT_NE(id, "");
  ASSERT_NE(memberId.find("MTA0000001"), std::string::npos) << memberId;
  // The part before "MTA" is the id of the meta document holding the member.
  std::string base = memberId.substr(0, memberId.find("MTA"));

  // Opened over HTTP with the HTTP server's own credentials to read the stored attributes; the
  // update and delete attempts must be refused because the components carry a retention period.
  DshHandle* h = dshOpen("127.0.0.1", nullptr, server_.server().admsPort(),
                         server_.server().dsPort(), "http", 0, "test");
  ASSERT_NE(h, nullptr);
  dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
  DshCompStatus st;
  ASSERT_TRUE(dshGetCompStatus(h, "A1", id.c_str(), "data", &st, 1));
  EXPECT_STREQ(st.retentionPeriod, "30");
  EXPECT_GT(st.retainUntil, 0);
  EXPECT_STREQ(st.timestamp, "MIIBc2FtcGxlIHRpbWUgc3RhbXA=");
  EXPECT_STREQ(st.appType, "FAXAPP");
  EXPECT_STREQ(st.user, "clerk");
  EXPECT_STREQ(st.application, "scanner");
  EXPECT_FALSE(dshDsUpdate(h, "A1", id.c_str(), "data", "text/plain", "forged\n", 7, ""));
  EXPECT_FALSE(dshDsDelete(h, "A1", id.c_str(), "data"));
  ASSERT_TRUE(dshGetCompStatus(h, "A1", base.c_str(), "META_DOCUMENT", &st, 1));
  EXPECT_STREQ(st.retentionPeriod, "30");
  EXPECT_FALSE(dshDsDelete(h, "A1", base.c_str(), ""));
  dshClose(h);
  EXPECT_EQ(dsctlRead(false, id, "data"), "kept\n");
  EXPECT_EQ(dsctlRead(true, memberId, "data"), "receipt\n");
}

// A server from before component attributes cannot keep a retention period
// or a time stamp: such a document ends with a clear error and nothing of
// it is stored, while documents without them are archived as before.
TEST_F(ToolOverRpc, ServerWithoutAttributesFailsTheDocumentsThatNeedThem) {
  // The proxy plays a server without component attributes; `refused` counts the requests it turned
  // away, which must be at least one.
  OldServerProxy proxy(server_.rpcPort());
  dsPort_ = proxy.port();
  writeSetup(RpcTestServer::kPassword);
  std::string plain = "ARCHIVID A1\nDOCTYPE FAX\nVLUSER clerk\n";
  std::string retained =
      doc("a-retained", plain + "RETENTION_PERIOD 30\nCOMP data text/plain f.txt\n",
          {{"f.txt", "kept\n"}});
  std::string stamped =
      doc("b-stamped", plain + "COMP data text/plain f.txt\nCOMP_TIMESTAMP data c3RhbXA=\n",
          {{"f.txt", "stamped\n"}});
  std::string member =
      doc("c-member", plain + "RETENTION_PERIOD 30\nMETA_DOCUMENT\nCOMP data text/plain r.txt\n",
          {{"r.txt", "receipt\n"}});
  std::string ordinary =
      doc("d-ordinary", plain + "COMP data text/plain f.txt\n", {{"f.txt", "ordinary\n"}});
  std::string out;
  EXPECT_EQ(runTool(&out), 1) << out;
  for (const std::string& dir : {retained, stamped, member}) {
    SCOPED_TRACE(dir);
    std::string protocol = readFile(dir + "/KWprotocol");
    EXPECT_NE(protocol.find("] ERROR: "), std::string::npos) << protocol;
    EXPECT_NE(protocol.find("takes no component attributes over RPC"), std::string::npos)
        << protocol;
    EXPECT_EQ(docid(dir), "");
  }
  std::string id = docid(ordinary);
  ASSERT_NE(id, "") << readFile(ordinary + "/KWprotocol");
  EXPECT_EQ(dsctlRead(true, id, "data"), "ordinary\n");
  EXPECT_GT(proxy.refused(), 0);
}

}  // namespace

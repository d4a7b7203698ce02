// The archive client on its RPC transport (DSC_HTTP=no) against dsserver:
// encrypted credentials, pool selection from the archive list, single and
// meta documents read back on both transports, a refused logon, a server
// that dies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "libbase/testsupport_files.h"
#include "libbf/bf.h"
#include "libdsc2/dsc.h"
#include "libdsc2/state.h"
#include "libdsh/dsh.h"
#include "libdsrpc/testsupport_recording_proxy.h"
#include "libdsrpc/testsupport_rpc_server.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// dscInit takes encrypted credentials, and the key comes from the file that BFKEYFILE names in
// SetUp.
std::string encrypt(const std::string& plain) {
  char out[512];
  EXPECT_GT(Encrypt(plain.c_str(), out, sizeof out), 0);
  return out;
}

class DscOverRpc : public ::testing::Test {
 protected:
  // The archive list is set up so that A1 with type FAX maps to pool PFAX and any other type maps
  // to PDEF; the first test checks exactly this.
  DscOverRpc() : server_({"A1:PDEF", "A1:PFAX:FAX", "A2"}) {}

  // The key file and all environment variables are set before dscReset and init, so the client
  // picks up the RPC transport, the test ports and the test key.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    work_ = server_.server().workDir();
    writeFile(work_ + "/bfkey", "12345678credential-key-for-tests");
    setenv("BFKEYFILE", (work_ + "/bfkey").c_str(), 1);
    setenv("DSC_HTTP", "no", 1);
    setenv("ADMPORT", std::to_string(server_.rpcAdmsPort()).c_str(), 1);
    setenv("DSPORT", std::to_string(server_.rpcPort()).c_str(), 1);
    dscReset();
  }
  void TearDown() override {
    dscExit();
    dscReset();
  }

  void init(const std::string& password = RpcTestServer::kPassword) {
    ASSERT_EQ(1, dscInit("127.0.0.1", encrypt(RpcTestServer::kUser).c_str(),
                         encrypt(password).c_str(), 3600, 4020, 4034))
        << dscErrorText;
  }

  // Opens an HTTP handle to the same server with plain credentials, so that documents written over
  // RPC can be read back over the other transport.
  DshHandle* http() {
    DshHandle* opened = dshOpen("127.0.0.1", nullptr, server_.server().admsPort(),
                                server_.server().dsPort(), "http", 0, "test");
    dshSetCredentials(opened, TestServer::kUser, TestServer::kPassword);
    return opened;
  }

  RpcTestServer server_;
  std::string work_;
};

TEST_F(DscOverRpc, DocumentsAndMetaDocumentsReadBackOnBothTransports) {
  // The recording proxy sits between the client and DS. DSPORT is pointed at it before init, so
  // all RPC traffic passes through it and can be inspected at the end.
  RecordingProxy proxy(server_.rpcPort());
  setenv("DSPORT", std::to_string(proxy.port()).c_str(), 1);
  setenv("MAX_MTA_INDEX", "3", 1);
  init();

  // A single document; the pool comes from the archive list by type.
  std::string data(150000, 'a');
  // Fills the data with varied bytes instead of one repeated letter, so a block placed at the
  // wrong offset would change the content read back.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  writeFile(work_ + "/in", data);
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX")) << dscErrorText;
  ASSERT_EQ(1, dscCpComp3("A1", "", "page", "image/tiff", (work_ + "/in").c_str(), "FAX", "", "",
                          "", nullptr, nullptr))
      << dscErrorText;
  ASSERT_EQ(1, dscCpComp3("A1", "", "note", "text/plain;charset=utf-8", (work_ + "/in").c_str(),
                          "OTHER", "", "", "", nullptr, nullptr))
      << dscErrorText;
  ASSERT_EQ(1, dscCloseDoc()) << dscErrorText;
  int64_t size = 0;
  ASSERT_EQ(1, dscGetCompSize(docid, "A1", "page", &size)) << dscErrorText;
  EXPECT_EQ(size, static_cast<int64_t>(data.size()));
  ASSERT_EQ(1, dscReadComp(docid, "A1", "page", (work_ + "/rpc-back").c_str())) << dscErrorText;
  EXPECT_TRUE(readFile(work_ + "/rpc-back") == data);
  char pool[101] = "";
  ASSERT_EQ(1, dsGetPool("A1", "FAX", pool));
  EXPECT_STREQ(pool, "PFAX");
  ASSERT_EQ(1, dsGetPool("A1", "OTHER", pool));
  EXPECT_STREQ(pool, "PDEF");

  // Seven members with at most three per meta document.
  std::vector<std::string> ids;
  // Seven members with MAX_MTA_INDEX 3 fill three meta documents (3 + 3 + 1). The fourth member
  // opens the second one, and its id ends in MTA0000001.
  for (int n = 1; n <= 7; ++n) {
    std::string member = "member " + std::to_string(n) + std::string(n * 100, 'm');
    writeFile(work_ + "/member" + std::to_string(n), member);
    char id[64] = "";
    ASSERT_EQ(1, dscMtaOpenDoc(id, "A1", "text/plain")) << dscErrorText;
    ASSERT_EQ(1, dscMtaCpComp2("A1", "", "data", "text/plain",
                               (work_ + "/member" + std::to_string(n)).c_str(), "", ""))
        << dscErrorText;
    ASSERT_EQ(1, dscMtaCloseDoc()) << dscErrorText;
    ids.push_back(id);
  }
  std::set<std::string> bases;
  // The base is the part of an id before "MTA"; three distinct bases mean three meta documents.
  for (const auto& id : ids) bases.insert(id.substr(0, id.find("MTA")));
  EXPECT_EQ(bases.size(), 3u);
  EXPECT_EQ(ids[3].substr(ids[3].find("MTA")), "MTA0000001");

  DshHandle* h = http();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(dshDsGetFile(h, "A1", docid, "page", (work_ + "/http-back").c_str()));
  EXPECT_TRUE(readFile(work_ + "/http-back") == data);
  for (int n = 1; n <= 7; ++n) {
    const std::string& id = ids[n - 1];
    SCOPED_TRACE(id);
    std::string member = readFile(work_ + "/member" + std::to_string(n));
    std::string rpcFile = work_ + "/m-rpc" + std::to_string(n);
    ASSERT_EQ(1, dscReadComp(id.c_str(), "A1", "data", rpcFile.c_str())) << dscErrorText;
    EXPECT_EQ(readFile(rpcFile), member);
    std::string httpFile = work_ + "/m-http" + std::to_string(n);
    // Over HTTP, a member id is read through the component name META_DOCUMENT.
    ASSERT_TRUE(dshDsGetFile(h, "A1", id.c_str(), "META_DOCUMENT", httpFile.c_str()));
    EXPECT_EQ(readFile(httpFile), member);
  }
  dshClose(h);

  // Neither the password nor its encrypted form went over the wire.
  std::string wire = proxy.recorded();
  // Checks that the user name appears in the recorded bytes, which shows the logon passed through
  // the proxy, and then that neither the plain nor the encrypted password does.
  ASSERT_NE(wire.find("n=archuser"), std::string::npos);
  EXPECT_EQ(wire.find(RpcTestServer::kPassword), std::string::npos);
  EXPECT_EQ(wire.find(encrypt(RpcTestServer::kPassword)), std::string::npos);
  unsetenv("MAX_MTA_INDEX");
}

TEST_F(DscOverRpc, WrongPasswordIsRefusedWithAClearError) {
  init("not the password");
  char docid[64] = "";
  EXPECT_EQ(0, dscOpenDoc(docid, "A1", "FAX"));
  EXPECT_NE(std::string(dscErrorText).find("logon refused: wrong user or password"),
            std::string::npos)
      << dscErrorText;
}

TEST_F(DscOverRpc, ServerDeathIsReportedAndTheNextOperationReconnects) {
  init();
  char docid[64] = "";
  ASSERT_EQ(1, dscGetDocid(docid, "A1")) << dscErrorText;
  server_.kill();
  std::string error;
  ASSERT_TRUE(server_.restart(&error)) << error;
  // The old connection is gone: this one reports it ...
  char other[64] = "";
  // The first call after the restart still uses the dead connection; it must fail with an error
  // text instead of hanging.
  EXPECT_EQ(0, dscGetDocid(other, "A1"));
  EXPECT_STRNE(dscErrorText, "");
  // ... and the next one logs on anew.
  ASSERT_EQ(1, dscGetDocid(other, "A1")) << dscErrorText;
  // After reconnecting, a new reservation must give a docid different from the one issued before
  // the kill.
  EXPECT_STRNE(other, docid);
}

}  // namespace

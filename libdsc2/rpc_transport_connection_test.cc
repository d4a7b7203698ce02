/*
 * Checks RpcTransport's connection handling against the recording RPC double behind RpcTest. The
 * call order of connect, logon and version query is checked, and so is the undoing of each step
 * when a later one fails. Other tests cover protocol-version parsing, closing one or all hosts,
 * keeping credentials out of logs and errors, re-reading the archive list for an unknown id, and
 * the newMta flag on an archive change. Faults come from rpcdouble::failNext, and call sequences
 * from the double's call record.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libbf/bf.h"
#include "libdsc2/testsupport_fixture.h"

namespace {

using dsctest::rpc;
using dsctest::RpcTest;
using rpcdouble::server;
using Calls = std::vector<std::string>;

// The write component uses the configured port 4020, the read component the 4021 the double's
// logon hands back, and "Protvers=1" yields version 1.
TEST_F(RpcTest, ConnectsLogsOnAndReadsProtocolVersion) {
  ASSERT_EQ(1, rpc()->dsOpen("A1"));
  EXPECT_EQ(
      (Calls{"adms_disconnect()", "getDSCLIENT(hostA)", "connectToServer(hostA,WCSERVER,4020)",
             "ds_logon(hostA)", "connectToServer(hostA,RCSERVER,4021)", "ds_versionR(hostA)"}),
      callsFrom("adms_command(cf_get_archive_list1)"));
  ASSERT_NE(nullptr, rpc()->current);
  EXPECT_STREQ("hostA", rpc()->current->name);
  EXPECT_EQ(1, rpc()->current->connected);
  EXPECT_EQ(1, rpc()->current->protVersion);
  EXPECT_TRUE(logged("version of RC: 'DS 9.6 Protvers=1'"));

  // Connected: no second logon.
  server().calls.clear();
  ASSERT_EQ(1, rpc()->dsOpen("A1"));
  EXPECT_EQ(0, rpcdouble::countCalls("getDSCLIENT"));
}

// Four cases: no marker gives 0, a marker without digits gives 0, "Protvers=3" gives 3, and a
// failed ds_versionR gives 0 while still connecting. dsClose before each case forces a fresh
// logon.
TEST_F(RpcTest, ProtocolVersionWithoutProtversOrAnswerIsZero) {
  struct {
    const char* version;
    bool fails;
  } cases[] = {{"DS 9.6", false}, {"DS 9.6 Protvers=", false}, {"x Protvers=3", false}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    rpc()->dsClose();
    server().version = c.version;
    if (c.fails) rpcdouble::failNext("ds_versionR");
    ASSERT_EQ(1, rpc()->dsOpen("A1"));
    EXPECT_EQ(std::string(c.version) == "x Protvers=3" ? 3 : 0, rpc()->current->protVersion);
  }
  EXPECT_TRUE(logged("so we set version to 0"));
  // Version 0 opens documents with ds_docOpen, later versions with
  // ds_docOpen2.
  rpc()->dsClose();
  // "DS old" has no marker, so the version is 0.
  server().version = "DS old";
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "T"));
  EXPECT_EQ(1, rpcdouble::countCalls("ds_docOpen("));
  EXPECT_EQ(0, rpcdouble::countCalls("ds_docOpen2("));
}

// Each case fails one step; `undo` lists, in order, the calls that release what earlier steps
// acquired, empty when getDSCLIENT itself fails. Afterwards no client is left open, the current
// entry is disconnected with a null handle, and a plain retry connects.
TEST_F(RpcTest, EveryFailedConnectStepIsUndone) {
  struct {
    const char* fault;
    const char* failingCall;
    const char* error;
    Calls undo;  // calls after the failing one
  } cases[] = {
      {"getDSCLIENT", "getDSCLIENT(hostA)", "can't get a client handle to communicate", {}},
      {"connectToServer:WC",
       "connectToServer(hostA,WCSERVER,4020)",
       "can't connect to write component of document service (DS); the call "
       "of function connectToServer(<hostA>,WCSERVER,4020) failed:",
       {"closeDSCLIENT(hostA)"}},
      {"ds_logon",
       "ds_logon(hostA)",
       "can't logon to document service (DS)",
       {"disconnectFromServer(hostA,WCSERVER)", "closeDSCLIENT(hostA)"}},
      {"connectToServer:RC",
       "connectToServer(hostA,RCSERVER,4021)",
       "can't connect to read component of document service (DS); the call "
       "of function connectToServer(<hostA>,RCSERVER,4021)",
       {"ds_logoff(hostA)", "disconnectFromServer(hostA,WCSERVER)", "closeDSCLIENT(hostA)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    server().calls.clear();
    rpcdouble::failNext(c.fault);
    EXPECT_EQ(0, rpc()->dsOpen("A1"));
    EXPECT_EQ(0u, std::string(dscErrorText).find(c.error)) << dscErrorText;
    EXPECT_NE(std::string::npos, std::string(dscErrorText).find("injected failure"));
    EXPECT_EQ(1, rpcdouble::countCalls(c.failingCall));
    EXPECT_EQ(c.undo, callsFrom(c.failingCall));
    EXPECT_EQ(0, rpc()->current->connected);
    EXPECT_EQ(nullptr, rpc()->current->handle);
    EXPECT_EQ(0, server().clientsOpen);
    // The next operation connects afresh.
    ASSERT_EQ(1, rpc()->dsOpen("A1"));
    rpc()->dsClose();
  }
}

// Every undo step fails too: each failure is logged, the error text stays that of the
// read-component connect, and the handle is still cleared.
TEST_F(RpcTest, FailedUndoStepsAreLoggedAndTheHandleCleared) {
  rpcdouble::failNext("connectToServer:RC");
  rpcdouble::failNext("ds_logoff");
  rpcdouble::failNext("disconnectFromServer");
  rpcdouble::failNext("closeDSCLIENT");
  EXPECT_EQ(0, rpc()->dsOpen("A1"));
  EXPECT_EQ(0u, std::string(dscErrorText).find("can't connect to read component"));
  EXPECT_TRUE(logged("ds_logoff(<hostA>) failed:'injected failure"));
  EXPECT_TRUE(logged("disconnectFromServer(<hostA>,WCSERVER) failed:'injected"));
  EXPECT_TRUE(logged("closeDSCLIENT(<hostA>) failed:'injected"));
  EXPECT_EQ(nullptr, rpc()->current->handle);
  EXPECT_EQ(0, server().clientsOpen);
}

TEST_F(RpcTest, CloseLogsOffAndExitClosesEveryHost) {
  // Two archives on two hosts give two entries and two open clients.
  server().archiveList = "hostA A1 P1 * ^ ^ ^\nhostB B1 P2 * ^ ^ ^\n";
  ASSERT_EQ(1, updateAidList(1));
  ASSERT_EQ(1, rpc()->dsOpen("A1"));
  ASSERT_EQ(1, rpc()->dsOpen("B1"));
  EXPECT_EQ(2, server().clientsOpen);
  server().calls.clear();
  ASSERT_EQ(1, dscExit());
  // Hosts are closed in list order, logoff before close for each.
  EXPECT_EQ((Calls{"ds_logoff(hostA)", "closeDSCLIENT(hostA)", "ds_logoff(hostB)",
                   "closeDSCLIENT(hostB)"}),
            server().calls);
  EXPECT_EQ(nullptr, rpc()->current);
  EXPECT_EQ(0, server().clientsOpen);
  // Not connected: nothing to do.
  EXPECT_EQ(1, rpc()->dsClose());

  // A failed logoff is an error, and still the connection is gone.
  ASSERT_EQ(1, rpc()->dsOpen("A1"));
  rpcdouble::failNext("ds_logoff");
  EXPECT_EQ(0, rpc()->dsClose());
  EXPECT_EQ(0u, std::string(dscErrorText).find("can't logoff from document service"));
  EXPECT_EQ(0, rpc()->current->connected);
  EXPECT_EQ(0, server().clientsOpen);
}

// Both the plaintext and the encrypted forms of user and password must be absent from the log and
// from the error text of a refused logon.
TEST_F(RpcTest, LogonSendsDecryptedCredentialsAndNeverLogsThem) {
  char user[64], passwd[64];
  ASSERT_GT(Encrypt("archuser", user, sizeof user), 0);
  ASSERT_GT(Encrypt("secret", passwd, sizeof passwd), 0);
  dscReset();
  setenv("DSC_HTTP", "no", 1);
  ASSERT_EQ(1, dscInit("admhost", user, passwd, 3600, 4020, 4034));
  ASSERT_EQ(1, rpc()->dsOpen("A1"));
  rpc()->dsClose();

  // A refused logon names neither the user nor the password.
  server().passwd = "other";
  EXPECT_EQ(0, rpc()->dsOpen("A1"));
  std::string error = dscErrorText;
  EXPECT_NE(std::string::npos, error.find("ds_passwd=<defined>")) << error;
  std::string log = logText();
  const char* secrets[] = {"secret", "archuser", user, passwd};
  for (const char* secret : secrets) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, error.find(secret)) << secret;
  }
  EXPECT_TRUE(logged("user='<defined>',passwd='<defined>'"));
}

// The unknown id triggers exactly one forced re-read on top of the first read.
TEST_F(RpcTest, UnknownArchiveRereadsTheListOnce) {
  EXPECT_EQ(0, rpc()->dsOpen("ZZ"));
  EXPECT_EQ(0u, std::string(dscErrorText)
                    .find("no archiv-id 'ZZ' defined in ADMS-server; please add "
                          "the archive ZZ to the document server"));
  // The first read and one forced re-read.
  EXPECT_EQ(2, rpcdouble::countCalls("adms_command(cf_get_archive_list1)"));
  EXPECT_TRUE(logged("updateHostList(archiv_id='ZZ') failed. No DS-host found"));
}

TEST_F(RpcTest, ArchiveChangeAsksForANewMetaDocument) {
  // A1 and A2 share hostA, so only newMta tells the archive change apart.
  server().archiveList = "hostA A1 P1 * ^ ^ ^\nhostA A2 P1 * ^ ^ ^\n";
  ASSERT_EQ(1, rpc()->dsOpen("A1"));
  // The first open already changed the archive from "", so the flag is reset by hand.
  rpc()->newMta = 0;
  ASSERT_EQ(1, rpc()->dsOpen("A1"));
  EXPECT_EQ(0, rpc()->newMta);
  ASSERT_EQ(1, rpc()->dsOpen("A2"));
  EXPECT_EQ(1, rpc()->newMta);
  EXPECT_TRUE(logged("change archiveId from 'A1' to 'A2'"));
}

}  // namespace

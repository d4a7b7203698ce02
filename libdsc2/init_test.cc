/*
 * Drives dscInit and its settings calls through the ClientTest fixture and checks the resulting
 * dsc fields and log lines. The cases cover how the environment picks the transport, how numeric
 * and no-flag keys override arguments, which keys the HTTP open reads its ports from, retrying the
 * library open, hiding credentials and clamping the update time. dscSleep is pointed at
 * recordSleep, so retries are counted instead of waited out.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libdsc2/testsupport_fixture.h"

namespace {

using dsctest::ClientTest;

// Because a plain free function serves as dscSleep, the recorded seconds live in this
// namespace-level vector, which SetUp clears.
std::vector<int> sleeps;
void recordSleep(int seconds) { sleeps.push_back(seconds); }

class InitTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    sleeps.clear();
    dscSleep = recordSleep;
  }
  // Uses fixed host, user and ports (wc 4020, adm 4034); only the password varies, so the
  // credential checks can pass other values.
  int init(const char* passwd = "pw") {
    return dscInit("127.0.0.1", "user", passwd, 3600, 4020, 4034);
  }
};

// Only values starting with n/N select RPC, where init succeeds (1). "0", "yes" and "" keep HTTP,
// whose open fails with no server and no retries (0). dscSleep is set again after each dscReset.
TEST_F(InitTest, TransportChoice) {
  struct {
    const char* value;
    int http;
  } cases[] = {{"No", 0}, {"n", 0}, {"NEIN", 0}, {"yes", 1}, {"0", 1}, {"", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    dscReset();
    dscSleep = recordSleep;
    setenv("DSC_HTTP", c.value, 1);
    setenv("DSC_RETRY_DSH_OPEN", "0", 1);  // no server here
    EXPECT_EQ(c.http ? 0 : 1, init());
    EXPECT_EQ(c.http, dsc.http);
  }
}

// Traces readNumber and readNo: DSPORT 9000 replaces 4020, ADMPORT -1 keeps the argument 4034,
// MAX_MTA_INDEX -1 keeps 50, and "abc" becomes 0. "Nope" clears r3Config, while "yes" leaves
// archiveR3Config at 1. No HTTP port line is logged because HTTP is off.
TEST_F(InitTest, NumbersReplaceSettingsOnlyWhenNotNegative) {
  setenv("DSC_HTTP", "no", 1);
  setenv("DSPORT", "9000", 1);
  setenv("ADMPORT", "-1", 1);
  setenv("MAX_MTA_INDEX", "-1", 1);
  setenv("MAX_MTA_TIME", "0", 1);
  setenv("MAX_MTA_SIZE", "abc", 1);  // atoi gives 0
  setenv("R3_CONFIG_FROM_ADMS", "Nope", 1);
  setenv("ARCHIVE_R3_CONFIG_FROM_ADMS", "yes", 1);
  ASSERT_EQ(1, init());
  EXPECT_EQ(9000, dsc.dsPort);
  EXPECT_EQ(4034, dsc.admPort);
  EXPECT_EQ(50, dsc.maxMtaIndex);
  EXPECT_EQ(0, dsc.maxMtaTime);
  EXPECT_EQ(0, dsc.maxMtaSize);
  EXPECT_EQ(0, dsc.r3Config);
  EXPECT_EQ(1, dsc.archiveR3Config);
  EXPECT_TRUE(
      logged("DS-WC  port number                          (DSPORT)                      = 9000\n"));
  EXPECT_TRUE(
      logged("max number of documents in one MTA document (MAX_MTA_INDEX)               = 50 "
             "documents\n"));
  EXPECT_TRUE(
      logged("read R/3 config from ADMS                   (R3_CONFIG_FROM_ADMS)         = no\n"));
  EXPECT_TRUE(
      logged("read 'archive R/3 config' from ADMS         (ARCHIVE_R3_CONFIG_FROM_ADMS) = yes\n"));
  EXPECT_TRUE(
      logged("use HTTP protocol for DS communication      (DSC_HTTP)                    = no\n"));
  EXPECT_FALSE(logged("HTTP port of DS"));
}

// Over HTTP the stored ports come from DSC_HTTP_DS_PORT (8090) and DSC_ADMS_PORT (4061), not
// DSPORT, though the DSPORT line (9000) is still logged. With the HTTP keys unset the defaults
// 8080 and 4060 apply, and ALPORT then supplies 7000.
TEST_F(InitTest, HttpPortsComeFromTheirOwnKeys) {
  setenv("DSPORT", "9000", 1);
  setenv("DSC_DS_PORT", "8443", 1);
  setenv("DSC_HTTP_DS_PORT", "8090", 1);
  setenv("DSC_ADMS_PORT", "4061", 1);
  setenv("DSC_RETRY_DSH_OPEN", "0", 1);
  EXPECT_EQ(0, init());
  EXPECT_EQ(8090, dsc.dsPort);
  EXPECT_EQ(4061, dsc.admPort);
  EXPECT_TRUE(
      logged("DS-WC  port number                          (DSPORT)                      = 9000\n"));
  EXPECT_TRUE(
      logged("HTTP port of DS                             (DSC_HTTP_DS_PORT)            = 8090\n"));
  EXPECT_TRUE(
      logged("HTTP or RPC port of ADMS                    (DSC_HTTP_ADMS_PORT)          = 4061\n"));
  EXPECT_TRUE(logged(
      "mode of HTTP connection ('http','https')    (DSC_HTTP_MODE)               = 'http'\n"));
  EXPECT_TRUE(logged(
      "secondary host (no primary host accessable) (DSC_HTTP_SECONDARY_HOST)     = 'NULL'\n"));

  dscReset();
  unsetenv("DSC_DS_PORT");
  unsetenv("DSC_HTTP_DS_PORT");
  unsetenv("DSC_ADMS_PORT");
  EXPECT_EQ(0, init());
  EXPECT_EQ(8080, dsc.dsPort);
  EXPECT_EQ(4060, dsc.admPort);
  setenv("ALPORT", "7000", 1);
  EXPECT_EQ(0, init());
  EXPECT_EQ(7000, dsc.dsPort);
}

// Three retries give three recorded 5-second sleeps and three matching log lines, and the error
// text names the failed dshOpen call. With 0 retries no sleep happens.
TEST_F(InitTest, RetriesOpeningTheLibraryWithSleeps) {
  // A port nobody listens on.
  setenv("DSC_HTTP_DS_PORT", "1", 1);
  setenv("DSC_RETRY_DSH_OPEN", "3", 1);
  EXPECT_EQ(0, init());
  EXPECT_EQ((std::vector<int>{5, 5, 5}), sleeps);
  EXPECT_EQ(0u, std::string(dscErrorText)
                    .find("we can't initialize HTTP library 'libdsh'; the call "
                          "of function dshOpen(primary_host='127.0.0.1', "
                          "secondary_host='NULL') failed"));
  size_t attempts = 0;
  std::string log = logText();
  for (size_t at = 0; (at = log.find("we will sleep 5 seconds", at)) != std::string::npos; at++)
    attempts++;
  EXPECT_EQ(3u, attempts);

  sleeps.clear();
  setenv("DSC_RETRY_DSH_OPEN", "0", 1);
  EXPECT_EQ(0, init());
  EXPECT_TRUE(sleeps.empty());
}

// Null arguments fail with the parameter message, empty strings pass, and neither the user nor the
// password text reaches the log. A 300-character host is expected to leave 111 characters in
// dsc.host.
TEST_F(InitTest, CredentialsAreCheckedButNeverLogged) {
  setenv("DSC_HTTP", "no", 1);
  EXPECT_EQ(0, dscInit("host", "user", nullptr, 0, 1, 2));
  EXPECT_STREQ(
      "function parameter error; wrong arguments: adm_host='host',"
      "user='<defined>',passwd='NULL'",
      dscErrorText);
  EXPECT_EQ(0, dscInit(nullptr, "user", "pw", 0, 1, 2));
  EXPECT_EQ(1, dscInit("host", "", "", 0, 1, 2));
  EXPECT_EQ(1, dscInit("host", "theuser", "thepassword", 0, 1, 2));
  EXPECT_FALSE(logged("thepassword"));
  EXPECT_FALSE(logged("theuser"));
  EXPECT_TRUE(
      logged("par:(adm_host='host',user='<defined>',passwd='<defined>',"
             "update_time=0,wc_port=1,adm_port=2)"));
  // Over-long values are cut to their buffers.
  std::string longHost(300, 'h');
  EXPECT_EQ(1, dscInit(longHost.c_str(), "u", "p", 0, 1, 2));
  EXPECT_EQ(111u, strlen(dsc.host));
}

// On RPC the local clamp runs, so 0, 100000 and -5 all give 3600 and set needAidList again. The
// user and application getters return "".
TEST_F(InitTest, UpdateTimeOnRpc) {
  setenv("DSC_HTTP", "no", 1);
  ASSERT_EQ(1, init());
  for (int t : {0, 100000, -5}) {
    dsc.needAidList = 0;
    dscSetUpdateTime(t);
    EXPECT_EQ(3600, dsc.updateTime);
    EXPECT_EQ(1, dsc.needAidList);
  }
  dscSetUpdateTime(86400);
  EXPECT_EQ(86400, dsc.updateTime);
  EXPECT_TRUE(logged("new time interval for updateing ADM-server list = 86400[s]"));
  EXPECT_STREQ("", dscGetUser());
  EXPECT_STREQ("", dscGetApplication());
  EXPECT_EQ(1, dscExit());
}

}  // namespace

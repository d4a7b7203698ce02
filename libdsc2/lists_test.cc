// Archive, pool and host lists over the RPC administration service.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libdsc2/testsupport_fixture.h"

namespace {

using dsctest::rpc;
using dsctest::RpcTest;
using rpcdouble::server;

// Test fixture whose script() replaces the ADMS handler of the server double with a fixed
// command-to-answer table.
class ListsTest : public RpcTest {
 protected:
  // Answers ADMS commands from a table; unknown commands get status 1.
  void script(std::map<std::string, std::pair<int, std::string>> answers) {
    answers_ = std::move(answers);
    // The handler looks answers up in answers_ at call time. It always returns 0, so the transport
    // succeeds and failures show only through status. An unknown command gets status 1, which
    // admsSend's callers treat as a refused command.
    server().adms = [this](const std::string& c, int* status, std::string* answer) {
      auto it = answers_.find(c);
      if (it == answers_.end()) {
        *status = 1;
        *answer = "unknown";
        return 0;
      }
      *status = it->second.first;
      *answer = it->second.second;
      return 0;
    };
  }
  std::map<std::string, std::pair<int, std::string>> answers_;
};

// Each case builds a four-word list and asks for archive A. The fifth case shows that the B entry
// ends the run for A, so "A P4 *" is never seen.
TEST_F(ListsTest, PoolSelection) {
  struct {
    const char* list;
    const char* type;
    const char* pool;  // null: none
  } cases[] = {
      {"h A P1 *\nh A P2 T\n", "T", "P2"},
      {"h A P1 *\nh A P2 T\n", "U", "P1"},
      {"h A P2 T\nh A P1 *\n", "T", "P2"},  // exact type wins over "*"
      {"h A P1 *\nh A P3 *\n", "U", "P3"},  // a later "*" wins
      {"h A P2 T\nh B P3 *\nh A P4 *\n", "U", nullptr},
      {"h B P3 *\n", "U", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + c.type);
    dsc.aidList = admsParseAidList(c.list, 4);
    char pool[101] = "";
    EXPECT_EQ(c.pool ? 1 : 0, dsGetPool("A", c.type, pool));
    if (c.pool) {
      EXPECT_STREQ(c.pool, pool);
    }
  }
  // dscErrorText still holds the message from the last failing case, the one that asks for type U.
  EXPECT_EQ(0u, std::string(dscErrorText)
                    .find("there is no pool defined for archiv-id A.Please use "
                          "the DS adminstration program to add the archiv-id "
                          "'A' with a pool and with the application type 'U'"));
}

TEST_F(ListsTest, AdmsVersionAnswers) {
  struct {
    int status;
    const char* answer;
    int version;
  } cases[] = {
      {0, "ADMS {x} 5", 5}, {0, "ADMS {x}", 2}, {0, "ADMS {x} 0", 2}, {34, "not supported", 2},
      {0, "no brace", 0},   {7, "failed", 0},   {0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    script({{"cf_get_server_info", {c.status, c.answer}}});
    // Resetting the cached version makes every case send the query again.
    dsc.admsVersion = 0;
    EXPECT_EQ(c.version, dscGetAdmsVersion());
  }
  script({{"cf_get_server_info", {0, "no brace"}}});
  dscGetAdmsVersion();
  EXPECT_STREQ(
      "wrong ADMS-info command! We are missing the character '}' in "
      "info message 'no brace'",
      dscErrorText);
  // A failed connect makes the transport result negative, which gives the connect message with the
  // fixture's host and port.
  rpcdouble::failNext("adms_connect");
  EXPECT_EQ(0, dscGetAdmsVersion());
  EXPECT_STREQ(
      "can't connect to the administration service of the document "
      "server (DS); the call of function adms_connect('admhost','4034') "
      "failed",
      dscErrorText);
}

TEST_F(ListsTest, TableReadPagesUntilMinusOne) {
  // "stuck" answers position 0 at position 0 and so does not move on. "word" has a next position
  // that is not a number. "empty" has no blank.
  script({{"tbl_read -raw archive 0", {0, "5 abc"}},
          {"tbl_read -raw archive 5", {0, "-1 def"}},
          {"tbl_read -raw stuck 0", {0, "0 again"}},
          {"tbl_read -raw word 0", {0, "x abc"}},
          {"tbl_read -raw empty 0", {0, "nothing"}}});
  char* list = nullptr;
  ASSERT_EQ(1, dscTableRead("archive", &list));
  EXPECT_STREQ("abcdef", list);
  free(list);
  // An answer that does not move on ends the read instead of looping.
  EXPECT_EQ(0, getList("stuck", &list));
  // getList sets *list to null before reading, so it stays null after the failure.
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(0, getList("word", &list));
  EXPECT_EQ(0, getList("empty", &list));
  EXPECT_STREQ(
      "please administrate the archive and pool list of the document "
      "server (DS) with the DS-administration  program. Till now no "
      "archive is configured!; (empty adm-list for "
      "command='tbl_read -raw empty 0')",
      dscErrorText);
  // The script answers an unknown command with status 1, which gives the sending error.
  EXPECT_EQ(0, getList("unknown", &list));
  EXPECT_EQ(0u, std::string(dscErrorText).find("sending commands to the administration"));
}

TEST_F(ListsTest, OldServersGiveTheFourWordTable) {
  // Version 2 sends the read through getList("archive") and the four-word parser. The two-word
  // "bad line" is skipped and logged.
  script({{"cf_get_server_info", {0, "ADMS {x} 2"}},
          {"tbl_read -raw archive 0", {0, "-1 hostA A1 P1 *\nhostA A1 ^ ^\nbad line\n"}}});
  ASSERT_EQ(1, updateAidList(1));
  ASSERT_EQ(1u, dsc.aidList.size());
  EXPECT_STREQ("P1", dsc.aidList[0].pool);
  EXPECT_TRUE(logged("sscanf('bad line','%s %s %s %s',..) returned 2, so we skip this line!"));
}

// The first call reads the double's default archive list, which has one entry.
TEST_F(ListsTest, RefreshKeepsTheOldListOnFailure) {
  ASSERT_EQ(1, updateAidList(0));
  ASSERT_EQ(1u, dsc.aidList.size());
  int reads = rpcdouble::countCalls("adms_command(cf_get_archive_list1)");
  // Within the interval no new read.
  ASSERT_EQ(1, updateAidList(0));
  EXPECT_EQ(reads, rpcdouble::countCalls("adms_command(cf_get_archive_list1)"));
  // A forced read that fails keeps the old list.
  rpcdouble::failNext("adms_command", 9);
  ASSERT_EQ(1, updateAidList(1));
  EXPECT_EQ(1u, dsc.aidList.size());
  EXPECT_TRUE(logged("getArchiveList() failed, so we use old list"));
  // After dscSetUpdateTime the next call reads again.
  server().archiveList = "hostA A1 P1 * ^ ^ ^\nhostB B1 P2 * ^ ^ ^\n";
  dscSetUpdateTime(100000);
  // The requested 100000 seconds is stored as 3600.
  EXPECT_EQ(3600, dsc.updateTime);
  ASSERT_EQ(1, updateAidList(0));
  EXPECT_EQ(2u, dsc.aidList.size());
  // Without an old list a failure is a failure.
  dsc.aidList.clear();
  dsc.haveAidList = false;
  rpcdouble::failNext("adms_command", 9);
  EXPECT_EQ(0, updateAidList(1));
  EXPECT_TRUE(logged("old list is not available, so return error"));
}

// A1 and A2 both sit on hostA, so they share one host object. Only two hosts exist, and an archive
// id not in the list gives null.
TEST_F(ListsTest, HostsAreCreatedOncePerName) {
  server().archiveList = "hostA A1 P1 * ^ ^ ^\nhostA A2 P1 * ^ ^ ^\nhostB B1 P1 * ^ ^ ^\n";
  ASSERT_EQ(1, updateAidList(1));
  DsHost* a1 = rpc()->updateHostList("A1");
  DsHost* a2 = rpc()->updateHostList("A2");
  DsHost* b1 = rpc()->updateHostList("B1");
  ASSERT_NE(nullptr, a1);
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b1);
  EXPECT_EQ(2u, rpc()->hostList.size());
  EXPECT_EQ(0, a1->connected);
  EXPECT_EQ(nullptr, rpc()->updateHostList("ZZ"));
}

TEST_F(ListsTest, PrintListsShowsBothLists) {
  server().archiveList = "hostA A1 P1 * D1 3 RFC\n";
  // Opening A1 connects hostA, so the connected column shows "y".
  ASSERT_EQ(1, rpc()->dsOpen("A1"));
  testing::internal::CaptureStdout();
  printLists();
  std::string out = testing::internal::GetCapturedStdout();
  // The archive row keeps the blanks that "%-12s" adds after "RFC".
  EXPECT_EQ("  DS-host  AID   pool            type (*=any) R/3-dest R/3-vers R/3-protocol\n" +
                std::string(82, '-') + "\n" +
                "hostA      A1    P1              *            D1       3        RFC         \n"
                "\n"
                "   DS-host     connected\n" +
                std::string(24, '-') + "\n" +
                "     hostA         y\n"
                "\n",
            out);

  // With the connect failing and no old list, the failure line is printed first and is followed by
  // empty tables.
  rpcdouble::failNext("adms_connect");
  dsc.haveAidList = false;
  dsc.aidList.clear();
  testing::internal::CaptureStdout();
  printLists();
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, out.find(" cannot update list of archives (updateAidList failed)\n"));
}

// The R/3 password is returned to the caller in full, but the log shows only "#####" in its place.
TEST_F(ListsTest, R3ConfigurationHidesThePassword) {
  script(
      {{"cf_get_r3_system_list", {0, "D1\n"}},
       {"cf_get_r3_system_config1", {0, "D1\t100\trfcuser\trfcpass\tr3host\t00\t1100\tcomment\n"}},
       {"cf_get_r3_gateway_config D1 r3host", {0, "gwhost\tsapgw00\tEN\n"}},
       {"cf_get_archive_r3_config1 admhost", {0, "A1 46C RFC /p /a 1\n"}},
       {"am_get_scan_host_list scan1", {0, "hostX\nhostY\n"}}});
  Map<S_R3INFO> map;
  ASSERT_EQ(1, dscGetConfigForR3Destination(1, map));
  ASSERT_EQ(1u, map.count("D1"));
  EXPECT_EQ("rfcpass", map["D1"].rfcPassword);
  EXPECT_EQ("gwhost", map["D1"].gatewayHost);
  EXPECT_EQ("EN", map["D1"].language);
  EXPECT_FALSE(logged("rfcpass"));
  EXPECT_TRUE(logged("password='#####'"));

  StringArray sl;
  ASSERT_EQ(1, dscGetArchiveR3ConfigSL(sl, 1));
  EXPECT_EQ(StringArray{"A1 46C RFC /p /a 1"}, sl);
  StringArray hosts;
  ASSERT_EQ(1, dscGetScanHostList("scan1", hosts));
  EXPECT_EQ((StringArray{"hostX", "hostY"}), hosts);

  server().archiveList = "hostA A1 P1 * D1 3 RFC\n";
  // Clearing haveAidList makes dscGetR3Conf read the list again. Version 3 sends that read to
  // "cf_get_archive_list1".
  dsc.haveAidList = false;
  script({{"cf_get_server_info", {0, "ADMS {x} 3"}},
          {"cf_get_archive_list1", {0, "hostA A1 P1 * D1 3 RFC\n"}}});
  char dest[21], vers[11], prot[21];
  ASSERT_EQ(1, dscGetR3Conf("A1", dest, vers, prot));
  EXPECT_STREQ("D1", dest);
  EXPECT_STREQ("3", vers);
  EXPECT_STREQ("RFC", prot);
}

}  // namespace

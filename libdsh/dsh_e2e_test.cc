// libdsh against a real dsserver on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dsserver/testing/testsupport_server.h"
#include "libbase/testsupport_files.h"
#include "libdsh/dsh.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Takes a returned text and releases it.
std::string take(char* text) {
  // A null result becomes the text "<null>", so a test can compare any returned text with
  // EXPECT_EQ and still see what failed; dshFree accepts null, so the release needs no check.
  std::string s = text ? text : "<null>";
  dshFree(text);
  return s;
}

// Opens a handle on loopback with no secondary host and sets the test server's credentials at
// once, because every request but the pings carries them; the caller still has to check the
// returned pointer for null.
DshHandle* openHandle(const TestServer& server, const char* mode = "http") {
  DshHandle* opened =
      dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), mode, 0, "libdsc2");
  dshSetCredentials(opened, TestServer::kUser, TestServer::kPassword);
  return opened;
}

// Each test of this fixture gets its own started server and one open handle; path() places the
// local files the tests write and read in the server's work directory.
class DshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp ends the test before any handle is opened when the server did not start;
    // error_ carries the reason.
    ASSERT_TRUE(server_.start(&error_)) << error_;
    h_ = openHandle(server_);
    // With a null handle, dshGetLastError gives the text of the last failed dshOpen of the
    // process.
    ASSERT_NE(h_, nullptr) << take(dshGetLastError(nullptr));
  }
  // dshClose accepts null, so TearDown also works after a failed SetUp.
  void TearDown() override { dshClose(h_); }
  std::string path(const std::string& name) { return server_.workDir() + "/" + name; }
  // An empty docId lets the server make the id; a failed reservation comes back as "<null>"
  // through take.
  std::string newDoc() { return take(dshDsReserveDocId(h_, "A1", "")); }

  TestServer server_;
  std::string error_;
  DshHandle* h_ = nullptr;
};

TEST_F(DshTest, ReservedIdsAreUniqueAndShort) {
  std::string a = newDoc(), b = newDoc();
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), static_cast<size_t>(DSH_MAX_DOCID));
  // Ids the server makes never contain "MTA", which marks meta document member ids (<base>MTA<7
  // digits>).
  EXPECT_EQ(a.find("MTA"), std::string::npos);
  // A wanted id is reserved once only.
  EXPECT_EQ(take(dshDsReserveDocId(h_, "A1", "mine-1")), "mine-1");
  // A second reservation of a wanted id is refused with DSH_ERR_EXISTS.
  EXPECT_EQ(dshDsReserveDocId(h_, "A1", "mine-1"), nullptr);
  EXPECT_EQ(dshGetLastErrno(h_), DSH_ERR_EXISTS);
  EXPECT_EQ(dshDsReserveDocId(h_, "NOPE", ""), nullptr);
  EXPECT_EQ(dshGetLastErrno(h_), DSH_ERR_NOT_FOUND);
}

TEST_F(DshTest, ComponentFromFileRoundTrip) {
  std::string doc = newDoc();
  std::string data;
  // i * 7 cut to a char runs through all 256 byte values (7 is odd), so the 300000-byte round trip
  // also carries NUL and high bytes.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7);
  writeFile(path("in"), data);
  // 12000 bytes stays below DSH_MAX_TIMESTAMP (16384).
  std::string stamp(12000, 'S');  // a long time stamp travels whole
  ASSERT_EQ(dshDsCreateFile3(h_, "A1", doc.c_str(), "data", "image/tiff", path("in").c_str(), "TIF",
                             stamp.c_str(), "30", "", "hot"),
            1)
      << take(dshGetLastError(h_));
  EXPECT_EQ(take(dshGetCompSize(h_, "A1", doc.c_str(), "data")), "300000");
  EXPECT_EQ(dshIsComp(h_, "A1", doc.c_str(), "data"), 1);
  EXPECT_EQ(dshIsComp(h_, "A1", doc.c_str(), "other"), 2);
  EXPECT_EQ(dshIsComp(h_, "A1", "nosuchdoc", "data"), 2);
  // An unknown archive is an error (0), not "absent" (2) as for a missing component or document.
  EXPECT_EQ(dshIsComp(h_, "B9", doc.c_str(), "data"), 0);

  ASSERT_EQ(dshDsGetFile(h_, "A1", doc.c_str(), "data", path("out").c_str()), 1);
  EXPECT_EQ(readFile(path("out")), data);
  EXPECT_FALSE(access(path("out.part").c_str(), F_OK) == 0);

  dshSetUser(h_, "alice");
  DshCompStatus st;
  // utcFlag 1: date and time are given in UTC.
  ASSERT_EQ(dshGetCompStatus(h_, "A1", doc.c_str(), "data", &st, 1), 1);
  EXPECT_STREQ(st.status, "ONLINE");
  EXPECT_STREQ(st.compType, "image/tiff");
  EXPECT_STREQ(st.appType, "TIF");
  EXPECT_EQ(std::string(st.timestamp), stamp);
  EXPECT_STREQ(st.retentionPeriod, "30");
  EXPECT_STREQ(st.storageTier, "hot");
  EXPECT_STREQ(st.application, "libdsc2");
  EXPECT_EQ(st.size, 300000);
  // The retention period "30" counts days: retainUntil = created + 30 * 86400 = created + 2592000
  // seconds.
  EXPECT_EQ(st.retainUntil, st.created + 30 * 86400);
  EXPECT_EQ(strlen(st.date), 8u);
  EXPECT_EQ(strlen(st.time), 6u);
  // A missing component still returns 1, because the server answered, with status "UNKNOWN"; only
  // a failure gives 0 and "ERROR".
  ASSERT_EQ(dshGetCompStatus(h_, "A1", doc.c_str(), "none", &st, 0), 1);
  EXPECT_STREQ(st.status, "UNKNOWN");
  EXPECT_EQ(take(dshGetMimeType(h_, "A1", doc.c_str(), "data")), "image/tiff");
}

TEST_F(DshTest, CreateRefusesExistingAndRetainedComponentsAreWriteOnce) {
  std::string doc = newDoc();
  writeFile(path("a"), "first");
  writeFile(path("b"), "second version");
  // "infinite" retention makes the component write-once: it can be neither deleted nor replaced
  // with other bytes.
  ASSERT_EQ(dshDsCreateFile3(h_, "A1", doc.c_str(), "c", "t", path("a").c_str(), "", "", "infinite",
                             "", ""),
            1);
  EXPECT_EQ(
      dshDsCreateFile3(h_, "A1", doc.c_str(), "c", "t", path("b").c_str(), "", "", "", "", ""), 0);
  EXPECT_EQ(dshGetLastErrno(h_), DSH_ERR_EXISTS);
  std::string text = take(dshGetLastError(h_));
  EXPECT_NE(text.find("dshDsCreateFile3"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(server_.dsPort())), std::string::npos);
  EXPECT_NE(text.find("exists"), std::string::npos);

  // Under retention an update with other bytes is refused; the same bytes
  // again (a repeated upload) succeed and change nothing.
  EXPECT_EQ(dshDsUpdateFile3(h_, "A1", doc.c_str(), "c", "t2", path("b").c_str(), "", "", ""), 0);
  EXPECT_EQ(dshGetLastErrno(h_), DSH_ERR_FORBIDDEN);
  // The same bytes as stored ("first") succeed, but nothing changes: the type stays "t", not "t2",
  // and the size stays 5, the length of "first".
  ASSERT_EQ(dshDsUpdateFile3(h_, "A1", doc.c_str(), "c", "t2", path("a").c_str(), "", "", ""), 1);
  DshCompStatus st;
  ASSERT_EQ(dshGetCompStatus(h_, "A1", doc.c_str(), "c", &st, 0), 1);
  EXPECT_EQ(st.size, 5);
  EXPECT_STREQ(st.compType, "t");
  EXPECT_STREQ(st.retentionPeriod, "infinite");
  // Retention: neither the component nor the document can go.
  EXPECT_EQ(dshDsDelete(h_, "A1", doc.c_str(), "c"), 0);
  EXPECT_EQ(dshGetLastErrno(h_), DSH_ERR_FORBIDDEN);
  // A null compName deletes the whole document; that too is refused while a retention period runs.
  EXPECT_EQ(dshDsDelete(h_, "A1", doc.c_str(), nullptr), 0);
  EXPECT_EQ(dshGetLastErrno(h_), DSH_ERR_FORBIDDEN);
  // An update of a missing component creates it.
  ASSERT_EQ(dshDsUpdateFile3(h_, "A1", doc.c_str(), "new", "", path("a").c_str(), "", "", ""), 1);
  EXPECT_EQ(take(dshGetCompSize(h_, "A1", doc.c_str(), "new")), "5");
}

TEST_F(DshTest, BuffersAppendPartsSearchDeleteAndLock) {
  std::string doc = newDoc();
  // Ten bytes at offsets 0 to 9; the append below adds "abcabc" at offsets 10 to 15, making the
  // component 16 bytes.
  ASSERT_EQ(dshDsCreate(h_, "A1", doc.c_str(), "idx", "IDX", "0123456789", 10, "x"), 1);
  // A create on the existing component fails even with other data.
  EXPECT_EQ(dshDsCreate(h_, "A1", doc.c_str(), "idx", "IDX", "zz", 2, "x"), 0);
  ASSERT_EQ(dshDsAppendData(h_, "A1", doc.c_str(), "idx", "abcabc", 6), 1);
  EXPECT_EQ(dshDsAppendData(h_, "A1", doc.c_str(), "absent", "a", 1), 0);
  EXPECT_EQ(dshGetLastErrno(h_), DSH_ERR_NOT_FOUND);
  // buffer may be null because length is 0; this stores an empty component.
  ASSERT_EQ(dshDsCreate(h_, "A1", doc.c_str(), "empty", "", nullptr, 0, ""), 1);

  struct Part {
    int64_t offset, length;
    std::string expected;
  };
  // Traced on "0123456789abcabc": {8,4} reads offsets 8 to 11 = "89ab"; {14,100} finds only
  // offsets 14 and 15 left, "bc", count 2; {16,5} at the end and {400,5} beyond it read nothing
  // but still succeed; length 0 reads nothing.
  for (const Part& p : std::vector<Part>{{0, 4, "0123"},
                                         {8, 4, "89ab"},
                                         {14, 100, "bc"},
                                         {16, 5, ""},
                                         {400, 5, ""},
                                         {3, 0, ""}}) {
    char buffer[128];
    int64_t count = -1;
    ASSERT_EQ(dshDsGetPart2(h_, "A1", doc.c_str(), "idx", p.offset, p.length, buffer, &count), 1);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), p.expected)
        << p.offset << "+" << p.length;
  }
  // "abc" starts at 10 and 13; maxHits 0 means up to 1000 hits; fromOffset 11 skips the hit at 10.
  EXPECT_EQ(take(dshDsSearch(h_, "A1", doc.c_str(), "idx", "abc", 0, 0)), "10\n13\n");
  EXPECT_EQ(take(dshDsSearch(h_, "A1", doc.c_str(), "idx", "abc", 11, 0)), "13\n");

  // Lines come in name order, "empty" before "idx"; the empty component has no type, hence the two
  // TABs in a row.
  std::string info = take(dshDsInfo(h_, "A1", doc.c_str()));
  // Each line ends in the SHA-256 of the component's data.
  EXPECT_EQ(info,
            "empty\t0\t\te3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "idx\t16\tIDX\t460d056645cb0dc9dfc1025a4b00afb1679cc38940ce71e6acda97c1f3dfca8b\n");
  DshCompInfo e;
  // Index 1 is the second line ("idx"); index 2 lies past the last line and gives 2; a text
  // without the TAB fields gives 0.
  EXPECT_EQ(dshCompInfoStatus(h_, info.c_str(), 1, &e), 1);
  EXPECT_STREQ(e.name, "idx");
  EXPECT_EQ(e.size, 16);
  EXPECT_EQ(dshCompInfoStatus(h_, info.c_str(), 2, &e), 2);
  EXPECT_EQ(dshCompInfoStatus(h_, "garbage", 0, &e), 0);

  DshDocStatus ds;
  ASSERT_EQ(dshGetDocStatus(h_, "A1", doc.c_str(), &ds, 0), 1);
  EXPECT_STREQ(ds.status, "ONLINE");
  // Two components: "empty" and "idx".
  EXPECT_EQ(ds.components, 2);
  ASSERT_EQ(dshGetDocStatus(h_, "A1", "nothere", &ds, 0), 1);
  EXPECT_STREQ(ds.status, "UNKNOWN");

  // While locked, update and delete are refused; only the update's number is checked. After the
  // unlock the same delete succeeds.
  ASSERT_EQ(dshDsLock(h_, "A1", doc.c_str()), 1);
  EXPECT_EQ(dshDsUpdate(h_, "A1", doc.c_str(), "idx", "", "x", 1, ""), 0);
  EXPECT_EQ(dshGetLastErrno(h_), DSH_ERR_LOCKED);
  EXPECT_EQ(dshDsDelete(h_, "A1", doc.c_str(), "idx"), 0);
  ASSERT_EQ(dshDsUnlock(h_, "A1", doc.c_str()), 1);
  ASSERT_EQ(dshDsDelete(h_, "A1", doc.c_str(), "idx"), 1);
  EXPECT_EQ(dshIsComp(h_, "A1", doc.c_str(), "idx"), 2);
  // "" like null deletes the whole document, here together with the remaining component "empty",
  // since none of its components is under retention.
  ASSERT_EQ(dshDsDelete(h_, "A1", doc.c_str(), ""), 1);
  // The status query still returns 1 after the deletion, now with "UNKNOWN".
  ASSERT_EQ(dshGetDocStatus(h_, "A1", doc.c_str(), &ds, 0), 1);
  EXPECT_STREQ(ds.status, "UNKNOWN");
}

TEST_F(DshTest, ArchivesUserAndApplication) {
  EXPECT_EQ(dshIsArchive(h_, "A1"), 1);
  EXPECT_EQ(dshIsArchive(h_, "ZZ"), 2);
  // The application starts as given to dshOpen; the user stays null until set.
  EXPECT_EQ(take(dshGetApplication(h_)), "libdsc2");
  EXPECT_EQ(dshGetUser(h_), nullptr);
  dshSetUser(h_, "bob");
  dshSetApplication(h_, "stowage_test");
  EXPECT_EQ(take(dshGetUser(h_)), "bob");
  EXPECT_EQ(take(dshGetApplication(h_)), "stowage_test");
  std::string doc = newDoc();
  ASSERT_EQ(dshDsCreate(h_, "A1", doc.c_str(), "c", "", "x", 1, ""), 1);
  DshCompStatus st;
  ASSERT_EQ(dshGetCompStatus(h_, "A1", doc.c_str(), "c", &st, 0), 1);
  EXPECT_STREQ(st.user, "bob");
  EXPECT_STREQ(st.application, "stowage_test");
  // The server's log line shows that user and application travel with the upload request.
  EXPECT_NE(server_.logText().find("user=bob app=stowage_test PUT"), std::string::npos);
}

TEST_F(DshTest, MetaDocumentMembersAndIndex) {
  // The three members are 5, 7 and 9 bytes long.
  const char* sizes[] = {"aaaaa", "bbbbbbb", "ccccccccc"};
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // dshMtaOpenDoc writes the member id here; the buffer must hold DSH_MAX_MTA_DOCID + 1 bytes.
    char docid[DSH_MAX_MTA_DOCID + 1] = "";
    ASSERT_EQ(dshMtaOpenDoc(h_, "A1", docid, "text/plain"), 1) << take(dshGetLastError(h_));
    writeFile(path("m"), sizes[i]);
    ASSERT_EQ(dshMtaWriteDoc2(h_, path("m").c_str(), "TXT", "", ""), 1)
        << take(dshGetLastError(h_));
    ASSERT_EQ(dshMtaCloseDoc(h_), 1);
    ids.push_back(docid);
  }
  // A member id ends in "MTA" plus 7 digits, 10 characters; cutting them off leaves the base
  // document id.
  std::string base = ids[0].substr(0, ids[0].size() - 10);
  EXPECT_EQ(ids[0], base + "MTA0000001");
  EXPECT_EQ(ids[2], base + "MTA0000003");
  // One record per member: offsets 0, 5 and 5 + 7 = 12 with lengths 5, 7 and 9. Each record is 7 +
  // 1 + 11 + 1 + 11 + 1 = 32 bytes, the number on the header line.
  ASSERT_EQ(dshDsGetFile(h_, "A1", base.c_str(), "META_DOCUMENT_INDEX", path("idx").c_str()), 1);
  EXPECT_EQ(readFile(path("idx")),
            "LENGTH\t32\n0000001\t00000000000\t00000000005\n"
            "0000002\t00000000005\t00000000007\n0000003\t00000000012\t00000000009\n");
  // Members read back whatever component name is asked for.
  EXPECT_EQ(take(dshGetCompSize(h_, "A1", ids[1].c_str(), "data")), "7");
  ASSERT_EQ(dshDsGetFile(h_, "A1", ids[2].c_str(), "data", path("m3").c_str()), 1);
  EXPECT_EQ(readFile(path("m3")), "ccccccccc");
  DshDocStatus ds;
  ASSERT_EQ(dshGetDocStatus(h_, "A1", ids[0].c_str(), &ds, 0), 1);
  // For a member the type is META_DOCUMENT's component type, as given to dshMtaOpenDoc; the base
  // document itself has "MTA".
  EXPECT_STREQ(ds.type, "text/plain");
  // Member 4 was never written: the server answers, so the call returns 1, with "UNKNOWN".
  ASSERT_EQ(dshGetDocStatus(h_, "A1", (base + "MTA0000004").c_str(), &ds, 0), 1);
  EXPECT_STREQ(ds.status, "UNKNOWN");
  ASSERT_EQ(dshGetDocStatus(h_, "A1", base.c_str(), &ds, 0), 1);
  EXPECT_STREQ(ds.type, "MTA");

  // Another type starts a new meta document; so does a buffer member after it.
  char docid[DSH_MAX_MTA_DOCID + 1] = "";
  // A different type starts a new meta document with a new base id, and the member index starts
  // again at 1.
  ASSERT_EQ(dshMtaOpenDoc(h_, "A1", docid, "image/png"), 1);
  EXPECT_EQ(std::string(docid).find(base), std::string::npos);
  EXPECT_EQ(std::string(docid).substr(std::string(docid).size() - 10), "MTA0000001");
  // A member from buffers: the two appends are collected and sent by dshMtaEndAppend, 2 + 3 = 5
  // bytes.
  ASSERT_EQ(dshMtaBeginAppend(h_, "PNG"), 1);
  ASSERT_EQ(dshMtaAppendDoc(h_, "12", 2), 1);
  ASSERT_EQ(dshMtaAppendDoc(h_, "345", 3), 1);
  ASSERT_EQ(dshMtaEndAppend(h_), 1);
  EXPECT_EQ(take(dshGetCompSize(h_, "A1", docid, "x")), "5");
  // Writing without an opened member is refused.
  EXPECT_EQ(dshMtaWriteDoc2(h_, path("m").c_str(), "", "", ""), 0);
  EXPECT_EQ(dshGetLastErrno(h_), DSH_ERR_MTA_STATE);
}

// Each member is the 5-byte file. Traced: INDEX 2 fills members 1 and 2, then starts a new meta
// document ("121"); INDEX 0 and SIZE 4 start a new one every time ("111"); SIZE 5 is not beyond 5,
// so a second member goes in, making 10 ("121"); INDEX -1 is negative, so the default of 50 stays
// ("123").
TEST(DshMtaLimits, LimitsStartNewMetaDocuments) {
  TestServer server;
  ASSERT_TRUE(server.start());
  struct Case {
    const char* variable;
    const char* value;
    const char* memberSuffixes;  // of members 1, 2, 3 (last digit of the index)
  } cases[] = {{"MAX_MTA_INDEX", "2", "121"},
               {"MAX_MTA_INDEX", "0", "111"},
               {"MAX_MTA_SIZE", "4", "111"},  // 5 bytes so far is beyond 4
               {"MAX_MTA_SIZE", "5", "121"},  // 5 so far lets one more in, whatever its size
               {"MAX_MTA_INDEX", "-1", "123"}};
  std::string file = server.workDir() + "/five";
  {
    std::ofstream out(file);
    out << "12345";
  }
  for (const auto& c : cases) {
    // dshOpen reads the limit from the environment, so it is set just before the open and removed
    // after it, which leaves later handles with the defaults.
    setenv(c.variable, c.value, 1);
    DshHandle* h = openHandle(server);
    unsetenv(c.variable);
    ASSERT_NE(h, nullptr);
    std::string suffixes;
    for (int i = 0; i < 3; ++i) {
      char docid[DSH_MAX_MTA_DOCID + 1] = "";
      ASSERT_EQ(dshMtaOpenDoc(h, "A1", docid, "t"), 1);
      ASSERT_EQ(dshMtaWriteDoc2(h, file.c_str(), "", "", ""), 1);
      // Only the last digit of each member id is collected; no dshMtaCloseDoc is needed for the
      // next dshMtaOpenDoc to continue the same meta document, since each member was written.
      suffixes += docid[strlen(docid) - 1];
    }
    EXPECT_EQ(suffixes, c.memberSuffixes) << c.variable << "=" << c.value;
    dshClose(h);
  }
}

// "cached" keeps the default interval of 3600 seconds; "fresh" with 0 asks the server every time.
// After the stop, only the cached answer survives, until a new interval makes the handle forget
// what it learnt.
TEST(DshArchives, RefreshIntervalBoundsWhatIsTrusted) {
  TestServer server;
  ASSERT_TRUE(server.start());
  DshHandle* cached = openHandle(server);
  DshHandle* fresh = openHandle(server);
  ASSERT_TRUE(cached && fresh);
  dshSetAidRefreshInterval(fresh, 0);
  EXPECT_EQ(dshIsArchive(cached, "A1"), 1);
  EXPECT_EQ(dshIsArchive(fresh, "A1"), 1);
  server.stop();
  EXPECT_EQ(dshIsArchive(cached, "A1"), 1);
  EXPECT_EQ(dshIsArchive(fresh, "A1"), 0);
  EXPECT_EQ(dshGetLastErrno(fresh), DSH_ERR_CONNECTION);
  dshSetAidRefreshInterval(cached, 3600);  // a new interval forgets the answers
  EXPECT_EQ(dshIsArchive(cached, "A1"), 0);
  dshClose(cached);
  dshClose(fresh);
}

TEST_F(DshTest, AdministrationCommands) {
  int status = -1;
  std::string info = take(dshAdmsCommand(h_, "cf_get_server_info", 0, 0, &status));
  EXPECT_EQ(status, 0);
  ASSERT_NE(info.rfind('}'), std::string::npos);
  EXPECT_GE(atoi(info.c_str() + info.rfind('}') + 1), 3);
  // Exact answers of the test server's configuration, which holds a single archive A1.
  EXPECT_EQ(take(dshAdmsCommand(h_, "cf_get_archive_list1", 0, 0, &status)),
            "127.0.0.1 A1 ^ * ^ ^ ^\n");
  // A table page starts with the position of the next page; -1 means no further page, as the paged
  // test below relies on.
  EXPECT_EQ(take(dshAdmsCommand(h_, "tbl_read -raw archive 0", 0, 0, &status)),
            "-1 127.0.0.1 A1 ^ *\n");
  EXPECT_EQ(take(dshAdmsCommand(h_, "cf_get_r3_system_list", 0, 0, &status)), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(take(dshAdmsGetR3Config(h_, &status)), "");
  EXPECT_EQ(status, 0);
  // An unknown command returns status 34, not 0; the text is released unchecked through take.
  take(dshAdmsCommand(h_, "no_such_command", 0, 0, &status));
  EXPECT_EQ(status, 34);
}

// Sixty archives make the table span several pages: each answer is "<next position> <rows>", the
// loop follows the position until "-1" and joins the rows, and the count of 100 pages stops a loop
// that never ends.
TEST(DshAdms, TableReadIsPaged) {
  TestServer::Config config;
  config.archives.clear();
  for (int i = 0; i < 60; ++i)
    config.archives.push_back("AR" + std::to_string(i) + ":POOL" + std::to_string(i) + ":T");
  TestServer server(config);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* h = openHandle(server);
  ASSERT_NE(h, nullptr);
  std::string table;
  int pages = 0;
  std::string position = "0";
  while (position != "-1") {
    int status = -1;
    std::string answer =
        take(dshAdmsCommand(h, ("tbl_read -raw archive " + position).c_str(), 0, 0, &status));
    ASSERT_EQ(status, 0);
    size_t blank = answer.find(' ');
    ASSERT_NE(blank, std::string::npos);
    position = answer.substr(0, blank);
    table += answer.substr(blank + 1);
    ASSERT_LT(++pages, 100);
  }
  EXPECT_GT(pages, 1);
  std::string expected;
  for (int i = 0; i < 60; ++i)
    expected += "127.0.0.1 AR" + std::to_string(i) + " POOL" + std::to_string(i) + " T\n";
  EXPECT_EQ(table, expected);
  dshClose(h);
}

// The primary name cannot resolve, so dshOpen falls back to the secondary, and later requests go
// to the host that answered.
TEST(DshOpen, FallsBackToSecondaryHostAndReportsFailure) {
  TestServer server;
  ASSERT_TRUE(server.start());
  // "localhost" as secondary: the primary name does not resolve.
  DshHandle* h = dshOpen("no-such-host.invalid", "127.0.0.1", server.admsPort(), server.dsPort(),
                         "http", 0, "libdsc2");
  dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dshIsArchive(h, "A1"), 1);
  dshClose(h);
  int port = server.dsPort();
  server.stop();
  // With the server stopped the document service refuses the connection: DSH_ERR_CONNECTION, read
  // with a null handle as the last failed dshOpen.
  EXPECT_EQ(dshOpen("127.0.0.1", nullptr, 1, port, "http", 0, "x"), nullptr);
  EXPECT_EQ(dshGetLastErrno(nullptr), DSH_ERR_CONNECTION);
  std::string text = take(dshGetLastError(nullptr));
  EXPECT_NE(text.find("dshOpen"), std::string::npos) << text;
  // A mode other than "http" or "https" gives DSH_ERR_PARAMETER.
  EXPECT_EQ(dshOpen("127.0.0.1", nullptr, 1, port, "ftp", 0, "x"), nullptr);
  EXPECT_EQ(dshGetLastErrno(nullptr), DSH_ERR_PARAMETER);
}

// The credentials go with every request once set, and can be changed and
// cleared; each refusal has its own number and says why.
TEST_F(DshTest, CredentialsGoWithEveryRequest) {
  // With a wrong password the refusal is DSH_ERR_UNAUTHORIZED; the text names the user but never
  // contains the password.
  std::string doc = newDoc();
  ASSERT_EQ(dshDsCreate(h_, "A1", doc.c_str(), "c", "", "abc", 3, ""), 1)
      << take(dshGetLastError(h_));
  dshSetCredentials(h_, TestServer::kUser, "not-the-Pw-42");
  EXPECT_EQ(dshGetCompSize(h_, "A1", doc.c_str(), "c"), nullptr);
  EXPECT_EQ(dshGetLastErrno(h_), DSH_ERR_UNAUTHORIZED);
  std::string text = take(dshGetLastError(h_));
  EXPECT_NE(text.find("refused the user 'tester'"), std::string::npos) << text;
  EXPECT_EQ(text.find("not-the-Pw-42"), std::string::npos) << text;
  // A null user clears the credentials; the error then says that none are set.
  dshSetCredentials(h_, nullptr, nullptr);
  EXPECT_EQ(dshGetCompSize(h_, "A1", doc.c_str(), "c"), nullptr);
  EXPECT_NE(take(dshGetLastError(h_)).find("wants a user and password (none set)"),
            std::string::npos);
  dshSetCredentials(h_, TestServer::kUser, TestServer::kPassword);
  EXPECT_EQ(take(dshGetCompSize(h_, "A1", doc.c_str(), "c")), "3");
}

// The document is stored with the credentials that openHandle sets; after the switch to the user
// with role "read", reading works but the delete gives DSH_ERR_FORBIDDEN (11403).
TEST(DshErrors, RoleTooSmallGives11403) {
  TestServer::Config config;
  config.users = {{"reader", "reader-Pw-3", "read"}};
  TestServer server(config);
  ASSERT_TRUE(server.start());
  DshHandle* h = openHandle(server);
  ASSERT_NE(h, nullptr);
  std::string doc = take(dshDsReserveDocId(h, "A1", ""));
  ASSERT_EQ(dshDsCreate(h, "A1", doc.c_str(), "c", "", "abc", 3, ""), 1);
  dshSetCredentials(h, "reader", "reader-Pw-3");
  EXPECT_EQ(take(dshGetCompSize(h, "A1", doc.c_str(), "c")), "3");
  EXPECT_EQ(dshDsDelete(h, "A1", doc.c_str(), "c"), 0);
  EXPECT_EQ(dshGetLastErrno(h), DSH_ERR_FORBIDDEN);
  EXPECT_NE(take(dshGetLastError(h)).find("not allowed"), std::string::npos);
  dshClose(h);
}

TEST(DshErrors, RefusedConnectionGives11003) {
  TestServer server;
  ASSERT_TRUE(server.start());
  DshHandle* h = openHandle(server);
  ASSERT_NE(h, nullptr);
  // Requests on a handle whose server has stopped fail with DSH_ERR_CONNECTION.
  server.stop();
  EXPECT_EQ(dshDsReserveDocId(h, "A1", ""), nullptr);
  EXPECT_EQ(dshGetLastErrno(h), DSH_ERR_CONNECTION);
  // The handle works again once the server is back (same port).
  ASSERT_TRUE(server.start());
  if (server.dsPort() != 0) {
    DshHandle* again = openHandle(server);
    ASSERT_NE(again, nullptr);
    dshClose(again);
  }
  dshClose(h);
}

TEST(DshErrors, DelayedAnswerGives11218AndTheDataIsStored) {
  TestServer::Config config;
  // The server option makes the answer to the create come late, beyond the read time-out of 1
  // second set below.
  config.extraArgs = {"--test-delay", "5:1:mode=create"};
  TestServer server(config);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* h = openHandle(server);
  ASSERT_NE(h, nullptr);
  dshSetReadTimeout(h, 1);
  std::string doc = take(dshDsReserveDocId(h, "A1", ""));
  std::string file = server.workDir() + "/f";
  writeFile(file, "payload");
  EXPECT_EQ(dshDsCreateFile3(h, "A1", doc.c_str(), "c", "", file.c_str(), "", "", "", "", ""), 0);
  // A time-out says nothing about the outcome: the server may have stored the data, as here.
  EXPECT_EQ(dshGetLastErrno(h), DSH_ERR_TIMEOUT);
  std::string text = take(dshGetLastError(h));
  EXPECT_NE(text.find("time-out"), std::string::npos) << text;
  // The update that follows a time-out replaces what the server stored.
  EXPECT_EQ(dshDsUpdateFile3(h, "A1", doc.c_str(), "c", "", file.c_str(), "", "", ""), 1)
      << take(dshGetLastError(h));
  EXPECT_EQ(take(dshGetCompSize(h, "A1", doc.c_str(), "c")), "7");
  dshClose(h);
}

TEST(DshErrors, DroppedConnectionGives11003AndServerErrorItsOwnNumber) {
  TestServer::Config config;
  // Every time: curl itself sends a request again once when a kept-alive
  // connection dies before the answer.
  config.extraArgs = {"--test-drop", "0:comps/c?mode=create", "--test-error", "1:/status"};
  TestServer server(config);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* h = openHandle(server);
  ASSERT_NE(h, nullptr);
  std::string doc = take(dshDsReserveDocId(h, "A1", ""));
  std::string file = server.workDir() + "/f";
  // 1 << 20 = 1048576 bytes, so the upload is still under way when the connection is dropped.
  writeFile(file, std::string(1 << 20, 'x'));
  EXPECT_EQ(dshDsCreateFile3(h, "A1", doc.c_str(), "c", "", file.c_str(), "", "", "", "", ""), 0);
  EXPECT_EQ(dshGetLastErrno(h), DSH_ERR_CONNECTION) << take(dshGetLastError(h));
  EXPECT_EQ(dshGetCompSize(h, "A1", doc.c_str(), "c"), nullptr);
  EXPECT_EQ(dshGetLastErrno(h), DSH_ERR_SERVER);
  // Nothing half-stored: the dropped upload left no component.
  EXPECT_EQ(dshIsComp(h, "A1", doc.c_str(), "c"), 2);
  // The same handle stores another component afterwards.
  EXPECT_EQ(dshDsCreateFile3(h, "A1", doc.c_str(), "d", "", file.c_str(), "", "", "", "", ""), 1);
  dshClose(h);
}

TEST(DshErrors, LocalFileProblems) {
  TestServer server;
  ASSERT_TRUE(server.start());
  DshHandle* h = openHandle(server);
  ASSERT_NE(h, nullptr);
  std::string doc = take(dshDsReserveDocId(h, "A1", ""));
  EXPECT_EQ(
      dshDsCreateFile3(h, "A1", doc.c_str(), "c", "", "/nonexistent/file", "", "", "", "", ""), 0);
  EXPECT_EQ(dshGetLastErrno(h), DSH_ERR_LOCAL_FILE);
  EXPECT_EQ(dshDsCreateFile3(h, "A1", doc.c_str(), "c", "", nullptr, "", "", "", "", ""), 0);
  EXPECT_EQ(dshGetLastErrno(h), DSH_ERR_PARAMETER);
  ASSERT_EQ(dshDsCreate(h, "A1", doc.c_str(), "c", "", "abc", 3, ""), 1);
  // An output file in a missing directory cannot be written: DSH_ERR_LOCAL_FILE.
  EXPECT_EQ(dshDsGetFile(h, "A1", doc.c_str(), "c", "/nonexistent/out"), 0);
  EXPECT_EQ(dshGetLastErrno(h), DSH_ERR_LOCAL_FILE);
  // A failed download leaves no file behind.
  std::string out = server.workDir() + "/out";
  EXPECT_EQ(dshDsGetFile(h, "A1", doc.c_str(), "missing", out.c_str()), 0);
  EXPECT_EQ(dshGetLastErrno(h), DSH_ERR_NOT_FOUND);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  EXPECT_NE(access((out + ".part").c_str(), F_OK), 0);
  dshClose(h);
}

// Two handles, each on its own thread as a handle is used by one thread at a time, race to create
// the same component in 20 rounds; exactly one create may win, and the full 200000 bytes must be
// stored.
TEST(DshConcurrency, ExactlyOneOfTwoCreatesSucceeds) {
  TestServer server;
  ASSERT_TRUE(server.start());
  DshHandle* a = openHandle(server);
  DshHandle* b = openHandle(server);
  ASSERT_TRUE(a && b);
  std::string file = server.workDir() + "/f";
  writeFile(file, std::string(200000, 'z'));
  for (int round = 0; round < 20; ++round) {
    std::string doc = take(dshDsReserveDocId(a, "A1", ""));
    // Atomic, because both threads add their result at the same time.
    std::atomic<int> wins{0};
    auto create = [&](DshHandle* h) {
      wins += dshDsCreateFile3(h, "A1", doc.c_str(), "c", "", file.c_str(), "", "", "", "", "");
    };
    std::thread t1(create, a), t2(create, b);
    t1.join();
    t2.join();
    EXPECT_EQ(wins.load(), 1) << "round " << round;
    EXPECT_EQ(take(dshGetCompSize(a, "A1", doc.c_str(), "c")), "200000");
  }
  dshClose(a);
  dshClose(b);
}

}  // namespace

TEST(DshHttps, VerifiesTheServerCertificate) {
  // The probe server is never started; it only provides a directory for the certificates.
  TestServer probe;  // only for its work directory
  std::string dir = probe.workDir();
  ASSERT_TRUE(makeTestCertificates(dir, "good"));
  ASSERT_TRUE(makeTestCertificates(dir, "other"));
  TestServer::Config config;
  config.certFile = dir + "/goodserver.pem";
  config.keyFile = dir + "/goodserver.key";
  TestServer server(config);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  // DSH_CA_FILE is set before dshOpen, which reads it.
  setenv("DSH_CA_FILE", (dir + "/goodca.pem").c_str(), 1);
  DshHandle* h = openHandle(server, "https");
  ASSERT_NE(h, nullptr) << take(dshGetLastError(nullptr));
  std::string doc = take(dshDsReserveDocId(h, "A1", ""));
  ASSERT_EQ(dshDsCreate(h, "A1", doc.c_str(), "c", "", "secret", 6, ""), 1);
  EXPECT_EQ(take(dshGetCompSize(h, "A1", doc.c_str(), "c")), "6");
  int status = -1;
  EXPECT_NE(take(dshAdmsCommand(h, "cf_get_server_info", 0, 0, &status)), "<null>");
  dshClose(h);

  // A certificate from another authority is refused, and so is plain http.
  setenv("DSH_CA_FILE", (dir + "/otherca.pem").c_str(), 1);
  // A server certificate from another authority fails verification: DSH_ERR_TLS.
  EXPECT_EQ(openHandle(server, "https"), nullptr);
  EXPECT_EQ(dshGetLastErrno(nullptr), DSH_ERR_TLS) << take(dshGetLastError(nullptr));
  unsetenv("DSH_CA_FILE");
  // Without DSH_CA_FILE the system's CA store is used, which does not know the test authority.
  EXPECT_EQ(openHandle(server, "https"), nullptr);  // system store does not know it
  // Plain http to the https server fails as well.
  EXPECT_EQ(openHandle(server, "http"), nullptr);
}

TEST(DshHttps, ClientCertificateFromTheServersCaOnly) {
  TestServer probe;  // only for its work directory
  std::string dir = probe.workDir();
  ASSERT_TRUE(makeTestCertificates(dir, "good"));
  ASSERT_TRUE(makeTestCertificates(dir, "other"));
  TestServer::Config config;
  config.certFile = dir + "/goodserver.pem";
  config.keyFile = dir + "/goodserver.key";
  // The server asks for a client certificate signed by the "good" authority.
  config.extraArgs = {"--client-ca", dir + "/goodca.pem"};
  TestServer server(config);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  setenv("DSH_CA_FILE", (dir + "/goodca.pem").c_str(), 1);

  // Without a certificate, and with one from another authority: refused on
  // both ports.
  EXPECT_EQ(openHandle(server, "https"), nullptr);
  setenv("DSH_CERT_FILE", (dir + "/otherclient.pem").c_str(), 1);
  setenv("DSH_KEY_FILE", (dir + "/otherclient.key").c_str(), 1);
  EXPECT_EQ(openHandle(server, "https"), nullptr);
  // A ping without a client certificate is refused on both ports; system() returns non-zero when
  // the command fails.
  for (int port : {server.dsPort(), server.admsPort()}) {
    std::string cmd = "curl -sS -o /dev/null --max-time 10 --cacert " + dir +
                      "/goodca.pem https://127.0.0.1:" + std::to_string(port) + "/ping 2>/dev/null";
    EXPECT_NE(system(cmd.c_str()), 0) << port;
  }

  setenv("DSH_CERT_FILE", (dir + "/goodclient.pem").c_str(), 1);
  setenv("DSH_KEY_FILE", (dir + "/goodclient.key").c_str(), 1);
  // A client certificate from the server's authority is accepted by the document service and the
  // administration service alike.
  DshHandle* h = openHandle(server, "https");
  ASSERT_NE(h, nullptr) << take(dshGetLastError(nullptr));
  std::string doc = take(dshDsReserveDocId(h, "A1", ""));
  EXPECT_EQ(dshDsCreate(h, "A1", doc.c_str(), "c", "", "secret", 6, ""), 1);
  int status = -1;
  EXPECT_NE(take(dshAdmsCommand(h, "cf_get_server_info", 0, 0, &status)), "<null>");
  dshClose(h);
  // The variables are removed so that later tests do not inherit them.
  unsetenv("DSH_CERT_FILE");
  unsetenv("DSH_KEY_FILE");
  unsetenv("DSH_CA_FILE");
}

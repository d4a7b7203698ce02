// The HTTP transport end to end against dsserver on loopback.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsserver/testing/testsupport_server.h"
#include "libdsc2/http_transport.h"
#include "libdsc2/testsupport_fixture.h"

namespace {

using dsctest::readFile;
using dsctest::writeFile;

// Each test first calls connect, which starts its own server. updatesSeen stops that server, so a
// test calls it at most once and only at its end.
class HttpTest : public dsctest::ClientTest {
 protected:
  // Starts a server with `args` and connects the client to it.
  void connect(std::vector<std::string> args = {}, const char* readTimeout = nullptr) {
    // The one archive A1 is the only id the tests use. extraArgs hands the test's switches
    // (--test-drop, --test-error, --test-delay) to the server unchanged.
    TestServer::Config config;
    config.archives = {"A1"};
    config.extraArgs = std::move(args);
    server_ = std::make_unique<TestServer>(config);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    // dscInit reads these variables, so they must be set before it runs. They point the client at
    // the ports the test server actually got, not at fixed ports.
    setenv("DSC_HTTP_DS_PORT", std::to_string(server_->dsPort()).c_str(), 1);
    setenv("DSC_ADMS_PORT", std::to_string(server_->admsPort()).c_str(), 1);
    // readTimeout (in http_create_retry.cc) calls getenv on every wait, so this value sets the
    // seconds waitAfter logs and sleeps. With null the variable is left as the environment has it.
    if (readTimeout) setenv("DSH_READ_TIMEOUT", readTimeout, 1);
    // 3600 is the update_time; 4020 and 4034 are the DSC_DEFAULT_* ports. The server's real ports
    // come from the variables set above.
    ASSERT_EQ(1, dscInit(host_.c_str(), TestServer::kUser, TestServer::kPassword, 3600, 4020, 4034))
        << dscErrorText;
  }
  // Writes `data` to a file under the test's temporary directory and returns its path, so each
  // case gets its own input file.
  std::string file(const std::string& name, const std::string& data) {
    std::string path = tmp_.file(name);
    writeFile(path, data);
    return path;
  }
  // Component updates in the server's request log (after it stopped, so
  // that requests still being served are in).
  int updatesSeen() {
    // The transport is closed before the stop so the server does not wait on the client's open
    // connection. Reading the log only after stop includes requests still being served.
    httpTransport()->close();  // lets the server end without waiting for it
    server_->stop();
    std::string log = server_->logText();
    int n = 0;
    // Counts every occurrence of the update query. at++ resumes just after each hit, so two
    // updates in the log count 2.
    for (size_t at = 0; (at = log.find("?mode=update", at)) != std::string::npos; at++) n++;
    return n;
  }
  // Counts occurrences of `text` in the client's own log, where storeFile writes "last error no: "
  // once per failed create.
  int count(const std::string& text) {
    std::string log = logText();
    int n = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at++) n++;
    return n;
  }

  std::string host_ = "127.0.0.1";
  std::unique_ptr<TestServer> server_;
};

TEST_F(HttpTest, StoresAndReadsComponentsByteForByte) {
  ASSERT_NO_FATAL_FAILURE(connect());
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX")) << dscErrorText;
  ASSERT_GT(strlen(docid), 0u);
  std::string bytes;
  // (i * 31) & 0xff cycles through all 256 byte values. Appending the name below makes each
  // component's bytes differ.
  for (int i = 0; i < 300000; i++) bytes += static_cast<char>((i * 31) & 0xff);
  // The names cover plain ASCII, non-ASCII bytes and a name with spaces, so each must survive the
  // HTTP path unchanged.
  const char* names[] = {"plain", "\xe4\xf6\xfc-\xc3\xa9", "page 1 of 2"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string path = file(std::string("in ") + name, bytes + name);
    // Both buffers start as "x" so the expectations below prove dscCpComp3 empties them when no
    // attempt failed.
    char first[DSC_ERROR_TEXT_SIZE] = "x", second[DSC_ERROR_TEXT_SIZE] = "x";
    char* f = first;
    char* s = second;
    ASSERT_EQ(1, dscCpComp3("A1", "", name, "application/octet-stream", path.c_str(), "APP", "", "",
                            "", &f, &s))
        << dscErrorText;
    EXPECT_STREQ("", first);
    EXPECT_STREQ("", second);
  }
  ASSERT_EQ(1, dscCloseDoc());
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string out = tmp_.file(std::string("out ") + name);
    ASSERT_EQ(1, dscReadComp(docid, "A1", name, out.c_str())) << dscErrorText;
    EXPECT_TRUE(readFile(out) == bytes + name);
    int64_t size = 0;
    ASSERT_EQ(1, dscGetCompSize(docid, "A1", name, &size));
    // The stored size is the pattern plus the name. For "plain" that is 300000 + 5 = 300005.
    EXPECT_EQ(static_cast<int64_t>(bytes.size() + strlen(name)), size);
    EXPECT_EQ(1, dscIsComp(docid, "A1", name));
  }
  // A missing component gives 2, not 0, from both dscIsComp and dscReadComp.
  EXPECT_EQ(2, dscIsComp(docid, "A1", "nothing"));
  EXPECT_EQ(2, dscReadComp(docid, "A1", "nothing", tmp_.file("x").c_str()));
  EXPECT_EQ(1, dscIsArchivId("A1"));
  EXPECT_EQ(0, dscIsArchivId("B9"));
  // A document that holds components is not cleaned up over HTTP.
  EXPECT_EQ(0, dscRmDoc());
}

TEST_F(HttpTest, RmDocGivesUpOnlyTheUnusedReservationOfItsOwnOpen) {
  ASSERT_NO_FATAL_FAILURE(connect());
  char status[DSC_STATUS_SIZE];
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX")) << dscErrorText;
  // The document was reserved by this open and holds nothing, so dscRmDoc gives the reservation up
  // and its status becomes UNKNOWN.
  EXPECT_EQ(1, dscRmDoc());
  ASSERT_EQ(1, dscGetStatus(docid, "A1", status, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ("UNKNOWN", status);
  EXPECT_EQ(0, dscRmDoc());  // nothing open any more

  // A document given by its id is not this open's reservation.
  char other[64] = "";
  // dscGetDocid reserves an id outside any open. Opening that id as a given id does not make it
  // this open's reservation, so dscRmDoc returns 0.
  ASSERT_EQ(1, dscGetDocid(other, "A1"));
  char given[64];
  strcpy(given, other);
  ASSERT_EQ(1, dscOpenDoc(given, "A1", "FAX"));
  EXPECT_EQ(0, dscRmDoc());
  // After the refused dscRmDoc the document is still open and takes a component under the given
  // id.
  EXPECT_EQ(1, dscCpStringComp("A1", "", "c", "text/plain", "x", 1, "")) << dscErrorText;
  EXPECT_EQ(1, dscIsComp(other, "A1", "c"));
}

TEST_F(HttpTest, SameCompComparesTheBytesOfComponentsAndMembers) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // data is 150003 bytes. shorter differs in size only, and changed keeps the size but ends in
  // "END", so both compare as 2.
  std::string data = file("data", std::string(150000, 'd') + "end");
  std::string shorter = file("shorter", std::string(150000, 'd'));
  std::string changed = file("changed", std::string(150000, 'd') + "END");
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  ASSERT_EQ(1, dscCpComp("A1", "", "c", "text/plain", data.c_str(), "")) << dscErrorText;
  char member[64] = "";
  ASSERT_EQ(1, dscMtaOpenDoc(member, "A1", "text/plain")) << dscErrorText;
  ASSERT_EQ(1, dscMtaCpComp("A1", "", "m", "text/plain", data.c_str(), "")) << dscErrorText;
  ASSERT_EQ(1, dscMtaCloseDoc());
  struct {
    const char* docid;
    std::string file;
    int same;
  } cases[] = {{docid, data, 1},
               {docid, shorter, 2},
               {docid, changed, 2},
               {member, data, 1},
               {member, changed, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.docid) + " " + c.file);
    EXPECT_EQ(c.same, dscSameComp(c.docid, "A1", "c", c.file.c_str())) << dscErrorText;
  }
  EXPECT_EQ(3, dscSameComp(docid, "A1", "nothing", data.c_str()));
  // A member id with number 9 was never written in this document, so it counts as no such
  // component (3), not as an error.
  EXPECT_EQ(3, dscSameComp((std::string(docid) + "MTA0000009").c_str(), "A1", "c", data.c_str()));
  // A local file that does not exist is an error (0), not a difference.
  EXPECT_EQ(0, dscSameComp(docid, "A1", "c", tmp_.file("missing").c_str()));
}

TEST_F(HttpTest, OpenReservesOnlyWithoutAGivenId) {
  ASSERT_NO_FATAL_FAILURE(connect());
  char docid[64] = "";
  // With an empty buffer open reserves an id. With "MYDOC1" it keeps the given id and sends no
  // reservation.
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  char given[64] = "MYDOC1";
  ASSERT_EQ(1, dscOpenDoc(given, "A1", "FAX"));
  EXPECT_STREQ("MYDOC1", given);
  // The server saw the library's check at open and one reservation.
  httpTransport()->close();
  server_->stop();
  std::vector<std::string> requests;
  std::string log = server_->logText();
  // Cuts each request out of the log from its method to the next space, e.g. "GET /ping HTTP/1.1"
  // gives "GET /ping". Requests are grouped by method, not by time, which sets the order expected
  // below.
  for (const char* what : {"GET ", "POST ", "PUT ", "DELETE "})
    for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; at++)
      requests.push_back(log.substr(at, log.find(' ', at + strlen(what)) - at));
  EXPECT_EQ((std::vector<std::string>{"GET /ping", "POST /archives/A1/docids"}), requests) << log;
}

TEST_F(HttpTest, GivenIdsAndReservations) {
  ASSERT_NO_FATAL_FAILURE(connect());
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  char given[64] = "MYDOC1";
  ASSERT_EQ(1, dscOpenDoc(given, "A1", "FAX"));
  // The copy goes into the document opened last, MYDOC1, so its size is the 4 bytes of "data".
  ASSERT_EQ(1, dscCpComp("A1", "", "c", "T", file("f", "data").c_str(), ""));
  int64_t size = 0;
  ASSERT_EQ(1, dscGetCompSize("MYDOC1", "A1", "c", &size));
  EXPECT_EQ(4, size);

  char reserved[64] = "";
  ASSERT_EQ(1, dscGetDocid(reserved, "A1"));
  EXPECT_STRNE(docid, reserved);
  char bad[64] = "";
  // An unknown archive fails at the reservation. The error text begins with that step, and the
  // caller's buffer stays empty.
  EXPECT_EQ(0, dscOpenDoc(bad, "NO SUCH", "FAX"));
  EXPECT_EQ(0u, std::string(dscErrorText)
                    .find("cannot reserve a document id; the call of function "
                          "dshDsReserveDocId() failed: '"));
  EXPECT_STREQ("", bad);
}

// One create scenario: the server's switches, the expected client-side counts of failed creates
// and waits, the updates the server saw, which error buffers got text, and the result of
// dscCpComp3.
struct CreateCase {
  const char* name;
  std::vector<std::string> serverArgs;
  const char* readTimeout;
  int failedCreates;   // creations that the client saw fail
  const char* waited;  // the wait logged, or null for none
  int updates;         // updates that reached the server
  bool firstError, secondError;
  int result;
};

class CreateThenUpdate : public HttpTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateThenUpdate, FollowsTheErrorNumber) {
  const CreateCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(connect(c.serverArgs, c.readTimeout));
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  std::string path = file("in file", "the component bytes");
  // The buffers are left uninitialised on purpose. An expected "" therefore proves dscCpComp3
  // wrote an empty string into them.
  char first[DSC_ERROR_TEXT_SIZE], second[DSC_ERROR_TEXT_SIZE];
  char* f = first;
  char* s = second;
  EXPECT_EQ(c.result, dscCpComp3("A1", "", "comp", "T", path.c_str(), "APP", "", "", "", &f, &s))
      << dscErrorText;
  EXPECT_EQ(c.failedCreates, count("last error no: "));
  // Only the wait named by the case may be logged, and only once. A case without a wait must log
  // no "waiting time of" line.
  if (c.waited)
    EXPECT_EQ(1, count(c.waited));
  else
    EXPECT_EQ(0, count("waiting time of"));
  if (c.firstError)
    EXPECT_EQ(0u, std::string(first).find("Cannot create component 'comp' of document '" +
                                          std::string(docid) + "' of archive 'A1' of type 'T'"))
        << first;
  else
    EXPECT_STREQ("", first);
  if (c.secondError)
    EXPECT_EQ(0u, std::string(second).find("Cannot create (2 attempts) component 'comp'"))
        << second;
  else
    EXPECT_STREQ("", second);
  // On success the bytes are read back. On failure the text comes from storeFile's last DSC_ERROR,
  // which follows a failed update.
  if (c.result == 1) {
    std::string out = tmp_.file("out");
    ASSERT_EQ(1, dscReadComp(docid, "A1", "comp", out.c_str())) << dscErrorText;
    EXPECT_EQ("the component bytes", readFile(out));
  } else {
    EXPECT_EQ(0u, std::string(dscErrorText).find("Cannot update component 'comp'"));
  }
  EXPECT_EQ(c.updates, updatesSeen());
}

// Traced through storeFile. A plain server error gives one failed create and then an update. A
// single lost connection gives a wait and a second create that stores, so no update. Lost
// connections throughout fill both buffers before the update. A delayed create times out, waits,
// and is updated without a second create. With DSH_READ_TIMEOUT "0" the wait is logged as 0
// seconds but dscSleep is not called.
INSTANTIATE_TEST_SUITE_P(
    Http, CreateThenUpdate,
    ::testing::Values(
        CreateCase{"other_error_updates_at_once",
                   {"--test-error", "1:mode=create"},
                   "0",
                   1,
                   nullptr,
                   1,
                   true,
                   false,
                   1},
        CreateCase{"connection_problem_creates_again",
                   {"--test-drop", "2:mode=create"},
                   "0",
                   1,
                   "went into a connection problem. waiting 0 seconds (set by "
                   "DSH_READ_TIMEOUT, default 120) for last try of create.",
                   0,
                   true,
                   false,
                   1},
        CreateCase{"second_connection_problem_updates",
                   {"--test-drop", "0:mode=create"},
                   "0",
                   2,
                   "waiting time of 0 seconds ends. doing last attempt of creation now.",
                   1,
                   true,
                   true,
                   1},
        CreateCase{"connection_problem_waits_one_second",
                   {"--test-drop", "0:mode=create"},
                   "1",
                   2,
                   "waiting time of 1 seconds ends. doing last attempt of creation now.",
                   1,
                   true,
                   true,
                   1},
        CreateCase{"timeout_waits_then_updates",
                   {"--test-delay", "3:1:mode=create"},
                   "1",
                   1,
                   "went into a client timeout. waiting 1 seconds (set by "
                   "DSH_READ_TIMEOUT, default 120) for an update.",
                   1,
                   true,
                   false,
                   1},
        CreateCase{
            "everything_fails", {"--test-error", "0:mode="}, "0", 1, nullptr, 1, true, false, 0}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return info.param.name; });

// A create with a retention period that the archive does not store as
// asked: the component fails instead of being stored weaker.
struct RetentionCase {
  const char* name;
  std::vector<std::string> serverArgs;
  const char* readTimeout;
  // True makes the test store the component first without any retention, so the archive already
  // holds a weaker copy.
  bool storedBefore;      // the component exists without retention first
  const char* retention;  // asked for
  int result;
  int updates;            // updates that reached the server
  const char* errorPart;  // in dscErrorText on failure
  // Null means dshGetCompStatus must report the component as UNKNOWN afterwards.
  const char* stored;     // retention the archive holds afterwards, or null
                          // for no component
};

class RetentionAfterCreate : public HttpTest,
                             public ::testing::WithParamInterface<RetentionCase> {};

TEST_P(RetentionAfterCreate, IsKeptOrTheComponentFails) {
  const RetentionCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(connect(c.serverArgs, c.readTimeout));
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  std::string path = file("in file", "the component bytes");
  // This create goes straight through libdsh with an empty retention period, past the
  // create-then-update policy.
  if (c.storedBefore) {
    ASSERT_EQ(1, dshDsCreateFile3(httpTransport()->handle(), "A1", docid, "comp", "T", path.c_str(),
                                  "", "", "", "", ""));
  }
  // first_error and second_error are null, which dscCpComp3 allows.
  EXPECT_EQ(c.result, dscCpComp3("A1", "", "comp", "T", path.c_str(), "", "", c.retention, "",
                                 nullptr, nullptr))
      << dscErrorText;
  if (c.result == 0) {
    EXPECT_NE(std::string(dscErrorText).find(c.errorPart), std::string::npos) << dscErrorText;
  }
  // The final state is read from the archive itself, so the check does not rely on what dscCpComp3
  // returned.
  DshCompStatus st = {};
  ASSERT_EQ(1, dshGetCompStatus(httpTransport()->handle(), "A1", docid, "comp", &st, 1));
  if (c.stored) {
    EXPECT_STREQ("ONLINE", st.status);
    EXPECT_STREQ(c.stored, st.retentionPeriod);
  } else {
    EXPECT_STREQ("UNKNOWN", st.status);
  }
  EXPECT_EQ(c.updates, updatesSeen());
}

INSTANTIATE_TEST_SUITE_P(
    Http, RetentionAfterCreate,
    ::testing::Values(
        // The server refuses the value: the update would store the
        // component without any retention.
        RetentionCase{"refused_value_is_not_updated",
                      {},
                      "0",
                      false,
                      "bogus",
                      0,
                      0,
                      "the server refused the call of function dshDsCreateFile3(), so no "
                      "update is tried: '",
                      nullptr},
        // The first two creates never reach the store: a third one does,
        // with the retention, where an update would store it without.
        RetentionCase{"lost_creates_are_created_again",
                      {"--test-drop", "2:mode=create"},
                      "0",
                      false,
                      "30",
                      1,
                      0,
                      "",
                      "30"},
        RetentionCase{"no_create_gets_through",
                      {"--test-drop", "0:mode=create"},
                      "0",
                      false,
                      "30",
                      0,
                      0,
                      "is not in the archive and cannot be created with the "
                      "retention period '30'",
                      nullptr},
        // The component is there without protection; an update would keep
        // that, so it is left alone.
        RetentionCase{"existing_unprotected_component_fails",
                      {},
                      "0",
                      true,
                      "30",
                      0,
                      0,
                      "is in the archive with the retention period '', not with '30' as asked",
                      ""},
        // The timed-out create was stored: the update of the same bytes
        // keeps its retention.
        RetentionCase{"timed_out_create_is_updated",
                      {"--test-delay", "3:1:mode=create"},
                      "1",
                      false,
                      "30",
                      1,
                      1,
                      "",
                      "30"}),
    [](const ::testing::TestParamInfo<RetentionCase>& info) { return info.param.name; });

// The server refuses the 300-character type, so dshRefusedRequest holds and storeBuffer returns
// without sending an update.
TEST_F(HttpTest, RefusedBufferCreateIsNotUpdated) {
  ASSERT_NO_FATAL_FAILURE(connect());
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  std::string tooLong(300, 't');  // a type the server refuses
  EXPECT_EQ(0, dscCpStringComp("A1", "", "buf", tooLong.c_str(), "abc", 3, ""));
  EXPECT_EQ(0, updatesSeen());
}

// dscSleep is assignable. recordWait keeps the requested seconds instead of sleeping, so the test
// does not block for 120 seconds.
std::vector<int> waits;
void recordWait(int seconds) { waits.push_back(seconds); }

// With DSH_READ_TIMEOUT unset, readTimeout falls back to 120. Every create is dropped, yet
// waitAfter runs only once, after the first failure, before the update stores the component.
TEST_F(HttpTest, WaitIs120SecondsWithoutReadTimeout) {
  ASSERT_NO_FATAL_FAILURE(connect({"--test-drop", "0:mode=create"}));
  waits.clear();
  dscSleep = recordWait;
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  EXPECT_EQ(1, dscCpComp("A1", "", "c", "T", file("f", "x").c_str(), ""));
  EXPECT_EQ(std::vector<int>{120}, waits);
  EXPECT_TRUE(logged("waiting 120 seconds (set by DSH_READ_TIMEOUT, default 120)"));
}

TEST_F(HttpTest, SecondaryHostTakesOver) {
  // The primary host gets no answer, so the connection must come from DSC_HTTP_SECONDARY_HOST,
  // which dscInit reads.
  host_ = "127.0.0.2";  // nobody listens there
  setenv("DSC_HTTP_SECONDARY_HOST", "127.0.0.1", 1);
  ASSERT_NO_FATAL_FAILURE(connect());
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX")) << dscErrorText;
  ASSERT_EQ(1, dscCpComp("A1", "", "c", "T", file("f", "abc").c_str(), ""));
  int64_t size = 0;
  ASSERT_EQ(1, dscGetCompSize(docid, "A1", "c", &size));
  EXPECT_EQ(3, size);
  EXPECT_TRUE(
      logged("secondary host (no primary host accessable) "
             "(DSC_HTTP_SECONDARY_HOST)     = '127.0.0.1'"));
}

TEST_F(HttpTest, MetaDocumentMembersDelegateToTheLibrary) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::vector<std::string> ids;
  for (const char* data : {"first", "second!", "third...."}) {
    char docid[64] = "";
    ASSERT_EQ(1, dscMtaOpenDoc(docid, "A1", "text/plain")) << dscErrorText;
    ASSERT_EQ(1, dscMtaCpComp("A1", "", "data", "text/plain", file("m", data).c_str(), ""))
        << dscErrorText;
    ASSERT_EQ(1, dscMtaCloseDoc()) << dscErrorText;
    EXPECT_EQ(1, dscIsMta(docid));
    ids.push_back(docid);
  }
  // The base id is the member id up to "MTA". Members are numbered in order, so the second one
  // ends in 0000002.
  std::string base = ids[0].substr(0, ids[0].find("MTA"));
  EXPECT_EQ(base + "MTA0000002", ids[1]);
  std::string out = tmp_.file("out");
  // Reading a member id under the name META_DOCUMENT yields that member's own bytes only.
  ASSERT_EQ(1, dscReadComp(ids[1].c_str(), "A1", "META_DOCUMENT", out.c_str()));
  EXPECT_EQ("second!", readFile(out));
  int64_t size = 0;
  ASSERT_EQ(1, dscGetCompSize(base.c_str(), "A1", "META_DOCUMENT_INDEX", &size));
  // The expected index size for three members is 10 + 3 * 32 = 106 bytes.
  EXPECT_EQ(10 + 3 * 32, size);

  // dscMtaOpenDoc needs an empty buffer, so a buffer already holding "X" makes it fail.
  char busy[64] = "X";
  EXPECT_EQ(0, dscMtaOpenDoc(busy, "A1", "T"));
}

TEST_F(HttpTest, ListsAndStatusOverTheLibrary) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_GE(dscGetAdmsVersion(), 2);
  ASSERT_EQ(1, updateAidList(1)) << dscErrorText;
  ASSERT_FALSE(dsc.aidList.empty());
  EXPECT_STREQ("A1", dsc.aidList[0].aid);

  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  ASSERT_EQ(1, dscCpComp("A1", "", "c", "image/tiff", file("f", "abc").c_str(), ""));
  char status[DSC_STATUS_SIZE], type[DSC_TYPE_SIZE], date[DSC_DATE_SIZE], time[DSC_TIME_SIZE];
  ASSERT_EQ(1, dscGetStatus(docid, "A1", status, type, date, time, 1));
  EXPECT_STREQ("ONLINE", status);
  EXPECT_EQ(8u, strlen(date));
  EXPECT_EQ(1, dscNrCompsOfType(docid, "A1", "image/tiff"));
  ASSERT_EQ(1, dscAppendComp(docid, "A1", "c", "image/tiff", "def", 3, "", 0));
  int64_t size = 0;
  ASSERT_EQ(1, dscGetCompSize(docid, "A1", "c", &size));
  EXPECT_EQ(6, size);
  // A locked document refuses the deletion of its component until it is unlocked again.
  ASSERT_EQ(1, dscSetLock(docid, "A1", 1));
  EXPECT_EQ(0, dscDelComp(docid, "A1", "c"));
  ASSERT_EQ(1, dscSetLock(docid, "A1", 0));
  ASSERT_EQ(1, dscDelComp(docid, "A1", "c"));
  // The R/3 searches are RPC only, so over HTTP they fail with this text. The status buffer is
  // reused as a 4-byte result.
  EXPECT_EQ(0, dscAttrSearchR3(docid, "A1", "c", "a", "b", status, 4));
  EXPECT_EQ(0u,
            std::string(dscErrorText).find("the function call dscAttrSearchR3() is not supported"));
  StringArray hosts;
  EXPECT_EQ(0, dscGetScanHostList("x", hosts));
}

// dscParseSize follows strtoll with base 0: "0x" gives hex, a leading 0 gives octal, and
// whitespace before and after the digits is accepted. Empty text, text with no number, or a value
// past INT64_MAX gives 0.
TEST(SizeText, ReadAsStrtollBaseZero) {
  struct {
    const char* text;
    int ok;
    int64_t size;
  } cases[] = {{"0x10", 1, 16},
               {"010", 1, 8},
               {"123", 1, 123},
               {"  42\n", 1, 42},
               {"9223372036854775807", 1, INT64_MAX},
               {"", 0, 0},
               {"abc", 0, 0},
               {"99999999999999999999", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Preset to -1 so a parse that reports success but leaves size unset shows up; a failed
    // parse's size is not checked.
    int64_t size = -1;
    EXPECT_EQ(c.ok, dscParseSize(c.text, &size));
    if (c.ok) {
      EXPECT_EQ(c.size, size);
    }
  }
}

}  // namespace

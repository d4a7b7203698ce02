// The client's decisions when it stores a component, over the in-memory
// transport: what follows a failed create under HTTP's policy
// (HttpCreateRetry) and without it, retention periods, the texts the caller
// gets. The transports themselves: http_e2e_test.cc (real server),
// rpc_transport_test.cc.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libdsc2/http_create_retry.h"
#include "libdsc2/testsupport_fixture.h"
#include "libdsh/dsh.h"

namespace {

using dsctest::FakeTest;
using Calls = std::vector<std::string>;

// Failures as the HTTP transport leaves them: libdsh's error numbers.
TransportError refused() { return dsctest::failure(DSH_ERR_BAD_REQUEST, "bad request"); }
// Each helper builds a failure carrying the libdsh error number the HTTP transport would leave,
// which the retry policy uses to choose what follows.
TransportError timeout() { return dsctest::failure(DSH_ERR_TIMEOUT, "timed out"); }
TransportError lost() { return dsctest::failure(DSH_ERR_CONNECTION, "connection lost"); }
TransportError serverFault() { return dsctest::failure(DSH_ERR_SERVER, "server fault"); }
// Number 0 with reported set marks a failure whose text is final. The cases expect that text in
// dscErrorText unchanged, with no further write and no first or second error text.
TransportError reported() {
  TransportError e = dsctest::failure(0, "can't copy file as component to DS");
  e.reported = true;
  return e;
}

// One row of the create-then-update table: createFaults fail successive createFile calls in order,
// updateFails fails the next updateFile, and the rest is what the call must produce.
struct CreateCase {
  const char* name;
  std::vector<TransportError> createFaults;
  bool updateFails;
  Calls calls;              // the transport's writes, in order
  std::vector<int> sleeps;  // seconds waited
  const char* waited;       // the wait logged, or null
  // Whether first_error or second_error must start with the create-failure texts checked below.
  bool firstError, secondError;
  // dscCpComp3's return, 1 or 0.
  int result;
  const char* error;  // start of dscErrorText on failure
};

// The in-memory transport under HTTP's create-then-update policy.
class RetryTest : public FakeTest {
 protected:
  // The base SetUp runs first so that dsc.transport holds the fake before it is moved inside
  // HttpCreateRetry; calls still reach the fake and are recorded there.
  void SetUp() override {
    FakeTest::SetUp();
    dsc.transport = std::make_unique<HttpCreateRetry>(std::move(dsc.transport));
  }
};

class CreateThenUpdate : public RetryTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateThenUpdate, FollowsTheFailure) {
  const CreateCase& c = GetParam();
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  // failNext is called once per fault, so two lost() entries fail the first two creates.
  for (const TransportError& e : c.createFaults) fake_->failNext("createFile", e);
  if (c.updateFails) fake_->failNext("updateFile", serverFault());
  std::string path = file("in file", "the component bytes");
  // Both buffers start as "x" so the checks below can tell they were emptied when no text belongs
  // there.
  char first[DSC_ERROR_TEXT_SIZE] = "x", second[DSC_ERROR_TEXT_SIZE] = "x";
  char* f = first;
  char* s = second;
  EXPECT_EQ(c.result, dscCpComp3("A1", "", "comp", "T", path.c_str(), "APP", "", "", "", &f, &s))
      << dscErrorText;
  Calls writes;
  // Only calls containing "File(", such as createFile and updateFile, are kept, so a compState
  // call does not enter the comparison.
  for (const std::string& call : fake_->calls)
    if (call.find("File(") != std::string::npos) writes.push_back(call);
  EXPECT_EQ(c.calls, writes);
  EXPECT_EQ(c.sleeps, sleeps_);
  // A case with no wait must log no "waiting time of" line at all.
  if (c.waited)
    EXPECT_TRUE(logged(c.waited)) << logText();
  else
    EXPECT_FALSE(logged("waiting time of"));
  if (c.firstError)
    EXPECT_EQ(0u, std::string(first).find("Cannot create component 'comp' of document 'F000001' "
                                          "of archive 'A1' of type 'T' of app_type='APP'"))
        << first;
  else
    EXPECT_STREQ("", first);
  if (c.secondError)
    EXPECT_EQ(0u, std::string(second).find("Cannot create (2 attempts) component 'comp'"))
        << second;
  else
    EXPECT_STREQ("", second);
  // F000001 is the id the fake gives the first opened document; on success it must hold the file's
  // bytes. On failure only the start of dscErrorText is compared.
  if (c.result == 1)
    EXPECT_EQ("the component bytes", fake_->docs["F000001"]["comp"].data);
  else
    EXPECT_EQ(0u, std::string(dscErrorText).find(c.error)) << dscErrorText;
}

const char* kCreate = "createFile(F000001,comp)";
const char* kUpdate = "updateFile(F000001,comp)";

// A server fault updates at once. One lost connection waits 120 seconds and creates again, and a
// second loss then updates. A timeout waits, then updates. A refusal or an already reported
// failure ends the call with 0. An update that fails too names both functions in the text.
INSTANTIATE_TEST_SUITE_P(
    Fake, CreateThenUpdate,
    ::testing::Values(
        CreateCase{"stored_at_once", {}, false, {kCreate}, {}, nullptr, false, false, 1, ""},
        CreateCase{"other_error_updates_at_once",
                   {serverFault()},
                   false,
                   {kCreate, kUpdate},
                   {},
                   nullptr,
                   true,
                   false,
                   1,
                   ""},
        CreateCase{"connection_problem_creates_again",
                   {lost()},
                   false,
                   {kCreate, kCreate},
                   {120},
                   "went into a connection problem. waiting 120 seconds (set by "
                   "DSH_READ_TIMEOUT, default 120) for last try of create.",
                   true,
                   false,
                   1,
                   ""},
        CreateCase{"second_connection_problem_updates",
                   {lost(), lost()},
                   false,
                   {kCreate, kCreate, kUpdate},
                   {120},
                   "waiting time of 120 seconds ends. doing last attempt of "
                   "creation now.",
                   true,
                   true,
                   1,
                   ""},
        CreateCase{"timeout_waits_then_updates",
                   {timeout()},
                   false,
                   {kCreate, kUpdate},
                   {120},
                   "went into a client timeout. waiting 120 seconds (set by "
                   "DSH_READ_TIMEOUT, default 120) for an update.",
                   true,
                   false,
                   1,
                   ""},
        CreateCase{"refused_is_not_updated",
                   {refused()},
                   false,
                   {kCreate},
                   {},
                   nullptr,
                   true,
                   false,
                   0,
                   "Cannot create component 'comp' of document 'F000001' of "
                   "archive 'A1' of type 'T' of app_type='APP' of timestamp='' "
                   "of retention_period='' of storage_tier='': the server "
                   "refused the call of function dshDsCreateFile3(), so no "
                   "update is tried: 'bad request'"},
        CreateCase{"reported_failure_is_final",
                   {reported()},
                   false,
                   {kCreate},
                   {},
                   nullptr,
                   false,
                   false,
                   0,
                   "can't copy file as component to DS"},
        CreateCase{"everything_fails",
                   {serverFault()},
                   true,
                   {kCreate, kUpdate},
                   {},
                   nullptr,
                   true,
                   false,
                   0,
                   "Cannot update component 'comp' of document 'F000001' of "
                   "archive 'A1' of type 'T' of app_type='APP' of "
                   "timestamp='' of retention_period='' of storage_tier='': "
                   "the call of function dshDsCreateFile3() and "
                   "dshDsUpdateFile3() failed: 'server fault'"}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return info.param.name; });

TEST_F(RetryTest, ReadTimeoutSetsTheWait) {
  // "0" sets the wait to zero seconds, so no sleep is recorded, yet the timeout still leads to an
  // update; setenv's last argument 1 overwrites any value already set.
  setenv("DSH_READ_TIMEOUT", "0", 1);
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  fake_->failNext("createFile", timeout());
  EXPECT_EQ(1, dscCpComp("A1", "", "c", "T", file("f", "x").c_str(), ""));
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(logged("waiting time of 0 seconds ends. doing an update now."));
}

// A create with a retention period that failed, though not refused: the
// archive is asked what it holds before anything is updated.
struct RetentionCase {
  const char* name;
  // "" is a component present with an empty period, unlike null, which means no component is
  // present.
  const char* before;  // retention of a component there before, or null
  std::vector<TransportError> createFaults;
  // Fails the compState query that asks the archive what it holds.
  bool stateFails;
  int result;
  Calls calls;
  const char* error;   // part of dscErrorText on failure
  const char* stored;  // retention the archive holds afterwards, or null
};

class RetentionAfterCreate : public RetryTest,
                             public ::testing::WithParamInterface<RetentionCase> {};

// Each row queues its create faults, then asks dscCpComp2 for the retention period "30".
TEST_P(RetentionAfterCreate, IsKeptOrTheComponentFails) {
  const RetentionCase& c = GetParam();
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  // Seeds an earlier component "old" under the id just opened, carrying the row's period.
  if (c.before) fake_->docs[docid]["comp"] = {"old", "T", c.before};
  for (const TransportError& e : c.createFaults) fake_->failNext("createFile", e);
  if (c.stateFails) fake_->failNext("compState", serverFault());
  std::string path = file("in", "the component bytes");
  EXPECT_EQ(c.result, dscCpComp2("A1", "", "comp", "T", path.c_str(), "", "", "30"))
      << dscErrorText;
  Calls calls;
  // Only calls naming this component are kept, so the creates, the state query and the update
  // appear in order.
  for (const std::string& call : fake_->calls)
    if (call.find("(F000001,comp)") != std::string::npos) calls.push_back(call);
  EXPECT_EQ(c.calls, calls);
  if (c.result == 0) {
    EXPECT_NE(std::string::npos, std::string(dscErrorText).find(c.error)) << dscErrorText;
  }
  // A null stored means the archive must hold no "comp"; otherwise its period must equal stored.
  if (c.stored) {
    ASSERT_EQ(1u, fake_->docs[docid].count("comp"));
    EXPECT_EQ(c.stored, fake_->docs[docid]["comp"].retentionPeriod);
  } else {
    EXPECT_EQ(0u, fake_->docs[docid].count("comp"));
  }
}

const char* kState = "compState(F000001,comp)";

// After two lost creates the state query finds no component, so a third create stores it with
// "30", and a third loss fails the call. A server fault while "comp" is held with '' fails, since
// an update keeps ''. A timed-out create that did land with "30" is updated. A refusal skips the
// query, and a failed query fails the call.
INSTANTIATE_TEST_SUITE_P(
    Fake, RetentionAfterCreate,
    ::testing::Values(RetentionCase{"refused_value_is_not_updated",
                                    nullptr,
                                    {refused()},
                                    false,
                                    0,
                                    {kCreate},
                                    "the server refused the call of function "
                                    "dshDsCreateFile3(), so no update is tried: '",
                                    nullptr},
                      // Two creates that never reached the archive: a third one stores
                      // the component with its period, where an update would not.
                      RetentionCase{"lost_creates_are_created_again",
                                    nullptr,
                                    {lost(), lost()},
                                    false,
                                    1,
                                    {kCreate, kCreate, kState, kCreate},
                                    "",
                                    "30"},
                      RetentionCase{"no_create_gets_through",
                                    nullptr,
                                    {lost(), lost(), lost()},
                                    false,
                                    0,
                                    {kCreate, kCreate, kState, kCreate},
                                    "component 'comp' of document 'F000001' of archive 'A1' "
                                    "is not in the archive and cannot be created with the "
                                    "retention period '30' (an update would store it "
                                    "without); the call of function dshDsCreateFile3() "
                                    "failed: 'connection lost'",
                                    nullptr},
                      RetentionCase{"existing_unprotected_component_fails",
                                    "",
                                    {serverFault()},
                                    false,
                                    0,
                                    {kCreate, kState},
                                    "is in the archive with the retention period '', not "
                                    "with '30' as asked; an update cannot change that",
                                    ""},
                      // The timed-out create was stored: the update keeps its period.
                      RetentionCase{"timed_out_create_is_updated",
                                    "30",
                                    {timeout()},
                                    false,
                                    1,
                                    {kCreate, kState, kUpdate},
                                    "",
                                    "30"},
                      RetentionCase{"archive_cannot_be_asked",
                                    nullptr,
                                    {serverFault()},
                                    true,
                                    0,
                                    {kCreate, kState},
                                    "cannot make sure that component 'comp' of document "
                                    "'F000001' of archive 'A1' gets the retention period "
                                    "'30'; the call of function dshGetCompStatus() failed: "
                                    "'server fault'",
                                    nullptr}),
    [](const ::testing::TestParamInfo<RetentionCase>& info) { return info.param.name; });

// By default the fake reports the digest "0123abcd", which must appear in the level-3 line with
// the component and document names.
TEST_F(FakeTest, StoredComponentsLeaveTheirDigestInTheLog) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  ASSERT_EQ(1, dscCpComp("A1", "", "c", "T", file("f", "x").c_str(), ""));
  EXPECT_TRUE(logged("component 'c' of document 'F000001' stored, SHA-256 0123abcd\n"));
  // A transport that tells no digest leaves no line.
  fake_->digest = nullptr;
  ASSERT_EQ(1, dscCpComp("A1", "", "d", "T", file("f", "x").c_str(), ""));
  EXPECT_FALSE(logged("component 'd' of document"));
}

TEST_F(RetryTest, BufferComponentsAreUpdatedUnlessRefused) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  // The first store creates "b". The second finds it there, so the policy falls back to
  // updateBuffer and the data becomes "de".
  ASSERT_EQ(1, dscCpStringComp("A1", "", "b", "T", "abc", 3, ""));
  ASSERT_EQ(1, dscCpStringComp("A1", "", "b", "T", "de", 2, ""));  // exists
  EXPECT_EQ("de", fake_->docs[docid]["b"].data);
  EXPECT_EQ(1, fake_->count("updateBuffer"));

  // A refused create is not updated: the count stays 1 and the text names both calls.
  fake_->failNext("createBuffer", refused());
  EXPECT_EQ(0, dscCpStringComp("A1", "", "r", "T", "x", 1, "APP"));
  EXPECT_EQ(1, fake_->count("updateBuffer"));
  EXPECT_STREQ(
      "cannot create component 'r' of document 'F000001' of archive "
      "'A1' of type 'T' of app_type='APP': the call of function "
      "dshDsCreate() and dshDsUpdate() failed: 'bad request'",
      dscErrorText);

  // A reported failure's text reaches dscErrorText unchanged, again with no update.
  fake_->failNext("createBuffer", reported());
  EXPECT_EQ(0, dscCpStringComp("A1", "", "r", "T", "x", 1, ""));
  EXPECT_EQ(1, fake_->count("updateBuffer"));
  EXPECT_STREQ("can't copy file as component to DS", dscErrorText);

  // A null buffer with len 1 is refused by the argument check.
  EXPECT_EQ(0, dscCpStringComp("A1", "", "r", "T", nullptr, 1, ""));
  EXPECT_STREQ("wrong function parameter: name='r' len=1", dscErrorText);
}

// Without HTTP's policy (the RPC transport) a failed create ends the call,
// whatever the failure: nothing is waited for, created again or updated.
TEST_F(FakeTest, WithoutThePolicyAFailedCreateIsFinal) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  // Each failure kind is tried in turn, and none of them leads to a second call.
  for (const TransportError& e : {serverFault(), lost(), timeout(), refused()}) {
    SCOPED_TRACE(e.text);
    // The calls are cleared each round so the comparison sees only this round's create.
    fake_->calls.clear();
    fake_->failNext("createFile", e);
    std::string path = file("in", "bytes");
    EXPECT_EQ(0, dscCpComp2("A1", "", "comp", "T", path.c_str(), "", "", "30"));
    EXPECT_EQ(Calls{"createFile(F000001,comp)"}, fake_->calls);
    // The text carries the transport's own text after the document and archive, with no type or
    // app_type.
    EXPECT_EQ(
        "cannot create component 'comp' of document 'F000001' of archive 'A1': '" + e.text + "'",
        std::string(dscErrorText));
    // Buffer stores behave alike: a failed createBuffer is never followed by updateBuffer.
    fake_->failNext("createBuffer", e);
    EXPECT_EQ(0, dscCpStringComp("A1", "", "b", "T", "x", 1, ""));
    EXPECT_EQ(0, fake_->count("updateBuffer"));
  }
  // No failure slept, and the document never gained a component.
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(fake_->docs[docid].empty());
}

TEST_F(FakeTest, ArgumentsAreCheckedBeforeTheTransport) {
  // The error buffers start as "old" to show that the argument failure empties them.
  char first[DSC_ERROR_TEXT_SIZE] = "old", second[DSC_ERROR_TEXT_SIZE] = "old";
  char* f = first;
  char* s = second;
  EXPECT_EQ(0, dscCpComp3("A1", "", "c", "T", nullptr, "", "", "", "", &f, &s));
  EXPECT_STREQ("wrong function parameter: name='c' file='NULL'", dscErrorText);
  EXPECT_STREQ("", first);
  EXPECT_STREQ("", second);
  // Each of these lacks a required pointer: docid, docid, archiv_id and name in turn.
  EXPECT_EQ(0, dscOpenDoc(nullptr, "A1", "T"));
  EXPECT_EQ(0, dscGetDocid(nullptr, "A1"));
  int64_t size = 0;
  EXPECT_EQ(0, dscGetCompSize("D", nullptr, "c", &size));
  EXPECT_EQ(0, dscIsComp("D", "A1", nullptr));
  // Every rejection happened before any transport call.
  EXPECT_TRUE(fake_->calls.empty());
}

}  // namespace

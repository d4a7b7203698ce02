// The dsh... functions over a stub engine (no socket): what they send, how
// they turn faults and refusals into error numbers and texts, retries
// through outages, timeouts, credentials, and answers they must refuse.
// Over a real dsserver: dsh_e2e_test.cc, outage_e2e_test.cc.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libbase/testsupport_files.h"
#include "libdsh/dsh.h"
#include "libdsh/http_engine.h"
#include "libdswire/digest.h"
#include "libdswire/wire.h"

namespace {

// What the stub answers to one request.
struct Answer {
  // When this is not kNone, perform fails with this fault and the cause "stub fault", and the
  // status, headers and body are never used.
  EngineFault fault = EngineFault::kNone;
  long status = 200;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// What the stub was asked.
struct Sent {
  EngineRequest request;
  // The request body exactly as the stub read it; it stays empty when the request carries no body.
  std::string body;
};

// Shared by a test and its stub: each perform call takes one answer from the front of answers and
// records one entry in sent, even a request whose body could not be read.
struct Script {
  std::deque<Answer> answers;
  std::vector<Sent> sent;
  // Runs only for requests with a body, after the client has prepared the request and before the
  // first read, so a test can change the data source in between.
  std::function<void()> beforeBody;  // called before a body is read
};

// An HttpEngine that answers from a Script instead of a socket, so tests can count and inspect
// every request the client makes.
class StubEngine : public HttpEngine {
 public:
  explicit StubEngine(Script* script) : script_(script) {}
  // Reads any body, records the request, then takes the next scripted answer and feeds it through
  // the header and data callbacks as a real transfer would; every failure returns false with a
  // fault and a cause in result.
  bool perform(const EngineRequest& request, const std::function<void(const char*, size_t)>& header,
               const std::function<bool(long, const char*, size_t)>& data,
               EngineResult* result) override {
    Sent sent{request, ""};
    *result = EngineResult();
    if (request.body) {
      if (script_->beforeBody) script_->beforeBody();
      char piece[7];  // small pieces: the body is read as an engine reads it
      ssize_t n;
      while ((n = request.body->read(piece, sizeof piece)) > 0) sent.body.append(piece, n);
      // The request is recorded before the failure is reported, so tests still count one request
      // sent.
      if (n < 0) {
        script_->sent.push_back(sent);
        result->fault = EngineFault::kConnection;
        result->cause = "callback aborted";
        return false;
      }
    }
    script_->sent.push_back(sent);
    // With no answer left, an unexpected extra request shows up as kNotReached, which the failure
    // cases map to an unreachable server.
    if (script_->answers.empty()) {
      result->fault = EngineFault::kNotReached;
      result->cause = "no answer scripted";
      return false;
    }
    Answer a = script_->answers.front();
    script_->answers.pop_front();
    if (a.fault != EngineFault::kNone) {
      result->fault = a.fault;
      result->cause = "stub fault";
      return false;
    }
    result->status = a.status;
    // The reason word is always X; only the code varies between answers.
    std::string status = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
    header(status.data(), status.size());
    for (const std::string& h : a.headers) {
      std::string line = h + "\r\n";
      header(line.data(), line.size());
    }
    // In two pieces, as a body arrives.
    size_t half = a.body.size() / 2;
    // A false from the data callback means the client refused the body, which the stub reports as
    // a connection fault with its own cause.
    if (!data(a.status, a.body.data(), half) ||
        !data(a.status, a.body.data() + half, a.body.size() - half)) {
      result->fault = EngineFault::kConnection;
      result->cause = "write callback refused";
      return false;
    }
    return true;
  }

 private:
  Script* script_;
};

Answer ok(std::string body = "") { return Answer{EngineFault::kNone, 200, {}, std::move(body)}; }
Answer status(long code, std::string body) {
  return Answer{EngineFault::kNone, code, {}, std::move(body)};
}
// Status 0 is never read, because a fault answer stops perform before any status is given.
Answer fault(EngineFault f) { return Answer{f, 0, {}, ""}; }

// Copies the last error text and frees the library's copy; a null text becomes an empty string.
std::string lastError(DshHandle* h) {
  char* text = dshGetLastError(h);
  std::string out = text ? text : "";
  dshFree(text);
  return out;
}

// Each test starts with an open handle whose ping was answered and then removed from sent, so
// index 0 is the test's own first request.
class DshStub : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that the defaults the tests expect (30 seconds to connect, 120 to read) are not
    // replaced from the environment.
    unsetenv("DSH_READ_TIMEOUT");
    unsetenv("DSH_CONNECT_TIMEOUT");
    // The ping of dshOpen: a server that takes the digest behind the data.
    script_.answers.push_back(
        Answer{EngineFault::kNone,
               200,
               {std::string(wire::kDigestSuffixHeader) + ": " + wire::kDigestSuffixKind},
               "pong"});
    // In "http" mode the URLs use the second port, 8080, as the ping URL checked below shows.
    h_ = dshOpenWithEngine(std::make_unique<StubEngine>(&script_), "archive.test", nullptr, 4060,
                           8080, "http", "tests");
    ASSERT_NE(nullptr, h_);
    ASSERT_EQ(1u, script_.sent.size());
    EXPECT_EQ("http://archive.test:8080/ping", script_.sent[0].request.url);
    script_.sent.clear();
  }
  void TearDown() override { dshClose(h_); }

  Script script_;
  DshHandle* h_ = nullptr;
};

// ---- errors ----

struct FailureCase {
  const char* name;
  Answer answer;
  // The error number dshGetLastErrno must give after the failure.
  int number;
  const char* text;  // the whole error text
  // The value dshServerUnreachable must give afterwards, 1 or 0.
  int unreachable;
};

class DshFailures : public DshStub, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DshFailures, BecomeTheirNumberAndText) {
  const FailureCase& c = GetParam();
  script_.answers.push_back(c.answer);
  // The delete fails and returns 0 for every case, so the error number and text are what tell the
  // cases apart.
  EXPECT_EQ(0, dshDsDelete(h_, "A1", "D1", "c"));
  EXPECT_EQ(c.number, dshGetLastErrno(h_));
  EXPECT_EQ(c.text, lastError(h_));
  EXPECT_EQ(c.unreachable, dshServerUnreachable(h_));
  // This fixture sets no outage wait, so even a fault that marks the server unreachable is not
  // sent again.
  ASSERT_EQ(1u, script_.sent.size());  // without an outage wait, nothing is sent again
  EXPECT_EQ("DELETE", script_.sent[0].request.method);
  EXPECT_EQ("http://archive.test:8080/archives/A1/docs/D1/comps/c", script_.sent[0].request.url);
  EXPECT_TRUE(script_.sent[0].request.freshConnection);  // a delete never goes twice
}

// The cases show the split: a 503 "ending" and kNotReached mark the server unreachable, while
// kBroken, kTls, kBadUrl and kTimeout do not; the time-out text names the default of 120 seconds.
INSTANTIATE_TEST_SUITE_P(
    Stub, DshFailures,
    ::testing::Values(
        FailureCase{"not_found", status(404, "no-component: no such component\r\n"),
                    DSH_ERR_NOT_FOUND,
                    "dshDsDelete: server archive.test:8080: no-component: no such component "
                    "(HTTP 404)",
                    0},
        FailureCase{"server_fault_without_text", status(500, ""), DSH_ERR_SERVER,
                    "dshDsDelete: server archive.test:8080: refused (HTTP 500)", 0},
        FailureCase{"ending_server", status(503, "ending"), DSH_ERR_UNAVAILABLE,
                    "dshDsDelete: server archive.test:8080: ending (HTTP 503)", 1},
        FailureCase{"not_reached", fault(EngineFault::kNotReached), DSH_ERR_CONNECTION,
                    "dshDsDelete: server archive.test:8080: connection problem: stub fault", 1},
        FailureCase{"broken", fault(EngineFault::kBroken), DSH_ERR_CONNECTION,
                    "dshDsDelete: server archive.test:8080: connection problem: stub fault", 0},
        FailureCase{"tls", fault(EngineFault::kTls), DSH_ERR_TLS,
                    "dshDsDelete: server archive.test:8080: stub fault", 0},
        FailureCase{"bad_url", fault(EngineFault::kBadUrl), DSH_ERR_PARAMETER,
                    "dshDsDelete: server archive.test:8080: stub fault", 0},
        FailureCase{"timeout", fault(EngineFault::kTimeout), DSH_ERR_TIMEOUT,
                    "dshDsDelete: server archive.test:8080: no answer within 120 seconds "
                    "(client time-out): stub fault",
                    0}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A null archiveId is refused with a parameter error before any request is built.
TEST_F(DshStub, ArgumentsAreCheckedBeforeAnythingIsSent) {
  EXPECT_EQ(0, dshDsDelete(h_, nullptr, "D1", "c"));
  EXPECT_EQ(DSH_ERR_PARAMETER, dshGetLastErrno(h_));
  EXPECT_EQ("dshDsDelete: server archive.test:8080: argument 'archiveId' is null", lastError(h_));
  EXPECT_TRUE(script_.sent.empty());
}

// No fixture here: the first host is not reached and the second answers 500, so both pings are
// sent and both failures are joined in one text with "; ".
TEST(DshOpen, AServerThatCannotBeReachedLeavesNoHandle) {
  Script script;
  script.answers.push_back(fault(EngineFault::kNotReached));
  script.answers.push_back(status(500, "broken"));
  EXPECT_EQ(nullptr, dshOpenWithEngine(std::make_unique<StubEngine>(&script), "first.test",
                                       "second.test", 4060, 8080, "http", nullptr));
  ASSERT_EQ(2u, script.sent.size());  // the secondary host is tried too
  EXPECT_EQ("http://second.test:8080/ping", script.sent[1].request.url);
  char* text = dshGetLastError(nullptr);
  EXPECT_NE(nullptr, strstr(text, "first.test:8080: connection problem"));
  EXPECT_NE(nullptr, strstr(text, "; dshOpen: server second.test:8080: broken (HTTP 500)"));
  dshFree(text);
  // The same script is used again; an unknown mode is refused, so the count of sent requests stays
  // at 2.
  EXPECT_EQ(nullptr, dshOpenWithEngine(std::make_unique<StubEngine>(&script), "h", nullptr, 4060,
                                       8080, "ftp", nullptr));
  EXPECT_EQ(2u, script.sent.size());  // a bad mode is refused before anything is sent
}

// ---- retries ----

struct Events {
  // The outage events in the order the hook saw them; a sleep is recorded with its seconds.
  std::vector<std::string> seen;
  // When set, the hook answers 0 to a sleep event, which ends the wait with a give-up.
  bool giveUp = false;
};

// Turns each outage event into a name, relying on DSH_OUTAGE_BEGIN to DSH_OUTAGE_GIVE_UP being
// four consecutive numbers in that order; any other event is named by its number.
int hook(void* user, int event, int seconds) {
  auto* e = static_cast<Events*>(user);
  const char* names[] = {"begin", "sleep", "end", "give-up"};
  std::string name = event >= DSH_OUTAGE_BEGIN && event <= DSH_OUTAGE_GIVE_UP
                         ? names[event - DSH_OUTAGE_BEGIN]
                         : "event " + std::to_string(event);
  e->seen.push_back(event == DSH_OUTAGE_SLEEP ? name + " " + std::to_string(seconds) : name);
  return event == DSH_OUTAGE_SLEEP && e->giveUp ? 0 : 1;
}

TEST_F(DshStub, AnOutageIsWaitedThroughWithGrowingPauses) {
  Events events;
  dshSetOutageWait(h_, 60, hook, &events);
  // Three unreachable answers, one 503 "ending" and then a success make five requests; each of the
  // four failures is followed by a pause twice as long as the one before: 1, 2, 4, 8.
  for (int i = 0; i < 3; i++) script_.answers.push_back(fault(EngineFault::kNotReached));
  script_.answers.push_back(status(503, "ending"));
  script_.answers.push_back(ok());
  EXPECT_EQ(1, dshDsLock(h_, "A1", "D1")) << lastError(h_);
  EXPECT_EQ(5u, script_.sent.size());
  EXPECT_EQ((std::vector<std::string>{"begin", "sleep 1", "sleep 2", "sleep 4", "sleep 8", "end"}),
            events.seen);
}

// The hook gives up at the first sleep, so the first failure's connection error is kept rather
// than replaced by a wait error.
TEST_F(DshStub, AnOutageGivenUpKeepsTheConnectionError) {
  Events events;
  events.giveUp = true;
  dshSetOutageWait(h_, 60, hook, &events);
  script_.answers.push_back(fault(EngineFault::kNotReached));
  EXPECT_EQ(0, dshDsLock(h_, "A1", "D1"));
  EXPECT_EQ((std::vector<std::string>{"begin", "sleep 1", "give-up"}), events.seen);
  EXPECT_EQ(DSH_ERR_CONNECTION, dshGetLastErrno(h_));
  EXPECT_EQ(1, dshServerUnreachable(h_));
  // Until it ends, later calls fail at once.
  EXPECT_EQ(0, dshDsLock(h_, "A1", "D1"));
  // The second lock still reaches the stub once, which has no answer left, yet it raises no new
  // outage event: the events stay at three.
  EXPECT_EQ(2u, script_.sent.size());
  EXPECT_EQ(3u, events.seen.size());
}

TEST_F(DshStub, ABrokenConnectionIsRetriedOnlyWhereNothingIsStoredTwice) {
  // The hook is given no Events, so this test relies on a kBroken fault never starting an outage
  // wait.
  dshSetOutageWait(h_, 60, hook, nullptr);
  // A reservation may leave an unused id behind: sent once more, at once.
  script_.answers.push_back(fault(EngineFault::kBroken));
  script_.answers.push_back(ok("0123456789ABCDEF0123456789ABCDEF\n"));
  // The reservation is sent twice, and the id is returned without its trailing newline.
  char* id = dshDsReserveDocId(h_, "A1", nullptr);
  ASSERT_NE(nullptr, id) << lastError(h_);
  EXPECT_STREQ("0123456789ABCDEF0123456789ABCDEF", id);
  dshFree(id);
  EXPECT_EQ(2u, script_.sent.size());
  // An append is not: its data may have arrived.
  script_.sent.clear();
  script_.answers.push_back(fault(EngineFault::kBroken));
  // A broken append is not sent again, and its single attempt used a fresh connection.
  EXPECT_EQ(0, dshDsAppendData(h_, "A1", "D1", "c", "abc", 3));
  EXPECT_EQ(1u, script_.sent.size());
  EXPECT_TRUE(script_.sent[0].request.freshConnection);
  EXPECT_EQ(DSH_ERR_CONNECTION, dshGetLastErrno(h_));
}

// ---- timeouts and credentials ----

TEST_F(DshStub, TimeoutsReachTheEngineAndNameThemselves) {
  // The read timeout set on the handle reaches the engine, and its value also appears in the error
  // text, while the connect timeout keeps its default of 30.
  dshSetReadTimeout(h_, 7);
  script_.answers.push_back(fault(EngineFault::kTimeout));
  EXPECT_EQ(0, dshDsLock(h_, "A1", "D1"));
  ASSERT_EQ(1u, script_.sent.size());
  EXPECT_EQ(7, script_.sent[0].request.readTimeout);
  EXPECT_EQ(30, script_.sent[0].request.connectTimeout);
  EXPECT_EQ(DSH_ERR_TIMEOUT, dshGetLastErrno(h_));
  EXPECT_NE(std::string::npos, lastError(h_).find("no answer within 7 seconds (client time-out)"));

  // The environment is read when a handle is opened, so this second handle gets 9 and 3 from it.
  setenv("DSH_READ_TIMEOUT", "9", 1);
  setenv("DSH_CONNECT_TIMEOUT", "3", 1);
  Script script;
  script.answers.push_back(ok());
  DshHandle* h = dshOpenWithEngine(std::make_unique<StubEngine>(&script), "archive.test", nullptr,
                                   4060, 8080, "http", nullptr);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(9, script.sent[0].request.readTimeout);
  EXPECT_EQ(3, script.sent[0].request.connectTimeout);
  dshClose(h);
  unsetenv("DSH_READ_TIMEOUT");
  unsetenv("DSH_CONNECT_TIMEOUT");
}

TEST_F(DshStub, CredentialsGoWithEveryRequestAndNeverIntoTexts) {
  // With no credentials set, a 401 is explained as a server that wants a user and password.
  script_.answers.push_back(status(401, "unauthorized"));
  EXPECT_EQ(0, dshDsLock(h_, "A1", "D1"));
  EXPECT_FALSE(script_.sent[0].request.credentials);
  EXPECT_EQ(
      "dshDsLock: server archive.test:8080: the archive server wants a user and password (none "
      "set): unauthorized (HTTP 401)",
      lastError(h_));

  // After this, the first lock is answered 401 and fails as unauthorized, and the second succeeds.
  dshSetCredentials(h_, "archivist", "s3cret-word");
  dshSetUser(h_, "clerk one");
  script_.answers.push_back(status(401, "unauthorized"));
  script_.answers.push_back(ok());
  EXPECT_EQ(0, dshDsLock(h_, "A1", "D1"));
  EXPECT_EQ(DSH_ERR_UNAUTHORIZED, dshGetLastErrno(h_));
  std::string text = lastError(h_);
  EXPECT_NE(std::string::npos,
            text.find("the archive server refused the user 'archivist' and its password"))
      << text;
  // The password never appears in the error text.
  EXPECT_EQ(std::string::npos, text.find("s3cret"));
  EXPECT_EQ(1, dshDsLock(h_, "A1", "D1"));
  // Starts at 1 because the first request was sent before any credentials were set.
  for (size_t i = 1; i < script_.sent.size(); i++) {
    const EngineRequest& r = script_.sent[i].request;
    EXPECT_TRUE(r.credentials);
    EXPECT_EQ("archivist", r.user);
    EXPECT_EQ("s3cret-word", r.password);
    bool userHeader = false;
    for (const std::string& h : r.headers) {
      EXPECT_EQ(std::string::npos, h.find("s3cret"));  // only as Basic credentials
      // The user name set with dshSetUser travels, encoded, in its own header on every request.
      if (h == std::string(wire::kUserHeader) + ": " + wire::encode("clerk one")) userHeader = true;
    }
    EXPECT_TRUE(userHeader);
  }
  // Forgotten credentials are sent no more.
  dshSetCredentials(h_, nullptr, nullptr);
  script_.answers.push_back(ok());
  EXPECT_EQ(1, dshDsLock(h_, "A1", "D1"));
  EXPECT_FALSE(script_.sent.back().request.credentials);
  EXPECT_EQ("", script_.sent.back().request.password);
}

// ---- what is sent, and answers that must be refused ----

TEST_F(DshStub, AnUploadCarriesItsMetadataDataAndDigest) {
  // Because the ping advertised the digest suffix, the upload body is the formatted metadata, then
  // the data, then the digest of the data in hex.
  script_.answers.push_back(ok());
  ASSERT_EQ(1, dshDsCreate(h_, "A1", "D1", "c", "T", "hello", 5, "APP")) << lastError(h_);
  ASSERT_EQ(1u, script_.sent.size());
  const Sent& s = script_.sent[0];
  std::string sha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  wire::Fields meta;
  meta["appType"] = "APP";
  meta["type"] = "T";
  EXPECT_EQ(wire::formatFields(meta) + "hello" + sha, s.body);
  // The digest of the last upload stays readable from the handle after the call.
  EXPECT_STREQ(sha.c_str(), dshGetLastDigest(h_));
}

// The file holds 100 bytes when the upload is prepared and is cut to 10 in beforeBody, so the body
// read fails and the error is a local file fault, not a server fault.
TEST_F(DshStub, AnUploadWhoseFileShrinksFailsAsALocalFault) {
  testsupport::TempDir tmp;
  std::string path = tmp.file("data");
  testsupport::writeFile(path, std::string(100, 'x'));
  // Cut between the size taken and the data read.
  script_.beforeBody = [&] { ASSERT_EQ(0, truncate(path.c_str(), 10)); };
  script_.answers.push_back(ok());
  EXPECT_EQ(0, dshDsCreateFile3(h_, "A1", "D1", "c", "T", path.c_str(), "", "", "", "", ""));
  EXPECT_EQ(DSH_ERR_LOCAL_FILE, dshGetLastErrno(h_));
  EXPECT_EQ(
      "dshDsCreateFile3: server archive.test:8080: cannot read the local data (file changed or "
      "unreadable)",
      lastError(h_));
  EXPECT_EQ(1u, script_.sent.size());
}

TEST_F(DshStub, AnswersThatCannotBeTrustedAreRefused) {
  // A reserved id that is not a document id.
  script_.answers.push_back(ok("../../etc\n"));
  // An id that is not a document id is refused as a protocol error.
  EXPECT_EQ(nullptr, dshDsReserveDocId(h_, "A1", nullptr));
  EXPECT_EQ(DSH_ERR_PROTOCOL, dshGetLastErrno(h_));

  // A part larger than the buffer asked for.
  script_.answers.push_back(Answer{EngineFault::kNone, 206, {}, "0123456789"});
  char buffer[4];
  int64_t count = -1;
  EXPECT_EQ(0, dshDsGetPart2(h_, "A1", "D1", "c", 0, 4, buffer, &count));
  EXPECT_EQ(DSH_ERR_LOCAL_FILE, dshGetLastErrno(h_));
  EXPECT_NE(std::string::npos, lastError(h_).find("the answer is larger than expected"));

  // A component whose bytes do not match the digest the archive keeps:
  // no file is left.
  testsupport::TempDir tmp;
  std::string file = tmp.file("out");
  // The digest field claims 64 'a' characters, which do not match "hello", so the call fails and
  // neither the target file nor its ".part" file is left.
  script_.answers.push_back(
      Answer{EngineFault::kNone,
             200,
             {std::string(digest::kHeader) + ": " + digest::toField(std::string(64, 'a'))},
             "hello"});
  EXPECT_EQ(0, dshDsGetFile(h_, "A1", "D1", "c", file.c_str()));
  EXPECT_EQ(DSH_ERR_DIGEST, dshGetLastErrno(h_));
  EXPECT_NE(0, access(file.c_str(), F_OK));
  EXPECT_NE(0, access((file + ".part").c_str(), F_OK));

  // A digest field that cannot be read.
  script_.answers.push_back(
      Answer{EngineFault::kNone, 200, {std::string(digest::kHeader) + ": sha-256=:xx:"}, "hello"});
  EXPECT_EQ(0, dshDsGetFile(h_, "A1", "D1", "c", file.c_str()));
  EXPECT_EQ(DSH_ERR_PROTOCOL, dshGetLastErrno(h_));

  // The same bytes under their own digest are written.
  script_.answers.push_back(
      Answer{EngineFault::kNone,
             200,
             {std::string(digest::kHeader) + ": " +
              digest::toField("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824")},
             "hello"});
  // The same body under the digest the test expects for those five bytes is accepted and written
  // to the target file.
  EXPECT_EQ(1, dshDsGetFile(h_, "A1", "D1", "c", file.c_str())) << lastError(h_);
  EXPECT_EQ("hello", testsupport::readFile(file));
}

}  // namespace

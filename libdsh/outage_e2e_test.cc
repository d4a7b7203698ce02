// Riding through outages of a real dsserver (stopped and started again),
// connections it cuts, and the release of unused reservations.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dsserver/testing/testsupport_server.h"
#include "libbase/testsupport_files.h"
#include "libdsh/dsh.h"

namespace {

using testsupport::writeFile;

// Copies a string the library handed over and frees it with dshFree, so the tests can compare
// plain values; a null result becomes "<null>", which is what every expected failure below is
// compared against.
std::string take(char* text) {
  std::string s = text ? text : "<null>";
  dshFree(text);
  return s;
}

// Opens a handle to the local test server over plain HTTP, with no secondary host, and sets
// credentials only if the open succeeded; the defaults are the server's own test user, and callers
// assert that the handle is not null.
DshHandle* openHandle(const TestServer& server, const char* user = TestServer::kUser,
                      const char* password = TestServer::kPassword) {
  DshHandle* h =
      dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), "http", 0, "test");
  if (h) dshSetCredentials(h, user, password);
  return h;
}

// What the hook was told; it sleeps for real, as the tool does.
struct Events {
  // Every event the hook received, in the order it arrived; tests look at the first and last
  // entries as well as at counts.
  std::vector<int> seen;
  // The same as count(DSH_OUTAGE_SLEEP): how many times the library asked the hook to wait.
  int sleeps() const {
    int n = 0;
    for (int e : seen) n += e == DSH_OUTAGE_SLEEP;
    return n;
  }
  int count(int event) const {
    int n = 0;
    for (int e : seen) n += e == event;
    return n;
  }
};

// Outage hook: it records each event and really sleeps for the seconds named by a SLEEP event, so
// the library's waiting takes real time. Returning 1 lets the wait go on. It is extern "C" because
// it goes through the C interface as a plain function pointer.
extern "C" int record(void* user, int event, int seconds) {
  static_cast<Events*>(user)->seen.push_back(event);
  if (event == DSH_OUTAGE_SLEEP) std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 1;
}

// The server is stopped before the reservation and started again by another thread 3 s later. With
// a 60 s wait, the reservation must succeed after the hook has seen BEGIN, at least two SLEEPs and
// END, and BEGIN exactly once.
TEST(DshOutage, RequestsWaitForARestartedServerAndTellBeginAndEndOnce) {
  TestServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* h = openHandle(server);
  ASSERT_NE(h, nullptr);
  Events events;
  dshSetOutageWait(h, 60, record, &events);

  ASSERT_TRUE(server.stop());
  // The 3 s delay is long enough for at least two sleeps (1 s, then 2 s) to pass first. `error` is
  // captured by reference and is read only after join.
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    server.start(&error);
  });
  // Blocks inside the library until the restarted server answers or the 60 s wait runs out.
  std::string id = take(dshDsReserveDocId(h, "A1", ""));
  restart.join();
  ASSERT_TRUE(server.running()) << error;
  EXPECT_NE(id, "<null>") << take(dshGetLastError(h));
  // At least BEGIN, one SLEEP and END.
  ASSERT_GE(events.seen.size(), 3u);
  EXPECT_EQ(events.seen.front(), DSH_OUTAGE_BEGIN);
  EXPECT_EQ(events.seen.back(), DSH_OUTAGE_END);
  EXPECT_EQ(events.count(DSH_OUTAGE_BEGIN), 1);
  EXPECT_GE(events.sleeps(), 2);  // 1 s, then 2 s
  // The component goes into the reserved document as usual afterwards.
  EXPECT_EQ(dshDsCreate(h, "A1", id.c_str(), "c", "text/plain", "x", 1, ""), 1);
  // END is still counted once after the create, so a request made after the outage starts no
  // second begin/end pair.
  EXPECT_EQ(events.count(DSH_OUTAGE_END), 1);
  dshClose(h);
}

// With a 2 s wait the reservation fails with DSH_ERR_CONNECTION, and the hook sees GIVE_UP once.
// Until the server answers again, later requests fail without sleeping. A restart clears the
// state, and a server refusal does not count as an outage.
TEST(DshOutage, AWaitThatRunsOutFailsAndLaterRequestsFailAtOnceUntilTheServerIsBack) {
  TestServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* h = openHandle(server);
  ASSERT_NE(h, nullptr);
  Events events;
  dshSetOutageWait(h, 2, record, &events);
  ASSERT_TRUE(server.stop());

  // The clock spans the failing reservation and the dshOpen after it; together they must take at
  // least the 2 s wait.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(take(dshDsReserveDocId(h, "A1", "")), "<null>");
  EXPECT_EQ(dshGetLastErrno(h), DSH_ERR_CONNECTION);
  EXPECT_EQ(dshServerUnreachable(h), 1);
  // While the outage lasts, a fresh dshOpen to the same server also fails, and the test expects
  // dshServerUnreachable to report 1 even for a null handle.
  EXPECT_EQ(dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), "http", 0, "t"),
            nullptr);
  EXPECT_EQ(dshServerUnreachable(nullptr), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(events.count(DSH_OUTAGE_GIVE_UP), 1);
  // The second request after the give-up must not sleep again or begin a new outage: the sleep
  // count and the BEGIN count stay as they were.
  int sleeps = events.sleeps();
  EXPECT_EQ(take(dshDsReserveDocId(h, "A1", "")), "<null>");
  EXPECT_EQ(events.sleeps(), sleeps);  // no further waiting
  EXPECT_EQ(events.count(DSH_OUTAGE_BEGIN), 1);

  // Once the server runs again, the same handle reserves successfully, and END is the last event
  // the hook heard.
  ASSERT_TRUE(server.start(&error)) << error;
  EXPECT_NE(take(dshDsReserveDocId(h, "A1", "")), "<null>");
  EXPECT_EQ(events.seen.back(), DSH_OUTAGE_END);
  // A refusal is an answer, not an outage.
  EXPECT_EQ(take(dshDsReserveDocId(h, "NOSUCH", "")), "<null>");
  EXPECT_EQ(dshServerUnreachable(h), 0);

  // Without a wait a stopped server fails the request at once, as before.
  dshSetOutageWait(h, 0, record, &events);
  // With the wait set to 0, a stopped server must produce no hook events at all; the event count
  // from before is the baseline.
  size_t told = events.seen.size();
  ASSERT_TRUE(server.stop());
  EXPECT_EQ(take(dshDsReserveDocId(h, "A1", "")), "<null>");
  EXPECT_EQ(events.seen.size(), told);
  dshClose(h);
}

// A hook that answers 0 (a signal arrived) ends the wait at once.
extern "C" int refuse(void* user, int event, int) {
  // Records the event like `record`, but answers 0 to the first SLEEP, so no time is spent
  // waiting.
  static_cast<Events*>(user)->seen.push_back(event);
  return event == DSH_OUTAGE_SLEEP ? 0 : 1;
}

// A 600 s wait whose hook refuses the first sleep: the request must fail in under 5 s, and the
// hook must see exactly BEGIN, SLEEP, GIVE_UP.
TEST(DshOutage, AHookThatStopsTheWaitFailsTheRequest) {
  TestServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* h = openHandle(server);
  ASSERT_NE(h, nullptr);
  Events events;
  dshSetOutageWait(h, 600, refuse, &events);
  ASSERT_TRUE(server.stop());
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(take(dshDsReserveDocId(h, "A1", "")), "<null>");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(events.seen,
            (std::vector<int>{DSH_OUTAGE_BEGIN, DSH_OUTAGE_SLEEP, DSH_OUTAGE_GIVE_UP}));
  dshClose(h);
}

// The server cuts the connection of the first request of each kind: those
// that cannot store twice are sent again, an append is not.
TEST(DshOutage, BrokenConnectionsAreRepeatedOnlyWhereNothingIsStoredTwice) {
  // Each --test-drop argument has the test server cut the connection of a request matching its
  // text: the docid reservation, the meta document path, a create and an append.
  TestServer::Config config;
  config.extraArgs = {"--test-drop", "1:POST /archives/A1/docids",
                      "--test-drop", "1:/mta",
                      "--test-drop", "1:mode=create",
                      "--test-drop", "1:/append"};
  TestServer server(config);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* h = openHandle(server);
  ASSERT_NE(h, nullptr);
  Events events;
  dshSetOutageWait(h, 30, record, &events);

  // The reservation's first connection is cut, yet an id comes back, with no outage events
  // recorded.
  std::string id = take(dshDsReserveDocId(h, "A1", ""));
  ASSERT_NE(id, "<null>") << take(dshGetLastError(h));
  EXPECT_EQ(dshDsCreate(h, "A1", id.c_str(), "c", "text/plain", "first", 5, ""), 1)
      << take(dshGetLastError(h));
  // The cut append is not repeated: it fails with DSH_ERR_CONNECTION, and the component keeps the
  // 5 bytes of the create, without "+more".
  EXPECT_EQ(dshDsAppendData(h, "A1", id.c_str(), "c", "+more", 5), 0);
  EXPECT_EQ(dshGetLastErrno(h), DSH_ERR_CONNECTION);
  EXPECT_EQ(take(dshGetCompSize(h, "A1", id.c_str(), "c")), "5");

  char member[DSH_MAX_MTA_DOCID + 1] = "";
  std::string file = server.workDir() + "/member.txt";
  writeFile(file, "member bytes");
  ASSERT_EQ(dshMtaOpenDoc(h, "A1", member, "text/plain"), 1);
  EXPECT_EQ(dshMtaWriteDoc2(h, file.c_str(), "", "", ""), 1) << take(dshGetLastError(h));
  EXPECT_EQ(take(dshGetCompSize(h, "A1", member, "data")), "12");
  EXPECT_TRUE(events.seen.empty());  // the server was reachable throughout
  dshClose(h);
}

// Two users with read and write rights. A reader's release is forbidden. A writer's release of an
// unused id succeeds and leaves the id UNKNOWN, and a second release reports NOT_FOUND. A document
// holding data gives EXISTS and keeps its data, and a meta document member is not released.
TEST(DshRelease, OnlyAnUnusedReservationIsGivenUpAndOnlyByAWriter) {
  TestServer::Config config;
  config.users = {{"reader", "reader-Pw-1", "read"}, {"writer", "writer-Pw-1", "write"}};
  TestServer server(config);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* w = openHandle(server, "writer", "writer-Pw-1");
  DshHandle* r = openHandle(server, "reader", "reader-Pw-1");
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  DshDocStatus st;

  std::string unused = take(dshDsReserveDocId(w, "A1", ""));
  EXPECT_EQ(dshDsReleaseDocId(r, "A1", unused.c_str()), 0);
  EXPECT_EQ(dshGetLastErrno(r), DSH_ERR_FORBIDDEN);
  EXPECT_EQ(dshDsReleaseDocId(w, "A1", unused.c_str()), 1) << take(dshGetLastError(w));
  ASSERT_EQ(dshGetDocStatus(w, "A1", unused.c_str(), &st, 0), 1);
  EXPECT_STREQ(st.status, "UNKNOWN");
  EXPECT_EQ(dshDsReleaseDocId(w, "A1", unused.c_str()), 0);
  EXPECT_EQ(dshGetLastErrno(w), DSH_ERR_NOT_FOUND);

  // A document that holds data, and a meta document member, stay.
  std::string used = take(dshDsReserveDocId(w, "A1", ""));
  ASSERT_EQ(dshDsCreate(w, "A1", used.c_str(), "c", "text/plain", "kept", 4, ""), 1);
  EXPECT_EQ(dshDsReleaseDocId(w, "A1", used.c_str()), 0);
  EXPECT_EQ(dshGetLastErrno(w), DSH_ERR_EXISTS);
  EXPECT_EQ(take(dshGetCompSize(w, "A1", used.c_str(), "c")), "4");
  char member[DSH_MAX_MTA_DOCID + 1] = "";
  std::string file = server.workDir() + "/m.txt";
  writeFile(file, "m");
  ASSERT_EQ(dshMtaOpenDoc(w, "A1", member, "text/plain"), 1);
  ASSERT_EQ(dshMtaWriteDoc2(w, file.c_str(), "", "", ""), 1);
  // Releasing the meta document member fails, and its data component still holds its 1 byte.
  EXPECT_EQ(dshDsReleaseDocId(w, "A1", member), 0);
  EXPECT_EQ(take(dshGetCompSize(w, "A1", member, "data")), "1");
  dshClose(w);
  dshClose(r);
}

}  // namespace

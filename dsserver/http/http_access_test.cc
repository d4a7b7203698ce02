/*
 * Tests the access helpers, PasswordCheck, LogonThrottle and the users file, mostly with tables of
 * accepted and refused inputs side by side. PasswordCheckTest writes a users file with two users
 * into a temporary directory before each test. The throttle tests install a settable clock through
 * g_now, which is never reset, so later tests start from wherever earlier ones left it.
 */
#include "dsserver/http/http_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "dsserver/front/logon_throttle.h"
#include "libbase/testsupport_files.h"

namespace {

TEST(HttpAccess, HostHeaderMustNameThisServer) {
  // The bracketed entry checks that hostAllowed strips brackets from a configured name; the IPv4
  // entry checks that a bound address matches like a name.
  std::vector<std::string> names = {"archive.example", "10.1.2.3", "[2001:db8::5]"};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:4060", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"archive.example", true},
      {"ARCHIVE.EXAMPLE:80", true},
      {"10.1.2.3:8080", true},
      {"[2001:db8::5]:8080", true},
      {"", false},
      {"evil.example", false},
      {"archive.example.evil.example", false},
      {"127.0.0.2", false},  // only the loopback names a client uses
      {"localhost:", false},
      {"localhost:80:80", false},
      {"localhost:http", false},
      {"::1", false},  // IPv6 only in brackets
      {"[localhost]", false},
      {"[::1", false},
      {"[::1]x", false},
      {"user@localhost", false},
      {"local host", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostAllowed(c.host, names), c.allowed) << c.host;
}

TEST(HttpAccess, BasicCrossesOnlyTlsOrLoopback) {
  struct Case {
    const char* bind;
    bool tls, allowed;
  } cases[] = {
      {"127.0.0.1", false, true},  {"::1", false, true},     {"localhost", false, true},
      {"0.0.0.0", false, false},   {"::", false, false},     {"10.1.2.3", false, false},
      {"0.0.0.0", true, true},     {"10.1.2.3", true, true}, {"::ffff:127.0.0.1", false, true},
      {"128.0.0.1", false, false}, {"::2", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(basicAllowed(c.bind, c.tls), c.allowed) << c.bind << " tls=" << c.tls;
}

TEST(HttpAccess, ParsesBasicCredentials) {
  std::string user, password;
  // "reader:pa:ss word" and "Ünï:x".
  ASSERT_TRUE(parseBasic("Basic cmVhZGVyOnBhOnNzIHdvcmQ=", &user, &password));
  EXPECT_EQ(user, "reader");
  EXPECT_EQ(password, "pa:ss word");
  // A lower-case scheme, several spaces before the token and trailing spaces are all accepted.
  ASSERT_TRUE(parseBasic("basic   w5xuw686eA==  ", &user, &password));
  EXPECT_EQ(user, "\xc3\x9cn\xc3\xaf");
  EXPECT_EQ(password, "x");
  for (const char* bad : {"", "Basic", "Basic ", "Bearer cmVhZGVyOng=", "Basic cmVhZGVy",
                          "Basic OnB3", "Basic %%%%", "Basic cmVhZGVyOng"})
    EXPECT_FALSE(parseBasic(bad, &user, &password)) << bad;
  // 8000 characters exceed four times kMaxCredential and are refused before decoding.
  EXPECT_FALSE(parseBasic("Basic " + std::string(8000, 'A'), &user, &password));
}

class PasswordCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string file = dir_.path() + "/users", error;
    ASSERT_TRUE(Users::addUser(file, "reader", "right", Role::kRead, 4096, &error)) << error;
    ASSERT_TRUE(Users::addUser(file, "boss", "other", Role::kAdmin, 4096, &error)) << error;
    ASSERT_TRUE(users_.load(file, &error)) << error;
  }
  testsupport::TempDir dir_;
  Users users_;
};

TEST_F(PasswordCheckTest, ChecksAgainstTheStoredKeysAndRemembersOnlySuccesses) {
  PasswordCheck check(&users_);
  Role role = Role::kAnyone;
  EXPECT_FALSE(check.check("reader", "wrong", &role));
  EXPECT_FALSE(check.check("reader", "other", &role));  // another user's password
  EXPECT_FALSE(check.check("nobody", "right", &role));
  EXPECT_FALSE(check.check("reader", "", &role));
  ASSERT_TRUE(check.check("reader", "right", &role));
  EXPECT_EQ(role, Role::kRead);
  ASSERT_TRUE(check.check("boss", "other", &role));
  EXPECT_EQ(role, Role::kAdmin);
  // A remembered success costs no key derivation; a failure always does,
  // also for an unknown user (so the time does not tell who exists).
  size_t before = check.derivations();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(check.check("reader", "right", &role));
  EXPECT_EQ(check.derivations(), before);
  EXPECT_FALSE(check.check("reader", "wrong", &role));
  EXPECT_FALSE(check.check("nobody", "right", &role));
  EXPECT_EQ(check.derivations(), before + 2);
  // A trailing space gives another fingerprint, so this is neither remembered nor accepted.
  EXPECT_FALSE(check.check("reader", "right ", &role));
}

// Fake clock in seconds shared by both throttle tests; they advance it and never reset it.
int64_t g_now = 1000;
int64_t testClock() { return g_now; }

TEST(LogonThrottle, BlocksThePairAndNothingElse) {
  LogonThrottle t;
  t.setClockForTest(testClock);
  // The third failure of one pair gives a 3-second wait, while the same address with another user
  // and another address with the same user stay free.
  EXPECT_EQ(t.failed("10.0.0.1", "x"), 1);
  EXPECT_EQ(t.failed("10.0.0.1", "x"), 2);
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "x"), 0);  // two failures only slow down
  EXPECT_EQ(t.failed("10.0.0.1", "x"), 3);
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "x"), 3);
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "y"), 0);
  EXPECT_EQ(t.waitSeconds("10.0.0.2", "x"), 0);
  // Each further failure doubles the wait, up to a minute.
  int64_t last = 0;
  // Ten more failures must never shorten the wait and must end at the 61-second cap.
  for (int i = 0; i < 10; ++i) {
    t.failed("10.0.0.1", "x");
    int64_t wait = t.waitSeconds("10.0.0.1", "x");
    EXPECT_GE(wait, last);
    EXPECT_LE(wait, 61);
    last = wait;
  }
  EXPECT_EQ(last, 61);
  // Once the clock passes the last wait the pair is free again, and succeeded() clears its count,
  // so the next failure counts 1.
  g_now += 61;
  EXPECT_EQ(t.waitSeconds("10.0.0.1", "x"), 0);
  t.succeeded("10.0.0.1", "x");
  EXPECT_EQ(t.failed("10.0.0.1", "x"), 1);
}

TEST(LogonThrottle, StaysBoundedUnderManyNames) {
  LogonThrottle t;
  t.setClockForTest(testClock);
  // The victim's three failures are the oldest entry; one second later kMaxPairs + 10 new pairs
  // push it out, so its wait reads 0, while the newest pair kept its one failure and a second
  // makes 2.
  for (int i = 0; i < 3; ++i) t.failed("10.0.0.9", "victim");
  g_now += 1;
  for (size_t i = 0; i < LogonThrottle::kMaxPairs + 10; ++i)
    t.failed("10.0.0.8", std::to_string(i));
  // The table never grew past its cap; the oldest pair went first.
  EXPECT_EQ(t.waitSeconds("10.0.0.9", "victim"), 0);
  EXPECT_EQ(t.failed("10.0.0.8", std::to_string(LogonThrottle::kMaxPairs + 9)), 2);
}

TEST(Users, ReadsOldAndNewLinesAndRefusesBadOnes) {
  testsupport::TempDir dir;
  std::string file = dir.path() + "/users", error;
  // A password that base64 key text cannot hold by chance ('-').
  ASSERT_TRUE(Users::addUser(file, "old", "pw-Pencil-9", Role::kAdmin, 4096, &error)) << error;
  std::string line;
  {
    std::ifstream in(file);
    std::getline(in, line);
  }
  EXPECT_EQ(line.compare(0, 10, "old:admin:"), 0) << line;
  EXPECT_EQ(line.find("pw-Pencil-9"), std::string::npos);
  // "old:admin:" is ten characters, so keys is the rest of the line, reused below to write a line
  // without a role and a read line.
  std::string keys = line.substr(10);
  {
    std::ofstream out(file);
    out << "# comment\nlegacy:" << keys << "\nr:read:" << keys << "\n";
  }
  Users users;
  ASSERT_TRUE(users.load(file, &error)) << error;
  Users::Entry e;
  ASSERT_TRUE(users.lookup("legacy", &e));
  EXPECT_EQ(e.role, Role::kWrite);  // what an RPC user could do before roles
  ASSERT_TRUE(users.lookup("r", &e));
  EXPECT_EQ(e.role, Role::kRead);
  // The rewritten file no longer holds "old".
  EXPECT_FALSE(users.lookup("old", &e));

  for (std::string bad : std::vector<std::string>{
           "x:owner:" + keys, "x:read:", "x:read:read:" + keys, ":read:" + keys}) {
    std::ofstream(file) << bad << "\n";
    EXPECT_FALSE(users.load(file, &error)) << bad;
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  }
  // kAnyone is refused as a role for a new user.
  EXPECT_FALSE(Users::addUser(file, "x", "pw", Role::kAnyone, 4096, &error));
}

// The package makes the users file readable by the server's group; adding a
// user (which replaces the file) must keep it so, or the server could no
// longer read its users after the next restart.
TEST(Users, AddingAUserKeepsTheFilesModeOwnerAndGroup) {
  testsupport::TempDir dir;
  std::string file = dir.path() + "/users", error;
  ASSERT_TRUE(Users::addUser(file, "first", "pw", Role::kWrite, 4096, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);              // a new file: its owner's only
  // Root moves the file to group 65534; any other user keeps the group it has, which the owner may
  // always set.
  gid_t group = getuid() == 0 ? 65534 : st.st_gid;  // nogroup, where a change is allowed
  ASSERT_EQ(chown(file.c_str(), st.st_uid, group), 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  // Replacing the file must carry the 0640 mode and the changed group over.
  ASSERT_TRUE(Users::addUser(file, "second", "pw", Role::kRead, 4096, &error)) << error;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, group);
  Users users;
  ASSERT_TRUE(users.load(file, &error)) << error;
  EXPECT_EQ(users.size(), 2u);
}

}  // namespace

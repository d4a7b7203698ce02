// dsserver against hostile and unlucky HTTP clients, on loopback: slow and
// idle connections, framing tricks, ranges, pipelining and write-once
// retention. Every loop is bounded in count and time. Slow clients come from
// other loopback addresses (127.0.x.y) so that the per-address cap does not
// hide what the server does with many of them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsserver/testing/testsupport_server.h"

namespace {

// The head lines of a request to the test server from its own user.
std::string logon() { return "Host: 127.0.0.1\r\n" + TestServer::basicHeader(); }

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One answer read from a connection.
struct Answer {
  int status = 0;
  std::string head, body;
  bool closed = false;  // the server closed the connection after it
  std::string header(const std::string& name) const {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Waits up to `ms` for more bytes; false at the end or on time-out.
  bool more(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    data_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // The next whole answer (status 0 when none came within `ms`).
  Answer next(int ms = 3000) {
    Answer a;
    auto start = Clock::now();
    size_t end;
    while ((end = data_.find("\r\n\r\n")) == std::string::npos)
      if (secondsSince(start) * 1000 > ms || !more(ms)) return a;
    a.head = data_.substr(0, end + 2);
    a.status = atoi(a.head.c_str() + 9);
    size_t length = strtoull(a.header("Content-Length").c_str(), nullptr, 10);
    while (data_.size() < end + 4 + length)
      if (secondsSince(start) * 1000 > ms || !more(ms)) return Answer();
    a.body = data_.substr(end + 4, length);
    data_.erase(0, end + 4 + length);
    return a;
  }
  // True when the server closes the connection within `ms`.
  bool closesWithin(int ms) {
    auto start = Clock::now();
    while (!ended_ && secondsSince(start) * 1000 < ms) more(100);
    return ended_;
  }
  const std::string& pending() const { return data_; }

 private:
  int fd_;
  std::string data_;
  bool ended_ = false;
};

// One request on a fresh connection from 127.0.0.1; its answer.
Answer ask(int port, const std::string& request, bool* closed = nullptr) {
  int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) return Answer();
  sendAll(fd, request);
  Reader reader(fd);
  Answer a = reader.next();
  if (closed) *closed = reader.closesWithin(1000);
  close(fd);
  return a;
}

std::string put(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "PUT " + target + " HTTP/1.1\r\n" + logon() + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A thousand connections need descriptors on both sides.
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
      rl.rlim_cur = 4096;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    TestServer::Config config;
    config.extraArgs = {"--header-timeout", "2",     "--idle-timeout",    "2",
                        "--min-rate",       "20000", "--max-per-address", "32"};
    server_ = std::make_unique<TestServer>(config);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  std::string comp(const std::string& doc, const std::string& name) {
    return "/archives/A1/docs/" + doc + "/comps/" + name;
  }
  // What the engine holds of uploads that are not components: the file
  // engine's temporary files, or on rados every chunk object (for tests
  // that store nothing else).
  std::vector<std::string> uploadLeftovers() {
    std::vector<std::string> left;
    if (!server_->onRados()) {
      for (const auto& e : std::filesystem::directory_iterator(server_->root() + "/tmp"))
        left.push_back(e.path().string());
      return left;
    }
    std::vector<std::string> objects;
    std::string error;
    EXPECT_TRUE(radosObjects(*server_, "A1", &objects, &error)) << error;
    for (const auto& o : objects)
      if (o.compare(0, 2, "u.") == 0) left.push_back(o);
    return left;
  }
  std::unique_ptr<TestServer> server_;
};

TEST_F(HostileTest, AThousandSlowClientsHoldUpNobody) {
  std::vector<int> slow;
  // 1000 connections from 50 addresses, each with part of a request head.
  for (int a = 0; a < 50; ++a)
    for (int i = 0; i < 20; ++i) {
      int fd = connectFrom("127.0.1." + std::to_string(a + 1), server_->dsPort());
      ASSERT_GE(fd, 0) << "connection " << slow.size();
      sendAll(fd, "GET /ping HTTP/1.1\r\n" + logon() + "X-Slow: ");
      slow.push_back(fd);
    }
  // One more that sends a byte every half second: no idle time-out saves it.
  int dripping = connectFrom("127.0.2.1", server_->dsPort());
  ASSERT_GE(dripping, 0);

  // Both ports answer others at once.
  auto start = Clock::now();
  Answer ping = ask(server_->dsPort(), "GET /ping HTTP/1.1\r\n" + logon() + "\r\n");
  EXPECT_EQ(ping.status, 200);
  Answer adms = ask(server_->admsPort(), "POST /adms HTTP/1.1\r\n" + logon() +
                                             "Content-Length: 18\r\n\r\n"
                                             "cf_get_server_info");
  EXPECT_EQ(adms.status, 200);
  EXPECT_LT(secondsSince(start), 1.0);

  // The header deadline ends all of them: 408 for a begun head.
  Reader drip(dripping);
  auto dripStart = Clock::now();
  std::string request = "GET /ping HTTP/1.1\r\n" + logon() + "\r\n";
  Answer late;
  for (size_t i = 0; i < request.size() && secondsSince(dripStart) < 6; ++i) {
    if (!sendAll(dripping, request.substr(i, 1))) break;
    if (drip.more(500)) break;
  }
  late = drip.next(3000);
  EXPECT_EQ(late.status, 408);
  EXPECT_LT(secondsSince(dripStart), 5.0);
  close(dripping);
  int closed = 0;
  for (int fd : slow) {
    Reader r(fd);
    if (r.closesWithin(closed == 0 ? 4000 : 200)) ++closed;
    close(fd);
  }
  EXPECT_EQ(closed, 1000);
}

TEST_F(HostileTest, ConnectionsPerAddressAreCapped) {
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) {
    int fd = connectFrom("127.0.3.1", server_->dsPort());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Let the server take them all before the next one comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int extra = connectFrom("127.0.3.1", server_->dsPort());
  ASSERT_GE(extra, 0);
  sendAll(extra, "GET /ping HTTP/1.1\r\n" + logon() + "\r\n");
  Reader r(extra);
  EXPECT_EQ(r.next().status, 503);
  EXPECT_TRUE(r.closesWithin(1000));
  close(extra);
  // Other addresses are not affected.
  EXPECT_EQ(ask(server_->dsPort(), "GET /ping HTTP/1.1\r\n" + logon() + "\r\n").status, 200);
  for (int fd : idle) close(fd);
}

TEST_F(HostileTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"two lengths",
       "PUT " + comp("d1", "c") + " HTTP/1.1\r\n" + logon() +
           "Content-Length: 3\r\n"
           "Content-Length: 5\r\n\r\nabcde",
       400},
      {"negative length",
       "PUT " + comp("d2", "c") + " HTTP/1.1\r\n" + logon() + "Content-Length: -5\r\n\r\n", 400},
      {"20 digits",
       "PUT " + comp("d3", "c") + " HTTP/1.1\r\n" + logon() +
           "Content-Length: 18446744073709551621\r\n\r\nabc",
       400},
      {"length list",
       "PUT " + comp("d4", "c") + " HTTP/1.1\r\n" + logon() + "Content-Length: 3, 3\r\n\r\nabc",
       400},
      {"chunked and length",
       "PUT " + comp("d5", "c") + " HTTP/1.1\r\n" + logon() +
           "Transfer-Encoding: chunked\r\n"
           "Content-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"unknown coding",
       "PUT " + comp("d6", "c") + " HTTP/1.1\r\n" + logon() + "Transfer-Encoding: gzip\r\n\r\n",
       501},
      {"folded header", "GET /ping HTTP/1.1\r\n" + logon() + "X-A: 1\r\n continued\r\n\r\n", 400},
      {"bare LF", "GET /ping HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"NUL in head", "GET /ping HTTP/1.1\r\n" + logon() + std::string("X-A: a\0b\r\n\r\n", 13),
       400},
      {"HTTP/2.0", "GET /ping HTTP/2.0\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    bool closed = false;
    Answer a = ask(server_->dsPort(), c.request, &closed);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_TRUE(closed) << c.what;
    EXPECT_LT(secondsSince(start), 2.0) << c.what;
  }
  EXPECT_EQ(
      ask(server_->dsPort(), "GET " + comp("d1", "c") + " HTTP/1.1\r\n" + logon() + "\r\n").status,
      404);
  if (!server_->onRados()) {
    EXPECT_FALSE(std::filesystem::exists(server_->root() + "/archives/A1/d1"));
  }
  // Refusals are logged like any answer.
  EXPECT_NE(server_->logText().find(" PUT /archives/A1/docs/d1/comps/c 400 "), std::string::npos)
      << server_->logText();
  // A chunked body on its own is fine.
  Answer chunked = ask(server_->dsPort(), "PUT " + comp("d7", "c") + " HTTP/1.1\r\n" + logon() +
                                              "Transfer-Encoding: chunked\r\n\r\n"
                                              "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 201);
  EXPECT_EQ(
      ask(server_->dsPort(), "GET " + comp("d7", "c") + " HTTP/1.1\r\n" + logon() + "\r\n").body,
      "abcde");
}

TEST_F(HostileTest, RangesPipeliningAndLengths) {
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>('A' + i % 26);
  ASSERT_EQ(ask(server_->dsPort(), put(comp("r", "c") + "?mode=create", data)).status, 201);
  std::string get = "GET " + comp("r", "c") + " HTTP/1.1\r\n" + logon();
  struct Case {
    const char* range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=99999999999-", 416, "", "bytes */100"},
      {"bytes=100-", 416, "", "bytes */100"},
      {"bytes=-0", 416, "", "bytes */100"},
      {"bytes=95-200", 206, data.substr(95), "bytes 95-99/100"},
      {"bytes=10-19", 206, data.substr(10, 10), "bytes 10-19/100"},
      {"bytes=-3", 206, data.substr(97), "bytes 97-99/100"},
      {"bytes=0-99999999999999999999", 206, data, "bytes 0-99/100"},
      {"bytes=0-1,5-6", 200, data, ""},  // several ranges: the whole
      {"bytes=5-2", 200, data, ""},      // malformed: ignored
      {"pages=1-2", 200, data, ""},
  };
  // All on one connection: every answer has the right length, so the
  // connection carries on.
  int fd = connectFrom("127.0.0.1", server_->dsPort());
  ASSERT_GE(fd, 0);
  Reader reader(fd);
  for (const auto& c : cases) {
    ASSERT_TRUE(sendAll(fd, get + "Range: " + c.range + "\r\n\r\n"));
    Answer a = reader.next();
    EXPECT_EQ(a.status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(a.body, c.body) << c.range;
    }
    EXPECT_EQ(a.header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size())) << c.range;
  }
  // Three requests in one write: three answers, in order.
  ASSERT_TRUE(sendAll(fd, "GET /ping HTTP/1.1\r\n" + logon() + "\r\n" + get + "\r\n" +
                              "GET /archives/NOPE HTTP/1.1\r\n" + logon() + "\r\n"));
  Answer first = reader.next(), second = reader.next(), third = reader.next();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "dsserver 3\n");
  EXPECT_EQ(second.body, data);
  EXPECT_EQ(third.status, 404);
  EXPECT_TRUE(reader.pending().empty());
  close(fd);
}

TEST_F(HostileTest, SlowBodiesAreCutAndStoreNothing) {
  int fd = connectFrom("127.0.0.1", server_->dsPort());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "PUT " + comp("slow", "c") + "?mode=create HTTP/1.1\r\n" + logon() +
                              "Content-Length: 1000000\r\n\r\n"));
  // 100 bytes every 200 ms: 500 bytes/s against a minimum of 20000.
  Reader reader(fd);
  auto start = Clock::now();
  while (secondsSince(start) < 8 && sendAll(fd, std::string(100, 'x')) && !reader.more(200)) {
  }
  EXPECT_TRUE(reader.closesWithin(2000));
  EXPECT_LT(secondsSince(start), 6.0);
  close(fd);
  EXPECT_EQ(ask(server_->dsPort(), "GET " + comp("slow", "c") + " HTTP/1.1\r\n" + logon() + "\r\n")
                .status,
            404);
  if (!server_->onRados()) {
    EXPECT_FALSE(std::filesystem::exists(server_->root() + "/archives/A1/slow/" + "c_c"));
  }
  EXPECT_EQ(uploadLeftovers(), std::vector<std::string>{});
}

TEST_F(HostileTest, UploadTheClientGivesUpOnLeavesNothing) {
  int fd = connectFrom("127.0.0.1", server_->dsPort());
  ASSERT_GE(fd, 0);
  // 12 of 64 MiB, more than the engines keep in memory, then the client
  // goes.
  ASSERT_TRUE(sendAll(fd, "PUT " + comp("gone", "c") + "?mode=create HTTP/1.1\r\n" + logon() +
                              "Content-Length: 67108864\r\n\r\n"));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(sendAll(fd, std::string(1 << 20, 'g')));
  // The engine holds the part received (else this test shows nothing).
  auto start = Clock::now();
  std::vector<std::string> left = uploadLeftovers();
  while (left.empty() && secondsSince(start) < 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = uploadLeftovers();
  }
  EXPECT_FALSE(left.empty());
  close(fd);
  start = Clock::now();
  while (!left.empty() && secondsSince(start) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = uploadLeftovers();
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(ask(server_->dsPort(), "GET " + comp("gone", "c") + " HTTP/1.1\r\n" + logon() + "\r\n")
                .status,
            404);
  // The server serves on.
  EXPECT_EQ(ask(server_->dsPort(), put(comp("gone", "c") + "?mode=create", "abc")).status, 201);
}

TEST_F(HostileTest, RetainedComponentsAreWriteOnce) {
  std::string meta = "retention=infinite\n";
  ASSERT_EQ(
      ask(server_->dsPort(), put(comp("keep", "c") + "?mode=create", meta + "original",
                                 "X-Dsh-Meta-Length: " + std::to_string(meta.size()) + "\r\n"))
          .status,
      201);
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"update", put(comp("keep", "c") + "?mode=update", "changed"), 403},
      {"append",
       "POST " + comp("keep", "c") + "/append HTTP/1.1\r\n" + logon() +
           "Content-Length: 4\r\n\r\nmore",
       403},
      {"delete", "DELETE " + comp("keep", "c") + " HTTP/1.1\r\n" + logon() + "\r\n", 403},
      {"same bytes", put(comp("keep", "c") + "?mode=update", "original"), 200},
      {"lock", "POST /archives/A1/docs/keep/lock HTTP/1.1\r\n" + logon() + "\r\n", 200},
      {"unlock", "POST /archives/A1/docs/keep/unlock HTTP/1.1\r\n" + logon() + "\r\n", 403},
  };
  for (const auto& c : cases) {
    Answer a = ask(server_->dsPort(), c.request);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.header("X-Dsh-Error"), "retention") << c.what;
    }
  }
  EXPECT_EQ(
      ask(server_->dsPort(), "GET " + comp("keep", "c") + " HTTP/1.1\r\n" + logon() + "\r\n").body,
      "original");
}

}  // namespace

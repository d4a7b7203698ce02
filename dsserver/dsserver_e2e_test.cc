// dsserver as a process: hostile requests, signals and crashes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dsserver/testing/testsupport_server.h"
#include "libdsh/dsh.h"

namespace {

// The head lines of a request to the test server from its own user.
std::string logon() { return "Host: 127.0.0.1\r\n" + TestServer::basicHeader(); }

// Copies a string returned by the client library and frees it with dshFree. A null result becomes
// "<null>", so callers can compare plain strings.
std::string take(char* text) {
  std::string s = text ? text : "<null>";
  dshFree(text);
  return s;
}

// Sends raw bytes and returns what comes back until the server closes or
// stays silent for two seconds.
std::string rawRequest(int port, const std::string& request, bool closeWrite = false) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection returns text whose status reads as 0, which fails every accepted range.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "<no connection>";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes send fail instead of raising SIGPIPE when the server has already closed,
    // for example after refusing a huge header. Sending stops at the first failure.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Half-closing tells the server that no more bytes will come, so a short body ends in EOF
  // instead of a wait.
  if (closeWrite) shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Two seconds of silence, or a poll error, ends the read.
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    // Stops early once the head is complete and the body announced by Content-Length has arrived;
    // 16 is the length of "Content-Length: ". Answers without that header are read until close or
    // silence.
    size_t end = answer.find("\r\n\r\n");
    size_t length = answer.find("Content-Length: ");
    if (end != std::string::npos && length != std::string::npos && length < end &&
        answer.size() >= end + 4 + strtoull(answer.c_str() + length + 16, nullptr, 10))
      break;  // one whole answer
  }
  close(fd);
  return answer;
}

int statusOf(const std::string& answer) {
  // Anything that is not an HTTP/1.1 status line gives 0, which is below every accepted range.
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return atoi(answer.c_str() + 9);
}

std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.insert(e.path().string().substr(dir.size()));
  return out;
}

// Each hostile request must get a status within its range. Afterwards neither the store root nor
// the work directory may hold anything new.
TEST(DsServer, HostileRequestsGetErrorsAndNothingEscapes) {
  TestServer server;
  ASSERT_TRUE(server.start());
  int port = server.dsPort();
  // Path prefix for components of document d1 in archive A1, so each case adds only the component
  // part.
  std::string doc = "/archives/A1/docs/d1/comps/";
  struct Case {
    std::string what;
    std::string request;
    // Both bounds are inclusive; where low equals high, that exact status is required.
    int low, high;  // accepted status range
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400, 499},
      {"dot-dot", "GET /archives/A1/docs/../../../etc/passwd HTTP/1.1\r\n" + logon() + "\r\n", 400,
       400},
      {"encoded dot-dot", "GET /archives/A1/docs/%2e%2e/comps/x HTTP/1.1\r\n" + logon() + "\r\n",
       400, 400},
      {"encoded slash",
       "PUT " + doc + "..%2F..%2F..%2Fescape?mode=create HTTP/1.1\r\n" + logon() +
           "Content-Length: 1\r\n\r\nx",
       400, 400},
      {"bad escape", "GET " + doc + "%zz HTTP/1.1\r\n" + logon() + "\r\n", 400, 400},
      {"huge header",
       "GET /ping HTTP/1.1\r\n" + logon() + "X-Big: " + std::string(200000, 'h') + "\r\n\r\n", 400,
       499},
      {"unknown archive",
       "PUT /archives/ZZ/docs/d1/comps/c HTTP/1.1\r\n" + logon() + "Content-Length: 1\r\n\r\nx",
       404, 404},
      {"bad mode",
       "PUT " + doc + "c?mode=maybe HTTP/1.1\r\n" + logon() + "Content-Length: 1\r\n\r\nx", 400,
       400},
      {"bad meta length",
       "PUT " + doc + "c HTTP/1.1\r\n" + logon() +
           "X-Dsh-Meta-Length: -3\r\nContent-Length: 1\r\n\r\nx",
       400, 400},
      {"meta longer than body",
       "PUT " + doc + "c HTTP/1.1\r\n" + logon() +
           "X-Dsh-Meta-Length: 50\r\nContent-Length: 3\r\n\r\nt=x",
       400, 400},
      {"malformed meta",
       "PUT " + doc + "c HTTP/1.1\r\n" + logon() +
           "X-Dsh-Meta-Length: 5\r\nContent-Length: 6\r\n\r\nnoeq\nx",
       400, 400},
      {"bad offset", "GET " + doc + "c?offset=-1 HTTP/1.1\r\n" + logon() + "\r\n", 400, 404},
      {"unknown request", "PATCH /archives HTTP/1.1\r\n" + logon() + "Content-Length: 0\r\n\r\n",
       400, 405},
      {"bad member index",
       "POST /archives/A1/docs/m/mta?index=0 HTTP/1.1\r\n" + logon() + "Content-Length: 1\r\n\r\nx",
       400, 400},
  };
  // Each case uses a fresh connection, so one refused request cannot affect the next.
  for (const auto& c : cases) {
    std::string answer = rawRequest(port, c.request);
    int status = statusOf(answer);
    EXPECT_GE(status, c.low) << c.what << ": " << answer.substr(0, 80);
    EXPECT_LE(status, c.high) << c.what << ": " << answer.substr(0, 80);
  }
  // A body shorter than announced stores nothing.
  std::string shortBody = rawRequest(port,
                                     "PUT " + doc + "short?mode=create HTTP/1.1\r\n" + logon() +
                                         "Content-Length: 1000\r\n\r\n0123456789",
                                     true);
  // Only a 201 would mean the truncated upload was stored.
  EXPECT_NE(statusOf(shortBody), 201);

  // Both listeners must still answer after the hostile cases.
  EXPECT_EQ(statusOf(rawRequest(port, "GET /ping HTTP/1.1\r\n" + logon() + "\r\n")), 200);
  EXPECT_EQ(statusOf(rawRequest(server.admsPort(), "GET /ping HTTP/1.1\r\n" + logon() + "\r\n")),
            200);
  // The file engine's root holds nothing of the refused requests.
  if (!server.onRados()) {
    std::set<std::string> files = filesBelow(server.root());
    for (const auto& f : files) {
      // Any path outside this fixed list fails the test, reported by its name.
      bool allowed = f == "/archives" || f == "/archives/A1" || f == "/tmp" || f == "/instance" ||
                     f == "/instances" || f == "/idmark" || f == "/audit" ||
                     f == "/audit/audit.log";
      EXPECT_TRUE(allowed) << f;
    }
    // Refused requests changed nothing, so the audit trail holds nothing.
    EXPECT_EQ(std::filesystem::file_size(server.root() + "/audit/audit.log"), 0u);
  }
  // The work directory may hold only the server log, the port and user files, and anything under
  // /root.
  std::set<std::string> work = filesBelow(server.workDir());
  for (const auto& f : work)
    EXPECT_TRUE(f == "/server.log" || f == "/ports" || f == "/users" ||
                f.compare(0, 5, "/root") == 0)
        << f;
}

TEST(DsServer, EndsCleanlyOnSigtermAfterTheRequestInHand) {
  TestServer::Config config;
  config.extraArgs = {"--test-delay", "2:1:/slow"};
  TestServer server(config);
  ASSERT_TRUE(server.start());
  std::string answer;
  std::thread client(
      [&] { answer = rawRequest(server.dsPort(), "GET /slow HTTP/1.1\r\n" + logon() + "\r\n"); });
  // The half-second wait lets the request reach the server before stop is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(server.stop());
  client.join();
  EXPECT_EQ(statusOf(answer), 404);  // answered, not cut off
  // The log must show that the server ended through its SIGTERM handling.
  EXPECT_NE(server.logText().find("SIGTERM received"), std::string::npos);
}

TEST(DsServer, PortFileThatCannotBeWrittenEndsTheStartWithStatusOne) {
  // The listeners are already up when the port file is written; stopping
  // them at once must not hang.
  const char* build = getenv("STOWAGE_BUILD_DIR");
  // The binary is found through STOWAGE_BUILD_DIR, so the test cannot run without it.
  ASSERT_NE(build, nullptr);
  // Using the process id in the name keeps parallel runs apart.
  std::string root =
      std::filesystem::temp_directory_path() / ("dss-portfile-" + std::to_string(getpid()));
  // Port 0 leaves the choice of port to the system. The port file goes into a directory that does
  // not exist, so writing it fails. timeout sends SIGKILL after 30 seconds.
  std::string command = "timeout -s KILL 30 " + std::string(build) + "/dsserver/dsserver --root " +
                        root + " --no-auth --ds-port 0 --adms-port 0 --port-file " + root +
                        "/missing/ports 2>/dev/null";
  int status = system(command.c_str());
  std::filesystem::remove_all(root);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // 137 would be the hang
}

// Kills the server three times during concurrent uploads. It then checks that every stored
// component and member is whole and that no acknowledged upload is missing.
TEST(DsServer, KilledDuringUploadsKeepsComponentsWholeOrAbsent) {
  TestServer server;
  ASSERT_TRUE(server.start());
  std::mutex mutex;
  std::set<std::string> ids;
  std::vector<std::string> duplicates;
  std::map<std::string, std::string> acknowledged;  // doc -> component name
  std::map<std::string, size_t> members;            // member id -> size
  // Three rounds, each ended by killing the server and starting it again on the same root.
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      // Four clients per round: client 0 appends meta document members, and the others reserve ids
      // and create one component for each.
      clients.emplace_back([&, t] {
        DshHandle* h =
            dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), "http", 0, "crash");
        dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
        if (!h) return;
        // The read timeout lets a call fail instead of blocking once the server is gone.
        dshSetReadTimeout(h, 5);
        if (t == 0) {
          // This client adds meta document members.
          for (int i = 0; !stop; ++i) {
            char member[DSH_MAX_MTA_DOCID + 1] = "";
            if (dshMtaOpenDoc(h, "A1", member, "text/plain") != 1) break;
            // Member sizes run from 1 to 200000 bytes.
            size_t size = 1 + static_cast<size_t>((i * 7919) % 200000);
            std::string data = contentFor(member, "m", size);
            if (dshMtaBeginAppend(h, "") == 1 &&
                dshMtaAppendDoc(h, data.data(), static_cast<int>(data.size())) == 1 &&
                dshMtaEndAppend(h) == 1) {
              std::lock_guard<std::mutex> g(mutex);
              members[member] = size;
            }
            dshMtaCloseDoc(h);
          }
          dshClose(h);
          return;
        }
        for (int i = 0; !stop; ++i) {
          char* id = dshDsReserveDocId(h, "A1", "");
          if (!id) break;
          std::string doc = id;
          dshFree(id);
          // Sizes run from 1000 to 3000999 bytes. The size is written into the component name ("c"
          // plus the decimal size), so the check can recover it from the name alone.
          size_t size = 1000 + static_cast<size_t>((t * 7919 + i * 104729) % 3000000);
          std::string name = "c" + std::to_string(size);
          std::string data = contentFor(doc, name, size);
          {
            std::lock_guard<std::mutex> g(mutex);
            // Each id is recorded before its upload, so an id handed out twice, even across a
            // restart, shows up as a duplicate.
            if (!ids.insert(doc).second) duplicates.push_back(doc);
          }
          if (dshDsCreate(h, "A1", doc.c_str(), name.c_str(), "", data.data(),
                          static_cast<int64_t>(data.size()), "") == 1) {
            std::lock_guard<std::mutex> g(mutex);
            acknowledged[doc] = name;
          }
        }
        dshClose(h);
      });
    }
    // The kill comes after 700, 1000 and 1300 ms in the three rounds, so it hits the uploads at
    // different points.
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + round * 300));
    server.kill();
    // stop is set after the kill, so the clients' remaining calls fail against a dead server and
    // their loops end.
    stop = true;
    for (auto& c : clients) c.join();
    ASSERT_TRUE(server.start());
  }
  EXPECT_TRUE(duplicates.empty());
  if (!server.onRados()) {
    // Interrupted uploads must leave nothing in tmp once the server is running again.
    EXPECT_TRUE(std::filesystem::is_empty(server.root() + "/tmp"));
  }

  DshHandle* h =
      dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), "http", 0, "check");
  dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
  ASSERT_NE(h, nullptr);
  int whole = 0;
  // Every reserved id must still be a document, and each component it holds must be whole.
  for (const auto& doc : ids) {
    std::string info = take(dshDsInfo(h, "A1", doc.c_str()));
    ASSERT_NE(info, "<null>") << doc;
    DshCompInfo e;
    for (int i = 0; dshCompInfoStatus(h, info.c_str(), i, &e) == 1; ++i) {
      std::string name = e.name;
      // The expected size is read back from the name: "c1500" gives 1500.
      size_t size = static_cast<size_t>(atoll(name.c_str() + 1));
      ASSERT_EQ(static_cast<size_t>(e.size), size) << doc << "/" << name << " is not whole";
      std::string path = server.workDir() + "/check";
      ASSERT_EQ(dshDsGetFile(h, "A1", doc.c_str(), name.c_str(), path.c_str()), 1);
      std::ifstream in(path, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_TRUE(got == contentFor(doc, name, size)) << doc << "/" << name;
      ++whole;
    }
  }
  // No acknowledged create may be lost.
  for (const auto& [doc, name] : acknowledged)
    EXPECT_EQ(dshIsComp(h, "A1", doc.c_str(), name.c_str()), 1) << "lost " << doc;
  EXPECT_GT(whole, 0);
  // Every acknowledged member reads back; no meta document holds bytes
  // without a record.
  std::set<std::string> bases;
  for (const auto& [member, size] : members) {
    std::string path = server.workDir() + "/member";
    ASSERT_EQ(dshDsGetFile(h, "A1", member.c_str(), "x", path.c_str()), 1) << member;
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == contentFor(member, "m", size)) << member;
    // A member id is its base document id followed by 10 characters ("MTA" and a 7-digit index),
    // so dropping them gives the meta document.
    bases.insert(member.substr(0, member.size() - 10));
  }
  EXPECT_FALSE(bases.empty());
  for (const auto& base : bases) {
    std::string path = server.workDir() + "/index";
    ASSERT_EQ(dshDsGetFile(h, "A1", base.c_str(), "META_DOCUMENT_INDEX", path.c_str()), 1);
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // The index starts with this header line; each following line holds index, offset and length.
    EXPECT_EQ(line, "LENGTH\t32");
    long long end = 0, offset = 0, length = 0;
    int index = 0, expected = 1;
    while (std::getline(in, line)) {
      ASSERT_EQ(sscanf(line.c_str(), "%d\t%lld\t%lld", &index, &offset, &length), 3) << line;
      EXPECT_EQ(index, expected++);
      // Entries must be numbered from 1 without gaps and lie back to back, each starting where the
      // previous one ended.
      EXPECT_EQ(offset, end);
      end = offset + length;
    }
    // The meta document's size must equal the end of the last recorded entry, so no unrecorded
    // bytes follow it.
    EXPECT_EQ(take(dshGetCompSize(h, "A1", base.c_str(), "META_DOCUMENT")), std::to_string(end));
    // On the file engine's disk too: the file holds its header and exactly
    // the recorded bytes.
    if (server.onRados()) continue;
    std::string dataFile = server.root() + "/archives/A1/" + base + "/c_META_DOCUMENT";
    std::ifstream data(dataFile, std::ios::binary);
    std::string first;
    std::getline(data, first);
    ASSERT_EQ(first.compare(0, 6, "DSHC1 "), 0);
    // The header is the first line "DSHC1 <n>", its newline, and then n more bytes. For example, a
    // 10-character first line announcing 20 gives a 31-byte header.
    long long header = static_cast<long long>(first.size()) + 1 + atoll(first.c_str() + 6);
    EXPECT_EQ(static_cast<long long>(std::filesystem::file_size(dataFile)), header + end) << base;
  }
  // Ids reserved after the crashes are new ones too.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ids.count(take(dshDsReserveDocId(h, "A1", ""))), 0u);
  dshClose(h);
}

}  // namespace

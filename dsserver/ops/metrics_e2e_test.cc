// GET /metrics on the administration port of a running dsserver: the
// counters move with real HTTP and RPC requests, and promtool accepts the
// text.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "libdsh/dsh.h"
#include "libdsrpc/testsupport_rpc_server.h"

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string get(int port, const std::string& path, long* status,
                std::string* contentType = nullptr) {
  std::string body;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  *status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (contentType) *contentType = type ? type : "";
  }
  curl_easy_cleanup(curl);
  return body;
}

// The value of one sample line ("name{labels}"), or -1 when it is absent.
double sample(const std::string& text, const std::string& series) {
  size_t at = ("\n" + text).find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + series.size() + 1, nullptr);
}

// Sends bytes that are no HTTP request and waits for the answer or the end.
void sendGarbage(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char text[] = "NO REQUEST AT ALL\r\n\r\n";
    send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buffer[512];
    if (poll(&p, 1, 5000) > 0) recv(fd, buffer, sizeof buffer, 0);
  }
  close(fd);
}

std::string promtool() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/promtool";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

class MetricsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
  }
  std::string metrics() {
    long status = 0;
    std::string type;
    std::string text = get(server_.server().admsPort(), "/metrics", &status, &type);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(type, "text/plain; version=0.0.4; charset=utf-8");
    return text;
  }
  RpcTestServer server_;
};

TEST_F(MetricsEndpoint, CountersMoveWithRealRequests) {
  std::string before = metrics();
  EXPECT_EQ(sample(before, R"(dsserver_documents_stored_total{archive="A1"})"), 0);
  EXPECT_EQ(sample(before, R"(dsserver_stored_bytes_total{archive="A1"})"), 0);
  // Series that only refusals or traffic would make are there from the start.
  EXPECT_EQ(sample(before, R"(dsserver_refused_logons_total{service="rpc"})"), 0) << before;
  EXPECT_EQ(sample(before, R"(dsserver_refused_logons_total{service="http"})"), 0);
  EXPECT_EQ(sample(before, R"(dsserver_request_duration_seconds_count{service="rpc-ds"})"), 0);
  EXPECT_NE(before.find("\ndsserver_build_info{version=\""), std::string::npos);

  DshHandle* h = dshOpen("127.0.0.1", nullptr, server_.server().admsPort(),
                         server_.server().dsPort(), "http", 0, "metrics-test");
  dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
  ASSERT_NE(h, nullptr);
  char* id = dshDsReserveDocId(h, "A1", nullptr);
  ASSERT_NE(id, nullptr);
  std::string docid = id;
  dshFree(id);
  std::string data(5000, 'x');
  ASSERT_EQ(dshDsCreate(h, "A1", docid.c_str(), "data", "TXT", data.data(),
                        static_cast<int64_t>(data.size()), ""),
            1);
  EXPECT_EQ(dshDsCreate(h, "A1", docid.c_str(), "data", "TXT", "y", 1, ""), 0);
  dshClose(h);

  std::string error;
  int errNo = 0;
  EXPECT_EQ(server_.logon(RpcTestServer::kUser, "wrong password", &error, &errNo), nullptr);
  DSCLIENT* client = server_.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(client, nullptr) << error;
  std::string version;
  EXPECT_EQ(ds_versionR(client, &version), 0);

  std::string after = metrics();
  EXPECT_EQ(sample(after, R"(dsserver_documents_stored_total{archive="A1"})"), 1) << after;
  EXPECT_EQ(sample(after, R"(dsserver_stored_bytes_total{archive="A1"})"), 5000);
  EXPECT_EQ(
      sample(after, R"(dsserver_requests_total{service="http-ds",method="PUT",status="201"})"), 1);
  EXPECT_EQ(
      sample(after, R"(dsserver_requests_total{service="http-ds",method="PUT",status="409"})"), 1);
  EXPECT_GE(sample(after, R"(dsserver_received_bytes_total{service="http-ds"})"), 5000);
  EXPECT_EQ(sample(after, R"(dsserver_refused_logons_total{service="rpc"})"), 1);
  EXPECT_EQ(
      sample(after,
             R"(dsserver_requests_total{service="rpc-ds",method="WC_LOGON_FINISH",status="0"})"),
      1);
  EXPECT_EQ(
      sample(after, R"(dsserver_requests_total{service="rpc-ds",method="RC_VERSION",status="0"})"),
      1);
  // The file engine synced the component, its directory and the new
  // document (rados makes its writes durable in the cluster).
  if (!server_.server().onRados()) {
    EXPECT_GE(sample(after, "dsserver_fsync_duration_seconds_count"),
              sample(before, "dsserver_fsync_duration_seconds_count") + 3);
  }
  // The logged-on client keeps its connections open; the request for these
  // metrics holds one HTTP connection.
  EXPECT_GE(sample(after, R"(dsserver_open_connections{service="rpc"})"), 1);
  EXPECT_GE(sample(after, R"(dsserver_open_connections{service="http"})"), 1);
  EXPECT_GE(sample(after, R"(dsserver_request_duration_seconds_count{service="http-ds"})"), 3);
  // Fast requests still add up: durations are kept below the millisecond.
  EXPECT_GT(sample(after, R"(dsserver_request_duration_seconds_sum{service="http-ds"})"), 0);
  closeDSCLIENT(client);

  // A malformed request is counted with a duration of its own, not from the
  // start of an earlier request on the same worker.
  sleep(1);
  sendGarbage(server_.server().dsPort());
  // The server counts a request once its answer is out, so the client may
  // read the answer a moment before the count moves.
  const double expected =
      sample(after, R"(dsserver_request_duration_seconds_count{service="http-ds"})") + 1;
  std::string later;
  double count = 0;
  for (int i = 0; i < 50; ++i) {
    later = metrics();
    count = sample(later, R"(dsserver_request_duration_seconds_count{service="http-ds"})");
    if (count >= expected) break;
    usleep(20000);
  }
  EXPECT_EQ(count, expected);
  EXPECT_EQ(
      sample(later, R"(dsserver_request_duration_seconds_bucket{service="http-ds",le="0.5"})"),
      count)
      << later;

  // The earlier GET /metrics is itself counted.
  EXPECT_GE(sample(metrics(),
                   R"(dsserver_requests_total{service="http-adms",method="GET",status="200"})"),
            2);
}

TEST_F(MetricsEndpoint, PromtoolAcceptsTheText) {
  std::string tool = promtool();
  if (tool.empty())
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; "
                    "scripts/install-deps installs it)";
  // Some traffic first, so that every family has samples.
  std::string error;
  server_.logon(RpcTestServer::kUser, "wrong", &error);
  DshHandle* h = dshOpen("127.0.0.1", nullptr, server_.server().admsPort(),
                         server_.server().dsPort(), "http", 0, "metrics-test");
  dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
  ASSERT_NE(h, nullptr);
  dshFree(dshDsReserveDocId(h, "A1", nullptr));
  dshClose(h);
  std::string file = server_.server().workDir() + "/metrics.txt";
  std::ofstream(file) << metrics();
  std::string out = server_.server().workDir() + "/promtool.out";
  std::string command = tool + " check metrics < " + file + " > " + out + " 2>&1";
  int rc = std::system(command.c_str());
  std::ifstream in(out);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << said;
  EXPECT_EQ(said, "");
}

}  // namespace

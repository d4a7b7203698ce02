// Two dsservers on one Ceph cluster, sharing one store (the same pool and
// namespace): what one stores the other serves, a component created
// through both at once is created once, a server killed in the middle of
// an upload leaves nothing half visible, and an OSD restart loses nothing
// that was acknowledged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dsserver/testing/testsupport_ceph.h"
#include "dsserver/testing/testsupport_server.h"
#include "libbase/testsupport_files.h"
#include "libdsh/dsh.h"
#include "libdsrpc/testsupport_rpc_server.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;
using Clock = std::chrono::steady_clock;

std::string take(char* text) {
  std::string s = text ? text : "<null>";
  dshFree(text);
  return s;
}

DshHandle* connectTo(const TestServer& server) {
  DshHandle* h =
      dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), "http", 0, "two");
  dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
  if (h) dshSetReadTimeout(h, 30);
  return h;
}

// The chunk objects ("u.<upload>.<n>") in the namespace of archive A1.
std::set<std::string> chunksOf(const TestServer& server) {
  std::vector<std::string> names;
  std::string error;
  EXPECT_TRUE(radosObjects(server, "A1", &names, &error)) << error;
  std::set<std::string> chunks;
  for (const auto& n : names)
    if (n.compare(0, 2, "u.") == 0) chunks.insert(n);
  return chunks;
}

class TwoServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testEngine(), "rados") << "these tests run on the rados engine only";
    TestServer::Config config;
    config.engine = "rados";
    first_ = std::make_unique<TestServer>(config);
    config.cephNamespace = first_->cephNamespace();
    // The second serves RPC too, over the same store.
    second_ = std::make_unique<RpcTestServer>(std::vector<std::string>{"A1"},
                                              std::vector<std::string>{}, config);
    ASSERT_TRUE(first_->start(&error_)) << error_;
    ASSERT_TRUE(second_->start(&error_)) << error_;
    a_ = connectTo(*first_);
    b_ = connectTo(second_->server());
    ASSERT_NE(a_, nullptr) << take(dshGetLastError(nullptr));
    ASSERT_NE(b_, nullptr) << take(dshGetLastError(nullptr));
  }
  void TearDown() override {
    dshClose(a_);
    dshClose(b_);
  }
  std::string path(const std::string& name) { return first_->workDir() + "/" + name; }
  TestServer& second() { return second_->server(); }

  std::unique_ptr<TestServer> first_;
  std::unique_ptr<RpcTestServer> second_;
  DshHandle* a_ = nullptr;
  DshHandle* b_ = nullptr;
  std::string error_;
};

TEST_F(TwoServers, WhatOneStoresTheOtherServesByteForByte) {
  // Ids reserved through both in turn are all different.
  std::set<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    std::string id = take(dshDsReserveDocId(i % 2 ? b_ : a_, "A1", ""));
    ASSERT_NE(id, "<null>") << take(dshGetLastError(i % 2 ? b_ : a_));
    EXPECT_TRUE(ids.insert(id).second) << id << " handed out twice";
  }
  std::string doc = *ids.begin();
  const size_t sizes[] = {0, 1, 4096, 3u << 20, (9u << 20) + 17};
  for (size_t size : sizes) {
    std::string name = "c" + std::to_string(size);
    writeFile(path("in"), contentFor(doc, name, size));
    ASSERT_EQ(dshDsCreateFile3(a_, "A1", doc.c_str(), name.c_str(), "application/octet-stream",
                               path("in").c_str(), "", "", "", "", ""),
              1)
        << take(dshGetLastError(a_));
  }
  EXPECT_EQ(take(dshDsInfo(a_, "A1", doc.c_str())), take(dshDsInfo(b_, "A1", doc.c_str())));
  for (size_t size : sizes) {
    std::string name = "c" + std::to_string(size);
    ASSERT_EQ(dshDsGetFile(b_, "A1", doc.c_str(), name.c_str(), path("out").c_str()), 1)
        << take(dshGetLastError(b_));
    EXPECT_TRUE(readFile(path("out")) == contentFor(doc, name, size)) << name;
    EXPECT_EQ(take(dshGetCompSize(b_, "A1", doc.c_str(), name.c_str())), std::to_string(size));
  }
  // An append through the second shows through the first.
  ASSERT_EQ(dshDsAppendData(b_, "A1", doc.c_str(), "c1", "tail", 4), 1)
      << take(dshGetLastError(b_));
  ASSERT_EQ(dshDsGetFile(a_, "A1", doc.c_str(), "c1", path("out").c_str()), 1);
  EXPECT_EQ(readFile(path("out")), contentFor(doc, "c1", 1) + "tail");

  // Over RPC from the second server.
  std::string error;
  DSCLIENT* client = second_->logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(client, nullptr) << error;
  std::string big = "c" + std::to_string(sizes[4]);
  ASSERT_EQ(dsn_compRead(client, doc.c_str(), big.c_str(), path("rpc").c_str()), 0)
      << dsrpcErrorText(client);
  EXPECT_TRUE(readFile(path("rpc")) == contentFor(doc, big, sizes[4]));
  closeDSCLIENT(client);
}

TEST_F(TwoServers, OneComponentCreatedThroughBothAtOnceIsCreatedOnce) {
  int wins[2] = {0, 0};
  for (int round = 0; round < 20; ++round) {
    std::string doc = take(dshDsReserveDocId(a_, "A1", ""));
    ASSERT_NE(doc, "<null>");
    // The same size, so that neither has a head start.
    std::string data[2] = {contentFor(doc, "a", 100000), contentFor(doc, "b", 100000)};
    std::atomic<int> ready{0};
    int result[2] = {-1, -1}, errNo[2] = {0, 0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        DshHandle* h = w ? b_ : a_;
        ++ready;
        while (ready.load() < 2) {
        }
        result[w] = dshDsCreate(h, "A1", doc.c_str(), "c", "", data[w].data(),
                                static_cast<int64_t>(data[w].size()), "");
        errNo[w] = dshGetLastErrno(h);
      });
    for (auto& t : writers) t.join();
    ASSERT_EQ(result[0] + result[1], 1)
        << "round " << round << ": " << result[0] << " " << result[1] << " "
        << take(dshGetLastError(a_)) << " / " << take(dshGetLastError(b_));
    int winner = result[0] == 1 ? 0 : 1;
    ++wins[winner];
    DshHandle* loser = winner == 0 ? b_ : a_;
    EXPECT_EQ(errNo[1 - winner], DSH_ERR_EXISTS)
        << "round " << round << ": " << take(dshGetLastError(loser));
    for (DshHandle* h : {a_, b_}) {
      ASSERT_EQ(dshDsGetFile(h, "A1", doc.c_str(), "c", path("out").c_str()), 1)
          << take(dshGetLastError(h));
      EXPECT_TRUE(readFile(path("out")) == data[winner]) << "round " << round;
    }
  }
  printf("wins through the first server: %d, the second: %d\n", wins[0], wins[1]);
}

// A PUT of `size` bytes of which only `sent` go out; the connection stays
// open. -1 when the server cannot be reached.
int startUpload(int port, const std::string& target, size_t size, size_t sent) {
  int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) return -1;
  std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     TestServer::basicHeader() + "Content-Length: " + std::to_string(size) +
                     "\r\n\r\n";
  std::string block(1 << 20, 'u');
  bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  for (size_t done = 0; ok && done < sent; done += block.size())
    ok = send(fd, block.data(), block.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(block.size());
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(TwoServers, ServerKilledMidUploadLeavesNothingHalfVisible) {
  std::string doc = take(dshDsReserveDocId(a_, "A1", ""));
  ASSERT_NE(doc, "<null>");
  // Larger than a document's head keeps inline: it has a chunk of its own.
  std::string kept(128 << 10, 'k');
  ASSERT_EQ(dshDsCreate(a_, "A1", doc.c_str(), "kept", "", kept.data(),
                        static_cast<int64_t>(kept.size()), ""),
            1);
  std::set<std::string> before = chunksOf(*first_);
  ASSERT_FALSE(before.empty()) << "no chunk objects in namespace " << first_->cephNamespace();

  // 24 of 64 MiB, sent and taken in (the socket buffers hold far less),
  // then the server goes.
  int fd = startUpload(first_->dsPort(), "/archives/A1/docs/" + doc + "/comps/big?mode=create",
                       64u << 20, 24u << 20);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(dshIsComp(b_, "A1", doc.c_str(), "big"), 2) << "visible while it is uploaded";
  first_->kill();
  close(fd);
  // What the dead upload left: chunks no component names.
  std::set<std::string> left;
  for (const auto& c : chunksOf(*first_))
    if (!before.count(c)) left.insert(c);
  EXPECT_FALSE(left.empty()) << "the killed upload wrote no chunk; the test shows nothing";

  // The other server: no trace of it, and it serves on.
  EXPECT_EQ(dshIsComp(b_, "A1", doc.c_str(), "big"), 2) << take(dshGetLastError(b_));
  EXPECT_EQ(take(dshDsInfo(b_, "A1", doc.c_str())).find("big"), std::string::npos);
  ASSERT_EQ(dshDsCreate(b_, "A1", doc.c_str(), "after", "", "after", 5, ""), 1)
      << take(dshGetLastError(b_));
  // The name is free: a whole upload through the other server succeeds.
  std::string data = contentFor(doc, "big", 5u << 20);
  ASSERT_EQ(dshDsCreate(b_, "A1", doc.c_str(), "big", "", data.data(),
                        static_cast<int64_t>(data.size()), ""),
            1)
      << take(dshGetLastError(b_));
  ASSERT_EQ(dshDsGetFile(b_, "A1", doc.c_str(), "big", path("out").c_str()), 1);
  EXPECT_TRUE(readFile(path("out")) == data);

  // The killed server starts again on the same store and serves the same.
  ASSERT_TRUE(first_->start(&error_)) << error_;
  dshClose(a_);
  a_ = connectTo(*first_);
  ASSERT_NE(a_, nullptr);
  ASSERT_EQ(dshDsGetFile(a_, "A1", doc.c_str(), "big", path("out2").c_str()), 1)
      << take(dshGetLastError(a_));
  EXPECT_TRUE(readFile(path("out2")) == data);
  EXPECT_EQ(dshIsComp(a_, "A1", doc.c_str(), "kept"), 1);

  // A server that opens the store once the killed one's watch has lapsed
  // removes the dead upload's chunks; new servers are started for up to
  // 90 seconds.
  auto deadline = Clock::now() + std::chrono::seconds(90);
  for (bool gone = false; !gone;) {
    ASSERT_LT(Clock::now(), deadline) << "chunks of the killed upload are still there";
    TestServer::Config config;
    config.engine = "rados";
    config.cephNamespace = first_->cephNamespace();
    TestServer third(config);
    ASSERT_TRUE(third.start(&error_)) << error_;
    std::set<std::string> now = chunksOf(third);
    gone = true;
    for (const auto& c : left) gone = gone && !now.count(c);
    EXPECT_TRUE(third.stop());
    if (!gone) std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  // What the servers stored stays.
  EXPECT_EQ(dshIsComp(b_, "A1", doc.c_str(), "kept"), 1);
  ASSERT_EQ(dshDsGetFile(b_, "A1", doc.c_str(), "big", path("out3").c_str()), 1);
  EXPECT_TRUE(readFile(path("out3")) == data);
}

// A cluster of its own whose OSD keeps its data on disk (bluestore), so an
// OSD restart is a real one.
TEST(TwoServersBluestore, OsdRestartLosesNothingAcknowledged) {
  ASSERT_EQ(testEngine(), "rados") << "this test runs on the rados engine only";
  std::string error;
  std::unique_ptr<testsupport::CephCluster> cluster =
      testsupport::CephCluster::start("bluestore", &error);
  ASSERT_NE(cluster, nullptr) << error;
  ASSERT_TRUE(cluster->createPool("restart", &error)) << error;
  TestServer::Config config;
  config.engine = "rados";
  config.cephConf = cluster->conf();
  config.pool = "restart";
  TestServer server(config);
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* h = connectTo(server);
  ASSERT_NE(h, nullptr);

  std::vector<std::pair<std::string, size_t>> stored;
  for (int i = 0; i < 12; ++i) {
    std::string doc = take(dshDsReserveDocId(h, "A1", ""));
    ASSERT_NE(doc, "<null>") << take(dshGetLastError(h));
    size_t size = static_cast<size_t>(i) * 300000 + 7;
    std::string data = contentFor(doc, "c", size);
    ASSERT_EQ(dshDsCreate(h, "A1", doc.c_str(), "c", "", data.data(),
                          static_cast<int64_t>(data.size()), ""),
              1)
        << take(dshGetLastError(h));
    stored.emplace_back(doc, size);
  }
  ASSERT_TRUE(cluster->restartOsd(&error)) << error;

  // The server may take a moment to find the OSD again: each read is tried
  // for up to a minute.
  std::string out = server.workDir() + "/out";
  for (const auto& [doc, size] : stored) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    int ok = 0;
    while (!(ok = dshDsGetFile(h, "A1", doc.c_str(), "c", out.c_str())) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(ok, 1) << doc << ": " << take(dshGetLastError(h));
    EXPECT_TRUE(readFile(out) == contentFor(doc, "c", size)) << doc;
  }
  // And it stores again.
  std::string doc = take(dshDsReserveDocId(h, "A1", ""));
  EXPECT_EQ(dshDsCreate(h, "A1", doc.c_str(), "after", "", "x", 1, ""), 1)
      << take(dshGetLastError(h));
  dshClose(h);
  server.kill();
}

}  // namespace

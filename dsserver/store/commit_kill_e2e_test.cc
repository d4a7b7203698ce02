// dsserver killed at each file-changing system call of reserving ids and
// committing new documents, in turn, while clients work at once (so they
// share the syncs of the archive directory). After a restart: every
// acknowledged component reads back whole, every component there is whole,
// every reserved id is a document, tmp/ is empty and new ids are new.
//
// The kill points come from strace's fault injection: for each system call
// below, the K-th call (K = 1, 2, ...) gets SIGKILL until the clients get
// through without a fault.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dsserver/testing/testsupport_server.h"
#include "libbase/testsupport_files.h"
#include "libdsh/dsh.h"

namespace {

using testsupport::readFile;

const char* const kStrace = "/usr/bin/strace";
const char* const kSyscalls[] = {"openat", "mkdir", "link", "fsync", "rename", "unlink"};
constexpr int kClients = 2;
constexpr int kDocsPerClient = 2;

std::string take(char* text) {
  std::string s = text ? text : "<null>";
  dshFree(text);
  return s;
}

class CommitKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/dss-commit-kill-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A dsserver under strace that gets SIGKILL at the k-th `syscall`.
  std::string wrapper(const std::string& syscall, int k) {
    std::string path = dir_ + "/dsserver-killed";
    std::ofstream(path) << "#!/bin/sh\nexec " << kStrace
                        << " -f -qq -o /dev/null -e trace=" << syscall << " -e inject=" << syscall
                        << ":signal=KILL:when=" << k << " '" << TestServer::programPath()
                        << "' \"$@\"\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  // Clients reserve ids and create one component each; true when every
  // step was acknowledged.
  bool work(const TestServer& server) {
    bool all = true;
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
      clients.emplace_back([&, t] {
        DshHandle* h =
            dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), "http", 0, "kill");
        dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
        bool ok = h != nullptr;
        for (int i = 0; ok && i < kDocsPerClient; ++i) {
          dshSetReadTimeout(h, 5);
          char* id = dshDsReserveDocId(h, "A1", "");
          if (!id) {
            ok = false;
            break;
          }
          std::string doc = id;
          dshFree(id);
          size_t size = 30000 + static_cast<size_t>(t * 1000 + i);
          std::string name = "c" + std::to_string(size);
          std::string data = contentFor(doc, name, size);
          {
            std::lock_guard<std::mutex> g(mutex_);
            reserved_.insert(doc);
          }
          ok = dshDsCreate(h, "A1", doc.c_str(), name.c_str(), "", data.data(),
                           static_cast<int64_t>(data.size()), "") == 1;
          if (ok) {
            std::lock_guard<std::mutex> g(mutex_);
            acknowledged_[doc] = name;
          }
        }
        if (h) dshClose(h);
        std::lock_guard<std::mutex> g(mutex_);
        all = all && ok;
      });
    for (auto& c : clients) c.join();
    return all;
  }

  // Restarts a plain server on `root` and checks what the killed one left.
  void check(const std::string& root, const std::string& where) {
    TestServer::Config config;
    config.root = root;
    TestServer server(config);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << where << ": " << error;
    EXPECT_TRUE(std::filesystem::is_empty(root + "/tmp")) << where;
    DshHandle* h =
        dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), "http", 0, "check");
    dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
    ASSERT_NE(h, nullptr) << where;
    for (const auto& doc : reserved_) {
      std::string info = take(dshDsInfo(h, "A1", doc.c_str()));
      EXPECT_NE(info, "<null>") << where << ": reserved " << doc << " is gone";
      DshCompInfo e;
      for (int i = 0; dshCompInfoStatus(h, info.c_str(), i, &e) == 1; ++i) {
        std::string name = e.name;
        size_t size = static_cast<size_t>(atoll(name.c_str() + 1));
        EXPECT_EQ(static_cast<size_t>(e.size), size) << where << ": " << doc << "/" << name;
        std::string path = server.workDir() + "/back";
        ASSERT_EQ(dshDsGetFile(h, "A1", doc.c_str(), name.c_str(), path.c_str()), 1) << where;
        EXPECT_TRUE(readFile(path) == contentFor(doc, name, size))
            << where << ": " << doc << "/" << name << " is not whole";
      }
    }
    for (const auto& [doc, name] : acknowledged_)
      EXPECT_EQ(dshIsComp(h, "A1", doc.c_str(), name.c_str()), 1) << where << ": lost " << doc;
    std::string fresh = take(dshDsReserveDocId(h, "A1", ""));
    EXPECT_EQ(reserved_.count(fresh), 0u) << where << ": id " << fresh << " handed out again";
    dshClose(h);
  }

  std::string dir_;
  std::mutex mutex_;
  std::set<std::string> reserved_;
  std::map<std::string, std::string> acknowledged_;
};

TEST_F(CommitKillTest, NewDocumentsAreWholeOrAbsentAfterEveryKill) {
  if (testEngine() == "rados") {
    GTEST_SKIP() << "the kill points are the file engine's system calls; on rados, "
                    "dss_two_server_rados_e2e_test kills a server mid-upload";
  }
  if (access(kStrace, X_OK) != 0) {
    GTEST_SKIP() << "strace is not installed (scripts/install-deps installs it)";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  int kills = 0;
  const std::string templateRoot = dir_ + "/template";
  {
    TestServer::Config config;
    config.root = templateRoot;
    TestServer server(config);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.stop());
  }
  for (const char* syscall : kSyscalls) {
    for (int k = 1; k <= 200; ++k) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "kill points took too long";
      std::string where = std::string(syscall) + " #" + std::to_string(k);
      // A root made by an earlier start, so the kill points are those of
      // serving, not of making the root.
      std::string root = dir_ + "/root";
      std::filesystem::remove_all(root);
      std::filesystem::copy(templateRoot, root, std::filesystem::copy_options::recursive);
      reserved_.clear();
      acknowledged_.clear();
      bool finished = false;
      {
        TestServer::Config config;
        config.root = root;
        config.program = wrapper(syscall, k);
        TestServer server(config);
        // A kill while starting leaves no server to talk to.
        if (server.start()) finished = work(server);
        // strace lets its tracee go when it is killed itself: the server
        // goes first.
        std::ifstream children("/proc/" + std::to_string(server.pid()) + "/task/" +
                               std::to_string(server.pid()) + "/children");
        pid_t traced = 0;
        if (server.running() && children >> traced && traced > 0) ::kill(traced, SIGKILL);
        server.kill();
      }
      check(root, where);
      if (HasFailure()) return;
      if (finished) break;
      ++kills;
    }
  }
  // Sanity: the server was really interrupted at many places.
  EXPECT_GT(kills, 25);
}

}  // namespace

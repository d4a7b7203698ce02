// What an operator does beside a running dsserver: rotating its log
// (SIGHUP), checking its settings, and clearing reservations that were
// never used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "dsserver/testing/testsupport_server.h"
#include "libdsh/dsh.h"

namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

DshHandle* open(const TestServer& server) {
  DshHandle* h = dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), "http", 0,
                         "operations-test");
  if (h) dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
  return h;
}

std::string reserve(DshHandle* h) {
  char* id = dshDsReserveDocId(h, "A1", nullptr);
  std::string out = id ? id : "";
  dshFree(id);
  return out;
}

TEST(Operations, SighupReopensTheLogWithoutCuttingARequest) {
  TestServer::Config config;
  std::string logDir = std::filesystem::temp_directory_path() / "dss-ops-XXXXXX";
  ASSERT_NE(mkdtemp(logDir.data()), nullptr);
  std::string log = logDir + "/requests.log";
  config.extraArgs = {"--log", log, "--test-delay", "2:1:mode=create"};
  TestServer server(config);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* h = open(server);
  ASSERT_NE(h, nullptr);
  std::string doc = reserve(h);
  ASSERT_FALSE(doc.empty());

  // The log is rotated while a create is in hand (held 2 s by the server).
  int created = -1;
  std::thread slow([&] { created = dshDsCreate(h, "A1", doc.c_str(), "c", "TXT", "data", 4, ""); });
  usleep(500 * 1000);
  std::filesystem::rename(log, log + ".1");
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  slow.join();
  EXPECT_EQ(created, 1);
  // Still running (looked at without reaping it).
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, server.pid(), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(ended.si_pid, 0) << "SIGHUP ended the server";
  // The server goes on serving, and its lines go to the new file.
  DshHandle* again = open(server);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(reserve(again).empty());
  dshClose(again);
  dshClose(h);
  // Each line is written once its answer went out: read them once the
  // server ended.
  EXPECT_TRUE(server.stop());
  std::string fresh = fileText(log);
  EXPECT_NE(fresh.find("log file " + log + " reopened"), std::string::npos) << fresh;
  // The create that was in hand is logged whole in the new file.
  EXPECT_NE(fresh.find("PUT /archives/A1/docs/" + doc + "/comps/c?mode=create 201"),
            std::string::npos)
      << fresh;
  EXPECT_NE(fresh.find("POST /archives/A1/docids"), std::string::npos) << fresh;
  EXPECT_NE(fileText(log + ".1").find("user(s) from"), std::string::npos);
  std::filesystem::remove_all(logDir);
}

TEST(Operations, CheckConfigShowsWhereEachSettingCameFrom) {
  TestServer server;  // for its users file and a writable work directory
  ASSERT_TRUE(server.start());
  std::string conf = server.workDir() + "/check.conf";
  std::ofstream(conf) << "# settings\nds-port 8181\nthreads 16\narchive A1\nfrobnicate 3\n";
  std::vector<std::string> args = {"check-config",    "--root", server.workDir() + "/store",
                                   "--config",        conf,     "--users",
                                   server.usersFile()};
  ProgramRun bad = runDsserver(args);
  EXPECT_EQ(bad.status, 1) << bad.out;
  for (const std::string& line : std::vector<std::string>{
           "ds-port                8181",
           "(" + conf + ":2)",
           "adms-port              4060                           (default)",
           "warning: " + conf + ":3: 'threads' is ignored",
           "error: " + conf + ":5: unknown setting 'frobnicate'",
           "the server would not start",
       })
    EXPECT_NE(bad.out.find(line), std::string::npos) << line << "\n" << bad.out;

  std::ofstream(conf) << "archive A1\n";
  ProgramRun good = runDsserver(args);
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_NE(good.out.find("the configuration is ok"), std::string::npos) << good.out;
  // What the server itself would refuse, check-config refuses too; it
  // starts nothing and creates no store.
  ProgramRun noUsers = runDsserver({"check-config", "--root", server.workDir() + "/store",
                                    "--config", conf, "--bind", "0.0.0.0", "--no-auth"});
  EXPECT_EQ(noUsers.status, 1);
  EXPECT_NE(noUsers.out.find("--no-auth is taken only on a loopback"), std::string::npos)
      << noUsers.out;
  EXPECT_FALSE(std::filesystem::exists(server.workDir() + "/store"));
  ProgramRun version = runDsserver({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("dsserver ", 0), 0u) << version.out;
}

TEST(Operations, UnusedReservationsAreListedAndOldOnesRemoved) {
  TestServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* h = open(server);
  ASSERT_NE(h, nullptr);
  std::string old = reserve(h), recent = reserve(h), used = reserve(h);
  ASSERT_FALSE(old.empty() || recent.empty() || used.empty());
  ASSERT_EQ(dshDsCreate(h, "A1", used.c_str(), "c", "TXT", "data", 4, ""), 1);

  std::vector<std::string> args = {"reservations"};
  for (const auto& a : server.storeArgs()) args.push_back(a);
  ProgramRun list = runDsserver([&] {
    auto a = args;
    a.push_back("A1");
    return a;
  }());
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find(old + "\t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(recent + "\t"), std::string::npos);
  EXPECT_EQ(list.out.find(used), std::string::npos);
  EXPECT_NE(list.out.find("2 reservation(s)"), std::string::npos);

  // Removal needs an age, and never one below an hour.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--remove", "A1"},
        std::vector<std::string>{"--older-than", "10m", "--remove", "A1"},
        std::vector<std::string>{"--older-than", "soon", "A1"}}) {
    auto a = args;
    a.insert(a.end(), extra.begin(), extra.end());
    EXPECT_EQ(runDsserver(a).status, 2) << extra[0];
  }
  if (server.onRados()) {
    dshClose(h);
    GTEST_SKIP() << "a reservation's age on RADOS is its head's creation time";
  }
  // Two days old: its directory's time says when it was reserved.
  std::string dir = server.root() + "/archives/A1/" + old;
  struct timespec times[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  auto a = args;
  a.insert(a.end(), {"--older-than", "1d", "--remove", "A1"});
  ProgramRun removed = runDsserver(a);
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_NE(removed.out.find("removed " + old), std::string::npos) << removed.out;
  EXPECT_NE(removed.out.find("1 reservation(s) removed, 1 found"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists(server.root() + "/archives/A1/" + recent));
  // The serving server is not disturbed: the used document still reads.
  char* info = dshDsInfo(h, "A1", used.c_str());
  EXPECT_NE(info, nullptr);
  dshFree(info);
  dshClose(h);
}

}  // namespace

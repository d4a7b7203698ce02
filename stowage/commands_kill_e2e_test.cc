// The tool killed at each file-changing system call of archiving one
// document, in turn: COMMANDS, read directly after every kill, is the old
// file or the old file plus the one new DOCID line, never absent or cut;
// and the next run completes the document exactly once.
//
// The kill points come from strace's fault injection: for each system call
// below, the K-th call (K = 1, 2, ...) gets SIGKILL until a run ends
// without reaching the K-th call.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "dsserver/testing/testsupport_server.h"
#include "kwsim/testsupport.h"
#include "libbf/testsupport_credentials.h"

namespace {

using testsupport::Child;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

const char* const kStrace = "/usr/bin/strace";

// Every system call by which the tool changes a file or a directory entry.
const char* const kSyscalls[] = {"openat",    "write",  "pwrite64", "ftruncate", "fsync",
                                 "fdatasync", "rename", "renameat", "renameat2", "unlink",
                                 "unlinkat",  "link",   "linkat"};

class CommandsKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    config_ = tmp_.mkdir("config");
    tmp_.mkdir("config/setup");
    writeFile(config_ + "/setup/COMMON.Setup",
              "ALHOST=127.0.0.1\nDSC_HTTP_DS_PORT=" + std::to_string(server_.dsPort()) +
                  "\nDSC_ADMS_PORT=" + std::to_string(server_.admsPort()) +
                  "\nNOTIFY_FILE=" + tmp_.path() +
                  "/notifications\nECM_KESTRELWAY_CONF=" + tmp_.path() + "/kestrelway\n" +
                  testsupport::archiveCredentialLines(tmp_.path() + "/bfkey", TestServer::kUser,
                                                      TestServer::kPassword));
    // About 160 KB of statements, so every copy takes several steps.
    old_ = "ARCHIVID A1\nDOCTYPE LETTER\nCOMP data text/plain data.txt\n";
    for (int i = 0; old_.size() < 160 * 1024; ++i) {
      old_ += "NOTE" + std::to_string(i) + " a statement the tool carries along unchanged\n";
    }
  }

  // The pipeline with one fresh document directory.
  void resetDocument() {
    ASSERT_EQ(system(("rm -rf '" + tmp_.path() + "/pipeline'").c_str()), 0);
    doc_ = tmp_.mkdir("pipeline/doc");
    writeFile(doc_ + "/COMMANDS", old_);
    writeFile(doc_ + "/data.txt", "the component\n");
  }

  std::vector<std::string> toolArgs() const {
    return {testsupport::buildDir() + "/stowage/stowage",
            "-test",
            "-testpath",
            tmp_.path() + "/pipeline",
            "-logfile",
            tmp_.path() + "/log"};
  }

  // Runs the tool under strace with SIGKILL at the k-th `syscall`; true
  // when the run was killed.
  bool runKilledAt(const std::string& syscall, int k) {
    std::vector<std::string> argv = {
        kStrace,
        "-f",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        "trace=" + syscall,
        "-e",
        "inject=" + syscall + ":signal=KILL:when=" + std::to_string(k)};
    for (const std::string& a : toolArgs()) argv.push_back(a);
    Child child(argv, {"CONFIG=" + config_}, tmp_.path() + "/out", tmp_.path() + "/err");
    int status = child.wait(60);
    EXPECT_NE(status, -2) << "the tool under strace did not end";
    return status == 137 || child.termSignal() == SIGKILL;
  }

  // Asserts that COMMANDS is the old file, or the old file plus one DOCID
  // line; returns how many DOCID lines it has.
  int expectWhole(const std::string& where) {
    std::string now = readFile(doc_ + "/COMMANDS");
    if (now == old_) return 0;
    static const std::regex kOneDocid("DOCID [^\n]+\n");
    bool oldPlusOne = now.size() > old_.size() && now.compare(0, old_.size(), old_) == 0 &&
                      std::regex_match(now.substr(old_.size()), kOneDocid);
    EXPECT_TRUE(oldPlusOne) << where << ": COMMANDS is " << now.size()
                            << " bytes, neither the old file (" << old_.size()
                            << ") nor the old file plus one DOCID line";
    return oldPlusOne ? 1 : -1;
  }

  TestServer server_;
  TempDir tmp_;
  std::string config_, old_, doc_;
};

TEST_F(CommandsKillTest, CommandsIsOldOrOldPlusOneLineAfterEveryKill) {
  if (access(kStrace, X_OK) != 0) {
    GTEST_SKIP() << "strace is not installed (scripts/install-deps installs it)";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  int kills = 0;
  for (const char* syscall : kSyscalls) {
    for (int k = 1; k <= 400; ++k) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "kill points took too long";
      resetDocument();
      std::string where = std::string(syscall) + " #" + std::to_string(k);
      bool killed = runKilledAt(syscall, k);
      int ids = expectWhole(where);
      if (!killed) {
        // The tool got through all its calls of this kind: it must have
        // archived the document.
        EXPECT_EQ(ids, 1) << where << ": an unkilled run left no DOCID";
        break;
      }
      ++kills;
      // The next run mends what the killed one left and completes the
      // document exactly once.
      Child again(toolArgs(), {"CONFIG=" + config_}, tmp_.path() + "/out", tmp_.path() + "/err");
      ASSERT_EQ(again.wait(60), 0) << where << ": " << readFile(tmp_.path() + "/out");
      EXPECT_EQ(expectWhole(where + ", next run"), 1) << where;
      std::string protocol = readFile(doc_ + "/KWprotocol");
      EXPECT_NE(protocol.rfind("] ok\n"), std::string::npos) << where << ": " << protocol;
      EXPECT_EQ(protocol.size(), protocol.rfind("] ok\n") + 5) << where << ": " << protocol;
      if (HasFailure()) return;
    }
  }
  // Sanity: the run was really interrupted at many places.
  EXPECT_GT(kills, 20);
}

}  // namespace

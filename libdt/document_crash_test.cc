// A tool killed at any instant of its write must leave a document that the
// next run of the same tool type reads whole: the old statements, complete.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "libbase/testsupport_files.h"
#include "libdt/document.h"
#include "log/log.h"

namespace {

int killAt = 0;
int stepsSeen = 0;

void killAtStep(const char*) {
  if (++stepsSeen == killAt) raise(SIGKILL);
}

enum class Mode { kAppend, kRewrite };

// One run of a tool over the document: read, change, write back, close.
void toolRun(const std::string& dir, Mode mode) {
  Document d(dir, "tool", 1);
  if (!d.hasReadPermission()) _exit(2);
  if (d.findKeyInCommands("KEY0") != 1) _exit(2);
  if (mode == Mode::kRewrite && d.deleteFromCommands3("KEY500", "value 500") != 1) _exit(2);
  for (int i = 0; i < 20; ++i) d.appendToCommands(("DOCID doc" + std::to_string(i)).c_str());
  if (mode == Mode::kRewrite) d.integrateChanges();
  d.appendToProtocol("archived");
  if (!d.closeCommands()) _exit(3);
  if (!d.closeAll()) _exit(4);
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/crashtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Log::setLogFile("/dev/null");
    commands_ = dir_ + "/COMMANDS";
    for (int i = 0; i < 1000; ++i) {
      old_ += "KEY" + std::to_string(i) + " value " + std::to_string(i) + "\n";
    }
    reset();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void reset() {
    std::filesystem::remove(commands_ + ".tool");
    std::filesystem::remove(dir_ + "/KWprotocol");
    testsupport::writeFile(commands_, old_);
  }

  // Starts a child that runs the tool `runs` times (0: forever), stopping
  // itself at step `step` of the file sequences when that is not 0.
  pid_t startTool(Mode mode, int step, int runs) {
    pid_t pid = fork();
    if (pid == 0) {
      killAt = step;
      setFileHStepHook(killAtStep);
      for (int i = 0; runs == 0 || i < runs; ++i) toolRun(dir_, mode);
      _exit(0);
    }
    return pid;
  }

  // What the next run of the same tool type finds.
  void expectOldStatementsWhole(const std::string& where) {
    SCOPED_TRACE(where);
    if (testsupport::fileExists(commands_ + ".tool")) {
      EXPECT_EQ(testsupport::readFile(commands_ + ".tool"), old_);
    }
    Document d(dir_, "tool", 0);
    ASSERT_EQ(d.hasReadPermission(), 1);
    List<CommandsEntries> all;
    ASSERT_EQ(d.getAllValuesFromCommands(all), 1);
    ASSERT_EQ(all.count(), 1000u);
    int i = 0;
    for (const CommandsEntries& e : all) {
      ASSERT_EQ(e.key, "KEY" + std::to_string(i));
      ASSERT_EQ(e.value, "value " + std::to_string(i));
      ++i;
    }
    EXPECT_EQ(d.closeAll(), 1);
    EXPECT_EQ(testsupport::readFile(commands_), old_);
    // Protocol lines are whole or absent.
    std::string protocol = testsupport::readFile(dir_ + "/KWprotocol");
    static const std::regex kLines(
        "(\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[tool\\] archived\n)*");
    EXPECT_TRUE(std::regex_match(protocol, kLines)) << protocol;
  }

  // Kills the tool at every step of its sequence (every `stride`-th step
  // past the first 60) and checks the document after each kill.
  void killAtEveryStep(Mode mode, int stride) {
    int steps = 0;
    for (int step = 1;; step += step < 60 ? 1 : stride) {
      reset();
      pid_t pid = startTool(mode, step, 1);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      expectOldStatementsWhole("killed at step " + std::to_string(step));
      ++steps;
    }
    EXPECT_GT(steps, 30);
  }

  std::string dir_, commands_, old_;
};

TEST_F(CrashTest, AppendingToolKilledAtEveryStep) { killAtEveryStep(Mode::kAppend, 1); }

TEST_F(CrashTest, RewritingToolKilledAtEveryStep) { killAtEveryStep(Mode::kRewrite, 37); }

TEST_F(CrashTest, FinishedRunLeavesTheNewFileWhole) {
  for (Mode mode : {Mode::kAppend, Mode::kRewrite}) {
    reset();
    pid_t pid = startTool(mode, 0, 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The next tool type reads the new statements...
    Document next(dir_, "nexttool", 0);
    List<CommandsEntries> all;
    ASSERT_EQ(next.getAllValuesFromCommands(all), 1);
    EXPECT_EQ(all.count(), mode == Mode::kAppend ? 1020u : 1019u);
    EXPECT_EQ(all.last().key + " " + all.last().value, "DOCID doc19");
    EXPECT_EQ(next.findKeyInCommands("KEY500"), mode == Mode::kAppend ? 1 : 0);
    EXPECT_EQ(next.closeAll(), 1);
    // ...while a rerun of the same tool starts again from its backup.
    expectOldStatementsWhole("finished run");
  }
}

TEST_F(CrashTest, ToolKilledAtRandomMoments) {
  // How long one run takes, to spread the kills over whole runs.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = startTool(Mode::kAppend, 0, 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto run = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();

  unsigned seed = static_cast<unsigned>(time(nullptr));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay(0, 3 * run + 1);
  for (int i = 0; i < 40; ++i) {
    reset();
    long us = delay(random);
    pid = startTool(Mode::kAppend, 0, 0);
    usleep(static_cast<useconds_t>(us));
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    expectOldStatementsWhole("seed " + std::to_string(seed) + ", killed after " +
                             std::to_string(us) + " us");
    if (HasFatalFailure()) return;
  }
}

}  // namespace

// A tool killed at any instant of its write must leave a document that the
// next run of the same tool type reads whole: the old statements or the new
// ones, complete, never a mix; and once a run has completed, no later run
// goes back to the statements before it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

std::vector<std::string> stepNames;

void recordStep(const char* name) { stepNames.push_back(name); }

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

  // A fresh document; with `leftover` as a run that died before this
  // version left it: a backup with the old statements and a torn COMMANDS.
  void reset(bool leftover = false) {
    std::filesystem::remove(commands_ + ".tool");
    std::filesystem::remove(dir_ + "/KWprotocol");
    testsupport::writeFile(commands_, leftover ? old_.substr(0, old_.size() / 2) : old_);
    if (leftover) testsupport::writeFile(commands_ + ".tool", old_);
  }

  // COMMANDS after one completed run.
  std::string newFile(Mode mode) const {
    std::string text;
    if (mode == Mode::kAppend) {
      text = old_;
    } else {
      for (int i = 0; i < 1000; ++i) {
        if (i != 500) text += "KEY" + std::to_string(i) + "\tvalue " + std::to_string(i) + "\n";
      }
    }
    for (int i = 0; i < 20; ++i) {
      text += std::string("DOCID") + (mode == Mode::kAppend ? " " : "\t") + "doc" +
              std::to_string(i) + "\n";
    }
    return text;
  }

  // True when `text` is the old file followed by the lines of any number of
  // completed appending runs.
  bool oldPlusWholeRuns(const std::string& text) const {
    std::string run = newFile(Mode::kAppend).substr(old_.size());
    if (text.compare(0, old_.size(), old_) != 0) return false;
    for (size_t at = old_.size(); at < text.size(); at += run.size()) {
      if (text.compare(at, run.size(), run) != 0) return false;
    }
    return true;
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

  // What the next run of the same tool type finds: the old file or the file
  // after `mode`'s run (or, with `severalRuns`, after any number of
  // appending runs), read whole.
  // With `written`, the run was killed after its write of COMMANDS was
  // complete: only the new file will do.
  void expectOldOrNewWhole(const std::string& where, Mode mode, bool severalRuns = false,
                           bool written = false) {
    SCOPED_TRACE(where);
    if (testsupport::fileExists(commands_ + ".tool")) {
      EXPECT_EQ(testsupport::readFile(commands_ + ".tool"), old_);
    }
    Document d(dir_, "tool", 0);
    ASSERT_EQ(d.hasReadPermission(), 1);
    List<CommandsEntries> all;
    ASSERT_EQ(d.getAllValuesFromCommands(all), 1);
    EXPECT_EQ(d.closeAll(), 1);
    std::string now = testsupport::readFile(commands_);
    bool whole = now == old_ || now == newFile(mode) || (severalRuns && oldPlusWholeRuns(now));
    ASSERT_TRUE(whole) << "COMMANDS is neither the old nor a new file (" << now.size() << " bytes)";
    if (written) {
      ASSERT_EQ(now, newFile(mode)) << "a completed write was undone";
    }
    // The statements read are those of the whole file.
    EXPECT_EQ(static_cast<long>(all.count()), std::count(now.begin(), now.end(), '\n'));
    // Protocol lines are whole or absent.
    std::string protocol = testsupport::readFile(dir_ + "/KWprotocol");
    static const std::regex kLines(
        "(\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[tool\\] archived\n)*");
    EXPECT_TRUE(std::regex_match(protocol, kLines)) << protocol;
  }

  // Kills the tool at every step of its sequence (every `stride`-th step
  // past the first 60) and checks the document after each kill.
  void killAtEveryStep(Mode mode, int stride, bool leftover = false) {
    // The steps of one whole run, by name; from the step after which
    // COMMANDS is written and synced, a kill must leave the new file.
    reset(leftover);
    stepNames.clear();
    setFileHStepHook(recordStep);
    toolRun(dir_, mode);
    setFileHStepHook(nullptr);
    auto at = [](const char* name, size_t from = 0) {
      return static_cast<size_t>(std::find(stepNames.begin() + from, stepNames.end(), name) -
                                 stepNames.begin());
    };
    size_t written =
        mode == Mode::kAppend ? at("replace:done") : at("close:done", at("close:rename"));
    ASSERT_LT(written, stepNames.size());
    int steps = 0;
    for (int step = 1;; step += step < 60 ? 1 : stride) {
      reset(leftover);
      pid_t pid = startTool(mode, step, 1);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      expectOldOrNewWhole("killed at step " + std::to_string(step), mode, false,
                          static_cast<size_t>(step) > written);
      ++steps;
    }
    // The kills covered the whole run (every step, or every stride-th), the
    // steps that write and replace COMMANDS among them.
    if (stride == 1) {
      EXPECT_EQ(static_cast<size_t>(steps), stepNames.size());
    }
    std::vector<std::string> needed = {"close:fsync"};
    if (mode == Mode::kAppend) {
      for (const char* name :
           {"replace:copy", "replace:fsync", "replace:rename", "replace:renamed"})
        needed.push_back(name);
    } else {
      needed.push_back("close:rename");
    }
    if (leftover) needed.insert(needed.end(), {"recover:copy", "recover:renamed", "backup:drop"});
    for (const std::string& name : needed) EXPECT_LT(at(name.c_str()), stepNames.size()) << name;
  }

  std::string dir_, commands_, old_;
};

TEST_F(CrashTest, AppendingToolKilledAtEveryStep) { killAtEveryStep(Mode::kAppend, 1); }

TEST_F(CrashTest, RewritingToolKilledAtEveryStep) { killAtEveryStep(Mode::kRewrite, 37); }

TEST_F(CrashTest, ToolKilledAtEveryStepAfterALeftoverBackup) {
  killAtEveryStep(Mode::kAppend, 1, true);
}

TEST_F(CrashTest, FinishedRunLeavesTheNewFileWhole) {
  for (Mode mode : {Mode::kAppend, Mode::kRewrite}) {
    SCOPED_TRACE(mode == Mode::kAppend ? "append" : "rewrite");
    reset(mode == Mode::kRewrite);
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
    // ...and so does a rerun of the same tool: nothing is left that would
    // take it back to the old statements.
    EXPECT_FALSE(testsupport::fileExists(commands_ + ".tool"));
    EXPECT_FALSE(testsupport::fileExists(commands_ + ".tool.new"));
    expectOldOrNewWhole("finished run", mode);
    EXPECT_EQ(testsupport::readFile(commands_), newFile(mode));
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
    expectOldOrNewWhole(
        "seed " + std::to_string(seed) + ", killed after " + std::to_string(us) + " us",
        Mode::kAppend, true);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

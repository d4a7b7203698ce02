/*
 * Tests Protocol in a fresh temporary directory per test, with the log file beside it. Collected
 * lines reach KWprotocol only at writeBuffer, after the lines already there, and only once. An
 * empty buffer creates no file, and a failed write loses its lines. The KW_PROTOCOL switch is
 * checked in forked children, because the first read is kept for the rest of the process.
 */
#include "libdt/protocol.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "libbase/testsupport_files.h"
#include "log/log.h"

namespace {

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/protocoltestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Log::setLogFile((dir_ + ".log").c_str());
    file_ = dir_ + "/KWprotocol";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unlink((dir_ + ".log").c_str());
  }
  std::string dir_, file_;
};

TEST_F(ProtocolTest, LinesAreAppendedAfterEarlierToolsAtTheClose) {
  testsupport::writeFile(file_, "2024/01/01 00:00:00 [earlier] line\n");
  Protocol p(dir_, "stowage");
  EXPECT_EQ(p.appendToBuffer("first"), 1);
  EXPECT_EQ(p.appendToBuffer("ERROR: second"), 1);
  EXPECT_EQ(p.appendToBuffer("two\nlines"), 1);
  EXPECT_EQ(testsupport::readFile(file_), "2024/01/01 00:00:00 [earlier] line\n");  // nothing yet
  EXPECT_EQ(p.writeBuffer(), 1);
  EXPECT_EQ(p.closeProtocol(), 1);
  std::regex expected(
      "2024/01/01 00:00:00 \\[earlier\\] line\n"
      "(\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d) \\[stowage\\] first\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[stowage\\] ERROR: second\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[stowage\\] two\nlines\n");
  EXPECT_TRUE(std::regex_match(testsupport::readFile(file_), expected))
      << testsupport::readFile(file_);
  // Written once.
  EXPECT_EQ(p.writeBuffer(), 1);
  std::string written = testsupport::readFile(file_);
  // Five newlines: the earlier line, first, second, and two for the text that holds its own
  // newline. The second writeBuffer added nothing.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 5);

  EXPECT_EQ(p.write1("direct"), 1);
  EXPECT_EQ(p.closeProtocol(), 1);
  EXPECT_TRUE(testsupport::readFile(file_).ends_with("\nlines\ndirect\n"));
}

TEST_F(ProtocolTest, NothingCollectedCreatesNoFile) {
  Protocol p(dir_, "stowage");
  EXPECT_EQ(p.writeBuffer(), 1);
  EXPECT_EQ(p.closeProtocol(), 1);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(ProtocolTest, AFailedWriteDropsTheLines) {
  // A directory named KWprotocol makes writing the file fail.
  ASSERT_EQ(mkdir(file_.c_str(), 0755), 0);
  Protocol p(dir_, "stowage");
  EXPECT_EQ(p.appendToBuffer("lost"), 1);
  EXPECT_EQ(p.writeBuffer(), 0);
  // The failed write still emptied the buffer, so this call has nothing to write.
  EXPECT_EQ(p.writeBuffer(), 1);
}

// KW_PROTOCOL is read once per process: each value in a child of its own.
int switchInChild(const char* value) {
  pid_t pid = fork();
  if (pid == 0) {
    if (value)
      setenv("KW_PROTOCOL", value, 1);
    else
      unsetenv("KW_PROTOCOL");
    int first = Protocol::isOn();
    setenv("KW_PROTOCOL", first ? "off" : "on", 1);
    // Exits with the first result when the second read ignores the flipped variable, else with 2.
    // The parent sees -1 when the child does not exit normally.
    _exit(Protocol::isOn() == first ? first : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProtocolSwitch, OnlyATwoLetterOnOrNothingKeepsItOn) {
  for (const char* on : {static_cast<const char*>(nullptr), "on", "On", "oN", "ON"}) {
    EXPECT_EQ(switchInChild(on), 1) << logStr(on);
  }
  // The empty string, a leading space and a longer word all count as off.
  for (const char* off : {"off", "yes", "", "1", "onn", " on"}) {
    EXPECT_EQ(switchInChild(off), 0) << off;
  }
}

}  // namespace

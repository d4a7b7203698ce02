/*
 * Tests the logger through a temporary log file per test. Level switches are process-wide and
 * persist between tests. The first test therefore relies on levels 9 and 13 still being off, and
 * the second restores level 2 and turns levels 5 to 31 off before it ends.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logtestXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    // Later messages go to this file, while anything logged earlier stays where it was written.
    ASSERT_EQ(Log::setLogFile(path_.c_str()), 1);
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_;
};

TEST_F(LogTest, LevelsOneToThreeOnOthersOffUntilSwitched) {
  EXPECT_TRUE(c_logging(1) && c_logging(2) && c_logging(3));
  EXPECT_FALSE(c_logging(9));
  {
    LOG_SCOPE("Cls", "fn");
    log.msg(__LINE__, 9, "hidden %d", 1);
    // Skipped because the message before it, at level 9, was not written.
    log.msgc("hidden continuation");
    log.msg(__LINE__, 3, "shown %s", logStr(nullptr));
    log.msgc("continued");
  }
  std::string out = readAll(path_);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("Cls::fn log_test.cc:"), std::string::npos) << out;
  EXPECT_NE(out.find("shown NULL\n"), std::string::npos);
  // A continuation starts a new line with 32 blanks before its text.
  EXPECT_NE(out.find("\n                                continued\n"), std::string::npos);
  EXPECT_EQ(out.find("entry"), std::string::npos);  // level 13 is off
}

TEST_F(LogTest, NamedLevelsAndUnconditionalSwitch) {
  setenv("LOG_DEBUG", "on", 1);
  setenv("LOG_ENTRY", "off", 1);
  Log::initFromConfig();
  EXPECT_TRUE(c_logging(9));
  EXPECT_FALSE(c_logging(13));
  EXPECT_EQ(Log::setLevelUnCond(2, 0), 1);
  EXPECT_FALSE(c_logging(2));
  EXPECT_EQ(Log::setLevelUnCond(2, 1), 0);
  Log::setLevel("ALL", 1);
  EXPECT_TRUE(c_logging(13));
  Log::setLevel("ALL", 0);
  EXPECT_FALSE(c_logging(9));
  EXPECT_TRUE(c_logging(3));
  unsetenv("LOG_DEBUG");
  unsetenv("LOG_ENTRY");
}

TEST_F(LogTest, LongMessageWrittenWhole) {
  std::string big(5000, 'x');
  // A 5000-byte text overflows the 1024-byte first attempt, so this exercises the second, longer
  // formatting pass.
  c_logmsg("f", "file.cc", 7, 2, "%s", big.c_str());
  std::string out = readAll(path_);
  EXPECT_NE(out.find(big + "\n"), std::string::npos);
  EXPECT_NE(out.find("(global)::f file.cc:7 "), std::string::npos);
}

}  // namespace

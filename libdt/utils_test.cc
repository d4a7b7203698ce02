/*
 * Tests the libdt file utilities and the COMMANDS statement parser against real files. Each
 * fixture test gets a fresh temporary directory, and failures are checked through the exact text
 * they leave in the log. The fixture points the log at a file inside that directory and switches
 * levels 5, 8 and 9 on. logged() reads the whole log file on each call, so a message from any
 * earlier call in the same test also matches. Tests without the fixture need neither files nor the
 * log.
 */
#include "libdt/utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "libbase/testsupport_files.h"
#include "log/log.h"

namespace {

class UtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/utilstestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logFile_ = dir_ + "/log";
    Log::setLogFile(logFile_.c_str());
    // Levels 5, 8 and 9 are off unless switched on, so messages at those levels would otherwise
    // never reach the log file.
    Log::setLevel(5, 1);
    Log::setLevel(8, 1);
    Log::setLevel(9, 1);
  }
  void TearDown() override {
    // Level switches are process-wide, so they are turned back off for the tests that follow.
    Log::setLevel(5, 0);
    Log::setLevel(8, 0);
    Log::setLevel(9, 0);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char* name) { return dir_ + "/" + name; }
  bool logged(const std::string& text) {
    return testsupport::readFile(logFile_).find(text) != std::string::npos;
  }

  std::string dir_;
  std::string logFile_;
};

// Per the table, leading blanks stay in the key, blanks after the key are skipped and trailing
// blanks stay in the value. The value ends at the first CR or LF ("val\rue" gives "val"), and a
// line holding only a line end counts as empty. Quotes and '#' have no special meaning, and
// embedded NUL bytes are kept.
TEST(GetKeyAndVal, StatementSyntax) {
  struct Case {
    std::string line;
    int rc;
    std::string key, value;
  } cases[] = {
      {"A B", 1, "A", "B"},
      {"A", 1, "A", ""},
      {"", 0, "", ""},
      {"KEY value with  blanks  ", 1, "KEY", "value with  blanks  "},
      {"KEY\t\t value", 1, "KEY", "value"},
      {"KEY ", 1, "KEY", ""},
      {"  KEY value", 1, "  KEY", "value"},
      {" \t ", 1, " \t ", ""},
      {"KEY value\r\n", 1, "KEY", "value"},
      {"KEY value\n", 1, "KEY", "value"},
      {"KEY val\rue\n", 1, "KEY", "val"},
      {"\r\n", 0, "", ""},
      {"\"Q K\" #v", 1, "\"Q", "K\" #v"},
      {std::string("K\0X v\0w", 7), 1, std::string("K\0X", 3), std::string("v\0w", 3)},
  };
  for (const Case& c : cases) {
    // Both outputs start as "old", so a case that expects "" shows the function clears them rather
    // than leaving them untouched.
    String key = "old", value = "old";
    EXPECT_EQ(getKeyAndVal(c.line, key, value), c.rc) << c.line;
    EXPECT_EQ(key, c.key) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

// 2024 and 2000 have a 29 February, but 2023 does not, and neither does 1900, since a century year
// must be divisible by 400. A string too short to hold a month, such as "2024" or "", is reported
// as month 0.
TEST_F(UtilsTest, ValidateDate) {
  struct Case {
    const char* date;
    int rc;
    const char* message;
  } cases[] = {
      {"20240229", 1, nullptr},
      {"20000229", 1, nullptr},
      {"20241231", 1, nullptr},
      {"20230229", 0, "month 2 of year 2023 consists of 28 days."},
      {"19000229", 0, "month 2 of year 1900 consists of 28 days."},
      {"20240431", 0, "therefore day must be between 01 and 30 (day is 31)"},
      {"20240100", 0, "(day is 0)"},
      {"20240015", 0, "month must be between 01 and 12 (month is 0)"},
      {"20241315", 0, "(month is 13)"},
      {"2024", 0, "(month is 0)"},
      {"", 0, "(month is 0)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateDate(c.date), c.rc) << c.date;
    // Only rejections carry a message here; each must leave its reason in the log.
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << c.message;
    }
  }
}

// A leading slash or backslash, or a drive prefix as in "C:x", makes a path absolute; empty and
// null paths are answered false.
TEST(IsAbsolutePath, Forms) {
  EXPECT_TRUE(isAbsolutePath("/x"));
  EXPECT_TRUE(isAbsolutePath("\\x"));
  EXPECT_TRUE(isAbsolutePath("C:x"));
  EXPECT_FALSE(isAbsolutePath("x/y"));
  EXPECT_FALSE(isAbsolutePath(""));
  EXPECT_FALSE(isAbsolutePath("x"));
  EXPECT_FALSE(isAbsolutePath(nullptr));
}

TEST_F(UtilsTest, CopyReplacesTheWholeTarget) {
  // A shorter source over a longer target must not leave the old tail.
  testsupport::writeFile(path("from"), "0123456789");
  testsupport::writeFile(path("to"), std::string(30, 'x'));
  ASSERT_EQ(utlCopy(path("from").c_str(), path("to").c_str()), 1);
  EXPECT_EQ(testsupport::readFile(path("to")), "0123456789");

  // Sizes around the 64 KiB step, with every byte value.
  for (size_t size : {0u, 1u, 1024u, 5000u, 65535u, 65536u, 65537u, 200000u}) {
    std::string data;
    // Since 7 is odd, the first 256 bytes take all 256 byte values, e.g. i = 37 gives 259, stored
    // as byte 3.
    for (size_t i = 0; i < size; ++i) data += static_cast<char>(i * 7);
    testsupport::writeFile(path("from"), data);
    ASSERT_EQ(utlCopy(path("from").c_str(), path("to").c_str()), 1);
    EXPECT_EQ(testsupport::readFile(path("to")), data) << size;
    // The same data goes to three separate targets, so each copy function is checked at every
    // size, including 0 and one below, at and above 65536.
    ASSERT_EQ(utlCopyAndSync(path("from").c_str(), path("sync").c_str()), 1);
    EXPECT_EQ(testsupport::readFile(path("sync")), data) << size;
    ASSERT_EQ(utlLinkOrCopy(path("from").c_str(), path("link").c_str()), 1);
    EXPECT_EQ(testsupport::readFile(path("link")), data) << size;
  }
}

// Every failing call here must return 0; "to" is read only after the missing-source and
// directory-source attempts and must still hold "keep".
TEST_F(UtilsTest, CopyFailuresLeaveTheTargetAlone) {
  testsupport::writeFile(path("to"), "keep");
  mkdir(path("adir").c_str(), 0755);
  EXPECT_EQ(utlCopy(path("missing").c_str(), path("to").c_str()), 0);
  // The message names the failing system call with its path and flags.
  EXPECT_TRUE(logged("the system call open64('" + path("missing") + "',O_RDONLY) failed:"));
  EXPECT_EQ(utlCopyAndSync(path("missing").c_str(), path("to").c_str()), 0);
  // A directory opens for reading but has no bytes: the target must survive.
  EXPECT_EQ(utlCopy(path("adir").c_str(), path("to").c_str()), 0);
  EXPECT_EQ(utlCopyAndSync(path("adir").c_str(), path("to").c_str()), 0);
  EXPECT_EQ(testsupport::readFile(path("to")), "keep");

  testsupport::writeFile(path("from"), "data");
  // A directory cannot be opened as a target for writing, and a target under a missing directory
  // cannot be created.
  EXPECT_EQ(utlCopy(path("from").c_str(), path("adir").c_str()), 0);
  EXPECT_EQ(utlCopyAndSync(path("from").c_str(), path("nodir/x").c_str()), 0);
  EXPECT_EQ(utlLinkOrCopy(path("missing").c_str(), path("to").c_str()), 0);
  // A failed utlLinkOrCopy is expected to report a failed call of utlCopy.
  EXPECT_TRUE(logged("the call of function utlCopy("));
  EXPECT_EQ(utlCopy(nullptr, path("to").c_str()), 0);
  // A null source appears as 'NULL' in the parameter list of the report.
  EXPECT_TRUE(logged("par:(from='NULL'"));
}

TEST_F(UtilsTest, AppendCopiesARangeToTheEnd) {
  // 3000 bytes repeating a to z, so a wrong offset shows up as different text.
  std::string src;
  for (int i = 0; i < 3000; ++i) src += static_cast<char>('a' + i % 26);
  testsupport::writeFile(path("from"), src);
  testsupport::writeFile(path("to"), "head:");
  // Bytes 100 to 2599 go after the existing "head:", which is kept.
  ASSERT_EQ(utlAppend(path("from").c_str(), path("to").c_str(), 100, 2500), 1);
  EXPECT_EQ(testsupport::readFile(path("to")), "head:" + src.substr(100, 2500));
  // A missing target is created and receives the single last byte at offset 2999.
  ASSERT_EQ(utlAppend(path("from").c_str(), path("new").c_str(), 2999, 1), 1);
  EXPECT_EQ(testsupport::readFile(path("new")), src.substr(2999));
  // An empty range at the very end, offset 3000, is accepted and adds nothing.
  ASSERT_EQ(utlAppend(path("from").c_str(), path("new").c_str(), 3000, 0), 1);
  EXPECT_EQ(testsupport::readFile(path("new")), src.substr(2999));
}

TEST_F(UtilsTest, AppendRejectsRangesOutsideTheFile) {
  testsupport::writeFile(path("from"), "0123456789");
  testsupport::writeFile(path("to"), "keep");
  // For the 10-byte source: {5, 6} ends at 11, {11, 0} starts past the end, negative values are
  // refused, and INT64_MAX plus INT64_MAX does not fit in int64_t.
  struct {
    int64_t offset, length;
  } cases[] = {{5, 6}, {11, 0}, {-1, 2}, {0, -1}, {INT64_MAX, INT64_MAX}};
  for (auto c : cases) {
    EXPECT_EQ(utlAppend(path("from").c_str(), path("to").c_str(), c.offset, c.length), 0);
  }
  // Only the first rejection's text is checked: the file, its size and the requested range.
  EXPECT_TRUE(logged("invalid parameters: file '" + path("from") + "': size=10, offset=5, len=6"));
  EXPECT_EQ(testsupport::readFile(path("to")), "keep");
  // A missing source fails even for an empty range.
  EXPECT_EQ(utlAppend(path("missing").c_str(), path("to").c_str(), 0, 0), 0);
}

TEST_F(UtilsTest, ReadAndWriteLoops) {
  testsupport::writeFile(path("f"), "abcdef");
  int fd = open(path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[16];
  // A count of 0 reads nothing; the 6-byte file then yields 4 bytes, the remaining 2, and 0 at its
  // end.
  EXPECT_EQ(utlRead(fd, buf, 0), 0);
  EXPECT_EQ(utlRead(fd, buf, 4), 4);
  EXPECT_EQ(utlRead(fd, buf, 10), 2);  // stops at the end of the file
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(utlRead(fd, buf, 10), 0);
  EXPECT_EQ(utlWrite(fd, "x", 1), -1);  // read-only descriptor
  EXPECT_TRUE(logged("can't write to file; the call of function write(fd="));
  close(fd);
  // The descriptor is already closed, so the read must fail with -1 and a log message.
  EXPECT_EQ(utlRead(fd, buf, 4), -1);
  EXPECT_TRUE(logged("error in reading data from file; the call of function read(fd="));

  // Every write to /dev/full fails for lack of space; the check is skipped where the device is
  // absent.
  fd = open("/dev/full", O_WRONLY);
  if (fd >= 0) {
    EXPECT_EQ(utlWrite(fd, "abc", 3), -1);
    close(fd);
  }
}

TEST_F(UtilsTest, SyncDirectory) {
  testsupport::writeFile(path("f"), "x");
  // Given a file path, the directory that holds it is synced; a missing parent directory makes the
  // call fail.
  EXPECT_EQ(utlSyncDirectory(path("f").c_str()), 1);
  EXPECT_EQ(utlSyncDirectory(path("nodir/f").c_str()), 0);
}

}  // namespace

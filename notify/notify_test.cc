/*
 * Exercises notifyExpand's placeholder substitution and the NOTIFY_FILE side of sendNotification.
 * The fixture makes a temporary directory, points NOTIFY_FILE at a file inside it and sets a fixed
 * syslog ident; TearDown removes both. Each test then reads the file back with readLines and
 * splits every line with fields, expecting eight columns: stamp, source, category, id, severity,
 * text, document directory and document id. The tests cover embedded line breaks and tabs, the
 * per-document fields, forked writers appending at once and a path that cannot be opened.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened yields an empty vector, so a missing notification file shows up as
// a count of 0.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The tab-separated fields of a line, empty ones at the end included.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty fields are kept, including trailing ones: "a\t\tb\t" gives {"a", "", "b", ""}, so a line
  // with no document still counts eight fields.
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    out.push_back(line.substr(start, tab - start));
  out.push_back(line.substr(start));
  return out;
}

// "{/kw/d1}/COMMANDS" has no "} {", so the last '}' closes the value and "/COMMANDS" is appended
// to it. In "{brace}in}name}" the inner braces stay in the value. Only %1 and %2 are placeholders,
// so "%%" and "%3" pass through unchanged.
TEST(NotifyExpand, PlaceholdersTakeTheBracedArguments) {
  struct Case {
    const char* text;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"cannot open file '%1'", "{/kw/doc 1/a.pdf}", "cannot open file '/kw/doc 1/a.pdf'"},
      {"missed key '%1' in document '%2'", "{ARCHIVID} {/kw/d1}",
       "missed key 'ARCHIVID' in document '/kw/d1'"},
      {"couldn't open file '%1' for reading  ", "{/kw/d1}/COMMANDS",
       "couldn't open file '/kw/d1/COMMANDS' for reading  "},
      {"size of the document", "{}", "size of the document"},
      {"'%1' '%2'", "{a}", "'a' ''"},
      {"'%1'", "", "''"},
      {"'%1'", "plain", "'plain'"},
      {"'%1'", "{brace}in}name}", "'brace}in}name'"},
      {"100%% %3 %1", "{x}", "100%% %3 x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifyExpand(c.text, c.arguments), c.expected) << c.arguments;
  }
  // Null arguments give no values, so %1 expands to nothing.
  EXPECT_EQ(notifyExpand("'%1'", nullptr), "''");
}

class NotifyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/notifytestXXXXXX";
    // mkdtemp fills in the X's of tmpl in place, so dir_ is read from tmpl afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/notifications";
    // sendNotification calls getenv on every call, so the setting takes effect for the calls that
    // follow.
    setenv("NOTIFY_FILE", path_.c_str(), 1);
    notifySetIdent("notify_test");
  }
  void TearDown() override {
    unsetenv("NOTIFY_FILE");
    // The file goes first because rmdir only removes an empty directory.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(NotifyFileTest, OneLinePerNotificationWithAllFields) {
  // oneLine turns the newline in the second argument into a blank, giving "/kw/d 1" in the text
  // field.
  EXPECT_EQ(sendNotification("SRV", "BASE", 409, "ERR", "missed COMMANDS key '%1' in document '%2'",
                             "{COMP} {/kw/d\n1}"),
            1);
  EXPECT_EQ(sendNotification("SRV", "BASE", 405, "ERR", "cannot verify", ""), 1);
  std::vector<std::string> lines = readLines(path_);
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> f = fields(lines[0]);
  ASSERT_EQ(f.size(), 8u);
  // strftime with "%Y-%m-%d %H:%M:%S" always gives 19 characters.
  EXPECT_EQ(f[0].size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(f[1], "SRV");
  EXPECT_EQ(f[2], "BASE");
  EXPECT_EQ(f[3], "409");
  EXPECT_EQ(f[4], "ERR");
  EXPECT_EQ(f[5], "missed COMMANDS key 'COMP' in document '/kw/d 1'");
  EXPECT_EQ(fields(lines[1])[3], "405");
  EXPECT_EQ(f[6], "");  // no document named
  EXPECT_EQ(f[7], "");
}

// The document directory and id ride in fields of their own; the text
// stays as it is, and a tab inside any value cannot shift the columns.
TEST_F(NotifyFileTest, DocumentDirectoryAndIdAreFieldsOfTheirOwn) {
  // The tab becomes a blank in the file, so the columns do not shift, and the null id is written
  // as an empty field.
  notifySetDocument("/kw/doc\t7", nullptr);
  sendNotification("SRV", "BASE", 402, "ERR", "cannot transfer to '%1'", "{A1}");
  // Changes only the id; the directory set above stays.
  notifySetDocumentId("aaa0000000001");
  sendNotification("SRV", "BASE", 403, "ERR", "cannot close in '%1'", "{A1}");
  notifySetDocument(nullptr, nullptr);
  sendNotification("SRV", "BASE", 408, "ERR", "cannot connect", "");
  std::vector<std::string> lines = readLines(path_);
  ASSERT_EQ(lines.size(), 3u);
  struct {
    const char *text, *dir, *id;
  } expected[] = {
      {"cannot transfer to 'A1'", "/kw/doc 7", ""},
      {"cannot close in 'A1'", "/kw/doc 7", "aaa0000000001"},
      {"cannot connect", "", ""},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> f = fields(lines[i]);
    ASSERT_EQ(f.size(), 8u) << lines[i];
    EXPECT_EQ(f[5], expected[i].text);
    EXPECT_EQ(f[6], expected[i].dir);
    EXPECT_EQ(f[7], expected[i].id);
  }
}

TEST_F(NotifyFileTest, ConcurrentWritersNeverInterleave) {
  // This gives 800 lines of more than 3000 bytes each. A line split by another process's write
  // would fail the field count or the text check.
  const int kChildren = 4, kEach = 200;
  std::string longText(3000, 'x');
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        sendNotification("SRV", "BASE", 400 + c, "ERR", longText.c_str(), "");
      // _exit keeps the child from running exit handlers inherited from the test process.
      _exit(0);
    }
  }
  for (int c = 0; c < kChildren; ++c) wait(nullptr);
  std::vector<std::string> lines = readLines(path_);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kChildren * kEach));
  for (const std::string& line : lines) {
    std::vector<std::string> f = fields(line);
    ASSERT_EQ(f.size(), 8u);
    ASSERT_EQ(f[5], longText);
  }
}

TEST_F(NotifyFileTest, UnwritableFileIsReportedNotFatal) {
  // The parent directories do not exist, so open fails even with O_CREAT and the call returns 0
  // after logging.
  setenv("NOTIFY_FILE", (dir_ + "/missing/dir/file").c_str(), 1);
  EXPECT_EQ(sendNotification("SRV", "BASE", 400, "ERR", "text", "{a}"), 0);
  // With NOTIFY_FILE unset, only syslog is used and the result is 1.
  unsetenv("NOTIFY_FILE");
  EXPECT_EQ(sendNotification("SRV", "BASE", 400, "ERR", "text", "{a}"), 1);
}

}  // namespace

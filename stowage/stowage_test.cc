/*
 * Tests for Stowage that check how it picks the archive host and reads credentials and the update
 * time from the environment, how it parses the update-time option and control word, how it prints
 * its settings, which configuration files it lists, and how it reads time stamp files. Each test
 * gets a fresh Stowage, and the watched variables are cleared before and after, so no test sees
 * another's settings. ReadTimestampTest adds a temporary directory that is removed after each
 * test.
 */
#include "stowage/stowage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "libbase/testsupport_files.h"

namespace {

// Cleared around every test so values from the shell or an earlier test cannot reach
// readEnvironment.
const char* const kVariables[] = {
    "DSC_HTTP", "ALHOST", "DSHOST", "ARCHIVEUSER", "ARCHIVEPASSWORD", "VL_DS_UPDATE_TIME", "KWDIR"};

class StowageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) unsetenv(v);
    tool_ = new Stowage;
  }
  void TearDown() override {
    delete tool_;
    for (const char* v : kVariables) unsetenv(v);
  }
  Stowage* tool_;
};

TEST_F(StowageTest, HostChoice) {
  // Per the table, an unset DSC_HTTP prefers ALHOST, then DSHOST, then "localhost"; "no" ignores
  // ALHOST, so without DSHOST it falls to "localhost"; "No" and "yes" act as if unset.
  struct Case {
    const char* http;
    const char* alhost;
    const char* dshost;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, "localhost"},
      {nullptr, "al", "ds", "al"},
      {nullptr, nullptr, "ds", "ds"},
      {"no", "al", "ds", "ds"},
      {"no", "al", nullptr, "localhost"},
      {"No", "al", "ds", "al"},  // only a lower-case n picks DSHOST here
      {"yes", "al", "ds", "al"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty environment so the previous case's variables cannot decide
    // this one.
    for (const char* v : kVariables) unsetenv(v);
    if (c.http) setenv("DSC_HTTP", c.http, 1);
    if (c.alhost) setenv("ALHOST", c.alhost, 1);
    if (c.dshost) setenv("DSHOST", c.dshost, 1);
    tool_->readEnvironment();
    EXPECT_EQ(tool_->admsHost, c.expected)
        << (c.http ? c.http : "-") << " " << (c.alhost ? c.alhost : "-");
  }
}

TEST_F(StowageTest, CredentialsAndUpdateTimeFromEnvironment) {
  // With nothing set, the expected update time is 3600 and the user is empty.
  tool_->readEnvironment();
  EXPECT_EQ(tool_->updateTime, 3600);
  EXPECT_EQ(tool_->archiveUser, "");
  setenv("ARCHIVEUSER", "enc:user", 1);
  setenv("ARCHIVEPASSWORD", "enc:secret", 1);
  // "soon" is expected to give 0 and "60s" to give 60, so only leading digits count.
  setenv("VL_DS_UPDATE_TIME", "soon", 1);
  tool_->readEnvironment();
  EXPECT_EQ(tool_->archiveUser, "enc:user");
  EXPECT_EQ(tool_->archivePassword, "enc:secret");
  EXPECT_EQ(tool_->updateTime, 0);
  setenv("VL_DS_UPDATE_TIME", "60s", 1);
  tool_->readEnvironment();
  EXPECT_EQ(tool_->updateTime, 60);
}

TEST_F(StowageTest, UpdtimeOption) {
  char prog[] = "stowage", opt[] = "-updtime", val[] = "600", other[] = "-other";
  char* argv[] = {prog, opt, val};
  int index = 1;
  // A match returns 1 and moves the index to the consumed value, here from 1 to 2.
  EXPECT_EQ(tool_->parseOneArgument(3, argv, &index), 1);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(tool_->updateTime, 600);

  index = 1;  // "-updtime" as the last argument
  // With argc 2 no value follows the option, so it returns 0 and the earlier 600 stays.
  EXPECT_EQ(tool_->parseOneArgument(2, argv, &index), 0);
  EXPECT_EQ(tool_->updateTime, 600);

  char* argv2[] = {prog, other};
  index = 1;
  // An unknown option returns 0 and leaves the index where it was.
  EXPECT_EQ(tool_->parseOneArgument(2, argv2, &index), 0);
  EXPECT_EQ(index, 1);
}

TEST_F(StowageTest, UpdtimeControlWord) {
  int index = 0;
  // The word and its value are consumed, so the index moves from 0 to 1.
  EXPECT_EQ(tool_->parseAdditionalKwctrlArguments({"updtime", "120"}, &index), 1);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(tool_->updateTime, 120);
  index = 0;
  EXPECT_EQ(tool_->parseAdditionalKwctrlArguments({"updtime"}, &index), 1);
  EXPECT_EQ(tool_->updateTime, 120);  // a missing value changes nothing
  index = 0;
  // A near miss such as "updtim" is not taken, so the match must be exact.
  EXPECT_EQ(tool_->parseAdditionalKwctrlArguments({"updtim", "5"}, &index), 0);
  EXPECT_EQ(index, 0);
}

TEST_F(StowageTest, PrintObjectNeverShowsThePassword) {
  setenv("ALHOST", "archive.example", 1);
  setenv("ARCHIVEUSER", "enc:user", 1);
  setenv("ARCHIVEPASSWORD", "enc:very-secret", 1);
  tool_->readEnvironment();
  char path[] = "/tmp/stowageprintXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Flushing before and after the redirection makes buffered output land in the temporary file and
  // not in the real stderr.
  fflush(stderr);
  // A copy of fd 2 is kept so stderr can be restored after printObject writes into the file.
  int saved = dup(2);
  dup2(fd, 2);
  tool_->printObject();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  unlink(path);
  std::string out = s.str();
  // The exact padding is checked, so the column layout of the printout must not change.
  EXPECT_NE(out.find("    ADMS-HOST (DSHOST/ALHOST): 'archive.example'\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("    ARCHIVEUSER:               'enc:user'\n"), std::string::npos);
  // The password is shown as asterisks, and the check below makes sure its text appears nowhere.
  EXPECT_NE(out.find("    ARCHIVEPASSWORD:           ********\n"), std::string::npos);
  EXPECT_NE(out.find("    VL_DS_UPDATE_TIME:         '3600'\n"), std::string::npos);
  EXPECT_EQ(out.find("very-secret"), std::string::npos);
}

// Every file that holds the tool's settings or secrets, wherever it lies.
TEST_F(StowageTest, ConfigurationFilesAreAllSettingsAndTheKey) {
  testsupport::TempDir tmp;
  std::string setup = tmp.mkdir("config/setup");
  std::string conf = tmp.mkdir("conf");
  testsupport::writeFile(setup + "/COMMON.Setup", "");
  testsupport::writeFile(setup + "/bfkey", "");
  testsupport::writeFile(conf + "/site.conf", "");
  testsupport::writeFile(conf + "/notes.txt", "");
  setenv("CONFIG", tmp.file("config").c_str(), 1);
  setenv("BFKEYFILE", tmp.file("keys/key").c_str(), 1);
  setenv("ECM_CONF_DIRS", conf.c_str(), 1);
  setenv("ECM_KESTRELWAY_CONF", tmp.file("kw").c_str(), 1);
  // Package names are joined as setup + "/" + name + ".Setup" without normalising, so "/abs/para"
  // yields a double slash and "../other/pkg" stays as written.
  tool_->setupPackages = {"inst", "../other/pkg"};
  tool_->paraFile = "/abs/para";
  std::vector<std::string> files = tool_->configurationFiles();
  // These variables are not in kVariables, so they are cleared here.
  for (const char* v : {"CONFIG", "BFKEYFILE", "ECM_CONF_DIRS", "ECM_KESTRELWAY_CONF"}) unsetenv(v);

  // Comparing sets makes the order of the list irrelevant; notes.txt must be missing, while the
  // key and Addons.Setup appear though no such files exist.
  std::set<std::string> got(files.begin(), files.end());
  std::set<std::string> expected = {
      setup + "/COMMON.Setup",    setup + "/bfkey",
      setup + "/inst.Setup",      setup + "/../other/pkg.Setup",
      setup + "//abs/para.Setup", tmp.file("keys/key"),
      conf + "/site.conf",        tmp.file("kw/config/setup/Addons.Setup")};
  EXPECT_EQ(got, expected);
}

class ReadTimestampTest : public StowageTest {
 protected:
  void SetUp() override {
    StowageTest::SetUp();
    char tmpl[] = "/tmp/timestampXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    StowageTest::TearDown();
  }
  // The time stamp read from a file with `content`, or "(null)".
  std::string read(const std::string& content) {
    std::string path = dir_ + "/ts";
    // Binary mode writes "\r\n" verbatim so the line-end cases are really tested.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    char* t = tool_->readTimestamp(path.c_str());
    // The result is owned by the caller and released with free; a null result becomes "(null)" for
    // comparison.
    std::string r = t ? t : "(null)";
    free(t);
    return r;
  }
  std::string dir_;
};

TEST_F(ReadTimestampTest, LinesAreJoinedWithoutLineEnds) {
  struct Case {
    const char* content;
    const char* expected;
  } cases[] = {
      {"ab\r\ncd\r\n", "abcd"}, {"ab\ncd", "abcd"}, {"MIIB\r\r\n\nxyz=\n", "MIIBxyz="},
      {"a\rb\n", "a\rb"},  // only line ends are removed
      {"", "(null)"},      // an empty file is no time stamp
      {"\r\n\n", "(null)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.content), c.expected) << c.content;
}

TEST_F(ReadTimestampTest, UnreadableOrHugeFilesGiveNull) {
  // A missing file, a directory and a null path must each give null.
  EXPECT_EQ(tool_->readTimestamp((dir_ + "/missing").c_str()), nullptr);
  EXPECT_EQ(tool_->readTimestamp(dir_.c_str()), nullptr);
  EXPECT_EQ(tool_->readTimestamp(nullptr), nullptr);
  std::string path = dir_ + "/huge";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // A sparse file one byte over the limit gives null, while one of exactly the limit is read in
  // full.
  ASSERT_EQ(ftruncate(fd, Stowage::kMaxTimestampFileSize + 1), 0);
  close(fd);
  EXPECT_EQ(tool_->readTimestamp(path.c_str()), nullptr);
  std::string big(Stowage::kMaxTimestampFileSize, 'A');
  EXPECT_EQ(read(big).size(), big.size());
}

}  // namespace

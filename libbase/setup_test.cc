/*
 * Runs the setup reader on real files in a temporary tree. It covers line parsing, quoting and
 * expansion, size limits, broken files, a missing CONFIG, logical names resolved through
 * ECM_CONF_DIRS, directory listing, operator setup and the boolean parser. The fixture makes a
 * fresh tree per test, resets ECM_CONF_DIRS and removes every SETUPT_ variable, so tests do not
 * see each other's environment.
 */
#include "libbase/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A temporary configuration tree; every variable a test sets starts with
// "SETUPT_" and is removed afterwards.
class SetupTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/setup_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "config" / "setup");
    // An unset ECM_CONF_DIRS is saved as empty and restored as an empty variable.
    savedConfDirs_ = getenv("ECM_CONF_DIRS") ? getenv("ECM_CONF_DIRS") : "";
  }
  void TearDown() override {
    fs::remove_all(root_);
    // Names are collected first because unsetenv changes the array being walked.
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("SETUPT_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& n : names) unsetenv(n.c_str());
    setenv("ECM_CONF_DIRS", savedConfDirs_.c_str(), 1);
  }

  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  static std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "<unset>";
  }

  fs::path root_;
  std::string savedConfDirs_;
};

TEST_F(SetupTest, SetupFileLinesSetTheEnvironment) {
  setenv("SETUPT_KEEP", "old", 1);
  setenv("SETUPT_KEEP2", "old2", 1);
  write(root_ / "config/setup/PKG.Setup",
        "SETUPT_A=plain\n"
        "SETUPT_Q = \"  blanks inside  \"   \n"
        "SETUPT_E=cost \\$SETUPT_A\n"
        "SETUPT_U=x$SETUPT_UNSET_y\n"
        "SETUPT_R=$(SETUPT_A)/${SETUPT_A}/$SETUPT_A.z\n"
        "SETUPT_P=%SETUPT_A%;%SETUPT_NOPE%;100%\n"
        "SETUPT_O=$(SETUPT_A ${SETUPT_A\n"
        "SETUPT_N=$(SETUPT_NOPE)${SETUPT_NOPE}$ $\n"
        "#SETUPT_C=comment\n"
        "SETUPT_KEEP=\n"
        "SETUPT_KEEP2=\"\"\n"
        "a line without an equals sign\n"
        "=no key\n"
        "SETUPT_DUP=1\n"
        "SETUPT_DUP=2\n"
        "SETUPT_CR=win\r\n"
        "SETUPT_LAST=final");
  // Result 1: the whole file was read, though several of its lines set nothing.
  EXPECT_EQ(readSetupPackage("PKG", (root_ / "config").c_str()), 1);

  // SETUPT_KEEP and SETUPT_KEEP2 have empty values and set nothing, so "old" and "old2" stay. The
  // '\r' of SETUPT_CR is trimmed, and the later SETUPT_DUP line replaces the earlier one.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"SETUPT_A", "plain"},
      {"SETUPT_Q", "  blanks inside  "},
      {"SETUPT_E", "cost $SETUPT_A"},
      {"SETUPT_U", "x$SETUPT_UNSET_y"},
      {"SETUPT_R", "plain/plain/plain.z"},
      {"SETUPT_P", "plain;%SETUPT_NOPE%;100%"},
      {"SETUPT_O", "$(SETUPT_A ${SETUPT_A"},
      {"SETUPT_N", "$(SETUPT_NOPE)${SETUPT_NOPE}$ $"},
      {"SETUPT_C", "<unset>"},
      {"SETUPT_KEEP", "old"},
      {"SETUPT_KEEP2", "old2"},
      {"SETUPT_DUP", "2"},
      {"SETUPT_CR", "win"},
      {"SETUPT_LAST", "final"},
  };
  for (const Case& c : cases) EXPECT_EQ(env(c.name), c.want) << c.name;
}

TEST_F(SetupTest, ExpansionLimits) {
  // A value of 2047 bytes or more is not substituted.
  setenv("SETUPT_V2046", std::string(2046, 'a').c_str(), 1);
  setenv("SETUPT_V2047", std::string(2047, 'b').c_str(), 1);
  // 2046 bytes is below the 2047-byte limit and is substituted; the 2047-byte value stays as a
  // reference.
  EXPECT_EQ(putenvExpanded("SETUPT_X=$SETUPT_V2046"), 0);
  EXPECT_EQ(env("SETUPT_X"), std::string(2046, 'a'));
  EXPECT_EQ(putenvExpanded("SETUPT_Y=$(SETUPT_V2047)"), 0);
  EXPECT_EQ(env("SETUPT_Y"), "$(SETUPT_V2047)");

  // A %NAME% expansion beyond 2047 bytes is reported and not applied.
  setenv("SETUPT_BIG", std::string(1500, 'x').c_str(), 1);
  testing::internal::CaptureStderr();
  // Still 0: "SETUPT_L=" (9 bytes) plus 3000 needs 3010 with the NUL, so the text is set
  // unexpanded.
  EXPECT_EQ(putenvExpanded("SETUPT_L=%SETUPT_BIG%%SETUPT_BIG%"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "String <<SETUPT_L=%SETUPT_BIG%%SETUPT_BIG%>> expands to 3010 = "
            "more than 2048 bytes!\n");
  EXPECT_EQ(env("SETUPT_L"), "%SETUPT_BIG%%SETUPT_BIG%");
}

TEST_F(SetupTest, BadSetupFiles) {
  // A long line is split into pieces of 2048 characters; the rest of the
  // file is still read.
  std::string longLine = "SETUPT_LONG=" + std::string(5000, 'a') + "\n";
  write(root_ / "long.Setup", longLine + "SETUPT_AFTER=ok\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(readSetupFile((root_ / "long.Setup").c_str()), 1);
  testing::internal::GetCapturedStderr();
  // The first 2048-character piece holds the 12-character "SETUPT_LONG=" and 2036 letters. The
  // later pieces have no '=' and set nothing.
  EXPECT_EQ(env("SETUPT_LONG"), std::string(2048 - 12, 'a'));
  EXPECT_EQ(env("SETUPT_AFTER"), "ok");

  // A line holding a NUL byte is ignored as a whole.
  const char nul[] = "SETUPT_NUL=ab\0cd\nSETUPT_NEXT=yes\n";
  write(root_ / "nul.Setup", std::string(nul, sizeof nul - 1));
  // Only the line with the NUL is dropped; the file still counts as fully read.
  EXPECT_EQ(readSetupFile((root_ / "nul.Setup").c_str()), 1);
  EXPECT_EQ(env("SETUPT_NUL"), "<unset>");
  EXPECT_EQ(env("SETUPT_NEXT"), "yes");

  // Missing and unreadable files give 0.
  EXPECT_EQ(readSetupFile((root_ / "missing.Setup").c_str()), 0);
  fs::create_directories(root_ / "dir.Setup");
  // A directory named like a setup file also gives 0.
  EXPECT_EQ(readSetupFile((root_ / "dir.Setup").c_str()), 0);
  EXPECT_EQ(readSetupFile(nullptr), 0);

  // A configuration directory without setup/.
  fs::create_directories(root_ / "bare");
  // bare/setup/COMMON.Setup does not exist, so the package cannot be read.
  EXPECT_EQ(readSetupPackage("COMMON", (root_ / "bare").c_str()), 0);
}

TEST_F(SetupTest, MissingConfigEndsTheProcess) {
  // Death tests in this style run in a fresh child process, not in a fork of the current state.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        unsetenv("CONFIG");
        readSetup("COMMON");
      },
      testing::ExitedWithCode(1), "^Environment variable CONFIG not set!\n$");
  // An empty CONFIG ends the process just like an unset one.
  EXPECT_EXIT(
      {
        setenv("CONFIG", "", 1);
        readSetup("COMMON");
      },
      testing::ExitedWithCode(1), "CONFIG not set");
}

TEST_F(SetupTest, LogicalNameFindsConfigDirectoryInSortedFiles) {
  fs::path confDirs = root_ / "confdirs";
  fs::path dirA = root_ / "a", dirB = root_ / "b", dirC = root_ / "c";
  write(dirB / "setup/PKG.Setup", "SETUPT_FROM=b\n");
  write(dirA / "setup/PKG.Setup", "SETUPT_FROM=a\n");
  // In sorted order 02, 10 and 20 belong to "stowage"; 00 is a directory, 01 ends in .txt, 03
  // names another, and 05 and x fail the name check.
  write(confDirs / "10stowage.conf",
        "CONFIG=" + dirA.string() + "\nCONFIG=" + dirC.string() + "\n");
  write(confDirs / "02stowage.conf",
        "# comment\nBIN_LIB=/opt/bin\nCONFIG = \"" + dirB.string() + "\"\n");
  write(confDirs / "20stowage.conf", "CONFIG=" + dirB.string() + "\n");
  write(confDirs / "xstowage.conf", "CONFIG=/skipped/prefix\n");
  write(confDirs / "05stowagex.conf", "CONFIG=/skipped/suffix\n");
  write(confDirs / "03other.conf", "CONFIG=/skipped/other\n");
  write(confDirs / "01stowage.txt", "CONFIG=/skipped/ending\n");
  fs::create_directories(confDirs / "00stowage.conf");  // not a file
  setenv("ECM_CONF_DIRS", confDirs.c_str(), 1);

  char* list[40];
  int count = 40;
  // Each file gives its first new CONFIG: dirB from 02 and dirA from 10, while dirC after it is
  // not reached. In 20 the only line repeats dirB.
  ASSERT_EQ(readConfigDirectories2("stowage", list, &count), 0);
  std::vector<std::string> got(list, list + count);
  for (int i = 0; i < count; ++i) free(list[i]);
  EXPECT_EQ(got, (std::vector<std::string>{dirB.string(), dirA.string()}));

  // With library directories every line counts.
  count = 40;
  // 02 adds /opt/bin/lib before dirB, 10 adds dirA and dirC, and dirB in 20 is already listed.
  ASSERT_EQ(readConfigDirectoriesOptionalLibDirs("stowage", list, &count, 1), 0);
  got.assign(list, list + count);
  for (int i = 0; i < count; ++i) free(list[i]);
  EXPECT_EQ(
      got, (std::vector<std::string>{"/opt/bin/lib", dirB.string(), dirA.string(), dirC.string()}));

  // Too small a list: the entries that fit, result 1.
  count = 1;
  // dirB fills the single slot and dirA from 10 does not fit, which gives 1.
  EXPECT_EQ(readConfigDirectories2("stowage", list, &count), 1);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::string(list[0]), dirB.string());
  free(list[0]);

  // The package is read from the first directory found.
  EXPECT_EQ(readSetupPackage("PKG", "stowage"), 1);
  EXPECT_EQ(env("SETUPT_FROM"), "b");

  // A name nothing matches stays a (missing) directory.
  EXPECT_EQ(readSetupPackage("PKG", "nosuchname"), 0);
  unsetenv("ECM_CONF_DIRS");
  count = 40;
  // Without ECM_CONF_DIRS the listing gives 2, and count was already reset to 0.
  EXPECT_EQ(readConfigDirectories2("stowage", list, &count), 2);
  EXPECT_EQ(count, 0);
}

TEST_F(SetupTest, DirElementsCountsWhenTheListIsTooSmall) {
  for (const char* n : {"c.conf", "a.conf", "b.conf", "x.txt"}) write(root_ / "d" / n, "");
  char* list[3] = {};
  int count = 2;
  // The directory already ends with '/', so no second one is added to the paths.
  std::string dir = (root_ / "d").string() + "/";
  // Three .conf files do not fit two slots: 1, with the needed count 3. The retry with 3 slots
  // fills the list in sorted order.
  EXPECT_EQ(readDirElements(dir.c_str(), ".conf", list, &count), 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(readDirElements(dir.c_str(), ".conf", list, &count), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::string(list[0]), dir + "a.conf");
  EXPECT_EQ(std::string(list[2]), dir + "c.conf");
  for (char* p : list) free(p);
  count = 3;
  EXPECT_EQ(readDirElements((root_ / "none").c_str(), ".conf", list, &count), 2);
  EXPECT_EQ(readDirElements(nullptr, ".conf", list, &count), 2);
}

TEST_F(SetupTest, OperatorSetupReadsCommonAndPackagesButTheEnvironmentWins) {
  write(root_ / "config/setup/COMMON.Setup",
        "SETUPT_HOST=from-common\nSETUPT_PORT=1\nSETUPT_USER=common-user\n");
  write(root_ / "config/setup/SITE.Setup", "SETUPT_PORT=2\nSETUPT_EXTRA=$SETUPT_USER\n");
  write(root_ / "config/setup/MORE.Setup", "SETUPT_PORT=3\n");
  setenv("SETUPT_HOST", "from-environment", 1);
  setenv("CONFIG", (root_ / "config").c_str(), 1);
  // The empty item between the commas is skipped, and the missing package MISSING does not change
  // the result.
  EXPECT_EQ(readSetupBelowEnvironment("SITE,,MORE,MISSING"), 1);
  EXPECT_EQ(env("SETUPT_HOST"), "from-environment");
  // SETUPT_HOST was set before the call and keeps its value. SETUPT_PORT was not, so MORE, read
  // last, wins.
  EXPECT_EQ(env("SETUPT_PORT"), "3");  // later packages replace earlier ones
  EXPECT_EQ(env("SETUPT_USER"), "common-user");
  // SETUPT_EXTRA expands against the value COMMON set earlier in the same call.
  EXPECT_EQ(env("SETUPT_EXTRA"), "common-user");

  unsetenv("SETUPT_PORT");
  unsetenv("CONFIG");
  // Without CONFIG nothing is read, so the unset SETUPT_PORT stays unset.
  EXPECT_EQ(readSetupBelowEnvironment(nullptr), 0);
  EXPECT_EQ(env("SETUPT_PORT"), "<unset>");
}

TEST(SettingTest, BoolAndDefault) {
  struct {
    const char* text;
    int want;
  } cases[] = {{"on", 1}, {"OFF", 0}, {"Yes", 1}, {"ja", 1},   {"TRUE", 1},
               {"1", 1},  {"no", 0},  {"", 0},    {nullptr, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(parseBoolSetting(c.text), c.want) << (c.text ? c.text : "null");
  setenv("SETUPT_EMPTY", "", 1);
  // The variable is set, though empty, so the default is not used.
  EXPECT_STREQ(getConfigValue("SETUPT_EMPTY", "d"), "");
  EXPECT_STREQ(getConfigValue("SETUPT_NOT_SET", "d"), "d");
  unsetenv("SETUPT_EMPTY");
}

}  // namespace

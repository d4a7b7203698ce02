/*
 * Runs the built bfcrypt program as a child process and checks what it does: it turns each input
 * line into one encrypted value that the library's Decrypt turns back into that line, fails with
 * fixed messages and status 1 when no key can be set up, takes no values from the command line,
 * finds its key file through setup packages with the environment winning, and refuses a line
 * holding a NUL byte. The bfcrypt helper gives each run its own temporary files for the three
 * standard streams, and lines splits what it printed. Each test gets a fresh key file from the
 * fixture.
 */
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libbf/bf.h"
#include "libbf/testsupport_child.h"

// The process environment, copied into each child so a run differs from the test only by the
// variables a test names.
extern char** environ;

namespace {

using bftest::readFile;
using bftest::TempDir;
using bftest::writeFile;

// Root of the built tree, taken from STOWAGE_BUILD_DIR and falling back to the current directory,
// so both the program and the legacy libraries are found relative to it.
std::string buildDir() {
  const char* dir = getenv("STOWAGE_BUILD_DIR");
  return dir ? dir : ".";
}

// Directory of one flavour of the legacy library; tests pass it as LD_LIBRARY_PATH to the child.
std::string legacyDir(const std::string& flavour) {
  return buildDir() + "/libbf/legacy/" + flavour;
}

struct RunResult {
  // Stays -1 when the child could not be spawned; otherwise it holds the exit code, or 128 plus
  // the signal number.
  int status = -1;
  std::string out, err;
};

// Runs bfcrypt with `args`, `input` on standard input and the environment
// changed by `env` (std::nullopt unsets a variable).
RunResult bfcrypt(const std::vector<std::string>& args, const std::string& input,
                  const std::map<std::string, std::optional<std::string>>& env) {
  TempDir tmp;
  writeFile(tmp.file("in"), input);
  std::map<std::string, std::string> vars;
  // Entries without '=' are skipped; the map keeps one value per name, so an override below
  // replaces rather than duplicates.
  for (char** e = environ; *e; e++) {
    const char* eq = strchr(*e, '=');
    if (eq) vars[std::string(*e, eq - *e)] = eq + 1;
  }
  for (const auto& [name, value] : env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  // envp and argv hold pointers into envStrings, program and argCopy, so these strings must live
  // until posix_spawn has run.
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = buildDir() + "/bfcrypt/bfcrypt";
  argv.push_back(program.data());
  // A copy, because argv needs non-const char pointers and args is const.
  std::vector<std::string> argCopy = args;
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads the "in" file; standard output and error go to fresh, truncated files
  // with mode 0600, read back after the child ends.
  posix_spawn_file_actions_addopen(&actions, 0, tmp.file("in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, tmp.file("out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, tmp.file("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  RunResult run;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A spawn failure returns status -1 with empty out and err, which fails any test expecting 0 or
  // 1.
  if (rc != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 reports 128 + 9 = 137, above any exit code a test expects.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readFile(tmp.file("out"));
  run.err = readFile(tmp.file("err"));
  return run;
}

// Splits on LF only and drops the empty piece after a final line end, so "a\n\nb\n" gives {"a",
// "", "b"} and "" gives nothing; a CR stays in its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    result.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) result.push_back(text.substr(start));
  return result;
}

class BfcryptTest : public ::testing::Test {
 protected:
  // The fixture's key file, named by BFKEYFILE in the runs that should succeed; the "short" files
  // in later tests hold only its first part.
  void SetUp() override { writeFile(keyFile_, "IV-bytes" + std::string("the key")); }
  TempDir dir_;
  std::string keyFile_ = dir_.file("bfkey");
};

// Each line becomes one encrypted value that the library decrypts back,
// CR LF line ends and a last line without a line end included.
TEST_F(BfcryptTest, EncryptsEachLine) {
  std::vector<std::string> values = {
      "dsuser", "", "a pass phrase with spaces", "x", std::string(300, 'p'), "last"};
  // Six lines: an empty one, one ending in CR LF, a 300-byte one, and "last" with no line end; the
  // expected values carry no CR, so bfcrypt must drop it.
  std::string input = "dsuser\n\na pass phrase with spaces\r\nx\n" + values[4] + "\nlast";
  RunResult run = bfcrypt({}, input, {{"BFKEYFILE", keyFile_}});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  std::vector<std::string> texts = lines(run.out);
  ASSERT_EQ(values.size(), texts.size());

  // Decrypts in a child with the same BFKEYFILE; each buffer is as long as the encrypted text, a
  // failed Decrypt shows as "?", and the "|" after every value keeps the empty line visible as
  // "||".
  auto back = bftest::runInChild({{"BFKEYFILE", keyFile_}}, [&] {
    std::string report;
    for (const std::string& t : texts) {
      std::vector<char> out(t.size());
      report += Decrypt(t.c_str(), out.data(), out.size()) == 0 ? std::string(out.data()) : "?";
      report += "|";
    }
    return report;
  });
  std::string expected;
  for (const auto& v : values) expected += v + "|";
  EXPECT_EQ(expected, back.value);
}

TEST_F(BfcryptTest, FailsClearlyWithoutKey) {
  struct Case {
    const char* flavour;
    const char* message;
  } cases[] = {
      {"none", "ERROR(-1): Could not initialize BF component (state: -99).\n"},
      {"nophrase", "ERROR(-2): Could not initialize BF component (state: -99).\n"},
      {"noiv", "ERROR(-3): Could not initialize BF component (state: -99).\n"},
  };
  writeFile(dir_.file("short"), "IV-bytes");
  // Each flavour must end with status 1, print nothing on standard output, begin its error output
  // with the library's message and also give bfcrypt's own line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flavour);
    RunResult run =
        bfcrypt({}, "secret\n",
                {{"BFKEYFILE", dir_.file("short")}, {"LD_LIBRARY_PATH", legacyDir(c.flavour)}});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    // A find result of 0 means the error output begins with the message, not just contains it.
    EXPECT_EQ(0u, run.err.find(c.message)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("bfcrypt: no key could be set up")) << run.err;
  }
  // The legacy library stands in for a key file that is too short.
  RunResult run = bfcrypt(
      {}, "secret\n", {{"BFKEYFILE", dir_.file("short")}, {"LD_LIBRARY_PATH", legacyDir("good")}});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(18u, run.out.size());  // "G", 16 digits, line end
  EXPECT_EQ('G', run.out[0]);
}

TEST_F(BfcryptTest, TakesNoValuesFromTheCommandLine) {
  // Help exits 0 and shows the settings in their encrypted form.
  RunResult help = bfcrypt({"-h"}, "", {});
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.out.find("ARCHIVEPASSWORD=G")) << help.out;
  EXPECT_NE(std::string::npos, help.out.find("ARCHIVEUSER=G")) << help.out;

  // A value given as an argument is refused with status 1, nothing is encrypted, and the value is
  // not echoed in the error output.
  RunResult value = bfcrypt({"topsecret"}, "", {{"BFKEYFILE", keyFile_}});
  EXPECT_EQ(1, value.status);
  EXPECT_EQ("", value.out);
  EXPECT_EQ(std::string::npos, value.err.find("topsecret"));
}

// The key file may be named in the tool's setup packages; the environment
// wins over them.
TEST_F(BfcryptTest, ReadsTheToolsSetupPackages) {
  writeFile(dir_.file("short"), "IV-bytes");
  std::string setup = dir_.file("setup");
  mkdir(setup.c_str(), 0700);
  writeFile(setup + "/COMMON.Setup", "BFKEYFILE=" + dir_.file("short") + "\n");
  writeFile(setup + "/SITE.Setup", "BFKEYFILE=" + keyFile_ + "\n");
  // CONFIG points at the fixture directory, whose "setup" subdirectory holds the packages;
  // BFKEYFILE is removed so only the packages can name a key file.
  std::map<std::string, std::optional<std::string>> env = {{"CONFIG", dir_.file("")},
                                                           {"BFKEYFILE", std::nullopt},
                                                           {"LD_LIBRARY_PATH", legacyDir("none")}};
  // Without -env only COMMON is read, which names the short file; with the "none" flavour this
  // fails and the error names that path.
  RunResult common = bfcrypt({}, "x\n", env);
  EXPECT_EQ(1, common.status);
  EXPECT_NE(std::string::npos, common.err.find(dir_.file("short"))) << common.err;
  // SITE is read after COMMON and its key file wins, so one line comes out.
  RunResult site = bfcrypt({"-env", "SITE"}, "x\n", env);
  EXPECT_EQ(0, site.status) << site.err;
  EXPECT_EQ(1u, lines(site.out).size());
  // A BFKEYFILE in the environment beats SITE, so the short file is used again and the run fails.
  env["BFKEYFILE"] = dir_.file("short");
  EXPECT_EQ(1, bfcrypt({"-env", "SITE"}, "x\n", env).status);
}

TEST_F(BfcryptTest, RefusesALineWithANulByte) {
  RunResult run = bfcrypt({}, std::string("good\nba\0d\nafter\n", 16), {{"BFKEYFILE", keyFile_}});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(1u, lines(run.out).size());
  EXPECT_NE(std::string::npos, run.err.find("line 2 holds a NUL byte")) << run.err;
}

}  // namespace

/*
 * Tests the Doctool framework in two layers: in-process checks of the usage text, how the program
 * name is derived, the order in which command line, environment, setup packages and parameter file
 * win in init, KWDIR handling and the -test count, and then the built stowage program run as a
 * child process to check exit statuses and output. DoctoolTest gives every test a fresh temporary
 * CONFIG directory, and clears the framework variables and log levels 5 to 13 before each test
 * because both are process-wide. StowageProgramTest adds the program path from STOWAGE_BUILD_DIR.
 * It runs the program through runProgram, which builds the child's environment and captures its
 * stdout and stderr in files.
 */
#include "libdt/doctool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbase/testsupport_files.h"
#include "log/log.h"

namespace fs = std::filesystem;

namespace {

// The framework's own part of the usage text for a tool named "tool" (the
// control-message section is replaced by a marker, see UsageTool).
const char kToolUsage[] =
    "\n\n Usage: tool [options...]\n"
    "\t-----------------------------------------------------\n"
    "\toptions:                                             \n"
    "\t-------                                              \n"
    "\t-help                 print help (usage)             \n"
    "\t-type <name>          (tool)              \n"
    "\t-kwhost <KW-hostname> (localhost)                    \n"
    "\t-loglevel <nr>        set log levels 5 up to <nr> (1-13)\n"
    "\t-logfile <file>       (stderr) logging file          \n"
    "\t-parafile <file>      parameter file (instead Env.)  \n"
    "\t-P <KW-port>          (default) port of KW           \n"
    "\t-test [<count>]       don't connect to KW and run    \n"
    "\t                      doctool in test mode. The test \n"
    "\t                      will be repeated <count> times.\n"
    "\t-testpath <path>      use <path> as KWDIR or DOCDIR  \n"
    "\t-env <s1>{,<sn>}      read setup variables from setup\n"
    "\t                      files $CONFIG/setup/s1.Setup...\n"
    "\t                      $CONFIG/setup/sn.Setup         \n"
    "\t-----------------------------------------------------\n"
    "\tENVIRONMENT VARIABLES: (read COMMON ...)             \n"
    "\t-------                                              \n"
    "\tKWHOST=<host>         :hostname of KW              \n"
    "\tKWPORT=<nr>           :port number of KW           \n"
    "\tKWDIR=<dir>           :KW directory                \n"
    "\tLOG_INFO={on|off}     :set info logging            \n"
    "\tLOG_DEBUG={on|off}    :debug logging               \n"
    "\tLOG_RPC={on|off}      :RPC logging                 \n"
    "\tLOG_ENTRY={on|off}    :function entrypoint logging \n"
    "\tLOG_WARNING={on|off}  :warning logging             \n"
    "\t-----------------------------------------------------\n"
    "\tCOMMANDS-statements that may exist:                  \n"
    "\t-------                                              \n"
    "\t-----------------------------------------------------\n"
    "\tHints:                                               \n"
    "\t-------                                              \n"
    "\t-----------------------------------------------------\n"
    "\tsupported kwctrl msg commands:                       \n"
    "\t-------                                              \n"
    "<kwctrl>\n"
    "\t-----------------------------------------------------\n"
    "\tadditional                                           \n"
    "\t-------                                              \n";

// A tool with no work of its own. Its control-message lines belong to the
// server part and are checked there; here a marker shows their place.
class UsageTool : public Doctool {
 public:
  // Reports success without touching the document; these tests never send it one.
  int service(const char*) override { return 1; }
  void printKwctrlUsage() override { fputs("<kwctrl>\n", stderr); }
};

// A temporary CONFIG directory with setup packages; the variables the
// packages and tests set start with "DTT_" or are framework names, and are
// all removed afterwards.
class DoctoolTest : public testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX part; a failure there stops the test before anything uses root_.
  // CONFIG points at root_, so packages written to root_/setup are the ones init reads.
  void SetUp() override {
    char tmpl[] = "/tmp/doctool_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "setup");
    setenv("CONFIG", root_.c_str(), 1);
    for (const char* n : kFrameworkVars) unsetenv(n);
    // Log levels are process-wide, so levels set by an earlier test's init would otherwise show up
    // in the isOn checks.
    for (int level = 5; level <= 13; ++level) Log::unsetLevel(level);
  }
  void TearDown() override {
    for (const char* n : kFrameworkVars) unsetenv(n);
    // These are the names the packages and tests set; removing them keeps one test's environment
    // from reaching the next.
    for (const char* n : {"DTT_P1", "DTT_P2", "DTT_EMPTY", "DTT_PARA"}) unsetenv(n);
    unsetenv("CONFIG");
    fs::remove_all(root_);
  }

  // Writes root_/setup/<name>.Setup; an empty name gives the file '.Setup', which the -env test
  // uses.
  void package(const std::string& name, const std::string& text) {
    std::ofstream(root_ / "setup" / (name + ".Setup")) << text;
  }

  // Runs init with these arguments after the program name; the log goes to
  // a file in the temporary directory.
  void init(Doctool* tool, std::vector<std::string> args) {
    // With '/opt/bin/tool' as the program name, progName and toolType become 'tool' unless -type
    // changes them. -logfile always comes last, which the -test count case relies on.
    args.insert(args.begin(), "/opt/bin/tool");
    args.push_back("-logfile");
    args.push_back((root_ / "tool.log").string());
    std::vector<char*> argv;
    // The argv pointers point into args, which outlives the init call.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(tool->init(static_cast<int>(args.size()), argv.data()), 1);
  }

  static constexpr const char* kFrameworkVars[] = {"KWHOST",   "KWPORT",       "KWDIR",
                                                   "LOGLEVEL", "VELD_SRV_LOG", "LOG_RPC"};
  fs::path root_;
};

// setProgname sets both names, so 'tool' fills both the Usage line and the '(tool)' type default.
TEST_F(DoctoolTest, UsageTextIsExact) {
  UsageTool tool;
  tool.setProgname("tool");
  testing::internal::CaptureStderr();
  tool.printUsage();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kToolUsage);
}

// The cases show the rule: the part after the last '/' is kept; a backslash separates only when no
// '/' is present ('a/b\c' keeps 'b\c'); and a final '.exe' in any case is dropped only when
// something comes before it.
TEST_F(DoctoolTest, ProgramNameFromFirstArgument) {
  struct {
    const char* argv0;
    const char* want;
  } cases[] = {
      {"/opt/bin/stowage", "stowage"},
      {"stowage.exe", "stowage"},
      {"C:\\bin\\stowage.EXE", "stowage"},
      {"a/b\\c", "b\\c"},
      {".exe", ".exe"},
      {"x.exe.bak", "x.exe.bak"},
      {"", ""},
  };
  UsageTool tool;
  for (const auto& c : cases) {
    tool.setProgname(c.argv0);
    EXPECT_EQ(tool.progName, c.want) << c.argv0;
    EXPECT_EQ(tool.toolType, c.want) << c.argv0;
  }
}

// Checks precedence in one run. The command line beats the packages. A later package can expand a
// variable an earlier one set, so $DTT_P1-two becomes 'one-two'. The parameter file still sets new
// variables but comes after KWPORT has been taken. The trailing comma in 'p1,p2,' reads no further
// package.
TEST_F(DoctoolTest, CommandLineOverridesEnvironmentAndEnvPackages) {
  package("p1", "KWHOST=pkghost\nKWPORT=5000\nDTT_P1=one\n");
  package("p2", "LOGLEVEL=7\nDTT_P2=$DTT_P1-two\n");
  package("para", "KWPORT=6000\nDTT_PARA=late\nLOG_RPC=on\n");
  UsageTool tool;
  init(&tool, {"-env", "p1,p2,", "-kwhost", "clihost", "-parafile", "para", "-type", "T1",
               "-testpath", "docs"});
  EXPECT_EQ(std::string(getenv("DTT_P2")), "one-two");
  EXPECT_EQ(tool.kwHost, "clihost");  // command line wins over the package
  EXPECT_EQ(tool.kwPort, 5000);       // the parameter file comes too late
  EXPECT_EQ(std::string(getenv("DTT_PARA")), "late");
  EXPECT_EQ(tool.logLevel, 7);
  // Levels 5 to 7 from the log level, RPC from the parameter file's switch.
  EXPECT_TRUE(Log::isOn(7));
  // LOGLEVEL=7 switches levels 5 to 7 on and leaves 8 off.
  EXPECT_FALSE(Log::isOn(8));
  EXPECT_TRUE(Log::isOn(10));
  EXPECT_EQ(tool.toolType, "T1");
  EXPECT_EQ(tool.progName, "tool");
  EXPECT_EQ(tool.testPath, "docs");
  EXPECT_EQ(tool.paraFile, "para");
  EXPECT_EQ(tool.testOption, "");
}

// Checks that a trailing comma and an empty -env list never read the '.Setup' file an empty
// package name would name.
TEST_F(DoctoolTest, EnvListStopsAtTrailingCommaAndEmptyListReadsNothing) {
  package("p1", "DTT_P1=one\n");
  package("", "DTT_EMPTY=read\n");  // what an empty package name would read
  {
    UsageTool tool;
    init(&tool, {"-env", "p1,", "-parafile", "none"});
    EXPECT_EQ(std::string(getenv("DTT_P1")), "one");
    EXPECT_EQ(getenv("DTT_EMPTY"), nullptr);
  }
  // The environment is process-wide, so DTT_P1 from the first run must be removed before the
  // second can show that nothing was read.
  unsetenv("DTT_P1");
  {
    UsageTool tool;
    init(&tool, {"-env", "", "-parafile", "none"});
    EXPECT_EQ(getenv("DTT_P1"), nullptr);
    EXPECT_EQ(getenv("DTT_EMPTY"), nullptr);
  }
}

// Checks that environment values fill what the command line leaves open: -P 4200 wins over
// KWPORT=4100, and LOGLEVEL=9 switches level 9 on and 10 off.
TEST_F(DoctoolTest, EnvironmentSettings) {
  setenv("KWHOST", "envhost", 1);
  setenv("KWPORT", "4100", 1);
  setenv("LOGLEVEL", "9", 1);
  setenv("VELD_SRV_LOG", "srv", 1);
  UsageTool tool;
  init(&tool, {"-P", "4200"});
  EXPECT_EQ(tool.kwHost, "envhost");
  EXPECT_EQ(tool.kwPort, 4200);
  EXPECT_EQ(tool.logLevel, 9);
  EXPECT_EQ(tool.logServer, "srv");
  EXPECT_TRUE(Log::isOn(9));
  EXPECT_FALSE(Log::isOn(10));
  EXPECT_EQ(tool.logFile, (root_ / "tool.log").string());
}

TEST_F(DoctoolTest, KwDirBecomesWorkingDirectoryExceptInTestRuns) {
  // init changes the working directory, so the test saves it and restores it afterwards for the
  // rest of the test and the later tests.
  fs::path saved = fs::current_path();
  fs::create_directories(root_ / "kw");
  setenv("KWDIR", (root_ / "kw").c_str(), 1);
  UsageTool tool;
  init(&tool, {});
  EXPECT_EQ(tool.kwDir, (root_ / "kw").string());
  // Compared with the canonical path because current_path is resolved through symlinks, which the
  // /tmp path may contain.
  EXPECT_EQ(fs::current_path(), fs::canonical(root_ / "kw"));
  fs::current_path(saved);

  // A test run stays where it was started.
  UsageTool testRun;
  init(&testRun, {"-test", "2"});
  EXPECT_EQ(testRun.kwDir, (root_ / "kw").string());
  EXPECT_EQ(fs::current_path(), saved);
  EXPECT_EQ(testRun.testOption, "2");
}

// -test takes the next word as its count only when that word is present, non-empty and not an
// option. Otherwise testOption holds '-test' itself, which test() reads with strtol as 0 and
// raises to one pass.
TEST_F(DoctoolTest, TestOptionCount) {
  struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-test", "3"}, "3"},
      {{"-test", "-testpath", "d"}, "-test"},
      {{"-test"}, "-test"},  // stands last before -logfile: no count
      {{"-test", ""}, "-test"},
  };
  for (auto& c : cases) {
    UsageTool tool;
    init(&tool, c.args);
    EXPECT_EQ(tool.testOption, c.want) << c.args.size();
  }
}

// --- The stowage program as a child process. ---

struct Result {
  // Stays -1, with empty output, when the child could not be started.
  int status = -1;
  std::string out, err;
};

// Runs `program args...` with `env` added to (or, for "NAME" without '=',
// removed from) the environment.
Result runProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const fs::path& dir) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& v : env) {
      // With no '=', substr takes the whole string as the name, so a bare name removes its
      // variable.
      std::string name = v.substr(0, v.find('='));
      // rfind at position 0 is a prefix test; the appended '=' keeps a name like KW from matching
      // KWDIR.
      if (entry.rfind(name + "=", 0) == 0) replaced = true;
    }
    if (!replaced) envs.push_back(entry);
  }
  for (const std::string& v : env) {
    if (v.find('=') != std::string::npos) envs.push_back(v);
  }
  std::vector<std::string> all = args;
  all.insert(all.begin(), program);
  std::vector<char*> argv, envp;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  fs::path out = dir / "child.out", err = dir / "child.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to files in dir, truncated on each run, so every Result holds
  // only that run's output.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child runs in dir; posix_spawn_file_actions_addchdir_np is a glibc extension.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  Result r;
  pid_t pid;
  // posix_spawn uses the program path as given, with no PATH search.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gets 128 plus the signal number, as shells report it.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = testsupport::readFile(out);
  r.err = testsupport::readFile(err);
  return r;
}

class StowageProgramTest : public DoctoolTest {
 protected:
  // A fatal assertion in SetUp skips the test body, so a missing or unbuilt program fails each
  // test here with the message shown.
  void SetUp() override {
    DoctoolTest::SetUp();
    const char* build = getenv("STOWAGE_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "STOWAGE_BUILD_DIR not set";
    program_ = std::string(build) + "/stowage/stowage";
    ASSERT_TRUE(fs::exists(program_)) << program_ << ": build the stowage program first";
  }
  Result run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // CONFIG is put first so the child reads the packages of this test's setup directory; entries
    // given later for CONFIG still take effect.
    env.insert(env.begin(), "CONFIG=" + root_.string());
    return runProgram(program_, args, env, root_);
  }
  std::string program_;
};

// The usage text down to the end of the framework's option lines.
std::string usageHead(const std::string& name, const std::string& type) {
  std::string head = kToolUsage;
  head = head.substr(0, head.find("\t-----", head.find("sn.Setup")));
  // The first 'tool' in the text is the one in the Usage line.
  head.replace(head.find("tool"), 4, name);
  head.replace(head.find("(tool)"), 6, "(" + type + ")");
  return head;
}

TEST_F(StowageProgramTest, HelpPrintsUsageAndEndsWithZero) {
  Result r = run({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // rfind at 0 checks that stderr starts with the usage head; stdout must stay empty.
  EXPECT_EQ(r.err.rfind(usageHead("stowage", "stowage"), 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\tadditional                                           \n"),
            std::string::npos);

  // The tool type shown is the one of -type.
  r = run({"-type", "DT_X", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind(usageHead("stowage", "DT_X"), 0), 0u) << r.err;

  // An option nobody knows is named, followed by the usage, and is an error.
  r = run({"-bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("unknown option '-bogus'\n" + usageHead("stowage", "stowage"), 0), 0u)
      << r.err;
}

TEST_F(StowageProgramTest, ProgramNameComesFromFirstArgument) {
  // The symlink's name, not the binary's, becomes the program name, with '.exe' dropped.
  fs::create_symlink(program_, root_ / "mytool.exe");
  Result r =
      runProgram((root_ / "mytool.exe").string(), {"-h"}, {"CONFIG=" + root_.string()}, root_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind(usageHead("mytool", "mytool"), 0), 0u) << r.err;
}

// A run needs CONFIG; the usage and the version do not.
TEST_F(StowageProgramTest, MissingConfigEndsWithOne) {
  // A removed CONFIG and an empty CONFIG both count as not set for a test run.
  Result r = runProgram(program_, {"-test"}, {"CONFIG"}, root_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Environment variable CONFIG not set!\n");
  r = runProgram(program_, {"-test"}, {"CONFIG="}, root_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Environment variable CONFIG not set!\n");

  r = runProgram(program_, {"-h"}, {"CONFIG"}, root_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind(usageHead("stowage", "stowage"), 0), 0u) << r.err;
  // Both spellings print a version line starting with 'stowage ' on stdout and end with status 0,
  // even without CONFIG.
  for (const char* option : {"--version", "-version"}) {
    r = runProgram(program_, {option}, {"CONFIG"}, root_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("stowage ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
  }
}

// -check prints every setting with its effective value and origin, never a
// secret, and warns of names of the tool's own prefixes that it does not
// know (status 1 then).
TEST_F(StowageProgramTest, CheckShowsWhereEachSettingCameFromAndWarnsOfUnknownNames) {
  package("COMMON", "ALHOST=archive.example\nARCHIVEPASSWORD=Gsecretvalue\n");
  package("inst", "STOWAGE_STATS_EVERY=5\nKWPORT=5000\n");
  // (The test's own STOWAGE_ variables are no settings: they are left out.)
  const std::vector<std::string> own = {"STOWAGE_BUILD_DIR", "STOWAGE_SOURCE_DIR"};
  // The test's own STOWAGE_ variables are passed as bare names, which removes them from the
  // child's environment.
  std::vector<std::string> env = own;
  env.insert(env.end(), {"DSC_HTTP_DS_PORT=9080", "DSC_TYPO=1"});
  Result r = run({"-env", "inst", "-check"}, env);
  // Status 1 comes from the two unknown names, STOWAGE_STATS_EVERY and DSC_TYPO.
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string setup = (root_ / "setup").string();
  for (const std::string& line : {
           "ALHOST=archive.example  (from " + setup + "/COMMON.Setup)\n",
           "KWPORT=5000  (from " + setup + "/inst.Setup)\n",
           std::string("DSC_HTTP_DS_PORT=9080  (from environment)\n"),
           std::string("ARCHIVEPASSWORD=(set, not shown)  (from ") + setup + "/COMMON.Setup)\n",
           std::string("STOWAGE_FIGURES_EVERY=0  (default)\n"),
           "warning: unknown setting STOWAGE_STATS_EVERY (from " + setup +
               "/inst.Setup); it is ignored\n",
           std::string("warning: unknown setting DSC_TYPO (from environment); it is ignored\n"),
           std::string("2 warnings\n"),
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  // The password's value must not appear anywhere in the output.
  EXPECT_EQ(r.out.find("secretvalue"), std::string::npos);

  package("inst", "STOWAGE_FIGURES_EVERY=5\n");
  // With only known names present, the same check ends with status 0 and reports zero warnings.
  r = run({"-env", "inst", "-check"}, own);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\n0 warnings\n"), std::string::npos) << r.out;
}

TEST_F(StowageProgramTest, OptionWithoutItsValueIsRejected) {
  // Each option is given as the only argument, so its value is missing; the first stderr line
  // names it, and the usage follows.
  for (const char* option : {"-type", "-kwhost", "-loglevel", "-logfile", "-parafile", "-P",
                             "-testpath", "-env", "-updtime"}) {
    Result r = run({option});
    EXPECT_EQ(r.status, 1) << option;
    std::string first = r.err.substr(0, r.err.find('\n') + 1);
    EXPECT_EQ(first, std::string("option '") + option + "' needs a value\n");
    EXPECT_NE(r.err.find(usageHead("stowage", "stowage")), std::string::npos) << option;
  }
}

}  // namespace

// Registration time-outs and retries (DTCTO) and a program number that does
// not match (RPC_OFFSET): these wait for real time-outs.
#include "gtest/gtest.h"
#include "kwsim/testsupport.h"

namespace {

using testsupport::Child;
using testsupport::countOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::waitFor;

// Starts the kwsim simulator and kwtesttool as child processes in a temporary directory and checks
// what the tool does when its hellos go unanswered or reach the wrong program. startSim must run
// first: it takes the port from the simulator's first output line, and startTool passes that port
// on with -P. startTool also sets CONFIG to the config tree made in the constructor.
class Registration : public testing::Test {
 protected:
  Registration() { tmp_.mkdir("config/setup"); }

  void startSim(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::buildDir() + "/kwsim/kwsim");
    sim_ = std::make_unique<Child>(args, std::vector<std::string>{}, simOut(),
                                   tmp_.path() + "/sim.err");
    std::string out = waitFor(simOut(), "\n", 5);
    // rfind with position 0 yields 0 only when the line starts with "port ".
    ASSERT_EQ(0u, out.rfind("port ", 0)) << out;
    // For a first line "port 4711", atoi reads from offset 5 and yields 4711.
    port_ = atoi(out.c_str() + 5);
  }

  std::unique_ptr<Child> startTool(std::vector<std::string> env) {
    env.push_back("CONFIG=" + tmp_.path() + "/config");
    env.push_back("MY_HOST_NAME=127.0.0.1");
    // Removing the old log keeps an earlier run's text from satisfying the log checks.
    unlink(logPath().c_str());
    return std::make_unique<Child>(
        std::vector<std::string>{testsupport::buildDir() + "/kwsim/kwtesttool", "-kwhost",
                                 "127.0.0.1", "-P", std::to_string(port_), "-logfile", logPath()},
        env, tmp_.path() + "/tool.out", tmp_.path() + "/tool.err");
  }

  std::string simOut() const { return tmp_.path() + "/sim.out"; }
  std::string logPath() const { return tmp_.path() + "/tool.log"; }

  TempDir tmp_;
  std::unique_ptr<Child> sim_;
  int port_ = 0;
};

TEST_F(Registration, UnansweredHellosAreRetried) {
  startSim({"-drop-hi", "2", "-stay", "-timeout", "30"});
  auto tool = startTool({"DTCTO=20/1"});
  ASSERT_NE("", waitFor(simOut(), "accepted=1", 15));
  EXPECT_EQ(2, countOf(readFile(simOut()), "hi-dropped type=kwtesttool"));
  tool->signal(SIGINT);
  EXPECT_EQ(0, tool->wait(10));  // a stop by signal is the normal end
  EXPECT_EQ(0, sim_->wait(10));
}

TEST_F(Registration, TotalTimeoutEndsWithStatus1) {
  // Within 5 s the hello goes out at 0, 1, 2, 3 and 4 s with a retry
  // interval of 1 s, and at 0, 2 and 4 s with the default of 2 s.
  struct {
    const char* dtcto;
    int hellos;
  } cases[] = {{"DTCTO=5/1", 5}, {"DTCTO=5", 3}};
  // Each case starts a new simulator; assigning sim_ destroys the previous Child, which kills it
  // if it is still running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dtcto);
    startSim({"-drop-hi", "1000", "-stay", "-timeout", "30"});
    double start = testsupport::now();
    auto tool = startTool({c.dtcto});
    EXPECT_EQ(1, tool->wait(20));
    double took = testsupport::now() - start;
    // The lower bound shows the tool waited out the 5 s total rather than failing at once.
    EXPECT_GT(took, 4.5);
    EXPECT_LT(took, 15);
    EXPECT_EQ(c.hellos, countOf(readFile(simOut()), "hi-dropped"));
    EXPECT_NE(std::string::npos, readFile(logPath()).find("Timeout for KW host"));
    EXPECT_NE(std::string::npos, tool->err().find("rpc(hello)"));
  }
}

TEST_F(Registration, ProgramOffsetMismatchFailsRegistration) {
  startSim({"-stay", "-timeout", "30"});
  auto tool = startTool({"RPC_OFFSET=7", "DTCTO=5/1"});
  EXPECT_EQ(1, tool->wait(20));
  // With RPC_OFFSET=7 the call is rejected as "Program unavailable", so the simulator must record
  // no hello.
  EXPECT_EQ(0, countOf(readFile(simOut()), "hi "));
  EXPECT_NE(std::string::npos, tool->err().find("rpc(hello): RPC: Program unavailable"));
  EXPECT_NE(std::string::npos, readFile(logPath()).find("Timeout for KW host"));
}

}  // namespace

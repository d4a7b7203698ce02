// The framework end to end: kwtesttool against kwsim on loopback, and the
// test run over a tree of document directories.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "gtest/gtest.h"
#include "kwsim/testsupport.h"
#include "libdt/kw.h"

namespace {

using testsupport::Child;
using testsupport::countOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::writeFile;

// A fixture over a temporary tree: config/setup serves the tool's CONFIG, and kw/ holds the
// document directories. The helpers start kwsim and kwtesttool as children that write to files in
// the tree. Tests wait for text to appear in those files.
class Pipeline : public testing::Test {
 protected:
  // config/setup must exist before any tool starts; kw_ is the root handed to -dir or -testpath.
  Pipeline() {
    tmp_.mkdir("config/setup");
    kw_ = tmp_.mkdir("kw");
  }

  // A document directory below kw/ with a COMMANDS file and marker files.
  std::string doc(const std::string& name, std::initializer_list<std::string> markers = {}) {
    // A marker without '=' makes an empty file, and 'NAME=text' writes text into NAME, so
    // 'RESULT=2' makes the file RESULT holding 2.
    std::string d = tmp_.mkdir("kw/" + name);
    writeFile(d + "/COMMANDS", "X=1\n");
    for (const std::string& m : markers) {
      size_t eq = m.find('=');
      if (eq == std::string::npos)
        writeFile(d + "/" + m, "");
      else
        writeFile(d + "/" + m.substr(0, eq), m.substr(eq + 1));
    }
    return d;
  }

  // CONFIG points at the fixture's config directory, and MY_HOST_NAME is the address the tool
  // announces; extra entries follow these two.
  std::vector<std::string> toolEnv(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"CONFIG=" + tmp_.path() + "/config", "MY_HOST_NAME=127.0.0.1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts kwsim and waits for its port.
  // `prefix` runs it through another program (ip netns exec).
  void startSim(std::vector<std::string> args, std::vector<std::string> env = {},
                std::vector<std::string> prefix = {}) {
    // The prefix goes in front of the program, so ip netns exec runs kwsim inside a namespace. The
    // first line must be 'port N' within 5 s; if it is not, the stderr file is shown.
    args.insert(args.begin(), testsupport::buildDir() + "/kwsim/kwsim");
    args.insert(args.begin(), prefix.begin(), prefix.end());
    sim_ = std::make_unique<Child>(args, env, simOut(), tmp_.path() + "/sim.err");
    std::string out = waitFor(simOut(), "\n", 5);
    ASSERT_EQ(0u, out.rfind("port ", 0)) << out << readFile(tmp_.path() + "/sim.err");
    port_ = atoi(out.c_str() + 5);
  }

  std::unique_ptr<Child> startTool(std::vector<std::string> args,
                                   std::vector<std::string> extraEnv = {},
                                   const std::string& kwhost = "127.0.0.1") {
    // The old log is removed, so a wait on it sees only this tool's lines.
    std::vector<std::string> argv = {testsupport::buildDir() + "/kwsim/kwtesttool",
                                     "-kwhost",
                                     kwhost,
                                     "-P",
                                     std::to_string(port_),
                                     "-logfile",
                                     logPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    unlink(logPath().c_str());
    return std::make_unique<Child>(argv, toolEnv(extraEnv), tmp_.path() + "/tool.out",
                                   tmp_.path() + "/tool.err");
  }

  // The test run as a child: its exit status; its stdout in *out.
  int runTest(std::vector<std::string> args, std::string* out) {
    // Without -kwhost and -P, the test run works on its own; the child gets 30 s.
    std::vector<std::string> argv = {testsupport::buildDir() + "/kwsim/kwtesttool", "-logfile",
                                     logPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, toolEnv(), tmp_.path() + "/test.out", tmp_.path() + "/test.err");
    int st = c.wait(30);
    *out = c.out();
    return st;
  }

  // The tool's callback port, from kwsim's hello line.
  int toolPort() {
    // The port field of the first accepted hello is the callback port the tool announced; 0 when
    // no such line is found.
    std::string s = waitFor(simOut(), "accepted=1", 5);
    size_t p = s.find(" port=");
    return p == std::string::npos ? 0 : atoi(s.c_str() + p + 6);
  }

  std::string simOut() const { return tmp_.path() + "/sim.out"; }
  std::string logPath() const { return tmp_.path() + "/tool.log"; }
  std::string log() const { return readFile(logPath()); }

  TempDir tmp_;
  std::string kw_;
  std::unique_ptr<Child> sim_;
  int port_ = 0;
};

// Lines "<time> PPPP IIII op=<op> doc='<path>'" of the test output, without
// the time stamp.
std::vector<std::string> docLines(const std::string& out) {
  // Keeps only lines with ' op=', cut after the first ']  ', which drops the time stamp before it.
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    size_t p = l.find("]  ");
    if (p != std::string::npos && l.find(" op=") != std::string::npos) {
      lines.push_back(l.substr(p + 3));
    }
  }
  return lines;
}

// The expected order is byte order: uppercase B before a, a before a-1, and the name whose first
// byte is 0xc3 last, above every ASCII byte. nested lies below a document and plain-file is not a
// directory, so neither is listed. With -test 2, each pass numbers its documents 0001 to 0005.
TEST_F(Pipeline, TestRunWalksDocumentsInByteOrderInEveryPass) {
  for (const char* name : {"z", "B", "a", "a-1", "\xc3\xa4"}) doc(name);
  doc("a-1/nested");  // below a document: not a document of its own
  writeFile(kw_ + "/plain-file", "");
  std::string out;
  EXPECT_EQ(0, runTest({"-test", "2", "-testpath", kw_}, &out));
  std::vector<std::string> want;
  for (const char* pass : {"0001", "0002"}) {
    int i = 0;
    for (const char* name : {"B", "a", "a-1", "z", "\xc3\xa4"}) {
      char buf[32];
      snprintf(buf, sizeof buf, "%04d", ++i);
      want.push_back(std::string(pass) + " " + buf + " op=ok         doc='" + kw_ + "/" + name +
                     "'");
    }
  }
  EXPECT_EQ(want, docLines(out));
  EXPECT_NE(std::string::npos, out.find(" --------- start test ...\n"));
  EXPECT_NE(std::string::npos, out.find(" --------- finished test with success!\n"));
}

// -test takes an optional count. With no number, or with 0, one pass runs, and 3 gives three. It
// may also stand last. Each pass prints two lines, one each for d1 and d2.
TEST_F(Pipeline, TestRunCountRules) {
  doc("d1");
  doc("d2");
  struct {
    std::vector<std::string> args;
    size_t passes;
  } cases[] = {
      {{"-test", "-testpath", kw_}, 1},
      {{"-testpath", kw_, "-test"}, 1},
      {{"-test", "3", "-testpath", kw_}, 3},
      {{"-test", "0", "-testpath", kw_}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::string out;
    EXPECT_EQ(0, runTest(c.args, &out));
    EXPECT_EQ(2 * c.passes, docLines(out).size()) << out;
  }
}

// A FAIL marker makes its document an error and the exit status 1; RESULT values, positive or
// negative, leave the document ok.
TEST_F(Pipeline, TestRunResultsAndExitStatus) {
  doc("a");
  doc("b", {"FAIL"});
  doc("c", {"RESULT=-1"});
  doc("d", {"RESULT=2"});
  std::string out;
  EXPECT_EQ(1, runTest({"-test", "-testpath", kw_}, &out));
  std::vector<std::string> lines = docLines(out);
  ASSERT_EQ(4u, lines.size()) << out;
  EXPECT_NE(std::string::npos, lines[0].find("op=ok "));
  EXPECT_NE(std::string::npos, lines[1].find("op=error "));
  EXPECT_NE(std::string::npos, lines[2].find("op=ok "));  // negative: still ok
  EXPECT_NE(std::string::npos, lines[3].find("op=ok "));
  EXPECT_NE(std::string::npos, out.find("finished test with error!"));
  // Nothing is sent anywhere in a test run.
  EXPECT_EQ(std::string::npos, log().find("KWop"));
}

// A path without subdirectories is itself processed as the single document.
TEST_F(Pipeline, TestRunOnDirectoryWithoutSubdirectories) {
  std::string d = doc("only");
  std::string out;
  EXPECT_EQ(0, runTest({"-test", "-testpath", d}, &out));
  ASSERT_EQ(std::vector<std::string>{"0001 0001 op=ok         doc='" + d + "'"}, docLines(out));
}

// Both errors end with status 1 and nothing on stdout but the message.
TEST_F(Pipeline, TestRunPathErrors) {
  writeFile(kw_ + "/file", "");
  struct {
    std::string path, message;
  } cases[] = {
      {kw_ + "/missing", "cannot access path '" + kw_ + "/missing': 'No such file or directory'"},
      {kw_ + "/file", "path '" + kw_ + "/file' must be a directory"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(1, runTest({"-test", "-testpath", c.path}, &out));
    EXPECT_EQ(c.message + "\n", out);
  }
}

// SLOW keeps a in hand, and the logged parameter line shows its processing has begun. SIGINT then
// lets a finish but b never starts, and the run ends with status 1.
TEST_F(Pipeline, SignalInTestRunEndsAfterTheDocumentInHand) {
  std::string a = doc("a", {"SLOW"});
  doc("b");
  auto tool = startTool({"-test", "-testpath", kw_, "-loglevel", "9"});
  ASSERT_NE("", waitFor(logPath(), "par:(docDir='" + a + "')", 10));
  tool->signal(SIGINT);
  EXPECT_EQ(1, tool->wait(10));
  std::vector<std::string> lines = docLines(tool->out());
  EXPECT_EQ(std::vector<std::string>{"0001 0001 op=ok         doc='" + a + "'"}, lines);
  EXPECT_NE(std::string::npos, log().find("Got signal 2, exiting ..."));
}

TEST_F(Pipeline, TestRunTakesLongPathsWhole) {
  // Beyond the old 259-character limit: processed under its whole name.
  std::string deep = tmp_.mkdir("kw/" + std::string(150, 'p') + "/" + std::string(150, 'q'));
  std::string d = deep + "/" + std::string(100, 'r');
  ::mkdir(d.c_str(), 0755);
  std::string out;
  EXPECT_EQ(0, runTest({"-test", "-testpath", deep}, &out));
  EXPECT_EQ(std::vector<std::string>{"0001 0001 op=ok         doc='" + d + "'"}, docLines(out));

  // Beyond what the system accepts: a clear message, no document processed.
  std::string base = tmp_.path();
  // Adds 200-character levels until the path nears 3900 characters; the 250-character child is
  // then made with mkdirat relative to an open descriptor, since its full path is too long for
  // path-based calls.
  std::string rel;
  while (base.size() + rel.size() < 3900) rel += (rel.empty() ? "" : "/") + std::string(200, 'x');
  std::string top = tmp_.mkdir(rel);
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, mkdirat(fd, std::string(250, 'y').c_str(), 0755));
  close(fd);
  EXPECT_EQ(1, runTest({"-test", "-testpath", top}, &out));
  EXPECT_NE(std::string::npos, out.find("cannot access path '" + top + "/yyy"));
  EXPECT_NE(std::string::npos, out.find("File name too long"));
  EXPECT_NE(std::string::npos, out.find("--------- finished test\n"));
}

// kwsim accepts only type kwtesttool, hands out a to f and ends the tool with control command 0.
// That command gets no reply and the tool sends no bye. c's RESULT of 2 still counts as ok, and
// f's 200-character comment comes back cut to 128.
TEST_F(Pipeline, OrdersAreAnsweredAndRepliedThroughKWop) {
  std::string a = doc("a"), b = doc("b", {"FAIL"}), c = doc("c", {"RESULT=2"}),
              d = doc("d", {"RESULT=-1"}), e = doc("e", {"SLOW"}),
              f = doc("f", {"FAIL", "COMMENT=" + std::string(200, 'c')});
  // The order's reply arrives within 0.5 s although the work takes 1.5 s.
  startSim({"-dir", kw_, "-type", "kwtesttool", "-end-exit", "-order-timeout", "500"});
  auto tool = startTool({"-loglevel", "8"});
  EXPECT_EQ(0, tool->wait(20));  // ended by control command 0
  EXPECT_EQ(0, sim_->wait(5));
  std::string out = readFile(simOut());
  EXPECT_NE(std::string::npos, out.find("hi type=kwtesttool addr=127.0.0.1 port="));
  for (const std::string& p : {a, b, c, d, e, f}) {
    EXPECT_NE(std::string::npos, out.find("order tool=kwtesttool path=" + p + " command=1 reply=1"))
        << p << "\n"
        << out;
  }
  const std::string ok = " operation=ok comment=document has been processed answer=0";
  EXPECT_NE(std::string::npos, out.find("op tool=kwtesttool path=" + a + ok));
  EXPECT_NE(std::string::npos, out.find("op tool=kwtesttool path=" + b +
                                        " operation=error comment=FAIL marker found answer=0"));
  EXPECT_NE(std::string::npos, out.find("op tool=kwtesttool path=" + c + ok));
  EXPECT_NE(std::string::npos, out.find("op tool=kwtesttool path=" + d + ok));
  EXPECT_NE(std::string::npos, out.find("op tool=kwtesttool path=" + e + ok));
  // A comment over what the reply can carry is cut, not fatal.
  EXPECT_NE(std::string::npos,
            out.find("op tool=kwtesttool path=" + f +
                     " operation=error comment=" + std::string(128, 'c') + " answer=0"));
  EXPECT_NE(std::string::npos, out.find("ctrl tool=kwtesttool command=0 message='' reply=none"));
  EXPECT_EQ(0, countOf(out, "bye"));
  std::string l = log();
  EXPECT_NE(std::string::npos,
            l.find("Document '" + c + "' processed well (service_return_value=2)"));
  EXPECT_NE(std::string::npos, l.find("That's it for me, I'm exiting"));
}

// Occupying COMMANDS.kwtesttool with a directory is what makes b's write fail; b keeps its
// original COMMANDS.
TEST_F(Pipeline, DocumentFilesAreWrittenBackAfterTheService) {
  // A failed service still gets its statements into COMMANDS.
  std::string failed = doc("a", {"FAIL", "APPEND=NEW=1"});
  // COMMANDS that cannot be written turns success into an error.
  std::string blocked = doc("b", {"APPEND=NEW=2"});
  tmp_.mkdir("kw/b/COMMANDS.kwtesttool");
  startSim({"-dir", kw_, "-end-exit"});
  auto tool = startTool({});
  EXPECT_EQ(0, tool->wait(20));
  std::string out = readFile(simOut());
  EXPECT_NE(std::string::npos,
            out.find("path=" + failed + " operation=error comment=FAIL marker found"));
  EXPECT_EQ("X=1\nNEW=1\n", readFile(failed + "/COMMANDS"));
  EXPECT_NE(std::string::npos,
            out.find("path=" + blocked + " operation=error comment=can't write to COMMANDS"))
      << out;
  EXPECT_EQ("X=1\n", readFile(blocked + "/COMMANDS"));
}

// Skips unless a socket can bind the IPv6 loopback. The tool announces ::1, so kwsim's dual-stack
// socket takes the hello and calls back over IPv6.
TEST_F(Pipeline, Ipv6EndToEnd) {
  int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  struct sockaddr_in6 lo = {};
  lo.sin6_family = AF_INET6;
  lo.sin6_addr = in6addr_loopback;
  bool haveIpv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&lo), sizeof lo) == 0;
  if (probe >= 0) close(probe);
  if (!haveIpv6) GTEST_SKIP() << "no IPv6 loopback";

  std::string a = doc("a");
  startSim({"-dir", kw_, "-end-exit"});
  auto tool = startTool({"-kwhost", "::1"}, {"MY_HOST_NAME=::1"});
  EXPECT_EQ(0, tool->wait(20));
  std::string out = readFile(simOut());
  EXPECT_NE(std::string::npos, out.find("hi type=kwtesttool addr=::1 port=")) << out;
  EXPECT_NE(std::string::npos, out.find("op tool=kwtesttool path=" + a + " operation=ok"));
}

// Only type other is accepted, so kwtesttool's hello gets 0 and the tool ends with status 1. kwsim
// never finishes because no tool registers; the 10 s limit bounds it.
TEST_F(Pipeline, RefusedRegistrationEndsWithStatus1) {
  startSim({"-type", "other", "-stay", "-timeout", "10"});
  auto tool = startTool({});
  EXPECT_EQ(1, tool->wait(20));
  EXPECT_NE(std::string::npos, readFile(simOut()).find("hi type=kwtesttool "));
  EXPECT_NE(std::string::npos,
            log().find("Doctool(kwtesttool) registration has *** not *** been accepted "
                       "(already registered or not in configuration file)"));
}

// A name under .invalid never resolves, so the tool ends with status 1 without any kwsim.
TEST_F(Pipeline, UnreachableServerHostEndsWithStatus1) {
  auto tool = startTool({"-kwhost", "no-such-host.invalid"});
  EXPECT_EQ(1, tool->wait(20));
  EXPECT_NE(std::string::npos,
            log().find("Sorry, host where KW is running is *** not *** reachable"));
}

// After control 15 'kwTestOn', every document is answered with error, even a good one, and the log
// lines carry TEST::.
TEST_F(Pipeline, KwTestFlagAnswersEveryDocumentWithError) {
  std::string a = doc("a"), b = doc("b", {"FAIL"});
  startSim({"-dir", kw_, "-ctrl", "15:kwTestOn", "-end-exit"});
  auto tool = startTool({"-loglevel", "8"});
  EXPECT_EQ(0, tool->wait(20));
  std::string out = readFile(simOut());
  EXPECT_NE(std::string::npos,
            out.find("ctrl tool=kwtesttool command=15 message='kwTestOn' reply=1"));
  EXPECT_NE(std::string::npos,
            out.find("path=" + a + " operation=error comment=document has been processed"));
  EXPECT_NE(std::string::npos,
            out.find("path=" + b + " operation=error comment=FAIL marker found"));
  EXPECT_NE(std::string::npos, log().find("TEST::Document '" + a + "' processed well"));
  EXPECT_NE(std::string::npos,
            log().find("TEST::Error on document '" + b + "', 'error', 'FAIL marker found'"));
}

// -last makes b, the final order, carry command 2. The tool ends after replying to b without a
// bye, and kwsim ends because every order is answered.
TEST_F(Pipeline, LastOrderCommandEndsAfterTheDocument) {
  std::string a = doc("a"), b = doc("b");
  startSim({"-dir", kw_, "-last"});
  auto tool = startTool({});
  EXPECT_EQ(0, tool->wait(20));
  EXPECT_EQ(0, sim_->wait(5));
  std::string out = readFile(simOut());
  EXPECT_NE(std::string::npos, out.find("order tool=kwtesttool path=" + b + " command=2 reply=1"));
  EXPECT_NE(std::string::npos, out.find("op tool=kwtesttool path=" + b + " operation=ok"));
  EXPECT_EQ(0, countOf(out, "bye"));
}

// All six messages get 1, whether understood or not. Their effects show in the log, and the print
// output goes to the tool's stderr.
TEST_F(Pipeline, ControlMessagesAreAnsweredWith1) {
  startSim({"-ctrl", "13:loglevel 5", "-ctrl", "15:setLogLevel DEBUG on", "-ctrl", "15:print usage",
            "-ctrl", "15:no such words", "-ctrl", "15:setLogLevel DEBUG", "-ctrl", "15:version",
            "-end-exit"});
  auto tool = startTool({});
  EXPECT_EQ(0, tool->wait(20));
  std::string out = readFile(simOut());
  EXPECT_EQ(6, countOf(out, "' reply=1\n")) << out;
  std::string l = log();
  // "loglevel 5" alone would leave level 9 off; "setLogLevel DEBUG on" turns it on.
  EXPECT_NE(std::string::npos, l.find("2(15, \"print usage\")"));
  EXPECT_EQ(std::string::npos, l.find(" L10 "));
  EXPECT_NE(std::string::npos, l.find("Cannot handle message 'no such words' for the moment"));
  EXPECT_NE(std::string::npos, l.find("Cannot handle message 'setLogLevel DEBUG' for the moment"));
  EXPECT_NE(std::string::npos, l.find("'version', 'kwTestOn, and 'kwTestOff'"));
  std::string err = tool->err();
  size_t settings = err.find("Global settings for Doctool kwtesttool:");
  size_t usage = err.find(" Usage: kwtesttool [options...]");
  EXPECT_NE(std::string::npos, settings);
  EXPECT_NE(std::string::npos, usage);
  EXPECT_LT(settings, usage);
  EXPECT_NE(std::string::npos,
            err.find("\t  loglevel <x>      :set log levels 5 up to <x> (1-13)\n"));
  EXPECT_NE(std::string::npos, err.find("Version     >T< >E< >S< >T<\n"));
}

// Starting at level 13, 'loglevel 9' keeps levels up to 9 and turns 10 to 13 off; only the log
// after the setting is checked.
TEST_F(Pipeline, LoglevelMessageSwitchesLevels5To13) {
  startSim({"-ctrl", "13:loglevel 9", "-ctrl", "15:print", "-end-exit"});
  auto tool = startTool({"-loglevel", "13"});
  EXPECT_EQ(0, tool->wait(20));
  std::string l = log();
  size_t after = l.find("Setting loglevel '13'");
  ASSERT_NE(std::string::npos, after) << l;
  std::string rest = l.substr(after);
  EXPECT_NE(std::string::npos, rest.find(" L09 "));
  EXPECT_EQ(std::string::npos, rest.find(" L10 "));
  EXPECT_EQ(std::string::npos, rest.find(" L13 "));
}

// A stop by signal is the normal end of a server run (status 0, which the
// service unit alone counts as success); the log names the signal.
TEST_F(Pipeline, SignalsSayGoodbyeAndEndWithStatus0) {
  // Each signal gets a new kwsim and tool. The tool says bye and exits 0, so kwsim with -stay sees
  // every tool gone and exits 0 too.
  struct {
    int sig;
    const char* logged;
    const char* named;
  } cases[] = {
      {SIGINT, "Got signal 2, exiting ...", "got signal SIGINT (2), stopping"},
      {SIGTERM, "received Console Control Event 0x6, exiting", "got signal SIGTERM (15), stopping"},
      {SIGHUP, "received Console Control Event 0x2, exiting", "got signal SIGHUP (1), stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    startSim({"-stay", "-timeout", "20"});
    auto tool = startTool({"-loglevel", "8"});
    ASSERT_NE("", waitFor(simOut(), "accepted=1", 10));
    ASSERT_NE("", waitFor(logPath(), "ToolCreateService on port", 5));
    tool->signal(c.sig);
    EXPECT_EQ(0, tool->wait(10)) << "signal " << tool->termSignal() << "\n" << tool->err();
    EXPECT_EQ(0, sim_->wait(5));  // every tool has gone
    EXPECT_NE(std::string::npos, readFile(simOut()).find("bye type=kwtesttool"));
    EXPECT_NE(std::string::npos, log().find(c.logged));
    EXPECT_NE(std::string::npos, log().find(c.named));
    EXPECT_NE(std::string::npos, log().find("KWbye() ..."));
  }
}

// SIGINT while a is in hand: the op for a must come before the bye in kwsim's output.
TEST_F(Pipeline, SignalDuringADocumentWaitsForItsReply) {
  std::string a = doc("a", {"SLOW"});
  startSim({"-dir", kw_, "-stay", "-timeout", "20"});
  auto tool = startTool({});
  ASSERT_NE("", waitFor(simOut(), "order tool=kwtesttool path=" + a, 10));
  tool->signal(SIGINT);
  EXPECT_EQ(0, tool->wait(10));
  std::string out = readFile(simOut());
  size_t op = out.find("op tool=kwtesttool path=" + a + " operation=ok");
  size_t bye = out.find("bye type=kwtesttool");
  ASSERT_NE(std::string::npos, op) << out;
  ASSERT_NE(std::string::npos, bye) << out;
  EXPECT_LT(op, bye);
}

// Answer 2 ends the tool with status 1 and no bye. kwsim still ends with 0 because a non-zero
// answer marks the tool gone and the order was answered.
TEST_F(Pipeline, RefusedReplyEndsWithStatus1WithoutGoodbye) {
  doc("a");
  startSim({"-dir", kw_, "-op-answer", "2"});
  auto tool = startTool({});
  EXPECT_EQ(1, tool->wait(20));
  EXPECT_EQ(0, sim_->wait(5));
  EXPECT_EQ(0, countOf(readFile(simOut()), "bye"));
  EXPECT_NE(std::string::npos,
            log().find("KWop did not succeed, error: KWOP_MISCERR  ... exiting"));
}

// RPC_OFFSET=7 shifts the program number on both sides alike.
TEST_F(Pipeline, ProgramOffsetIsAddedOnBothSides) {
  std::string a = doc("a");
  startSim({"-dir", kw_, "-end-exit"}, {"RPC_OFFSET=7"});
  auto tool = startTool({}, {"RPC_OFFSET=7"});
  EXPECT_EQ(0, tool->wait(20));
  EXPECT_NE(std::string::npos,
            readFile(simOut()).find("op tool=kwtesttool path=" + a + " operation=ok"));
}

// Debian maps the machine's own name to 127.0.1.1; a pipeline server on
// this machine registered under that name sends its orders from 127.0.0.1.
TEST_F(Pipeline, AServerOnThisMachineMaySendFromAnyOfItsAddresses) {
  std::string a = doc("a");
  startSim({"-dir", kw_, "-end-exit"});
  auto tool = startTool({}, {}, "127.0.1.1");
  EXPECT_EQ(0, sim_->wait(20));
  EXPECT_NE(std::string::npos,
            readFile(simOut()).find("op tool=kwtesttool path=" + a + " operation=ok"))
      << readFile(simOut()) << log();
  tool.reset();
}

// --- Raw datagrams to the callback port. ---

void put32(std::vector<uint8_t>& b, uint32_t v) {
  // Appends v as four big-endian bytes, the XDR integer form: 258 gives 00 00 01 02.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Writes xid, message type 0 (call), RPC version 2, program, version and procedure, then empty
// credentials and verifier, each as flavor 0 with length 0.
std::vector<uint8_t> callHeader(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc) {
  std::vector<uint8_t> b;
  for (uint32_t v : {xid, 0u, 2u, prog, vers, proc, 0u, 0u, 0u, 0u}) put32(b, v);
  return b;
}

// Fields as sendRaw parses them; all zero when no reply came.
struct Reply {
  bool got = false;
  uint32_t replyStat = 0;     // 0 accepted, 1 denied
  uint32_t stat = 0;          // accept_stat, or reject_stat
  uint32_t authStat = 0;      // for a rejected call: auth_stat
  std::vector<uint8_t> body;  // what follows accept_stat
};

// Returns 0xFFFFFFFF past the end, so a short reply yields a value no check expects.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  if (at + 4 > b.size()) return 0xFFFFFFFF;
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}

// Sends one datagram from `from` to `to`:port and waits waitMs for a reply; a waitMs of 0 only
// sends. An accepted reply skips xid, type, reply status, verifier flavor and length, plus the
// verifier padded to 4 bytes: with an empty verifier, accept_stat is at byte 20 and the body
// starts at 24. A denied reply has reject_stat at 12 and auth_stat at 16.
Reply sendRaw(int port, const std::vector<uint8_t>& datagram, const char* from = "127.0.0.1",
              int waitMs = 1000, const char* to = "127.0.0.1") {
  Reply r;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in src = {};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  struct sockaddr_in dst = {};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to, &dst.sin_addr);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) == 1) {
    // Larger than any UDP payload, so no reply is cut.
    std::vector<uint8_t> b(70000);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    // Fewer than 12 bytes cannot hold xid, type and reply status, so they count as no reply.
    if (n >= 12) {
      b.resize(n);
      r.got = true;
      r.replyStat = get32(b, 8);
      if (r.replyStat == 0) {
        size_t verfLen = get32(b, 16);
        size_t at = 20 + ((verfLen + 3) & ~size_t(3));
        r.stat = get32(b, at);
        r.body.assign(b.begin() + std::min(b.size(), at + 4), b.end());
      } else {
        r.stat = get32(b, 12);
        r.authStat = get32(b, 16);
      }
    }
  }
  close(fd);
  return r;
}

// The command as an int, then the text as an XDR string: its length, then its bytes padded with
// zeros to a multiple of 4, so 'print' is 5 plus 3 pad bytes.
std::vector<uint8_t> orderCall(uint32_t xid, uint32_t proc, int command, const std::string& text) {
  std::vector<uint8_t> b = callHeader(xid, TOOLPROG, TOOLVERS, proc);
  put32(b, static_cast<uint32_t>(command));
  put32(b, static_cast<uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// 200 random datagrams of up to 199 bytes, from a fixed seed, are sent without waiting. Each
// malformed call after them must still get an accepted reply with its status. The tool must then
// answer a control with 1 and end on command 0.
TEST_F(Pipeline, BadDatagramsGetRpcErrorsAndNeverStopTheTool) {
  startSim({"-stay", "-timeout", "30"});
  auto tool = startTool({"-loglevel", "5"});
  int port = toolPort();
  ASSERT_GT(port, 0);

  std::mt19937 rng(12345);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> junk(rng() % 200);
    for (uint8_t& c : junk) c = static_cast<uint8_t>(rng());
    sendRaw(port, junk, "127.0.0.1", 0);
  }

  constexpr uint32_t kProgMismatch = 2, kProcUnavail = 3, kGarbageArgs = 4;
  std::vector<uint8_t> truncated = orderCall(1, TOOL_CTRL, 15, "print");
  // Leaves 2 of the 5 text bytes the length announces, so the string cannot be decoded.
  truncated.resize(truncated.size() - 6);
  std::vector<uint8_t> overLength = callHeader(2, TOOLPROG, TOOLVERS, TOOL_CTRL);
  put32(overLength, 15);
  // A length of 70000 followed by only 64 bytes cannot be satisfied.
  put32(overLength, 70000);
  overLength.resize(overLength.size() + 64, 'x');
  struct {
    const char* name;
    std::vector<uint8_t> datagram;
    uint32_t stat;
  } cases[] = {
      {"truncated", truncated, kGarbageArgs},
      {"length over what a datagram can hold", overLength, kGarbageArgs},
      {"64 KiB text", orderCall(3, TOOL_ORDER, 1, std::string(64000, 't')), kGarbageArgs},
      {"header only", callHeader(4, TOOLPROG, TOOLVERS, TOOL_ORDER), kGarbageArgs},
      {"unknown procedure", orderCall(5, 9, 1, "x"), kProcUnavail},
      {"wrong version", callHeader(6, TOOLPROG, 7, TOOL_PING), kProgMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = sendRaw(port, c.datagram);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(0u, r.replyStat);
    EXPECT_EQ(c.stat, r.stat);
  }

  // Still serving: a control message is answered with 1, then command 0 ends it.
  Reply r = sendRaw(port, orderCall(9, TOOL_CTRL, 15, "kwTestOff"));
  ASSERT_TRUE(r.got);
  EXPECT_EQ(0u, r.stat);
  EXPECT_EQ(1u, get32(r.body, 0));
  // Command 0 gets no reply; 300 ms is enough to see none.
  EXPECT_FALSE(sendRaw(port, orderCall(10, TOOL_CTRL, 0, ""), "127.0.0.1", 300).got);
  EXPECT_EQ(0, tool->wait(10)) << tool->err();
  EXPECT_NE(std::string::npos, log().find("cannot decode arguments"));
}

// A local IPv4 address outside 127/8, or "" when the host has none.
std::string nonLoopbackAddress() {
  // Skips addresses whose top byte is 127; the first other IPv4 address wins.
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (struct ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    found = buf;
  }
  freeifaddrs(list);
  return found;
}

TEST_F(Pipeline, SimulationModeTakesOrdersFromLoopbackOnly) {
  std::string a = doc("a");
  auto tool = startTool({"-kwhost", "DEBUG", "-loglevel", "8"});
  std::string l = waitFor(logPath(), "ToolCreateService on port ", 10);
  ASSERT_NE("", l);
  // 26 is the length of 'ToolCreateService on port ', so the number follows it.
  int port = atoi(l.c_str() + l.find("ToolCreateService on port ") + 26);
  if (std::string other = nonLoopbackAddress(); !other.empty()) {
    Reply refused = sendRaw(port, orderCall(1, TOOL_ORDER, 1, a), other.c_str());
    ASSERT_TRUE(refused.got) << other;
    EXPECT_EQ(1u, refused.replyStat);
  }
  Reply r = sendRaw(port, orderCall(2, TOOL_ORDER, 1, a));
  ASSERT_TRUE(r.got);
  EXPECT_EQ(1u, get32(r.body, 0));
  EXPECT_NE("", waitFor(logPath(), "KWop('" + a + "','ok','document has been processed')", 10));
  sendRaw(port, orderCall(3, TOOL_CTRL, 0, ""), "127.0.0.1", 300);
  EXPECT_EQ(0, tool->wait(10));
  EXPECT_NE(std::string::npos, log().find("KWhi: simulation: no connection to KW"));
}

// --- A foreign host, made as a network namespace of its own. ---

// A network namespace joined to this one by a veth pair: this side is
// 10.231.N.1, the other side has 10.231.N.2 (the pipeline server) and
// 10.231.N.3 (another host). Everything is removed again at the end.
class ForeignHost {
 public:
  // n comes from the process id in the range 1 to 250, so parallel test processes mostly get
  // different subnets, and the names carry the pid. Each step runs through the shell with its
  // output hidden. The first failing step sets why_ and leaves ok_ false.
  ForeignHost() {
    int n = static_cast<int>(getpid() % 250) + 1;
    name_ = "stwns" + std::to_string(getpid());
    here_ = "stw" + std::to_string(getpid()) + "a";
    std::string there = "stw" + std::to_string(getpid()) + "b";
    net_ = "10.231." + std::to_string(n) + ".";
    const std::string q = " >/dev/null 2>&1";
    std::string in = "ip netns exec " + name_ + " ";
    const std::vector<std::string> steps = {
        "ip netns add " + name_,
        "ip link add " + here_ + " type veth peer name " + there + " netns " + name_,
        "ip addr add " + net_ + "1/24 dev " + here_,
        "ip link set " + here_ + " up",
        in + "ip addr add " + net_ + "2/24 dev " + there,
        in + "ip addr add " + net_ + "3/24 dev " + there,
        in + "ip link set " + there + " up",
        in + "ip link set lo up",
    };
    for (const std::string& step : steps) {
      if (system((step + q).c_str()) != 0) {
        why_ =
            "cannot make a network namespace here (needs root and iproute2): '" + step + "' failed";
        return;
      }
    }
    ok_ = true;
  }
  // Deleting one end of a veth pair removes both ends; the results are ignored because setup may
  // have stopped partway.
  ~ForeignHost() {
    if (system(("ip link del " + here_ + " >/dev/null 2>&1").c_str()) != 0) {
    }
    if (system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str()) != 0) {
    }
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // Passed to startSim as a prefix so kwsim runs inside the namespace.
  std::vector<std::string> exec() const { return {"/usr/sbin/ip", "netns", "exec", name_}; }
  std::string here() const { return net_ + "1"; }
  std::string server() const { return net_ + "2"; }
  std::string other() const { return net_ + "3"; }

  // Sends a datagram from `from` inside the namespace; the reply as
  // sendRaw gives it.
  Reply sendFrom(const std::string& from, int port, const std::vector<uint8_t>& datagram) const {
    // Forking keeps the test process in its own namespace while the child joins the other one with
    // setns. The child sends from there and writes four words back through the pipe: got, reply
    // status, status and auth status. A short read leaves an empty Reply.
    int fds[2];
    Reply r;
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      int ns = open(("/var/run/netns/" + name_).c_str(), O_RDONLY);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(1);
      // Inside the namespace, here() is this side's address, where the tool listens.
      Reply got = sendRaw(port, datagram, from.c_str(), 2000, here().c_str());
      uint32_t fields[4] = {got.got ? 1u : 0u, got.replyStat, got.stat, got.authStat};
      _exit(write(fds[1], fields, sizeof fields) == sizeof fields ? 0 : 1);
    }
    close(fds[1]);
    uint32_t fields[4] = {};
    bool read4 = read(fds[0], fields, sizeof fields) == sizeof fields;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (read4) {
      r.got = fields[0] != 0;
      r.replyStat = fields[1];
      r.stat = fields[2];
      r.authStat = fields[3];
    }
    return r;
  }

 private:
  std::string name_, here_, net_, why_;
  bool ok_ = false;
};

// kwsim calls from other() rather than the server address the tool registered with, so the tool
// refuses the control and the order and nothing is processed. kwsim still ends, because the failed
// order counts as answered.
TEST_F(Pipeline, OrdersFromAnotherHostAreRefused) {
  ForeignHost foreign;
  if (!foreign.ok()) GTEST_SKIP() << foreign.why();
  doc("a");
  // The pipeline server lives in the namespace; its orders leave from the
  // namespace's other address.
  startSim({"-dir", kw_, "-from", foreign.other(), "-ctrl", "15:print"}, {}, foreign.exec());
  // The tool announces here() and knows the server as server().
  auto tool = startTool({}, {"MY_HOST_NAME=" + foreign.here()}, foreign.server());
  EXPECT_EQ(0, sim_->wait(20));
  std::string out = readFile(simOut());
  EXPECT_NE(std::string::npos,
            out.find("ctrl tool=kwtesttool command=15 message='print' reply=none"))
      << out;
  EXPECT_NE(std::string::npos, out.find("error=RPC: Authentication error")) << out;
  EXPECT_EQ(0, countOf(out, "op tool="));
  EXPECT_NE(std::string::npos, log().find("refused procedure 1 from " + foreign.other() +
                                          ": not the pipeline server"));
  ASSERT_TRUE(tool->running());

  // At the datagram level: refused before anything is decoded (auth error,
  // too weak), while the ping stays open to everyone.
  int port = toolPort();
  ASSERT_GT(port, 0);
  Reply r = foreign.sendFrom(foreign.other(), port, orderCall(7, TOOL_CTRL, 15, "print"));
  ASSERT_TRUE(r.got);
  EXPECT_EQ(1u, r.replyStat);
  EXPECT_EQ(1u, r.stat);      // AUTH_ERROR
  EXPECT_EQ(5u, r.authStat);  // AUTH_TOOWEAK
  r = foreign.sendFrom(foreign.other(), port, orderCall(8, TOOL_PING, 0, ""));
  ASSERT_TRUE(r.got);
  EXPECT_EQ(0u, r.replyStat);
  EXPECT_EQ(0u, r.stat);
  // The pipeline server's own address is heard.
  r = foreign.sendFrom(foreign.server(), port, orderCall(9, TOOL_CTRL, 15, "kwTestOff"));
  ASSERT_TRUE(r.got);
  EXPECT_EQ(0u, r.replyStat);
  EXPECT_EQ(0u, r.stat);
}

// The list holds two networks separated by a comma and a space; the second covers other(), so
// kwsim's calls are accepted and the order is processed.
TEST_F(Pipeline, TrustedSenderNetworksMaySendOrders) {
  ForeignHost foreign;
  if (!foreign.ok()) GTEST_SKIP() << foreign.why();
  std::string a = doc("a");
  startSim({"-dir", kw_, "-from", foreign.other(), "-end-exit"}, {}, foreign.exec());
  auto tool = startTool({},
                        {"MY_HOST_NAME=" + foreign.here(),
                         "KW_TRUSTED_SENDERS=192.0.2.0/24, " + foreign.other() + "/32"},
                        foreign.server());
  EXPECT_EQ(0, sim_->wait(20));
  EXPECT_NE(std::string::npos,
            readFile(simOut()).find("op tool=kwtesttool path=" + a + " operation=ok"))
      << readFile(simOut()) << log();
}

}  // namespace

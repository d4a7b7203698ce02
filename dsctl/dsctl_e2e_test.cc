// dsctl against dsserver on loopback: what the archive client stored is
// what the operator reads back.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsserver/testing/testsupport_server.h"
#include "libbase/testsupport_files.h"
#include "libbf/testsupport_credentials.h"
#include "libdsc2/dsc.h"
#include "libdsrpc/testsupport_rpc_server.h"
#include "log/log.h"

namespace {

// Starts a test server for each test and points both the test process and every dsctl run at it
// through environment variables; the test stores documents through the client library directly and
// dsctl reads them back.
class DsctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setLogFile("/dev/null");
    ASSERT_TRUE(server_.start());
    work_ = server_.workDir();
    // ALHOST with DSC_HTTP unset makes dsctl pick ALHOST as the server host.
    setenv("ALHOST", "127.0.0.1", 1);
    setenv("DSC_HTTP_DS_PORT", std::to_string(server_.dsPort()).c_str(), 1);
    setenv("DSC_ADMS_PORT", std::to_string(server_.admsPort()).c_str(), 1);
    unsetenv("DSC_HTTP");
    // dsctl takes the user from the environment, as the tool's settings.
    logOnAs(TestServer::kUser, TestServer::kPassword);
    // The test process connects on its own so it can store documents; it uses the same encrypted
    // credentials that dsctl gets from the environment.
    ASSERT_EQ(
        1, dscInit("127.0.0.1", getenv("ARCHIVEUSER"), getenv("ARCHIVEPASSWORD"), 3600, 4020, 4034))
        << dscErrorText;
  }
  // These variables are set through logOnAs and would otherwise leak into later tests.
  void TearDown() override {
    for (const char* name : {"BFKEYFILE", "ARCHIVEUSER", "ARCHIVEPASSWORD"}) unsetenv(name);
  }

  // ARCHIVEUSER and ARCHIVEPASSWORD, encrypted, for the dsctl runs.
  void logOnAs(const std::string& user, const std::string& password) {
    // Each setting is a NAME=value string, split at its first '=' and set in the test's own
    // environment, which the forked dsctl inherits.
    for (const std::string& setting :
         testsupport::archiveCredentials(work_ + "/bfkey", user, password)) {
      size_t eq = setting.find('=');
      setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
  }

  // Runs dsctl; returns its exit status.
  int run(std::vector<std::string> args) {
    // Requires STOWAGE_BUILD_DIR to be set; getenv returning null here would make the string
    // construction fail.
    std::string program = std::string(getenv("STOWAGE_BUILD_DIR")) + "/dsctl/dsctl";
    std::string outPath = work_ + "/stdout", errPath = work_ + "/stderr";
    pid_t pid = fork();
    // In the child, standard output and error go to files in the work directory, read back below
    // into out_ and err_.
    if (pid == 0) {
      int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Only reached when execv fails; 127 then comes back as the exit status.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    out_ = testsupport::readFile(outPath);
    err_ = testsupport::readFile(errPath);
    // A run ended by a signal returns -1, which matches no expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Writes data to a file in the work directory and returns its path for the client's copy calls.
  std::string file(const std::string& name, const std::string& data) {
    std::string path = work_ + "/" + name;
    testsupport::writeFile(path, data);
    return path;
  }

  // Adds a second user with only the "read" role, used to test refusals that depend on role.
  TestServer server_{[] {
    TestServer::Config config;
    config.users = {{"reader", "reader-Pw-2", "read"}};
    return config;
  }()};
  std::string work_, out_, err_;
};

// The tool's setup packages name the archive server; the environment wins.
TEST_F(DsctlTest, TakesTheArchiveServerFromTheToolsSetupPackages) {
  std::string config = work_ + "/config";
  std::filesystem::create_directories(config + "/setup");
  // COMMON names a port where nothing listens; the package SITE the right one.
  testsupport::writeFile(config + "/setup/COMMON.Setup",
                         "ALHOST=127.0.0.1\nDSC_HTTP_DS_PORT=1\nDSC_ADMS_PORT=" +
                             std::to_string(server_.admsPort()) + "\n");
  testsupport::writeFile(config + "/setup/SITE.Setup",
                         "DSC_HTTP_DS_PORT=" + std::to_string(server_.dsPort()) + "\n");
  // Kept so the environment can be restored later; the three variables are then removed so only
  // the packages name the server.
  std::string dsPort = getenv("DSC_HTTP_DS_PORT");
  unsetenv("ALHOST");
  unsetenv("DSC_HTTP_DS_PORT");
  unsetenv("DSC_ADMS_PORT");
  setenv("CONFIG", config.c_str(), 1);
  // COMMON gives host and ADMS port and SITE the working DS port, so this run reaches the server.
  EXPECT_EQ(0, run({"-env", "SITE", "version"})) << err_;
  // Without SITE the DS port from COMMON is one where nothing listens, giving status 4.
  EXPECT_EQ(4, run({"version"})) << out_;  // unreachable
  EXPECT_NE(err_.find("cannot connect to the archive server"), std::string::npos) << err_;
  // A DS port set in the environment beats SITE, so this run fails although SITE names the right
  // port.
  setenv("DSC_HTTP_DS_PORT", "1", 1);
  EXPECT_EQ(4, run({"-env", "SITE", "version"})) << out_;
  setenv("DSC_HTTP_DS_PORT", dsPort.c_str(), 1);
  // The environment's working port beats COMMON's dead one without any -env.
  EXPECT_EQ(0, run({"version"})) << err_;
  // -env with no list after it is bad use, status 1.
  EXPECT_EQ(1, run({"-env"}));
  EXPECT_NE(err_.find("-env needs a list"), std::string::npos) << err_;
  unsetenv("CONFIG");
}

TEST_F(DsctlTest, ReadsBackMetaDocumentMembers) {
  // The middle value is given with explicit length 8 so its NUL and 0xff bytes stay; the last is
  // empty. Each becomes the only member of its own meta document.
  std::vector<std::string> ids, data{"first member", std::string("se\0cond\xff", 8), ""};
  for (const std::string& d : data) {
    char docid[64] = "";
    ASSERT_EQ(1, dscMtaOpenDoc(docid, "A1", "text/plain")) << dscErrorText;
    ASSERT_EQ(1, dscMtaCpComp("A1", "", "data", "text/plain", file("member", d).c_str(), ""))
        << dscErrorText;
    ASSERT_EQ(1, dscMtaCloseDoc());
    ids.push_back(docid);
  }
  for (size_t i = 0; i < ids.size(); i++) {
    SCOPED_TRACE(ids[i]);
    std::string out = work_ + "/read back";
    // Reading the META_DOCUMENT component must give back the member's bytes exactly.
    ASSERT_EQ(0, run({"read", "A1", ids[i], "META_DOCUMENT", out})) << err_;
    EXPECT_EQ(data[i], testsupport::readFile(out));
    ASSERT_EQ(0, run({"size", "A1", ids[i], "META_DOCUMENT"})) << err_;
    // size prints the byte count and a line end, e.g. "8\n" for the second member and "0\n" for
    // the empty one.
    EXPECT_EQ(std::to_string(data[i].size()) + "\n", out_);
  }
}

TEST_F(DsctlTest, ListsStatusDeleteAndLock) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  ASSERT_EQ(1, dscCpComp("A1", "", "im", "image/tiff", file("a", "12345").c_str(), ""));
  ASSERT_EQ(1, dscCpComp("A1", "", "note", "text/plain", file("b", "xy").c_str(), ""));
  ASSERT_EQ(1, dscCloseDoc());

  // Components come one per line as name, type and size, separated by tabs.
  ASSERT_EQ(0, run({"list", "A1", docid})) << err_;
  EXPECT_EQ("im\timage/tiff\t5\nnote\ttext/plain\t2\n", out_);
  ASSERT_EQ(0, run({"status", "A1", docid})) << err_;
  EXPECT_EQ(0u, out_.find("ONLINE\t"));
  ASSERT_EQ(0, run({"info", "A1", docid, "note"})) << err_;
  EXPECT_EQ(0u, out_.find("text/plain\t2\t"));
  // Last column: the SHA-256 of "xy" that the archive keeps.
  EXPECT_NE(
      std::string::npos,
      out_.find("\tsha-256:769a4e6d0003189c7e96c5d9b7e810a0d11c3a12832527ec94b0f86d277f51ca\n"))
      << out_;

  ASSERT_EQ(0, run({"lock", "A1", docid})) << err_;
  // A locked document refuses the delete with status 3 and the "cannot delete" message.
  EXPECT_EQ(3, run({"delete", "A1", docid, "note"}));  // refused: locked
  EXPECT_EQ(0u, err_.find("dsctl: cannot delete: "));
  ASSERT_EQ(0, run({"unlock", "A1", docid})) << err_;
  ASSERT_EQ(0, run({"delete", "A1", docid, "note"})) << err_;
  // After the component is deleted, size and read both report status 2.
  EXPECT_EQ(2, run({"size", "A1", docid, "note"}));  // not found
  EXPECT_NE(std::string::npos, err_.find("cannot get size of component 'note'"));
  EXPECT_EQ(2, run({"read", "A1", docid, "note", work_ + "/x"}));
  EXPECT_NE(std::string::npos, err_.find("not found"));
  ASSERT_EQ(0, run({"delete", "A1", docid})) << err_;
  // After the whole document is deleted, status still prints a record beginning "UNKNOWN" but
  // exits with 2.
  EXPECT_EQ(2, run({"status", "A1", docid}));
  EXPECT_EQ(0u, out_.find("UNKNOWN"));
}

// A refused logon and a role too small each say so; the document stays.
TEST_F(DsctlTest, TellsAWrongPasswordFromARoleTooSmall) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  ASSERT_EQ(1, dscCpComp("A1", "", "im", "image/tiff", file("a", "12345").c_str(), ""));
  ASSERT_EQ(1, dscCloseDoc());

  // The read-only user may ask for a size but gets status 3 for delete and lock.
  logOnAs("reader", "reader-Pw-2");
  ASSERT_EQ(0, run({"size", "A1", docid, "im"})) << err_;
  EXPECT_EQ("5\n", out_);
  EXPECT_EQ(3, run({"delete", "A1", docid}));
  EXPECT_NE(std::string::npos, err_.find("not allowed")) << err_;
  EXPECT_EQ(3, run({"lock", "A1", docid}));
  EXPECT_NE(std::string::npos, err_.find("not allowed")) << err_;

  // A wrong password is refused with status 3; the message names the user but never contains the
  // password.
  logOnAs(TestServer::kUser, "not-the-password");
  EXPECT_EQ(3, run({"size", "A1", docid, "im"}));
  EXPECT_EQ(3, run({"ls", "A1"}));  // the listing needs a logon too
  EXPECT_EQ("", out_);
  EXPECT_NE(std::string::npos, err_.find("refused the user 'tester'")) << err_;
  EXPECT_EQ(std::string::npos, err_.find("not-the-password")) << err_;

  logOnAs(TestServer::kUser, TestServer::kPassword);
  ASSERT_EQ(0, run({"list", "A1", docid})) << err_;
  EXPECT_EQ("im\timage/tiff\t5\n", out_);
}

TEST_F(DsctlTest, ServerListsAndVersion) {
  ASSERT_EQ(0, run({"version"})) << err_;
  // The version is printed as a bare number, so atoi reads it.
  EXPECT_GE(atoi(out_.c_str()), 2);
  ASSERT_EQ(0, run({"lists"})) << err_;
  EXPECT_EQ(0u, out_.find("  DS-host  AID   pool "));
  EXPECT_NE(std::string::npos, out_.find(" A1 "));

  // Checks the hand-written JSON layout: archives first, then a hosts array that may be empty, and
  // the output ends with "]}\n".
  ASSERT_EQ(0, run({"--json", "lists"})) << err_;
  EXPECT_EQ(0u, out_.find("{\"archives\": [\n  {\"host\": ")) << out_;
  EXPECT_NE(std::string::npos, out_.find("\"aid\": \"A1\"")) << out_;
  // (Over HTTP the transport keeps no host connections of its own.)
  EXPECT_NE(std::string::npos, out_.find("\n \"hosts\": [")) << out_;
  EXPECT_EQ(out_.size() - 3, out_.rfind("]}\n")) << out_;
}

// ls lists stored documents and reservations that never got a component,
// filtered by type and creation time, across pages; a reader may list.
TEST_F(DsctlTest, ListsDocumentsAndReservations) {
  std::vector<std::string> faxes;
  // Three stored FAX documents, one reserved id with no component, and the second FAX locked, so
  // an unfiltered ls prints four lines.
  for (int i = 0; i < 3; i++) {
    char docid[64] = "";
    ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
    ASSERT_EQ(1, dscCpComp("A1", "", "im", "FAX", file("a", "1").c_str(), ""));
    ASSERT_EQ(1, dscCloseDoc());
    faxes.push_back(docid);
  }
  char reserved[64] = "";
  ASSERT_EQ(1, dscGetDocid(reserved, "A1")) << dscErrorText;
  ASSERT_EQ(1, dscSetLock(faxes[1].c_str(), "A1", 1));

  logOnAs("reader", "reader-Pw-2");
  ASSERT_EQ(0, run({"ls", "A1"})) << err_;
  EXPECT_NE(std::string::npos, out_.find(std::string(reserved) + "\t")) << out_;
  EXPECT_NE(std::string::npos, out_.find("\t-\treserved\tunlocked\n")) << out_;
  EXPECT_NE(std::string::npos, out_.find(faxes[1] + "\t")) << out_;
  EXPECT_NE(std::string::npos, out_.find("\tFAX\tstored\tlocked\n")) << out_;
  EXPECT_EQ(4, std::count(out_.begin(), out_.end(), '\n')) << out_;

  ASSERT_EQ(0, run({"ls", "A1", "--type", "FAX"})) << err_;
  EXPECT_EQ(3, std::count(out_.begin(), out_.end(), '\n')) << out_;
  EXPECT_EQ(std::string::npos, out_.find("reserved")) << out_;
  // A range that ends long before the documents were created matches nothing and prints nothing.
  ASSERT_EQ(0, run({"ls", "A1", "--since", "2000-01-01", "--until", "2000-01-02"})) << err_;
  EXPECT_EQ("", out_);
  ASSERT_EQ(0, run({"ls", "A1", "--since", "@1", "--until", "2999-12-31T23:59"})) << err_;
  EXPECT_EQ(4, std::count(out_.begin(), out_.end(), '\n')) << out_;

  ASSERT_EQ(0, run({"--json", "ls", "A1", "--type", "FAX"})) << err_;
  // The JSON array begins with the first FAX stored and ends with the closing line.
  EXPECT_EQ(0u, out_.find("[\n  {\"docid\": \"" + faxes[0] + "\", \"created\": \"")) << out_;
  EXPECT_NE(std::string::npos, out_.find("\"state\": \"stored\", \"locked\": true")) << out_;
  EXPECT_EQ(out_.size() - 3, out_.rfind("\n]\n")) << out_;
  // --json after the ls arguments is still recognised; a type matching nothing prints "[]\n".
  ASSERT_EQ(0, run({"ls", "A1", "--json", "--type", "none-such"})) << err_;
  EXPECT_EQ("[]\n", out_);

  // An unknown archive gives status 2.
  EXPECT_EQ(2, run({"ls", "NOARCHIVE"}));
  EXPECT_NE(std::string::npos, err_.find("unknown archive")) << err_;
}

// The listing comes in pages; a listing of more documents than one page
// holds shows each of them once.
TEST_F(DsctlTest, ListingPagesThroughTheArchive) {
  std::set<std::string> ids;
  // 1003 reserved ids, three more than fit in one page of 1000.
  for (int i = 0; i < 1003; i++) {
    char docid[64] = "";
    ASSERT_EQ(1, dscGetDocid(docid, "A1")) << dscErrorText;
    ids.insert(docid);
  }
  std::vector<DscListedDoc> page;
  std::string next;
  // Called directly, the first page is full and its next marker equals the last id of that page.
  ASSERT_EQ(1, dscListDocs("A1", "", DscListFilter(), 1000, &page, &next)) << dscErrorText;
  EXPECT_EQ(1000u, page.size());
  EXPECT_EQ(page.back().docid, next);
  ASSERT_EQ(0, run({"ls", "A1"})) << err_;
  std::set<std::string> listed;
  std::istringstream lines(out_);
  // The first tab-separated field of each line is the id; the set of ids printed must equal the
  // set created.
  for (std::string line; std::getline(lines, line);) listed.insert(line.substr(0, line.find('\t')));
  EXPECT_EQ(ids, listed);
}

// info tells retention and lock; --json gives the same fields.
TEST_F(DsctlTest, InfoTellsRetentionAndLock) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  // "infinite" retention shows as "forever"; the other component, with none given, shows as
  // "none".
  ASSERT_EQ(1,
            dscCpComp2("A1", "", "kept", "text/plain", file("a", "xy").c_str(), "", "", "infinite"))
      << dscErrorText;
  ASSERT_EQ(1, dscCpComp("A1", "", "free", "text/plain", file("b", "z").c_str(), ""));
  ASSERT_EQ(1, dscCloseDoc());
  ASSERT_EQ(1, dscSetLock(docid, "A1", 1));

  ASSERT_EQ(0, run({"info", "A1", docid, "kept"})) << err_;
  EXPECT_NE(std::string::npos, out_.find("\tforever\tlocked\tsha-256:")) << out_;
  ASSERT_EQ(0, run({"info", "A1", docid, "free", "--json"})) << err_;
  EXPECT_NE(std::string::npos, out_.find("\"retention\": \"none\", \"locked\": true")) << out_;
  EXPECT_EQ(0u, out_.find("{\"type\": \"text/plain\", \"size\": 1, ")) << out_;
  ASSERT_EQ(0, run({"--json", "list", "A1", docid})) << err_;
  EXPECT_EQ(
      "[\n  {\"name\": \"free\", \"type\": \"text/plain\", \"size\": 1},\n"
      "  {\"name\": \"kept\", \"type\": \"text/plain\", \"size\": 2}\n]\n",
      out_);
  // A missing component with --json gives status 2 and no output at all.
  EXPECT_EQ(2, run({"--json", "info", "A1", docid, "none-such"}));
  EXPECT_EQ("", out_);
}

// A type the archive holds cannot split a record or send escape sequences
// to the operator's terminal; JSON carries it exactly. (The component list
// cannot carry a TAB or line end in a type: only ls is given one.)
TEST_F(DsctlTest, ArchiveTextsStayInsideTheirRecord) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX"));
  // The type holds a TAB, a LF and an ESC sequence.
  ASSERT_EQ(1, dscCpComp("A1", "", "c", "x\ty\n\x1b[2J", file("a", "1").c_str(), ""))
      << dscErrorText;
  ASSERT_EQ(1, dscCloseDoc());
  char other[64] = "";
  ASSERT_EQ(1, dscOpenDoc(other, "A1", "FAX"));
  ASSERT_EQ(1, dscCpComp("A1", "", "c", "x\x1b[2J", file("a", "1").c_str(), ""));
  ASSERT_EQ(1, dscCloseDoc());
  ASSERT_EQ(0, run({"list", "A1", other})) << err_;
  // In the component list the ESC byte is printed as '?'.
  EXPECT_EQ("c\tx?[2J\t1\n", out_);
  ASSERT_EQ(0, run({"ls", "A1"})) << err_;
  EXPECT_EQ(std::string(docid) + "\t", out_.substr(0, strlen(docid) + 1));
  // In ls each TAB, LF and ESC of the type becomes '?', and the two documents still give exactly
  // two lines.
  EXPECT_NE(std::string::npos, out_.find("\tx?y??[2J\tstored\tunlocked\n")) << out_;
  EXPECT_EQ(2, std::count(out_.begin(), out_.end(), '\n')) << out_;
  ASSERT_EQ(0, run({"--json", "ls", "A1"})) << err_;
  EXPECT_NE(std::string::npos, out_.find("\"type\": \"x\\u0009y\\u000a\\u001b[2J\"")) << out_;
}

TEST_F(DsctlTest, BadUseAndNoServer) {
  // Bad use ends with status 1, or 0 for -h and --version, before any connection is tried.
  EXPECT_EQ(1, run({}));
  EXPECT_NE(std::string::npos, err_.find("usage: dsctl"));
  EXPECT_EQ(0, run({"-h"}));
  EXPECT_NE(std::string::npos, out_.find("usage: dsctl"));
  EXPECT_EQ(1, run({"frobnicate"}));
  EXPECT_EQ(0u, err_.find("dsctl: unknown command 'frobnicate'"));
  EXPECT_EQ(1, run({"read", "A1"}));
  EXPECT_EQ(0u, err_.find("dsctl: wrong number of arguments for 'read'"));

  EXPECT_EQ(1, run({"ls", "A1", "--since", "yesterday"}));
  EXPECT_NE(std::string::npos, err_.find("not a time 'yesterday'")) << err_;
  EXPECT_EQ(1, run({"ls", "A1", "--colour", "x"}));
  EXPECT_EQ(0, run({"--version"}));
  EXPECT_EQ(0u, out_.find("dsctl "));

  // With the server gone, both ls and an ordinary command report status 4.
  server_.kill();
  setenv("DSC_RETRY_DSH_OPEN", "0", 1);  // no 5-second pause after the attempt
  EXPECT_EQ(4, run({"ls", "A1"}));
  EXPECT_EQ(4, run({"size", "A1", "D", "c"}));
  unsetenv("DSC_RETRY_DSH_OPEN");
  EXPECT_EQ(0u, err_.find("dsctl: cannot connect to the archive server: we can't "
                          "initialize HTTP library 'libdsh'"))
      << err_;
  EXPECT_EQ(std::string::npos, err_.find(" L02 "));  // no log lines besides
}

// The same operator commands over RPC (DSC_HTTP=no), against a second
// server that offers its RPC services.
class DsctlOverRpc : public DsctlTest {
 protected:
  // Starts a second server offering RPC and switches dsctl to RPC through DSC_HTTP=no, DSHOST and
  // the RPC ports; the test process then connects again.
  void SetUp() override {
    DsctlTest::SetUp();
    std::string error;
    ASSERT_TRUE(rpc_.start(&error)) << error;
    setenv("DSC_HTTP", "no", 1);
    setenv("DSHOST", "127.0.0.1", 1);
    setenv("ADMPORT", std::to_string(rpc_.rpcAdmsPort()).c_str(), 1);
    setenv("DSPORT", std::to_string(rpc_.rpcPort()).c_str(), 1);
    logOnAs(RpcTestServer::kUser, RpcTestServer::kPassword);
    ASSERT_EQ(
        1, dscInit("127.0.0.1", getenv("ARCHIVEUSER"), getenv("ARCHIVEPASSWORD"), 3600, 4020, 4034))
        << dscErrorText;
  }
  // Disconnects the test process, removes the RPC variables, then does the base class cleanup.
  void TearDown() override {
    dscExit();
    for (const char* name : {"DSC_HTTP", "DSHOST", "ADMPORT", "DSPORT"}) unsetenv(name);
    DsctlTest::TearDown();
  }

  // A server for archive "A1" with the same read-only user as the base fixture.
  RpcTestServer rpc_{{"A1"}, {}, [] {
                       TestServer::Config config;
                       config.users = {{"reader", "reader-Pw-2", "read"}};
                       return config;
                     }()};
};

TEST_F(DsctlOverRpc, ListsInfoAndExitStatuses) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "FAX")) << dscErrorText;
  ASSERT_EQ(1, dscCpComp2("A1", "", "kept", "FAX", file("a", "xy").c_str(), "", "", "infinite"))
      << dscErrorText;
  ASSERT_EQ(1, dscCloseDoc()) << dscErrorText;
  ASSERT_EQ(1, dscSetLock(docid, "A1", 1)) << dscErrorText;
  char reserved[64] = "";
  ASSERT_EQ(1, dscGetDocid(reserved, "A1")) << dscErrorText;

  // The read-only user may list over RPC; reserved ids and lock states show as over HTTP.
  logOnAs("reader", "reader-Pw-2");
  ASSERT_EQ(0, run({"ls", "A1"})) << err_;
  EXPECT_NE(std::string::npos, out_.find(std::string(docid) + "\t")) << out_;
  EXPECT_NE(std::string::npos, out_.find("\tFAX\tstored\tlocked\n")) << out_;
  EXPECT_NE(std::string::npos, out_.find(std::string(reserved) + "\t")) << out_;
  EXPECT_NE(std::string::npos, out_.find("\t-\treserved\tunlocked\n")) << out_;
  ASSERT_EQ(0, run({"ls", "A1", "--type", "FAX", "--json"})) << err_;
  EXPECT_EQ(0u, out_.find("[\n  {\"docid\": \"" + std::string(docid) + "\"")) << out_;
  EXPECT_NE(std::string::npos, out_.find("\"retention\": \"forever\"}\n]\n")) << out_;
  ASSERT_EQ(0, run({"info", "A1", docid, "kept"})) << err_;
  EXPECT_NE(std::string::npos, out_.find("\tforever\tlocked\tsha-256:")) << out_;

  EXPECT_EQ(2, run({"ls", "NOARCHIVE"})) << err_;
  EXPECT_EQ(2, run({"size", "A1", docid, "none-such"})) << err_;
  // Over RPC too, a reader's delete is refused with status 3.
  EXPECT_EQ(3, run({"delete", "A1", docid})) << err_;  // a reader may not
  logOnAs(RpcTestServer::kUser, "not-the-password");
  EXPECT_EQ(3, run({"ls", "A1"})) << err_;
  EXPECT_EQ("", out_);
  // With the RPC server gone, ls reports status 4.
  rpc_.kill();
  EXPECT_EQ(4, run({"ls", "A1"})) << err_;
}

}  // namespace

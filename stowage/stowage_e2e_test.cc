// The archiving tool end to end: stowage in test mode (and in server mode
// under kwsim) against a dsserver on loopback, started by the tests.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dsserver/testing/testsupport_bitflip_proxy.h"
#include "dsserver/testing/testsupport_server.h"
#include "kwsim/testsupport.h"
#include "libbf/testsupport_credentials.h"
#include "libdsh/dsh.h"
#include "libdswire/digest.h"

namespace {

using testsupport::Child;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::writeFile;

// The CRC-32 of data in decimal, the form CRC32 statements carry; crc32(0L, Z_NULL, 0) supplies
// zlib's initial value.
std::string crcOf(const std::string& data) {
  uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                    static_cast<uInt>(data.size()));
  return std::to_string(crc);
}

// One parsed line of the notification file; of its eight fields only id, text, directory and
// document id are kept.
struct Notification {
  std::string id;
  std::string text;
  std::string docDir;
  std::string docId;
};

// Each test gets a temporary tree holding the pipeline, a CONFIG directory with
// setup/COMMON.Setup, a notification file and a tool log, plus its own archive server started on
// loopback.
class StowageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything a test writes lies below one temporary directory that is removed with the
    // fixture.
    pipeline_ = tmp_.mkdir("pipeline");
    config_ = tmp_.mkdir("config");
    tmp_.mkdir("config/setup");
    notifications_ = tmp_.path() + "/notifications";
    log_ = tmp_.path() + "/stowage.log";
  }
  void TearDown() override {
    // The handle exists only when archive() was called, that is in tests that read component
    // status.
    if (handle_) dshClose(handle_);
  }

  // The setup file is written only after the start because it carries the ports the server got.
  void startServer(TestServer::Config config = {}) {
    server_ = std::make_unique<TestServer>(std::move(config));
    std::string error;
    // An ASSERT in a void helper returns only from the helper; runTestMode learns of the failure
    // through HasFatalFailure.
    ASSERT_TRUE(server_->start(&error)) << error;
    writeCommon();
  }

  // COMMON.Setup is rewritten whole on every call, with the extra lines last, so a later call
  // replaces the extra settings of an earlier one instead of adding to them.
  void writeCommon(const std::string& extra = "") {
    writeFile(config_ + "/setup/COMMON.Setup",
              "ALHOST=127.0.0.1\n"
              "DSC_HTTP_DS_PORT=" +
                  std::to_string(server_->dsPort()) + "\n" +
                  "DSC_ADMS_PORT=" + std::to_string(server_->admsPort()) + "\n" +
                  "NOTIFY_FILE=" + notifications_ + "\n" + "LOGLEVEL=9\n" +
                  "ECM_KESTRELWAY_CONF=" + tmp_.path() + "/kestrelway\n" + credentials() + extra);
  }

  // The server's user, encrypted.
  std::string credentials() {
    // Writes the key to bfkey below the temporary root and returns setup lines with the server's
    // user and password encrypted by it.
    return testsupport::archiveCredentialLines(tmp_.path() + "/bfkey", TestServer::kUser,
                                               TestServer::kPassword);
  }

  // A document directory below `parent` (the pipeline by default).
  std::string doc(const std::string& name, const std::string& commands,
                  const std::map<std::string, std::string>& files = {},
                  const std::string& parent = "pipeline") {
    // mkdir takes a path below the temporary root; a parent such as "again" puts the document
    // outside the pipeline, so a run over that path sees it alone.
    std::string dir = tmp_.mkdir(parent + "/" + name);
    writeFile(dir + "/COMMANDS", commands);
    for (const auto& f : files) {
      // The directory part up to the last slash is made before the file is written: "sub/p2.tif"
      // gets name/sub first.
      size_t slash = f.first.rfind('/');
      if (slash != std::string::npos)
        tmp_.mkdir(parent + "/" + name + "/" + f.first.substr(0, slash));
      writeFile(dir + "/" + f.first, f.second);
    }
    return dir;
  }

  std::vector<std::string> toolEnv() const {
    // CONFIG points the tool at the fixture's setup, MY_HOST_NAME pins the callback address to
    // loopback.
    return {"CONFIG=" + config_, "MY_HOST_NAME=127.0.0.1"};
  }

  std::string program() const { return testsupport::buildDir() + "/stowage/stowage"; }

  // Runs stowage -test over `path` (the pipeline by default); returns the
  // exit status and keeps the output lines.
  int runTestMode(std::string path = "", double seconds = 120) {
    // Without a server (startServer failed) the tool would only wait.
    if (HasFatalFailure()) return -1;
    // The path is kept so result() can find lines of the form "doc='path/name'" in the output.
    if (path.empty()) path = pipeline_;
    testPath_ = path;
    // Test mode handles every document under the path once and exits: 0 when all succeeded, 1 when
    // any failed, as the tests below expect.
    Child child({program(), "-test", "-testpath", path, "-logfile", log_}, toolEnv(),
                tmp_.path() + "/out", tmp_.path() + "/err");
    int status = child.wait(seconds);
    out_ = child.out();
    return status;
  }

  // "ok" or "error" of the test-mode line of a document.
  std::string result(const std::string& name) const {
    // The first output line naming this document decides, and the word after "op=" is returned: a
    // line with "doc='p/a' op=ok rest" gives "ok".
    for (const std::string& line : splitLines(out_)) {
      if (line.find("doc='" + testPath_ + "/" + name + "'") == std::string::npos) continue;
      size_t p = line.find("op=");
      if (p == std::string::npos) continue;
      std::string op = line.substr(p + 3);
      return op.substr(0, op.find(' '));
    }
    // A missing line yields "(none)", which fails any comparison with a readable value.
    return "(none)";
  }

  // The texts of the protocol lines of a document (after "[stowage] ").
  std::vector<std::string> protocol(const std::string& dir) const {
    std::vector<std::string> texts;
    // Everything up to and including the first "] " (the tool tag) is cut off; a line without it
    // is kept whole.
    for (const std::string& line : splitLines(readFile(dir + "/KWprotocol"))) {
      size_t p = line.find("] ");
      texts.push_back(p == std::string::npos ? line : line.substr(p + 2));
    }
    return texts;
  }

  std::vector<std::string> docids(const std::string& dir) const {
    std::vector<std::string> ids;
    // Only lines beginning with "DOCID " count, so a bare DOCID statement without a value is no
    // id.
    for (const std::string& line : splitLines(readFile(dir + "/COMMANDS"))) {
      if (line.compare(0, 6, "DOCID ") == 0) ids.push_back(line.substr(6));
    }
    return ids;
  }

  std::vector<Notification> notifications() const {
    std::vector<Notification> all;
    for (const std::string& line : splitLines(readFile(notifications_))) {
      // time, source, category, id, severity, text, directory, document id
      std::vector<std::string> f;
      size_t start = 0;
      // Fields are cut at tabs, and the rest after the last tab is the final field.
      for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        f.push_back(line.substr(start, tab - start));
      f.push_back(line.substr(start));
      // A line with other than eight fields is dropped; fields 3, 5, 6 and 7 are id, text,
      // directory and document id.
      if (f.size() == 8) all.push_back({f[3], f[5], f[6], f[7]});
    }
    return all;
  }

  DshHandle* archive() {
    // Opened on first use with the server's test user and reused for the rest of the test.
    if (!handle_) {
      handle_ = dshOpen("127.0.0.1", nullptr, server_->admsPort(), server_->dsPort(), "http", 0,
                        "stowage_e2e_test");
      dshSetCredentials(handle_, TestServer::kUser, TestServer::kPassword);
    }
    return handle_;
  }

  // What "dsserver reservations" lists for A1 once the server stopped,
  // whichever engine keeps the archive ("" when the command failed).
  std::string unusedReservations() {
    // Builds "dsserver reservations <engine arguments> A1", the listing of unused id reservations;
    // callers run it after stopping the server.
    std::vector<std::string> args = {"reservations"};
    for (const auto& a : server_->storeArgs()) args.push_back(a);
    args.push_back("A1");
    ProgramRun listed = runDsserver(args);
    EXPECT_EQ(listed.status, 0) << listed.out;
    // A failed listing both records a failure and returns "", which no expected listing equals.
    return listed.status == 0 ? listed.out : "";
  }

  // A component read back with dsctl ("(unreadable)" when that fails).
  std::string readBack(const std::string& docid, const std::string& comp,
                       const std::string& archiveId = "A1") {
    std::string file = tmp_.path() + "/readback";
    // Removed first so a file left by an earlier read cannot pass for this one.
    unlink(file.c_str());
    // dsctl gets the same encrypted credentials and ports as the tool, through its environment.
    std::vector<std::string> env = testsupport::archiveCredentials(
        tmp_.path() + "/bfkey", TestServer::kUser, TestServer::kPassword);
    env.insert(env.end(),
               {"ALHOST=127.0.0.1", "DSC_HTTP_DS_PORT=" + std::to_string(server_->dsPort()),
                "DSC_ADMS_PORT=" + std::to_string(server_->admsPort())});
    Child dsctl({testsupport::buildDir() + "/dsctl/dsctl", "read", archiveId, docid, comp, file},
                env, tmp_.path() + "/dsctl.out", tmp_.path() + "/dsctl.err");
    // A nonzero exit gives a marker that no component content in these tests equals.
    if (dsctl.wait(30) != 0) return "(unreadable)";
    return readFile(file);
  }

  DshCompStatus status(const std::string& docid, const std::string& comp) {
    DshCompStatus st = {};
    // A failed status query records a failure and the zeroed struct is returned, so field checks
    // fail on empty strings.
    EXPECT_TRUE(dshGetCompStatus(archive(), "A1", docid.c_str(), comp.c_str(), &st, 1));
    return st;
  }

  // The component names in the order the tool sent them, from its log.
  std::vector<std::string> sentOrder(const std::string& dir) const {
    std::vector<std::string> names;
    bool inDoc = false;
    // A "par:(docDir='...')" line marks the start of a document; while inside the wanted one each
    // "parse COMMAND: COMP='name'" adds its name.
    for (const std::string& line : splitLines(readFile(log_))) {
      if (line.find("par:(docDir='") != std::string::npos)
        inDoc = line.find("par:(docDir='" + dir + "')") != std::string::npos;
      size_t p = line.find("parse COMMAND: COMP='");
      if (inDoc && p != std::string::npos) {
        // 21 is the length of "parse COMMAND: COMP='"; the name runs to the next quote.
        std::string rest = line.substr(p + 21);
        names.push_back(rest.substr(0, rest.find('\'')));
      }
    }
    return names;
  }

  TempDir tmp_;
  std::string pipeline_, config_, notifications_, log_, out_, testPath_;
  std::unique_ptr<TestServer> server_;
  DshHandle* handle_ = nullptr;
};

std::string binaryBytes(size_t n, unsigned seed) {
  std::string s;
  // Deterministic bytes from position and seed, so each seed gives its own content of a given
  // size; i >> 7 changes the pattern every 128 bytes.
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 131 + seed * 7 + (i >> 7)) & 0xff);
  return s;
}

// One run over seven documents covering add-ons, quoted names, CRLF lines, storage tiers,
// application types, repeated and empty keys, long paths and verification; each must end with one
// ok line and one DOCID line.
TEST_F(StowageE2E, ArchivesDocumentsAndWritesTheirIdsBack) {
  startServer();
  const std::string pdf = binaryBytes(70000, 1);
  const std::string page1 = binaryBytes(3000, 2), page2 = binaryBytes(1, 3);
  const std::string note = "call back\n", descr = "<descr/>\n", txt = "plain text\n";
  // The COMP_TIMESTAMP with only one token does not fail the document; the protocol of a-plain is
  // expected to be a single ok.
  std::string a = doc("a-plain",
                      "ARCHIVID A1\nDOCTYPE LETTER\nRETENTION_PERIOD 30\n"
                      "COMP data application/pdf letter.pdf\nCOMP_TIMESTAMP data TSdata==\n"
                      "COMP_TIMESTAMP onlyonetoken\nCOMP_VERIFY data\n",
                      {{"letter.pdf", pdf}});
  // CRLF line ends throughout, a quoted name with blanks, an absolute path inside the document and
  // a time stamp file whose CRLF line ends the tool removes.
  std::string b = doc("b-addons",
                      "ARCHIVID A1\r\nDOCTYPE FAX\r\nVLUSER clerk\r\nVLAPPL scanner\r\n"
                      "COMP note text/plain \"note for clerk.txt\"\r\n"
                      "COMP descr text/xml descr.xml\r\nCOMP 1.pg image/tiff p1.tif\r\n"
                      "COMP 2.pg image/tiff " +
                          pipeline_ +
                          "/b-addons/sub/p2.tif\r\n"
                          "COMP_TIMESTAMP_FILE 1.pg ts/p1.tsp\r\n",
                      {{"note for clerk.txt", note},
                       {"descr.xml", descr},
                       {"p1.tif", page1},
                       {"sub/p2.tif", page2},
                       {"ts/p1.tsp", "MIIB\r\nAAEC==\r\n"}});
  // Under STORAGE_TIERS the fourth COMP token is a storage tier; d-apptype below has the same
  // position read as an application type.
  std::string c = doc("c-tiers", "ARCHIVID A1\nSTORAGE_TIERS\nCOMP data text/plain t.txt cold\n",
                      {{"t.txt", txt}});
  std::string d =
      doc("d-apptype", "ARCHIVID A1\nCOMP data text/plain t.txt FAXAPP\n", {{"t.txt", txt}});
  // Repeated keys count by their last value; empty optional keys change
  // nothing that matters.
  std::string f = doc("f-repeated-empty",
                      "ARCHIVID NOSUCH\nARCHIVID A1\nPOOL\nDOCTYPE\nVLUSER\nVLAPPL\n"
                      "RETENTION_PERIOD\nCOMP_TIMESTAMP\nCOMP_TIMESTAMP_FILE\nCOMP_VERIFY\n"
                      "CRC32\nMETA_DOCUMENT x\nCOMP data text/plain t.txt\n",
                      {{"t.txt", txt}});
  // Paths beyond 260 characters are taken whole, never cut.
  std::string deep;
  // Six levels of 51 characters plus the 13-character file name give a relative path of 319
  // characters, so the full path is well beyond 260.
  for (int i = 0; i < 6; ++i) deep += std::string(50, static_cast<char>('a' + i)) + "/";
  deep += "component.bin";
  // A decoy lies where the full path cut at 260 characters would point; pipeline_.size() + 13
  // removes the pipeline and "/g-long-path/" so the decoy is named relative to the document.
  std::string g =
      doc("g-long-path",
          "ARCHIVID A1\nCOMP data application/octet-stream " + deep + "\nCRC32 " + crcOf(page1) +
              " " + deep + "\n",
          {{deep, page1},
           // What a path cut after 260 characters would open.
           {(pipeline_ + "/g-long-path/" + deep).substr(0, 260).substr(pipeline_.size() + 13),
            "a different file"}});
  // The same size is given in decimal and as "0x" hex; CRC32 0 matches the empty file, the
  // absolute path names a file that is no component, and a bare "CRC32 1" without a file does not
  // fail the document.
  std::string e = doc("e-verified",
                      "ARCHIVID A1\nCOMP data application/pdf letter.pdf\n"
                      "COMP_VERIFY data " +
                          std::to_string(pdf.size()) + "\n" + "COMP_VERIFY data 0x" +
                          [&] {
                            char hex[32];
                            // The component size in lower-case hex without a prefix, for the
                            // second COMP_VERIFY.
                            snprintf(hex, sizeof hex, "%zx", pdf.size());
                            return std::string(hex);
                          }() +
                          "\nCRC32 " + crcOf(pdf) + " letter.pdf\n" + "CRC32 0 empty.bin\nCRC32 " +
                          crcOf(txt) + " " + pipeline_ + "/e-verified/other/t.txt\nCRC32 1\n",
                      // Absolute, and no component: a statement may name
                      // any file of its own document.
                      {{"letter.pdf", pdf}, {"empty.bin", ""}, {"other/t.txt", txt}});

  // On a failed run both stdout and stderr are shown.
  ASSERT_EQ(runTestMode(), 0) << out_ << readFile(tmp_.path() + "/err");
  for (const std::string& dir : {a, b, c, d, e, f, g}) {
    EXPECT_EQ(protocol(dir), std::vector<std::string>{"ok"}) << dir;
    ASSERT_EQ(docids(dir).size(), 1u) << dir;
  }
  // No document had a fault, so the notification file holds no line at all.
  EXPECT_TRUE(notifications().empty());
  EXPECT_NE(out_.find("finished test with success!"), std::string::npos) << out_;

  // The id written back into COMMANDS is used to read the stored component and its attributes from
  // the server.
  std::string id = docids(a)[0];
  EXPECT_EQ(readBack(id, "data"), pdf);
  DshCompStatus st = status(id, "data");
  EXPECT_STREQ(st.compType, "application/pdf");
  EXPECT_STREQ(st.timestamp, "TSdata==");
  EXPECT_STREQ(st.retentionPeriod, "30");
  // Without VLAPPL the application is "DS_" followed by the tool type.
  EXPECT_STREQ(st.application, "DS_stowage");

  id = docids(b)[0];
  EXPECT_EQ(readBack(id, "note"), note);
  EXPECT_EQ(readBack(id, "descr"), descr);
  EXPECT_EQ(readBack(id, "1.pg"), page1);
  EXPECT_EQ(readBack(id, "2.pg"), page2);
  st = status(id, "1.pg");
  // The time stamp from the file arrives with its CRLF line ends removed: "MIIB\r\nAAEC==\r\n"
  // becomes "MIIBAAEC==".
  EXPECT_STREQ(st.timestamp, "MIIBAAEC==");
  EXPECT_STREQ(st.user, "clerk");
  EXPECT_STREQ(st.application, "scanner");
  // Only 1.pg has a time stamp file; 2.pg has none.
  EXPECT_STREQ(status(id, "2.pg").timestamp, "");
  // The main component first, add-ons that stood before it last.
  EXPECT_EQ(sentOrder(b), (std::vector<std::string>{"1.pg", "2.pg", "note", "descr"}));

  // The fourth COMP token goes to the storage tier only under STORAGE_TIERS, and to the
  // application type otherwise.
  st = status(docids(c)[0], "data");
  EXPECT_STREQ(st.storageTier, "cold");
  EXPECT_STREQ(st.appType, "");
  st = status(docids(d)[0], "data");
  EXPECT_STREQ(st.storageTier, "");
  EXPECT_STREQ(st.appType, "FAXAPP");
  // A user of one document does not carry over to the next.
  EXPECT_STRNE(st.user, "clerk");
  EXPECT_EQ(readBack(docids(e)[0], "data"), pdf);
  EXPECT_EQ(readBack(docids(f)[0], "data"), txt);
  // The long path really is beyond 260 characters, so reading page1 back rather than the decoy
  // shows it was opened uncut.
  EXPECT_GT((g + "/" + deep).size(), 260u);
  EXPECT_EQ(readBack(docids(g)[0], "data"), page1);
}

// A given DOCID makes the tool add to that document: no DOCID line is appended and META_DOCUMENT
// is ignored, so the extra component lands beside the first run's data.
TEST_F(StowageE2E, GivenDocidIsUsedNeverWrittenBackNeverMeta) {
  startServer();
  std::string first = doc("first", "ARCHIVID A1\nCOMP data text/plain a.txt\n", {{"a.txt", "A"}});
  ASSERT_EQ(runTestMode(), 0) << out_;
  ASSERT_EQ(docids(first).size(), 1u);
  const std::string id = docids(first)[0];

  std::string second = doc("second",
                           "ARCHIVID A1\nDOCID " + id +
                               "\nMETA_DOCUMENT\n"
                               "COMP extra text/plain b.txt\n",
                           {{"b.txt", "BB"}}, "again");
  // The second document lies under "again", outside the pipeline, so this run handles it alone.
  ASSERT_EQ(runTestMode(tmp_.path() + "/again"), 0) << out_;
  EXPECT_EQ(docids(second), std::vector<std::string>{id});  // the given line only
  EXPECT_EQ(protocol(second), std::vector<std::string>{"ok"});
  EXPECT_EQ(readBack(id, "extra"), "BB");
  // The first run's component is still readable: the second run added to the document instead of
  // replacing it.
  EXPECT_EQ(readBack(id, "data"), "A");
}

// Three single-component META_DOCUMENT documents become members whose ids share one base and end
// in "MTA" and a seven-digit index counting from 1.
TEST_F(StowageE2E, MetaDocumentMembersGetMemberIds) {
  startServer();
  std::vector<std::string> dirs;
  for (int i = 1; i <= 3; ++i) {
    dirs.push_back(doc("m" + std::to_string(i),
                       "ARCHIVID A1\nDOCTYPE RECEIPT\nMETA_DOCUMENT\nCOMP data text/plain r.txt\n",
                       {{"r.txt", "receipt " + std::string(i * 5, 'x') + "\n"}}));
  }
  // Two components: a document of its own despite META_DOCUMENT.
  std::string two = doc("n-two",
                        "ARCHIVID A1\nMETA_DOCUMENT\nCOMP data text/plain r.txt\n"
                        "COMP note text/plain n.txt\n",
                        {{"r.txt", "r"}, {"n.txt", "n"}});
  ASSERT_EQ(runTestMode(), 0) << out_;

  std::string base;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(docids(dirs[i]).size(), 1u);
    const std::string member = docids(dirs[i])[0];
    size_t mta = member.find("MTA");
    ASSERT_NE(mta, std::string::npos) << member;
    // The base is everything before "MTA" in the first member's id; snprintf then builds
    // "MTA0000001" for i = 0, "MTA0000002" for i = 1, and so on.
    if (i == 0) base = member.substr(0, mta);
    char expected[16];
    snprintf(expected, sizeof expected, "MTA%07d", i + 1);
    EXPECT_EQ(member, base + expected);
    // A member's content is stored under the component name META_DOCUMENT, not under its COMP
    // name.
    EXPECT_EQ(readBack(member, "META_DOCUMENT"), "receipt " + std::string((i + 1) * 5, 'x') + "\n");
    EXPECT_EQ(protocol(dirs[i]), std::vector<std::string>{"ok"});
  }
  ASSERT_EQ(docids(two).size(), 1u);
  // n-two has two COMP statements and so gets an id of its own, without an MTA part.
  EXPECT_EQ(docids(two)[0].find("MTA"), std::string::npos);
  EXPECT_EQ(readBack(docids(two)[0], "note"), "n");
}

// A document with a fault, the protocol line it must produce (its start)
// and the notification.
struct FaultCase {
  std::string name;
  std::string commands;
  std::map<std::string, std::string> files;
  // The expected start of the protocol line after the tool tag, with DIR for the document
  // directory.
  std::string lineStart;
  std::string id;
  std::string text;  // with DIR for the document directory
  // True where the fault arises after archiving or the DOCID line was given, so one DOCID line is
  // expected in COMMANDS.
  bool docidKept = false;
};

// DIR stands for the document directory; "<...>" encloses a text that a
// notification argument carries cut after 250 bytes.
std::string replaceDir(std::string s, const std::string& dir) {
  // Every DIR is replaced, and the search resumes after the inserted directory so no DIR inside it
  // is replaced again.
  for (size_t p = s.find("DIR"); p != std::string::npos; p = s.find("DIR", p + dir.size()))
    s.replace(p, 3, dir);
  // Only the first '<' and the last '>' count; their content is cut to 250 bytes and the brackets
  // are dropped: "<DIR>" with a 300-byte directory keeps its first 250 bytes.
  size_t open = s.find('<'), close = s.rfind('>');
  if (open != std::string::npos && close != std::string::npos && open < close)
    s = s.substr(0, open) + s.substr(open + 1, close - open - 1).substr(0, 250) +
        s.substr(close + 1);
  return s;
}

// Each fault document is followed by a good one; one run must give exactly one protocol line and
// one notification per fault and still archive every good document.
TEST_F(StowageE2E, EveryFaultGivesOneLineOneNotificationAndTheNextDocumentGoesOn) {
  startServer();
  const std::string ok = "ARCHIVID A1\nCOMP data text/plain f.txt\n";
  // The same text as ok; cases that use it give no f.txt, so the transfer fails.
  const std::string bad = "ARCHIVID A1\nCOMP data text/plain f.txt\n";
  // 2 MiB, twice the largest time stamp file the tool accepts.
  std::string hugeTimestamp(2 << 20, 'A');
  // 4100 characters, beyond the longest path of 4095.
  std::string longName(4100, 'n');
  // The list is in run order: case i gets the prefix i, and its notification is expected at
  // position i of the notification file.
  std::vector<FaultCase> cases = {
      {"no-commands",
       "",
       {},
       "ERROR: cannot open file DIR/COMMANDS : errno == ",
       "412",
       "DocTool 'stowage' couldn't open file 'DIR/COMMANDS' for reading  "},
      {"empty-commands",
       "",
       {},
       "ERROR: the ARCHIVID COMMANDS-statement in document 'DIR' is missing",
       "409",
       "DocTool 'stowage' missed COMMANDS key 'ARCHIVID' in document 'DIR'"},
      {"binary-commands",
       std::string("\x01\x02\x00\xff\xfe COMP\tdata\x00\x80", 12),
       {},
       "ERROR: the ARCHIVID COMMANDS-statement",
       "409",
       "DocTool 'stowage' missed COMMANDS key 'ARCHIVID' in document 'DIR'"},
      {"no-comp",
       "ARCHIVID A1\nDOCTYPE X\n",
       {},
       "ERROR: the COMP COMMANDS-statement in document 'DIR' is missing",
       "409",
       "DocTool 'stowage' missed COMMANDS key 'COMP' in document 'DIR'"},
      {"comp-two-tokens",
       "ARCHIVID A1\nCOMP data text/plain\n",
       {},
       "ERROR: wrong COMP COMMANDS-statement in document 'DIR': 'data text/plain'",
       "400",
       "DocTool 'stowage' got a wrong/corrupt COMMANDS statement in document 'DIR'"},
      {"comp-second-bad",
       "ARCHIVID A1\nCOMP data text/plain f.txt\nCOMP note\n",
       {{"f.txt", "F"}},
       "ERROR: wrong COMP COMMANDS-statement in document 'DIR': 'note'",
       "400",
       "DocTool 'stowage' got a wrong/corrupt COMMANDS statement in document 'DIR'"},
      {"comp-path-too-long",
       "ARCHIVID A1\nCOMP data text/plain " + longName + "\n",
       {},
       "ERROR: wrong COMP COMMANDS-statement in document 'DIR'",
       "400",
       "DocTool 'stowage' got a wrong/corrupt COMMANDS statement in document 'DIR'"},
      {"member-with-timestamp",
       "ARCHIVID A1\nMETA_DOCUMENT\nCOMP_TIMESTAMP data TS0\nCOMP data text/plain f.txt\n",
       {{"f.txt", "F"}},
       "ERROR: component 'data' of document 'DIR' has a time stamp (COMP_TIMESTAMP or "
       "COMP_TIMESTAMP_FILE), which a META_DOCUMENT member cannot keep; the document is not "
       "archived",
       "400",
       "DocTool 'stowage' got a wrong/corrupt COMMANDS statement in document 'DIR'"},
      {"member-with-storage-tier",
       "ARCHIVID A1\nMETA_DOCUMENT\nSTORAGE_TIERS\nCOMP data text/plain f.txt gold\n",
       {{"f.txt", "F"}},
       "ERROR: component 'data' of document 'DIR' has a storage tier (STORAGE_TIERS), which a "
       "META_DOCUMENT member cannot keep; the document is not archived",
       "400",
       "DocTool 'stowage' got a wrong/corrupt COMMANDS statement in document 'DIR'"},
      {"empty-docid",
       "DOCID\nARCHIVID A1\nCOMP data text/plain f.txt\n",
       {{"f.txt", "F"}},
       "ERROR: the DOCID COMMANDS-statement in document 'DIR' is invalid",
       "400",
       "DocTool 'stowage' got a wrong/corrupt COMMANDS statement in document 'DIR'"},
      {"comp-file-missing",
       bad,
       {},
       "ERROR: dscCpComp2(archive_id='A1',pool='',name='data',",
       "402",
       "Vaultek-Server communication problem. DocTool 'stowage' cannot transfer component to "
       "archive 'A1'"},
      {"comp-file-is-dir",
       "ARCHIVID A1\nCOMP data text/plain sub\n",
       {{"sub/x", "x"}},
       "ERROR: the file 'DIR/sub' of component 'data' is not a regular file; it cannot be "
       "transferred to archive 'A1'",
       "402",
       "Vaultek-Server communication problem. DocTool 'stowage' cannot transfer component to "
       "archive 'A1'"},
      {"empty-archive",
       "ARCHIVID\nCOMP data text/plain f.txt\n",
       {{"f.txt", "F"}},
       "ERROR: dscOpenDoc(docid='',archive_id='',type='') failed: '",
       "401",
       "Vaultek-Server communication problem. DocTool 'stowage' cannot open/create a document in "
       "archive ''"},
      {"unknown-archive",
       "ARCHIVID NOSUCH\nCOMP data text/plain f.txt\n",
       {{"f.txt", "F"}},
       "ERROR: dscOpenDoc(docid='',archive_id='NOSUCH',type='') failed: '",
       "401",
       "Vaultek-Server communication problem. DocTool 'stowage' cannot open/create a document in "
       "archive 'NOSUCH'"},
      {"timestamp-twice",
       ok + "COMP_TIMESTAMP data T1\nCOMP_TIMESTAMP data T2\n",
       {{"f.txt", "F"}},
       "ERROR: the COMMANDS-statement 'COMP_TIMESTAMP data' is doubly defined  in document 'DIR'",
       "410",
       "DocTool 'stowage' got a doubly defined COMMANDS key 'COMP_TIMESTAMP' in document 'DIR'"},
      {"timestamp-and-file",
       ok + "COMP_TIMESTAMP data T1\nCOMP_TIMESTAMP_FILE data t.tsp\n",
       {{"f.txt", "F"}, {"t.tsp", "T2"}},
       "ERROR: the COMMANDS-statement 'COMP_TIMESTAMP_FILE data' is doubly defined  in document "
       "'DIR'",
       "410",
       "DocTool 'stowage' got a doubly defined COMMANDS key 'COMP_TIMESTAMP_FILE' in document "
       "'DIR'"},
      {"timestamp-file-missing",
       ok + "COMP_TIMESTAMP_FILE data none.tsp\n",
       {{"f.txt", "F"}},
       "ERROR: the timestamp couldn't be read from file 'none.tsp' in document 'DIR'",
       "411",
       "DocTool 'stowage' couldn't read timestamp from file 'none.tsp' in document 'DIR'"},
      {"timestamp-file-empty",
       ok + "COMP_TIMESTAMP_FILE data e.tsp\n",
       {{"f.txt", "F"}, {"e.tsp", ""}},
       "ERROR: the timestamp couldn't be read from file 'e.tsp' in document 'DIR'",
       "411",
       "DocTool 'stowage' couldn't read timestamp from file 'e.tsp' in document 'DIR'"},
      {"timestamp-file-huge",
       ok + "COMP_TIMESTAMP_FILE data h.tsp\n",
       {{"f.txt", "F"}, {"h.tsp", hugeTimestamp}},
       "ERROR: the timestamp couldn't be read from file 'h.tsp' in document 'DIR'",
       "411",
       "DocTool 'stowage' couldn't read timestamp from file 'h.tsp' in document 'DIR'"},
      {"verify-wrong-size",
       ok + "COMP_VERIFY data 2\n",
       {{"f.txt", "F"}},
       "ERROR: the size of the archived component 'data' (1) of document '",
       "405",
       "DocTool 'stowage' cannot verify the size of the document",
       true},
      {"verify-unknown-comp",
       ok + "COMP_VERIFY nosuch 1\n",
       {{"f.txt", "F"}},
       "ERROR: cannot get size of component 'nosuch' of document '",
       "405",
       "DocTool 'stowage' cannot verify the size of the document",
       true},
      {"crc-wrong",
       ok + "CRC32 12345 f.txt\n",
       {{"f.txt", "F"}},
       "ERROR: the checksum of file 'DIR/f.txt' (" + crcOf("F") +
           ") wasn't equal to the given checksum (12345) in COMMANDS file",
       "406",
       "DocTool 'stowage' got checksum error in file 'DIR/f.txt'",
       true},
      {"crc-file-missing",
       ok + "CRC32 0 gone.bin\n",
       {{"f.txt", "F"}},
       "ERROR: the file 'DIR/gone.bin' cannot be opened for reading; the call of function "
       "open64() failed: 'No such file or directory'",
       "407",
       "DocTool 'stowage' cannot open file 'DIR/gone.bin'",
       true},
      {"crc-of-directory",
       ok + "CRC32 0 sub\n",
       {{"f.txt", "F"}, {"sub/x", "x"}},
       "ERROR: the file 'DIR/sub' cannot be read",
       "407",
       "DocTool 'stowage' cannot open file 'DIR/sub'",
       true},
  };
  // The FIFO cases get their fifo from mkfifo in the loop below, since doc() writes regular files
  // only.
  cases.push_back({"comp-file-is-fifo",
                   "ARCHIVID A1\nCOMP data text/plain fifo\n",
                   {},
                   "ERROR: the file 'DIR/fifo' of component 'data' is not a regular file",
                   "402",
                   "Vaultek-Server communication problem. DocTool 'stowage' cannot transfer "
                   "component to archive 'A1'"});
  cases.push_back({"crc-of-fifo",
                   ok + "CRC32 0 fifo\n",
                   {{"f.txt", "F"}},
                   "ERROR: the file 'DIR/fifo' cannot be read; it is not a regular file",
                   "407",
                   "DocTool 'stowage' cannot open file 'DIR/fifo'",
                   true});
  // Only the first 1000 characters of the name are compared because the line is cut; replaceDir
  // cuts the notification argument at 250 bytes.
  cases.push_back({"crc-path-too-long",
                   ok + "CRC32 0 " + longName + "\n",
                   {{"f.txt", "F"}},
                   // The protocol line ends after 2999 characters.
                   "ERROR: the file 'DIR/" + longName.substr(0, 1000),
                   "407",
                   "DocTool 'stowage' cannot open file '<DIR/" + longName + ">'",
                   true});
  // Two components of one name: refused before anything is sent (the
  // server log shows no request for "twice").
  cases.push_back({"comp-name-twice",
                   "ARCHIVID A1\nCOMP twice text/plain f.txt\nCOMP twice text/plain g.txt\n",
                   {{"f.txt", "F"}, {"g.txt", "G"}},
                   "ERROR: the component name 'twice' is given by two COMP COMMANDS-statements "
                   "in document 'DIR'",
                   "400",
                   "DocTool 'stowage' got a wrong/corrupt COMMANDS statement in document 'DIR'"});
  // A retention period the server refuses: no update stores the component
  // without it.
  cases.push_back({"retention-refused",
                   "ARCHIVID A1\nRETENTION_PERIOD bogus\nCOMP refused "
                   "text/plain f.txt\n",
                   {{"f.txt", "F"}},
                   "ERROR: dscCpComp2(archive_id='A1',pool='',name='refused',type='text/plain',"
                   "file='DIR/f.txt',app_type='',timestamp='',retention_period='bogus',"
                   "storage_tier='') failed: 'Cannot create component 'refused'",
                   "402",
                   "Vaultek-Server communication problem. DocTool 'stowage' cannot transfer "
                   "component to archive 'A1'"});
  // Member ids have up to 50 characters: such a DOCID is taken (this server
  // has no such document and refuses it); one more character is not.
  const std::string memberLong = std::string(40, 'M') + "MTA0000001";
  // Both DOCID cases keep their given DOCID line, hence docidKept although nothing was archived.
  cases.push_back({"docid-of-50",
                   "DOCID " + memberLong +
                       "\nARCHIVID A1\n"
                       "COMP data text/plain f.txt\n",
                   {{"f.txt", "F"}},
                   "ERROR: dscCpComp2(archive_id='A1',pool='',name='data',",
                   "402",
                   "Vaultek-Server communication problem. DocTool 'stowage' cannot transfer "
                   "component to archive 'A1'",
                   true});
  cases.push_back({"docid-of-51",
                   "DOCID " + memberLong +
                       "1\nARCHIVID A1\n"
                       "COMP data text/plain f.txt\n",
                   {{"f.txt", "F"}},
                   "ERROR: the DOCID COMMANDS-statement in document 'DIR' is invalid",
                   "400",
                   "DocTool 'stowage' got a wrong/corrupt COMMANDS statement in document 'DIR'",
                   true});
  // doc() writes a COMMANDS file; the loop replaces it with a directory of that name, so opening
  // it fails with the text of EISDIR.
  cases.push_back({"commands-is-directory",
                   "",
                   {},
                   "ERROR: cannot open file DIR/COMMANDS : errno == Is a directory ",
                   "412",
                   "DocTool 'stowage' couldn't open file 'DIR/COMMANDS' for reading  "});
  // The 230-character name pushes the directory argument of the notification beyond 250 bytes,
  // which "<DIR>" in the expected text accounts for.
  cases.push_back({"long-directory-name-" + std::string(230, 'x'),
                   "COMP data text/plain f.txt\n",
                   {},
                   "ERROR: the ARCHIVID COMMANDS-statement in document 'DIR' is missing",
                   "409",
                   "DocTool 'stowage' missed COMMANDS key 'ARCHIVID' in document '<DIR>'"});
  std::vector<std::string> faultDirs, goodDirs;
  for (size_t i = 0; i < cases.size(); ++i) {
    char prefix[24];
    // Two-digit prefixes keep the directories in case order, which the index-wise comparison of
    // notifications below relies on.
    snprintf(prefix, sizeof prefix, "%02zu-", i);
    FaultCase& c = cases[i];
    std::string dir = doc(prefix + c.name + "-a", c.commands, c.files);
    // doc() always writes COMMANDS, so it is removed here to get a missing file.
    if (c.name == "no-commands") unlink((dir + "/COMMANDS").c_str());
    if (c.name == "commands-is-directory") {
      unlink((dir + "/COMMANDS").c_str());
      // mkdir takes a path below the temporary root, hence the cut of that root and its slash.
      tmp_.mkdir(dir.substr(tmp_.path().size() + 1) + "/COMMANDS");
    }
    if (c.name.find("fifo") != std::string::npos) {
      // The fifo is made only in cases whose name contains "fifo", at the name their statements
      // use.
      ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    }
    faultDirs.push_back(dir);
    // The good twin ends in "-b" and so follows its fault case directly.
    goodDirs.push_back(doc(prefix + c.name + "-b", ok, {{"f.txt", "good"}}));
  }

  // Exit status 1 because at least one document failed.
  EXPECT_EQ(runTestMode(), 1) << out_;
  std::vector<Notification> notes = notifications();
  // Exactly one notification per fault; the good documents add none.
  ASSERT_EQ(notes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const FaultCase& c = cases[i];
    const std::string& dir = faultDirs[i];
    std::vector<std::string> lines = protocol(dir);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    std::string start = replaceDir(c.lineStart, dir);
    // Only the start is compared, since errno texts and server messages follow.
    EXPECT_EQ(lines[0].substr(0, start.size()), start) << c.name << ": " << lines[0];
    EXPECT_EQ(notes[i].id, c.id) << c.name;
    EXPECT_EQ(notes[i].text, replaceDir(c.text, dir)) << c.name;
    EXPECT_EQ(notes[i].docDir, dir) << c.name;  // a field of its own
    EXPECT_EQ(docids(dir).size(), c.docidKept ? 1u : 0u) << c.name;
    // result() matches on the path relative to the pipeline.
    EXPECT_EQ(result(dir.substr(pipeline_.size() + 1)), "error") << c.name;
    // The next document is archived normally.
    EXPECT_EQ(protocol(goodDirs[i]), std::vector<std::string>{"ok"}) << c.name;
    EXPECT_EQ(docids(goodDirs[i]).size(), 1u) << c.name;
  }
  // The server log is read after the stop, so every request is in it.
  ASSERT_TRUE(server_->stop());
  const std::string requests = server_->logText();
  EXPECT_EQ(requests.find("/comps/twice"), std::string::npos) << requests;
  // Exactly one create request for the refused component and no update after it.
  EXPECT_EQ(testsupport::countOf(requests, "/comps/refused?mode=create"), 1) << requests;
  EXPECT_EQ(requests.find("/comps/refused?mode=update"), std::string::npos) << requests;
}

// The document id in the notification of a document that was archived but
// whose directory could not take its DOCID line or its protocol line.
std::string archivedId(const std::vector<Notification>& notes, const std::string& what,
                       const std::string& dir) {
  // Accepts only a single notification with id 404 whose text has the fixed start and end; the id
  // is what lies between them.
  const std::string start = "DocTool 'stowage' archived document '";
  const std::string end = "' but cannot write " + what + " of document '" + dir + "'";
  // The length check requires a non-empty id; any other shape returns "", which callers assert
  // against.
  if (notes.size() != 1 || notes[0].id != "404" || notes[0].text.rfind(start, 0) != 0 ||
      notes[0].text.size() <= start.size() + end.size() ||
      notes[0].text.compare(notes[0].text.size() - end.size(), end.size(), end) != 0)
    return "";
  return notes[0].text.substr(start.size(), notes[0].text.size() - start.size() - end.size());
}

TEST_F(StowageE2E, ArchivedDocumentThatCannotBeRecordedIsNamedToTheOperator) {
  startServer();
  // Files of the tool may not grow beyond 16 KiB (a full disk, as far as
  // COMMANDS is concerned): appending the DOCID line to a larger COMMANDS
  // fails, the short protocol and notification lines do not.
  std::string padding;
  // A thousand remark lines make COMMANDS larger than the 16384-byte limit set below.
  for (int i = 0; i < 1000; ++i) padding += "REMARK padding line " + std::to_string(i) + "\n";
  ASSERT_GT(padding.size(), 16384u);
  std::string full =
      doc("a-full", "ARCHIVID A1\nCOMP data text/plain f.txt\n" + padding, {{"f.txt", "archived"}});
  const std::string before = readFile(full + "/COMMANDS");
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The lowered limit is inherited by the child started next; it keeps the hard limit of the test
  // process.
  struct rlimit small = {16384, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // With SIGXFSZ ignored a write beyond the limit fails with EFBIG instead of killing the tool.
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of a signal
  testPath_ = pipeline_;
  int status;
  {
    Child child({program(), "-test", "-testpath", pipeline_}, toolEnv(), tmp_.path() + "/out",
                tmp_.path() + "/err");
    // Both are restored as soon as the child exists, so the test's own later writes are not
    // limited.
    signal(SIGXFSZ, oldHandler);
    setrlimit(RLIMIT_FSIZE, &old);
    status = child.wait(120);
    out_ = child.out();
  }
  EXPECT_EQ(status, 1) << out_;
  EXPECT_EQ(result("a-full"), "error");
  std::string id = archivedId(notifications(), "COMMANDS file", full);
  ASSERT_NE(id, "") << readFile(notifications_);
  EXPECT_EQ(notifications().back().docId, id);
  EXPECT_EQ(notifications().back().docDir, full);
  EXPECT_EQ(readBack(id, "data"), "archived");
  // COMMANDS is byte for byte as before: the failed append left no partial DOCID line.
  EXPECT_EQ(readFile(full + "/COMMANDS"), before);
  std::vector<std::string> lines = protocol(full);
  ASSERT_EQ(lines.size(), 1u);
  // The protocol line names the id, the archive and the DOCID line that could not be written.
  EXPECT_EQ(lines[0].rfind("ERROR: document '" + id +
                               "' is archived in archive 'A1', but the "
                               "line 'DOCID " +
                               id + "' cannot be written to the COMMANDS file",
                           0),
            0u)
      << lines[0];

  // The protocol cannot be written: the DOCID line is in, the id is named.
  unlink(notifications_.c_str());
  std::string noProtocol = doc("b-no-protocol", "ARCHIVID A1\nCOMP data text/plain f.txt\n",
                               {{"f.txt", "also archived"}}, "again");
  // A directory named KWprotocol makes the protocol unwritable while COMMANDS stays writable.
  tmp_.mkdir("again/b-no-protocol/KWprotocol");
  EXPECT_EQ(runTestMode(tmp_.path() + "/again"), 1) << out_;
  EXPECT_EQ(result("b-no-protocol"), "error");
  id = archivedId(notifications(), "the protocol", noProtocol);
  ASSERT_NE(id, "") << readFile(notifications_);
  // This time the DOCID line went in, so the id is found both in COMMANDS and in the notification.
  EXPECT_EQ(docids(noProtocol), std::vector<std::string>{id});
  EXPECT_EQ(readBack(id, "data"), "also archived");
}

// With a wait of zero the tool does not wait for the server: the first document fails to connect,
// the server comes up, and the second document connects anew.
TEST_F(StowageE2E, UnreachableServerIsTriedAgainWithTheNextDocument) {
  startServer();
  ASSERT_TRUE(server_->stop());
  // COMMON.Setup is rewritten after the stop with the same ports and the retry and wait settings
  // appended.
  writeCommon("DSC_RETRY_DSH_OPEN=1\nSTOWAGE_ARCHIVE_WAIT=0\n");
  std::string first = doc("1-first", "ARCHIVID A1\nCOMP data text/plain f.txt\n", {{"f.txt", "1"}});
  std::string second =
      doc("2-second", "ARCHIVID A1\nCOMP data text/plain f.txt\n", {{"f.txt", "2"}});
  testPath_ = pipeline_;
  Child child({program(), "-test", "-testpath", pipeline_, "-logfile", log_}, toolEnv(),
              tmp_.path() + "/out", tmp_.path() + "/err");
  // The failed attempt is followed by a pause of five seconds; the server
  // comes up meanwhile.
  ASSERT_NE(testsupport::waitFor(log_, "dshOpen(", 20), "");
  std::string error;
  // The server starts once the first attempt is in the log, leaving the second document to find
  // it.
  ASSERT_TRUE(server_->start(&error)) << error;
  EXPECT_EQ(child.wait(60), 1);
  out_ = child.out();
  EXPECT_EQ(result("1-first"), "error");
  EXPECT_EQ(result("2-second"), "ok");
  std::vector<std::string> lines = protocol(first);
  ASSERT_EQ(lines.size(), 1u);
  // The protocol line is compared whole.
  EXPECT_EQ(lines[0], "ERROR: failed to connect to Vaultek-Server '127.0.0.1");
  std::vector<Notification> notes = notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].id, "408");
  EXPECT_EQ(notes[0].text,
            "Vaultek-Server communication problem. DocTool 'stowage' cannot connect to "
            "Vaultek-Server '127.0.0.1'");
  ASSERT_EQ(docids(second).size(), 1u);
  EXPECT_EQ(readBack(docids(second)[0], "data"), "2");
  // The figures of the run, once, at its end.
  std::string log = readFile(log_);
  EXPECT_EQ(testsupport::countOf(log, "figures: "), 1) << log;
  // One ok, one failed and one byte sent: the single "2" of the second document.
  EXPECT_NE(log.find("figures: 1 documents ok, 1 failed, 1 bytes sent, "), std::string::npos);
}

// Without a wait setting the tool waits for the stopped server, 300 seconds by the log, and both
// documents succeed once the server is back.
TEST_F(StowageE2E, DocumentsWaitForAnArchiveServerThatIsRestarted) {
  startServer();
  ASSERT_TRUE(server_->stop());
  std::string first = doc("1-first", "ARCHIVID A1\nCOMP data text/plain f.txt\n", {{"f.txt", "1"}});
  std::string second =
      doc("2-second", "ARCHIVID A1\nMETA_DOCUMENT\nCOMP data text/plain f.txt\n", {{"f.txt", "2"}});
  testPath_ = pipeline_;
  Child child({program(), "-test", "-testpath", pipeline_, "-logfile", log_}, toolEnv(),
              tmp_.path() + "/out", tmp_.path() + "/err");
  // The wait has begun; the two extra seconds make sure the tool is inside it when the server
  // returns.
  ASSERT_NE(testsupport::waitFor(log_, "waits up to 300 seconds", 20), "");
  sleep(2);
  std::string error;
  ASSERT_TRUE(server_->start(&error)) << error;
  EXPECT_EQ(child.wait(60), 0);
  out_ = child.out();
  EXPECT_EQ(result("1-first"), "ok");
  EXPECT_EQ(result("2-second"), "ok");
  EXPECT_EQ(protocol(first), std::vector<std::string>{"ok"});
  ASSERT_EQ(docids(first).size(), 1u);
  EXPECT_EQ(readBack(docids(first)[0], "data"), "1");
  ASSERT_EQ(docids(second).size(), 1u);
  // One notification when the waiting begins, one when the server is back.
  std::vector<Notification> notes = notifications();
  ASSERT_EQ(notes.size(), 2u) << readFile(notifications_);
  EXPECT_EQ(notes[0].id, "415");
  EXPECT_EQ(notes[0].text,
            "Vaultek-Server communication problem. DocTool 'stowage' waits up to 300 seconds "
            "for Vaultek-Server '127.0.0.1'");
  EXPECT_EQ(notes[1].id, "416");
  EXPECT_EQ(notes[1].text.rfind("DocTool 'stowage' reaches Vaultek-Server '127.0.0.1' again", 0),
            0u);
}

TEST_F(StowageE2E, AWaitThatRunsOutFailsTheDocumentsAndASignalEndsIt) {
  startServer();
  ASSERT_TRUE(server_->stop());
  // A two-second wait that runs out while the server is still down.
  writeCommon("DSC_RETRY_DSH_OPEN=1\nSTOWAGE_ARCHIVE_WAIT=2\n");
  std::string first = doc("1-first", "ARCHIVID A1\nCOMP data text/plain f.txt\n", {{"f.txt", "1"}});
  std::string second =
      doc("2-second", "ARCHIVID A1\nCOMP data text/plain f.txt\n", {{"f.txt", "2"}});
  EXPECT_EQ(runTestMode(pipeline_, 60), 1);
  EXPECT_EQ(result("1-first"), "error");
  EXPECT_EQ(result("2-second"), "error");
  // One wait, then each document fails at once with its own fault.
  std::vector<Notification> notes = notifications();
  // One wait notification (415) for the run, then a connect fault (408) for each document; the
  // second document does not wait again.
  ASSERT_EQ(notes.size(), 3u) << readFile(notifications_);
  EXPECT_EQ(notes[0].id, "415");
  EXPECT_EQ(notes[1].id, "408");
  EXPECT_EQ(notes[2].id, "408");

  // A long wait ends at a signal: the document fails, the tool stops.
  writeFile(notifications_, "");
  writeCommon("DSC_RETRY_DSH_OPEN=1\nSTOWAGE_ARCHIVE_WAIT=600\n");
  testPath_ = pipeline_;
  Child child({program(), "-test", "-testpath", pipeline_, "-logfile", log_}, toolEnv(),
              tmp_.path() + "/out", tmp_.path() + "/err");
  ASSERT_NE(testsupport::waitFor(log_, "waits up to 600 seconds", 20), "");
  // SIGTERM during the 600-second wait must end the tool with status 1 within five seconds.
  auto begin = time(nullptr);
  kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.wait(30), 1);
  EXPECT_LE(time(nullptr) - begin, 5);
}

TEST_F(StowageE2E, AReRunFindsTheArchivedDocumentsAndStoresNothingTwice) {
  startServer();
  std::string plain =
      doc("a-plain", "ARCHIVID A1\nRETENTION_PERIOD 30\nCOMP data text/plain f.txt\n",
          {{"f.txt", "plain"}});
  std::string member = doc("b-member", "ARCHIVID A1\nMETA_DOCUMENT\nCOMP data text/plain f.txt\n",
                           {{"f.txt", "member bytes"}});
  EXPECT_EQ(runTestMode(), 0) << out_;
  ASSERT_EQ(docids(plain).size(), 1u);
  ASSERT_EQ(docids(member).size(), 1u);
  std::string plainId = docids(plain)[0], memberId = docids(member)[0];
  ASSERT_NE(memberId.find("MTA"), std::string::npos);

  // The answer was lost: the pipeline hands both documents over again, as
  // they are now (the first run left no backup; one that an older version
  // left would take COMMANDS back to the state before it).
  for (const std::string& dir : {plain, member}) {
    // Without the backups each directory is as the finished run left it, DOCID line included.
    for (const char* backup : {"/COMMANDS.stowage", "/KWprotocol.stowage"})
      unlink((dir + backup).c_str());
  }
  EXPECT_EQ(runTestMode(), 0) << out_;
  EXPECT_EQ(result("a-plain"), "ok");
  EXPECT_EQ(result("b-member"), "ok");
  // The re-run finds the archived documents: the same ids, and no second DOCID line.
  EXPECT_EQ(docids(plain), std::vector<std::string>{plainId});
  EXPECT_EQ(docids(member), std::vector<std::string>{memberId});
  // The member's protocol grows by the re-run's own ok line.
  EXPECT_EQ(protocol(member), (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(readBack(memberId, "data"), "member bytes");
  EXPECT_EQ(readFile(notifications_), "");

  // A member whose file changed since cannot be stored again.
  writeFile(member + "/f.txt", "other bytes!");
  EXPECT_EQ(runTestMode(), 1) << out_;
  EXPECT_EQ(result("b-member"), "error");
  std::vector<std::string> lines = protocol(member);
  // Three lines: the two earlier oks and the fault.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("holds other bytes than the file"), std::string::npos) << lines[2];
  std::vector<Notification> notes = notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].id, "402");
  // The archived member still holds the first bytes.
  EXPECT_EQ(readBack(memberId, "data"), "member bytes");

  ASSERT_TRUE(server_->stop());
  const std::string requests = server_->logText();
  // The request counts show no further reservation and only the one member index request of the
  // first run.
  EXPECT_EQ(testsupport::countOf(requests, "/docids"), 2) << requests;
  EXPECT_EQ(testsupport::countOf(requests, "/mta?index="), 1) << requests;
}

TEST_F(StowageE2E, AnotherRunKeepsTheDocidAndAHalfDoneRunIsRecovered) {
  startServer();
  const std::string old = "ARCHIVID A1\nCOMP data text/plain f.txt\n";
  std::string again = doc("a-again", old, {{"f.txt", "first"}});
  // Left by a run that died while it wrote: a backup of the statements and
  // a torn COMMANDS.
  std::string half = doc("b-half", "ARCHIVID A1\nCOMP da", {{"f.txt", "second"}});
  // COMMANDS.stowage holds the statements before the torn write; the run takes them instead of the
  // torn COMMANDS.
  writeFile(half + "/COMMANDS.stowage", old);

  EXPECT_EQ(runTestMode(), 0) << out_;
  ASSERT_EQ(docids(again).size(), 1u);
  ASSERT_EQ(docids(half).size(), 1u);
  const std::string againId = docids(again)[0], halfId = docids(half)[0];
  // The recovered COMMANDS is the backup plus the new DOCID line.
  EXPECT_EQ(readFile(half + "/COMMANDS"), old + "DOCID " + halfId + "\n");
  EXPECT_EQ(readBack(halfId, "data"), "second");
  for (const std::string& dir : {again, half}) {
    // Neither the backup nor its temporary successor is left after a successful run.
    EXPECT_FALSE(testsupport::fileExists(dir + "/COMMANDS.stowage")) << dir;
    EXPECT_FALSE(testsupport::fileExists(dir + "/COMMANDS.stowage.new")) << dir;
  }

  // Handed over again as they are: each keeps its document id and is
  // stored under it, with no new id reserved.
  writeFile(again + "/f.txt", "changed");
  EXPECT_EQ(runTestMode(), 0) << out_;
  EXPECT_EQ(result("a-again"), "ok");
  EXPECT_EQ(result("b-half"), "ok");
  // Each COMMANDS still has exactly one DOCID line, the one from the first run.
  EXPECT_EQ(readFile(again + "/COMMANDS"), old + "DOCID " + againId + "\n");
  EXPECT_EQ(readFile(half + "/COMMANDS"), old + "DOCID " + halfId + "\n");
  EXPECT_EQ(protocol(again), (std::vector<std::string>{"ok", "ok"}));
  // The changed content is stored under the kept id.
  EXPECT_EQ(readBack(againId, "data"), "changed");
  EXPECT_EQ(readFile(notifications_), "");

  ASSERT_TRUE(server_->stop());
  const std::string requests = server_->logText();
  // Two reservations over both runs, one per document.
  EXPECT_EQ(testsupport::countOf(requests, "POST /archives/A1/docids"), 2) << requests;
  EXPECT_EQ(unusedReservations(), "0 reservation(s)\n");
}

// A 3 MiB file named by both COMP and CRC32 is checked from the data the transfer saw; other.bin,
// never sent, is read from disk for its checksum.
TEST_F(StowageE2E, ASentFileIsCheckedFromTheDataSentAndAnyOtherFileIsRead) {
  startServer();
  const std::string big = binaryBytes(3 * 1024 * 1024 + 5, 4), other = binaryBytes(1000, 5);
  std::string dir = doc("a-big",
                        "ARCHIVID A1\nCOMP data application/octet-stream big.bin\nCRC32 " +
                            crcOf(big) + " big.bin\nCRC32 " + crcOf(other) + " other.bin\n",
                        {{"big.bin", big}, {"other.bin", other}});
  ASSERT_EQ(runTestMode(), 0) << out_;
  EXPECT_EQ(protocol(dir), std::vector<std::string>{"ok"});
  EXPECT_EQ(readBack(docids(dir)[0], "data"), big);
  const std::string log = readFile(log_);
  // The log tells which way each checksum was taken.
  EXPECT_NE(log.find("file '" + dir + "/big.bin' is unchanged since it was sent"),
            std::string::npos);
  EXPECT_EQ(log.find("file '" + dir + "/other.bin' is unchanged since it was sent"),
            std::string::npos);
  EXPECT_NE(log.find("the CRC32-checksum of file '" + dir + "/other.bin' (" + crcOf(other) +
                     ") was successfully verified"),
            std::string::npos);
}

TEST_F(StowageE2E, AFailedDocumentGivesUpItsUnusedReservation) {
  startServer();
  std::string missing = doc("a-missing", "ARCHIVID A1\nCOMP data text/plain absent.txt\n", {});
  EXPECT_EQ(runTestMode(), 1) << out_;
  EXPECT_EQ(result("a-missing"), "error");
  EXPECT_TRUE(docids(missing).empty());
  ASSERT_TRUE(server_->stop());
  const std::string requests = server_->logText();
  // One id was reserved and given back with a DELETE after the transfer failed.
  EXPECT_EQ(testsupport::countOf(requests, "POST /archives/A1/docids"), 1) << requests;
  EXPECT_EQ(testsupport::countOf(requests, "DELETE /archives/A1/docids/"), 1) << requests;
  // Nothing is left in the archive, whichever engine keeps it.
  EXPECT_EQ(unusedReservations(), "0 reservation(s)\n");
}

TEST_F(StowageE2E, HttpsWithClientCertificateOnly) {
  std::string certs = tmp_.mkdir("certs");
  ASSERT_TRUE(makeTestCertificates(certs, "good"));
  ASSERT_TRUE(makeTestCertificates(certs, "other"));
  TestServer::Config config;
  config.certFile = certs + "/goodserver.pem";
  config.keyFile = certs + "/goodserver.key";
  // The server asks for client certificates signed by the good CA.
  config.extraArgs = {"--client-ca", certs + "/goodca.pem"};
  startServer(config);
  std::string https = "DSC_HTTP_MODE=https\nDSH_CA_FILE=" + certs + "/goodca.pem\n";
  struct Case {
    const char* name;
    std::string client;  // certificate prefix; "" none
    const char* result;
  } cases[] = {{"1-none", "", "error"}, {"2-other-ca", "other", "error"}, {"3-good", "good", "ok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty pipeline, so the run sees only its own document.
    std::filesystem::remove_all(pipeline_);
    tmp_.mkdir("pipeline");
    std::string dir = doc(c.name, "ARCHIVID A1\nCOMP data text/plain f.txt\n", {{"f.txt", c.name}});
    // Rewritten per case: HTTPS and the CA file always, the client certificate and key only when a
    // prefix is given.
    writeCommon(https + (c.client.empty() ? ""
                                          : "DSH_CERT_FILE=" + certs + "/" + c.client +
                                                "client.pem\nDSH_KEY_FILE=" + certs + "/" +
                                                c.client + "client.key\n"));
    runTestMode("", 60);
    EXPECT_EQ(result(c.name), c.result) << out_;
    EXPECT_EQ(docids(dir).size(), std::string(c.result) == "ok" ? 1u : 0u);
  }
}

TEST_F(StowageE2E, ServerModeWithTwoToolProcessesUnderKwsim) {
  startServer();
  writeCommon("STOWAGE_FIGURES_EVERY=1\n");
  std::vector<std::string> good;
  // Odd-numbered documents are META_DOCUMENT members, even ones plain documents.
  for (int i = 0; i < 8; ++i) {
    good.push_back(doc(
        "d" + std::to_string(i),
        "ARCHIVID A1\nCOMP data text/plain f.txt\n" + std::string(i % 2 ? "META_DOCUMENT\n" : ""),
        {{"f.txt", "document " + std::to_string(i)}}));
  }
  // No files are written, so missing.txt does not exist and this order fails.
  std::string fault = doc("e-fault", "ARCHIVID A1\nCOMP data text/plain missing.txt\n");

  const std::string simOut = tmp_.path() + "/sim.out";
  // The simulator hands the pipeline's documents to tools of type stowage, sends two control
  // messages and exits when done.
  Child sim({testsupport::buildDir() + "/kwsim/kwsim", "-dir", pipeline_, "-type", "stowage",
             "-ctrl", "13:updtime 120", "-ctrl", "15:print", "-end-exit", "-timeout", "60"},
            {}, simOut, tmp_.path() + "/sim.err");
  // The first output line announces the port the simulator listens on.
  std::string first = testsupport::waitFor(simOut, "\n", 10);
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  // atoi reads the number that follows "port ".
  const std::string port = std::to_string(atoi(first.c_str() + 5));
  std::vector<std::unique_ptr<Child>> tools;
  // Two tool processes connect to the same port and share the orders.
  for (int i = 0; i < 2; ++i) {
    tools.push_back(std::make_unique<Child>(
        std::vector<std::string>{program(), "-kwhost", "127.0.0.1", "-P", port, "-logfile",
                                 tmp_.path() + "/tool" + std::to_string(i) + ".log"},
        toolEnv(), tmp_.path() + "/tool" + std::to_string(i) + ".out",
        tmp_.path() + "/tool" + std::to_string(i) + ".err"));
  }
  EXPECT_EQ(sim.wait(60), 0) << readFile(simOut);
  std::string out = readFile(simOut);
  // Normally both tools register before the last order is answered; on a
  // slow machine the second one may come too late and find no server.
  int registered = testsupport::countOf(out, "hi type=stowage addr=127.0.0.1");
  EXPECT_GE(registered, 1) << out;
  for (auto& tool : tools) {
    int status = tool->wait(20);
    // Exit statuses are checked only when both tools registered.
    if (registered == 2) {
      EXPECT_EQ(status, 0) << tool->err();
    }
  }
  for (const std::string& dir : good) {
    EXPECT_NE(out.find("op tool=stowage path=" + dir +
                       " operation=ok comment=document has been processed answer=0"),
              std::string::npos)
        << dir << "\n"
        << out;
    EXPECT_EQ(protocol(dir), std::vector<std::string>{"ok"});
    ASSERT_EQ(docids(dir).size(), 1u);
    // The last character of the directory name is the digit i; its character code has the same
    // parity, so odd ones were members, stored under META_DOCUMENT.
    EXPECT_EQ(readBack(docids(dir)[0], dir.back() % 2 ? "META_DOCUMENT" : "data"),
              "document " + std::string(1, dir.back()));
  }
  EXPECT_NE(out.find("op tool=stowage path=" + fault +
                     " operation=error comment=could not process document answer=0"),
            std::string::npos)
      << out;
  std::vector<Notification> notes = notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].id, "402");
  // The control word reaches the tool; the print-out hides the password.
  EXPECT_NE(out.find("ctrl tool=stowage command=13 message='updtime 120' reply=1"),
            std::string::npos)
      << out;
  // The printout goes to stderr, and either tool may have got the message, so both are searched.
  std::string printed = tools[0]->err() + tools[1]->err();
  EXPECT_NE(printed.find("    VL_DS_UPDATE_TIME:         '120'\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("    ARCHIVEPASSWORD:           ********\n"), std::string::npos);
  // With STOWAGE_FIGURES_EVERY=1 each tool writes its figures after every
  // order: nine lines in all, the fault among them.
  std::string logs = readFile(tmp_.path() + "/tool0.log") + readFile(tmp_.path() + "/tool1.log");
  // Eight good orders and one fault give nine figures lines across both logs.
  EXPECT_EQ(testsupport::countOf(logs, "figures: "), 9) << logs;
  EXPECT_NE(logs.find(" 1 failed, "), std::string::npos);
}

TEST_F(StowageE2E, ArchiveServerFaultsEndTheDocumentOnly) {
  TestServer::Config config;
  // The server is given injected faults for the id reservation, for member requests and for two
  // component paths.
  config.extraArgs = {"--test-error", "1:POST /archives/A1/docids",
                      "--test-error", "0:/mta",
                      "--test-error", "0:comps/failing",
                      "--test-drop",  "0:comps/lost?mode=create"};
  startServer(config);
  writeCommon("DSH_READ_TIMEOUT=0\n");
  std::string a = doc("a-open", "ARCHIVID A1\nCOMP data text/plain f.txt\n", {{"f.txt", "a"}});
  std::string b =
      doc("b-member", "ARCHIVID A1\nMETA_DOCUMENT\nCOMP data text/plain f.txt\n", {{"f.txt", "b"}});
  std::string c =
      doc("c-transfer", "ARCHIVID A1\nCOMP data text/plain f.txt\nCOMP failing text/plain f.txt\n",
          {{"f.txt", "c"}});
  // No create reaches the store; an update would store the component
  // without its retention period.
  std::string lost =
      doc("c2-lost", "ARCHIVID A1\nRETENTION_PERIOD 30\nCOMP lost text/plain f.txt\n",
          {{"f.txt", "lost"}});
  std::string d = doc("d-good", "ARCHIVID A1\nCOMP data text/plain f.txt\n", {{"f.txt", "d"}});
  EXPECT_EQ(runTestMode(), 1) << out_;

  struct Expected {
    std::string dir, lineStart, id, argument;
  } expected[] = {
      {a, "ERROR: dscOpenDoc(docid='',archive_id='A1',type='') failed: '", "401", "A1"},
      {b,
       "ERROR: dscMtaCpComp2(archive_id='A1',pool='',name='data',type='text/plain',file='" + b +
           "/f.txt',app_type='',retention_period='') failed: '",
       "402", "A1"},
      {c,
       "ERROR: dscCpComp2(archive_id='A1',pool='',name='failing',type='text/plain',file='" + c +
           "/f.txt',app_type='',timestamp='',retention_period='',storage_tier='') failed: '",
       "402", "A1"},
      {lost,
       "ERROR: dscCpComp2(archive_id='A1',pool='',name='lost',type='text/plain',file='" + lost +
           "/f.txt',app_type='',timestamp='',retention_period='30',storage_tier='') failed: "
           "'component 'lost' of document '",
       "402", "A1"},
  };
  std::vector<Notification> notes = notifications();
  // Four faulty documents, four notifications; d-good goes through after them.
  ASSERT_EQ(notes.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    std::vector<std::string> lines = protocol(expected[i].dir);
    ASSERT_EQ(lines.size(), 1u) << expected[i].dir;
    EXPECT_EQ(lines[0].substr(0, expected[i].lineStart.size()), expected[i].lineStart);
    EXPECT_EQ(notes[i].id, expected[i].id);
    EXPECT_NE(notes[i].text.find("'" + expected[i].argument + "'"), std::string::npos);
    EXPECT_TRUE(docids(expected[i].dir).empty());
  }
  EXPECT_EQ(protocol(d), std::vector<std::string>{"ok"});
  ASSERT_EQ(docids(d).size(), 1u);
  EXPECT_EQ(readBack(docids(d)[0], "data"), "d");
  // No update stored the lost component without its retention period.
  ASSERT_TRUE(server_->stop());
  EXPECT_EQ(server_->logText().find("/comps/lost?mode=update"), std::string::npos);
}

TEST_F(StowageE2E, DataChangedOnTheWayFailsTheDocumentAndTheNextGoesOn) {
  startServer();
  BitFlipProxy proxy(server_->dsPort(), "FLIP-HERE!");
  ASSERT_TRUE(proxy.start());
  // Written by hand so the data port is the proxy's while the admin port stays the server's.
  writeFile(config_ + "/setup/COMMON.Setup",
            "ALHOST=127.0.0.1\nDSC_HTTP_DS_PORT=" + std::to_string(proxy.port()) +
                "\nDSC_ADMS_PORT=" + std::to_string(server_->admsPort()) +
                "\nNOTIFY_FILE=" + notifications_ + "\nLOGLEVEL=9\n" + credentials());
  std::string content = "a page that FLIP-HERE! goes through a faulty line\n";
  std::string a =
      doc("a-changed", "ARCHIVID A1\nCOMP data text/plain f.txt\n", {{"f.txt", content}});
  // Same content, marker included, yet it must arrive intact.
  std::string b = doc("b-good", "ARCHIVID A1\nCOMP data text/plain f.txt\n", {{"f.txt", content}});
  EXPECT_EQ(runTestMode(), 1) << out_;
  EXPECT_TRUE(proxy.flipped());

  std::vector<std::string> lines = protocol(a);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].compare(0, 7, "ERROR: "), 0) << lines[0];
  // The fault names the digest mismatch.
  EXPECT_NE(lines[0].find("digest-mismatch"), std::string::npos) << lines[0];
  EXPECT_TRUE(docids(a).empty());
  EXPECT_EQ(notifications().size(), 1u);

  EXPECT_EQ(protocol(b), std::vector<std::string>{"ok"});
  ASSERT_EQ(docids(b).size(), 1u);
  EXPECT_EQ(readBack(docids(b)[0], "data"), content);
  // The log shows what was sent.
  Sha256 sha;
  // The log records the SHA-256 of what was stored, which must equal the digest of the file's
  // content.
  sha.update(content.data(), content.size());
  EXPECT_NE(readFile(log_).find("component 'data' of document '" + docids(b)[0] +
                                "' stored, SHA-256 " + sha.finish()),
            std::string::npos);
}

// True once a file of the server's incoming area holds more than 1 MiB.
// Checked in process, so the cut comes within milliseconds of the upload's
// start and long before a 1 GiB upload can end.
bool receiving(const std::string& incoming) {
  // Errors of the iteration or of a size query count as not receiving instead of throwing.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(incoming, error)) {
    std::error_code sizeError;
    // 1u << 20 is 1 MiB.
    if (entry.is_regular_file(sizeError) && entry.file_size(sizeError) > (1u << 20) && !sizeError)
      return true;
  }
  return false;
}

TEST_F(StowageE2E, ComponentVanishingDuringTheTransferIsNotArchived) {
  if (testEngine() == "rados")
    GTEST_SKIP() << "the cut is timed by the file engine's incoming files (root/tmp)";
  startServer();
  std::string dir = doc("a-shrinking", "ARCHIVID A1\nCOMP data application/octet-stream big.bin\n",
                        {{"big.bin", ""}});
  std::string next =
      doc("b-next", "ARCHIVID A1\nCOMP data text/plain f.txt\n", {{"f.txt", "next"}});
  const std::string big = dir + "/big.bin";
  // truncate grows the empty file to 1 GiB without writing any data.
  ASSERT_EQ(truncate(big.c_str(), 1024L << 20), 0);  // sparse, 1 GiB

  testPath_ = pipeline_;
  Child child({program(), "-test", "-testpath", pipeline_, "-logfile", log_}, toolEnv(),
              tmp_.path() + "/out", tmp_.path() + "/err");
  // Cut the file once the server has begun to receive it.
  const std::string incoming = server_->root() + "/tmp";
  bool cut = false;
  // Polls every 2 ms for up to 30 seconds.
  for (double end = testsupport::now() + 30; !cut && testsupport::now() < end;) {
    if (receiving(incoming)) {
      // Gone first, then cut short: the upload in progress reads past the
      // new end, and the second attempt finds no file. (Cutting first left
      // a moment in which the second attempt could send the short file.)
      int fd = open(big.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(unlink(big.c_str()), 0);
      ASSERT_EQ(ftruncate(fd, 4096), 0);
      close(fd);
      cut = true;
    } else {
      usleep(2000);
    }
  }
  ASSERT_TRUE(cut) << "the upload was not seen";
  EXPECT_EQ(child.wait(120), 1);
  out_ = child.out();
  EXPECT_EQ(result("a-shrinking"), "error");
  std::vector<std::string> lines = protocol(dir);
  ASSERT_EQ(lines.size(), 1u);
  // The transfer fails at the client call, and nothing is archived for the document.
  EXPECT_EQ(lines[0].rfind("ERROR: dscCpComp2(archive_id='A1'", 0), 0u) << lines[0];
  std::vector<Notification> notes = notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].id, "402");
  EXPECT_TRUE(docids(dir).empty());
  // The following document is archived normally.
  EXPECT_EQ(result("b-next"), "ok");
  ASSERT_EQ(docids(next).size(), 1u);
  EXPECT_EQ(readBack(docids(next)[0], "data"), "next");
}

// Files a statement may not name: outside the document directory and the
// allowed directories, or the tool's own key file and setup packages even
// where they lie in an allowed directory. Each such document ends with one
// line and one notification before the archive is asked for anything; the
// allowed places still work.
TEST_F(StowageE2E, StatementsReadOnlyTheDocumentAndTheAllowedDirectories) {
  startServer();
  const std::string secret = tmp_.mkdir("secret") + "/outside.txt";
  writeFile(secret, "outside secret");
  const std::string shared = tmp_.mkdir("shared");
  writeFile(shared + "/shared.txt", "shared data");
  // The tool's key file lies in an allowed directory: the key the
  // credentials were encrypted with.
  const std::string key = shared + "/bfkey";
  // The key the credentials are encrypted with is made in the allowed directory and named by
  // BFKEYFILE below.
  ASSERT_FALSE(
      testsupport::archiveCredentials(key, TestServer::kUser, TestServer::kPassword).empty());
  const std::string common = config_ + "/setup/COMMON.Setup";
  // Two allowed directories separated by a comma and a blank; the setup directory is one of them,
  // yet its package files stay refused.
  writeCommon("BFKEYFILE=" + key + "\nSTOWAGE_ALLOWED_DIRS=" + shared + ", " + config_ +
              "/setup\n");
  // The protocol names the resolved path, so the expectation uses the canonical one, symlinks in
  // the temporary path included.
  const std::string realSecret = std::filesystem::canonical(secret).string();

  const std::string ok = "ARCHIVID A1\nCOMP data text/plain f.txt\n";
  const std::string transfer =
      "Vaultek-Server communication problem. DocTool 'stowage' cannot transfer component to "
      "archive 'A1'";
  const std::string outside =
      "lies outside the document directory and the allowed directories "
      "(STOWAGE_ALLOWED_DIRS); it resolves to '";
  const std::string configFile =
      "is a configuration file of this tool (its key file or a setup package)";
  struct PathCase {
    std::string name;
    std::string commands;
    std::string line;  // the whole protocol line, @ for the directory
    std::string id;
    std::string text;
  };
  // Each case names a file another way: through "..", absolutely, through a symlink, as the key
  // file, as a setup package, through a hard link to a package, as a second component, as a
  // member, as a time stamp file or in CRC32.
  std::vector<PathCase> cases = {
      {"comp-dotdot", "ARCHIVID A1\nCOMP data text/plain ../../secret/outside.txt\n",
       "ERROR: the file '@/../../secret/outside.txt' of component 'data' " + outside + realSecret +
           "'; it cannot be transferred to archive 'A1'",
       "402", transfer},
      {"comp-absolute", "ARCHIVID A1\nCOMP data text/plain " + secret + "\n",
       "ERROR: the file '" + secret + "' of component 'data' " + outside + realSecret +
           "'; it cannot be transferred to archive 'A1'",
       "402", transfer},
      {"comp-link-to-shadow", "ARCHIVID A1\nCOMP data text/plain shadow\n",
       "ERROR: the file '@/shadow' of component 'data' " + outside +
           "/etc/shadow'; it cannot be transferred to archive 'A1'",
       "402", transfer},
      {"comp-key-file", "ARCHIVID A1\nCOMP data text/plain " + key + "\n",
       "ERROR: the file '" + key + "' of component 'data' " + configFile +
           "; it cannot be transferred to archive 'A1'",
       "402", transfer},
      {"comp-setup-package", "ARCHIVID A1\nCOMP data text/plain " + common + "\n",
       "ERROR: the file '" + common + "' of component 'data' " + configFile +
           "; it cannot be transferred to archive 'A1'",
       "402", transfer},
      {"comp-link-to-package", "ARCHIVID A1\nCOMP data text/plain hard\n",
       "ERROR: the file '@/hard' of component 'data' " + configFile +
           "; it cannot be transferred to archive 'A1'",
       "402", transfer},
      {"comp-second-outside", ok + "COMP note text/plain ../../secret/outside.txt\n",
       "ERROR: the file '@/../../secret/outside.txt' of component 'note' " + outside + realSecret +
           "'; it cannot be transferred to archive 'A1'",
       "402", transfer},
      {"meta-outside", "ARCHIVID A1\nMETA_DOCUMENT\nCOMP data text/plain " + secret + "\n",
       "ERROR: the file '" + secret + "' of component 'data' " + outside + realSecret +
           "'; it cannot be transferred to archive 'A1'",
       "402", transfer},
      {"timestamp-package", ok + "COMP_TIMESTAMP_FILE data " + common + "\n",
       "ERROR: the timestamp couldn't be read from file '" + common +
           "' in document '@': the file '" + common + "' " + configFile,
       "411",
       "DocTool 'stowage' couldn't read timestamp from file '<" + common + ">' in document 'DIR'"},
      {"timestamp-outside", ok + "COMP_TIMESTAMP_FILE data ../../secret/outside.txt\n",
       "ERROR: the timestamp couldn't be read from file '../../secret/outside.txt' in document "
       "'@': the file '@/../../secret/outside.txt' " +
           outside + realSecret + "'",
       "411",
       "DocTool 'stowage' couldn't read timestamp from file '../../secret/outside.txt' in "
       "document 'DIR'"},
      {"crc-outside", ok + "CRC32 1 " + secret + "\n",
       "ERROR: the file '" + secret + "' cannot be opened for reading; it " + outside + realSecret +
           "'",
       "407", "DocTool 'stowage' cannot open file '" + secret + "'"},
      {"crc-shadow", ok + "CRC32 1 /etc/shadow\n",
       "ERROR: the file '/etc/shadow' cannot be opened for reading; it " + outside + "/etc/shadow'",
       "407", "DocTool 'stowage' cannot open file '/etc/shadow'"},
  };
  std::vector<std::string> dirs;
  for (size_t i = 0; i < cases.size(); ++i) {
    char prefix[24];
    snprintf(prefix, sizeof prefix, "%02zu-", i);
    std::string dir = doc(prefix + cases[i].name, cases[i].commands, {{"f.txt", "F"}}, "bad");
    // Every directory gets both links, so any case may name them.
    ASSERT_EQ(symlink("/etc/shadow", (dir + "/shadow").c_str()), 0);
    // The hard link has a name of its own but is the package file, and it is refused as a
    // configuration file.
    ASSERT_EQ(link(common.c_str(), (dir + "/hard").c_str()), 0);
    dirs.push_back(dir);
  }
  EXPECT_EQ(runTestMode(tmp_.path() + "/bad"), 1) << out_;
  std::vector<Notification> notes = notifications();
  ASSERT_EQ(notes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const PathCase& c = cases[i];
    std::string line = c.line;
    // Each '@' in the expected line stands for the document directory.
    for (size_t p = line.find('@'); p != std::string::npos; p = line.find('@', p + 1))
      line.replace(p, 1, dirs[i]);
    EXPECT_EQ(protocol(dirs[i]), std::vector<std::string>{line}) << c.name;
    EXPECT_EQ(notes[i].id, c.id) << c.name;
    EXPECT_EQ(notes[i].text, replaceDir(c.text, dirs[i])) << c.name;
    EXPECT_TRUE(docids(dirs[i]).empty()) << c.name;
    EXPECT_EQ(result(dirs[i].substr(testPath_.size() + 1)), "error") << c.name;
  }

  // The allowed directory and a link that stays inside the document.
  std::string good = doc("good",
                         "ARCHIVID A1\nCOMP data text/plain " + shared +
                             "/shared.txt\nCOMP note text/plain inner\nCRC32 " +
                             crcOf("shared data") + " " + shared + "/shared.txt\n",
                         {{"sub/n.txt", "inner note"}}, "fine");
  // A relative symlink that stays inside the document is allowed.
  ASSERT_EQ(symlink("sub/n.txt", (good + "/inner").c_str()), 0);
  EXPECT_EQ(runTestMode(tmp_.path() + "/fine"), 0) << out_;
  EXPECT_EQ(protocol(good), std::vector<std::string>{"ok"});
  ASSERT_EQ(docids(good).size(), 1u);
  EXPECT_EQ(readBack(docids(good)[0], "data"), "shared data");
  EXPECT_EQ(readBack(docids(good)[0], "note"), "inner note");

  // Only the good document reserved an id and sent components.
  ASSERT_TRUE(server_->stop());
  const std::string requests = server_->logText();
  // One reservation and two uploads, all for the good document, and no member request.
  EXPECT_EQ(testsupport::countOf(requests, "/docids"), 1) << requests;
  EXPECT_EQ(testsupport::countOf(requests, "PUT /archives/"), 2) << requests;
  EXPECT_EQ(requests.find("META_DOCUMENT"), std::string::npos) << requests;
}

}  // namespace

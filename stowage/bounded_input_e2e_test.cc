// What a hostile or runaway document costs the tool and the archive: a
// COMMANDS file beyond the limits is refused before the archive is asked
// for anything, a component named by many checks is asked for once, and a
// stop by signal ends the document in hand at its next step. stowage runs in
// test mode against a dsserver on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "dsserver/testing/testsupport_server.h"
#include "kwsim/testsupport.h"
#include "libbf/testsupport_credentials.h"

namespace {

using testsupport::Child;
using testsupport::countOf;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::writeFile;

class BoundedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline_ = tmp_.mkdir("pipeline");
    config_ = tmp_.mkdir("config");
    tmp_.mkdir("config/setup");
    server_ = std::make_unique<TestServer>(TestServer::Config{});
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    writeCommon("");
  }

  void writeCommon(const std::string& extra) {
    writeFile(config_ + "/setup/COMMON.Setup",
              "ALHOST=127.0.0.1\nDSC_HTTP_DS_PORT=" + std::to_string(server_->dsPort()) +
                  "\nDSC_ADMS_PORT=" + std::to_string(server_->admsPort()) +
                  "\nNOTIFY_FILE=" + notifications() + "\nLOGLEVEL=9\n" +
                  testsupport::archiveCredentialLines(tmp_.path() + "/bfkey", TestServer::kUser,
                                                      TestServer::kPassword) +
                  extra);
  }

  std::string doc(const std::string& name, const std::string& commands,
                  const std::string& file = "data") {
    std::string dir = tmp_.mkdir("pipeline/" + name);
    writeFile(dir + "/COMMANDS", commands);
    writeFile(dir + "/f.txt", file);
    return dir;
  }

  std::unique_ptr<Child> startTestRun() {
    return std::make_unique<Child>(
        std::vector<std::string>{testsupport::buildDir() + "/stowage/stowage", "-test", "-testpath",
                                 pipeline_, "-logfile", log()},
        std::vector<std::string>{"CONFIG=" + config_}, tmp_.path() + "/out", tmp_.path() + "/err");
  }

  std::string notifications() const { return tmp_.path() + "/notifications"; }
  std::string log() const { return tmp_.path() + "/stowage.log"; }

  // The fields of each notification line.
  std::vector<std::vector<std::string>> notes() const {
    std::vector<std::vector<std::string>> all;
    for (const std::string& line : splitLines(readFile(notifications()))) {
      std::vector<std::string> f;
      size_t start = 0;
      for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        f.push_back(line.substr(start, tab - start));
      f.push_back(line.substr(start));
      all.push_back(f);
    }
    return all;
  }

  std::string lastProtocolLine(const std::string& dir) const {
    std::vector<std::string> lines = splitLines(readFile(dir + "/KWprotocol"));
    return lines.empty() ? "" : lines.back();
  }

  TempDir tmp_;
  std::string pipeline_, config_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(BoundedInput, CommandsBeyondTheLimitsAreRefusedBeforeTheArchiveIsAsked) {
  const std::string metrics = tmp_.path() + "/stowage-1.prom";
  writeCommon(
      "STOWAGE_COMMANDS_MAX_BYTES=4096\nSTOWAGE_COMMANDS_MAX_STATEMENTS=100\n"
      "STOWAGE_METRICS_FILE=" +
      metrics + "\n");
  const std::string head = "ARCHIVID A1\nCOMP data text/plain f.txt\n";
  std::string filler;
  for (int i = 0; i < 98; ++i) filler += "X\n";
  struct {
    std::string name, commands, why;  // why: empty for "ok"
  } cases[] = {
      {"a-at-the-limits", head + filler, ""},
      {"b-one-statement-more", head + filler + "X\n", "more than the 100 statements allowed"},
      {"c-too-many-bytes", head + std::string(5000, 'Y') + "\n",
       "5040 bytes, more than the 4096 allowed"},
  };
  for (const auto& c : cases) doc(c.name, c.commands);
  auto run = startTestRun();
  ASSERT_EQ(run->wait(60), 1) << run->out() << run->err();

  auto all = notes();
  ASSERT_EQ(all.size(), 2u) << readFile(notifications());
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = pipeline_ + "/" + c.name;
    std::string commands = readFile(dir + "/COMMANDS");
    if (c.why.empty()) {
      EXPECT_EQ(lastProtocolLine(dir).substr(lastProtocolLine(dir).find("] ") + 2), "ok");
      EXPECT_NE(commands.find("\nDOCID "), std::string::npos);
      continue;
    }
    EXPECT_EQ(commands, c.commands);  // nothing written back
    std::string line = lastProtocolLine(dir);
    EXPECT_NE(line.find("ERROR: the file " + dir + "/COMMANDS is refused: it has "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    const auto& note = all[refused++];
    ASSERT_EQ(note.size(), 8u);
    EXPECT_EQ(note[3], "412");
    EXPECT_EQ(note[6], dir);
  }
  // The metrics file counts them for the textfile collector.
  std::string text = readFile(metrics);
  EXPECT_NE(text.find("stowage_documents_total{doctool=\"stowage-1\",result=\"ok\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("stowage_documents_total{doctool=\"stowage-1\",result=\"error\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("stowage_bytes_sent_total{doctool=\"stowage-1\"} 4\n"), std::string::npos)
      << text;
  // Only the document within the limits reached the archive.
  ASSERT_TRUE(server_->stop());
  EXPECT_EQ(countOf(server_->logText(), "mode=create"), 1) << server_->logText();
}

TEST_F(BoundedInput, ComponentNamedByManyChecksIsAskedForOnce) {
  const std::string data = "payload";
  uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                    static_cast<uInt>(data.size()));
  std::string commands = "ARCHIVID A1\nCOMP data text/plain f.txt\n";
  for (int i = 0; i < 5000; ++i)
    commands += "COMP_VERIFY data 7\nCRC32 " + std::to_string(crc) + " f.txt\n";
  std::string dir = doc("a-repeated", commands, data);
  auto run = startTestRun();
  ASSERT_EQ(run->wait(60), 0) << run->out() << run->err();
  EXPECT_NE(readFile(dir + "/COMMANDS").find("\nDOCID "), std::string::npos);
  ASSERT_TRUE(server_->stop());
  EXPECT_EQ(countOf(server_->logText(), "/comps/data/status"), 1) << server_->logText();
  // The file was read once for all its CRC32 statements.
  EXPECT_EQ(countOf(readFile(log()), "CRC32-checksum of file"), 1);
}

// SIGTERM in the middle of a document with many components: the document
// ends at the next component, is answered "error" and left to the archive
// client (which removes what was not committed), COMMANDS keeps no
// DOCID, and the process ends within 2 s.
TEST_F(BoundedInput, StopBySignalEndsTheDocumentInHandAtItsNextStep) {
  std::string commands = "ARCHIVID A1\n";
  for (int i = 0; i < 3000; ++i) commands += "COMP c" + std::to_string(i) + " text/plain f.txt\n";
  std::string dir = doc("a-many", commands);
  doc("b-next", "ARCHIVID A1\nCOMP data text/plain f.txt\n");
  auto run = startTestRun();
  ASSERT_NE(testsupport::waitFor(log(), "parse COMMAND: COMP='c50'", 60), "") << run->err();
  double sent = testsupport::now();
  run->signal(SIGTERM);
  int status = run->wait(10);
  double took = testsupport::now() - sent;
  EXPECT_EQ(status, 1) << run->err();  // a test run cut short
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(readFile(dir + "/COMMANDS"), commands);
  std::string line = lastProtocolLine(dir);
  EXPECT_NE(line.find("ERROR: the tool was asked to stop (signal SIGTERM); document '" + dir +
                      "' is given up"),
            std::string::npos)
      << line;
  auto all = notes();
  ASSERT_EQ(all.size(), 1u) << readFile(notifications());
  EXPECT_EQ(all[0][3], "414");
  EXPECT_EQ(all[0][4], "WRN");
  EXPECT_EQ(all[0][6], dir);
  EXPECT_NE(all[0][7], "");  // the id of the document that was given up
  // The next document was never started.
  EXPECT_EQ(readFile(pipeline_ + "/b-next/KWprotocol"), "");
  EXPECT_NE(readFile(log()).find("got signal SIGTERM (15), stopping"), std::string::npos);
  // Not a component more was sent after the signal.
  ASSERT_TRUE(server_->stop());
  EXPECT_LT(countOf(server_->logText(), "?mode=create"), 3000);
}

}  // namespace

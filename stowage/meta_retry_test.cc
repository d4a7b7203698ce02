// The meta document renewal of the archiving flow: appending a member to the
// open meta document fails half-way (-1), so the tool starts a new meta
// document and tries once more. Only the RPC transport can fail this way;
// the scripted RPC double makes it happen.
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libdsc2/testsupport_fixture.h"
#include "libdt/document.h"
#include "stowage/stowage.h"

namespace {

using rpcdouble::server;

class MetaRetryTest : public dsctest::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    rpcdouble::reset();
    server().archiveList = "hostA A1 P1 * ^ ^ ^\n";
    setenv("DSC_HTTP", "no", 1);
    setenv("DSHOST", "admhost", 1);
    setenv("ARCHIVEUSER", "archuser", 1);
    setenv("ARCHIVEPASSWORD", "secret", 1);
    setenv("NOTIFY_FILE", tmp_.file("notifications").c_str(), 1);
    tool_ = new Stowage;
    tool_->toolType = "stowage";
    tool_->readEnvironment();
  }
  void TearDown() override {
    delete tool_;
    for (const char* key : {"DSHOST", "ARCHIVEUSER", "ARCHIVEPASSWORD", "NOTIFY_FILE"})
      unsetenv(key);
    dscExit();
    ClientTest::TearDown();
    rpcdouble::reset();
  }

  // A meta document member with its one component; returns its directory.
  std::string member(const std::string& name, const std::string& data) {
    std::string dir = tmp_.file(name);
    EXPECT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    dsctest::writeFile(dir + "/COMMANDS",
                       "ARCHIVID A1\nDOCTYPE T\nMETA_DOCUMENT\nCOMP data text/plain f.txt\n");
    dsctest::writeFile(dir + "/f.txt", data);
    return dir;
  }

  // What the framework does for one document: service, then write back.
  int work(const std::string& dir) {
    tool_->createDocument(dir, "stowage");
    int r = tool_->service(dir.c_str());
    tool_->currentDocument->closeAll();
    delete tool_->currentDocument;
    tool_->currentDocument = nullptr;
    return r;
  }

  std::string docid(const std::string& dir) {
    std::string commands = dsctest::readFile(dir + "/COMMANDS");
    size_t p = commands.find("DOCID ");
    if (p == std::string::npos) return "";
    return commands.substr(p + 6, commands.find('\n', p) - p - 6);
  }

  std::string protocol(const std::string& dir) {
    std::string text = dsctest::readFile(dir + "/KWprotocol");
    size_t p = text.find("] ");
    return p == std::string::npos ? text : text.substr(p + 2);
  }

  Stowage* tool_ = nullptr;
};

std::string base(const std::string& id) { return id.substr(0, id.find("MTA")); }

TEST_F(MetaRetryTest, HalfAppendedMemberGoesIntoANewMetaDocument) {
  std::string first = member("m1", "first");
  ASSERT_EQ(work(first), 1) << protocol(first);
  ASSERT_EQ(docid(first).substr(docid(first).size() - 10), "MTA0000001");

  rpcdouble::failNext("dsn_appendFile");
  std::string second = member("m2", "second");
  EXPECT_EQ(work(second), 1) << protocol(second);
  // The id comes from the second open: member 1 of a new meta document.
  std::string id = docid(second);
  EXPECT_EQ(id, base(id) + "MTA0000001");
  EXPECT_NE(base(id), base(docid(first)));
  EXPECT_EQ(server().docs[base(id)].comps["META_DOCUMENT"].data, "second");
  EXPECT_EQ(protocol(second), "ok\n");
  EXPECT_EQ(dsctest::readFile(tmp_.file("notifications")), "");
}

TEST_F(MetaRetryTest, FailedRetryIsTheFaultOfTheFirstAttempt) {
  ASSERT_EQ(work(member("m1", "first")), 1);
  rpcdouble::failNext("dsn_appendFile");
  rpcdouble::failNext("dsn_compWrite");
  std::string second = member("m2", "second");
  EXPECT_EQ(work(second), 0);
  EXPECT_EQ(docid(second), "");
  std::string line = protocol(second);
  EXPECT_EQ(line.rfind("ERROR: dscMtaCpComp2(archive_id='A1',pool='',name='data',type='text/plain',"
                       "file='" +
                           second + "/f.txt',app_type='',retention_period='') failed: '",
                       0),
            0u)
      << line;
  std::string notes = dsctest::readFile(tmp_.file("notifications"));
  EXPECT_NE(notes.find("\t402\tERR\t"), std::string::npos) << notes;
  EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 1);
}

}  // namespace

// The audit chain: what it writes, and that verify finds every kind of
// tampering, across rotations and after a crash cut a record short.
#include "dsserver/audit/audit_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "dsserver/audit/audit_verify.h"
#include "dsserver/store/fileio.h"

namespace {

// Each test gets a fresh temporary directory; the live file lies in its "audit" subdirectory,
// which open must create.
class AuditLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/audit-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/audit/audit.log";
  }
  void TearDown() override { fileio::removeTree(dir_); }

  // Client, transport and document vary with i, so every record differs; odd i gives "rpc", even i
  // "http".
  static AuditEvent event(int i) {
    AuditEvent e;
    e.user = "archuser";
    e.client = "127.0.0.1:4000" + std::to_string(i % 10);
    e.transport = i % 2 ? "rpc" : "http";
    e.action = "create";
    e.archive = "A1";
    e.document = "doc" + std::to_string(i);
    e.component = "data";
    e.size = 100 + i;
    e.sha256 = std::string(64, 'a');
    return e;
  }
  // Appends records `from`..`to` - 1 through a log opened for them.
  void appendRecords(int from, int to, int64_t rotate = int64_t{64} << 20) {
    // The log is destroyed when this returns, so each call is one open, append, close cycle, the
    // same as a server restart.
    std::string error;
    auto log = AuditFile::open(path_, rotate, &error);
    ASSERT_NE(log, nullptr) << error;
    for (int i = from; i < to; ++i) ASSERT_TRUE(log->append(event(i), &error)) << error;
  }
  std::string text(const std::string& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> lines(const std::string& path) const {
    std::vector<std::string> out;
    std::istringstream in(text(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Rewrites a file line by line with line ends, to put tampered lines in place of the real ones.
  void writeLines(const std::string& path, const std::vector<std::string>& ls) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& l : ls) out << l << "\n";
  }

  std::string dir_, path_;
};

TEST_F(AuditLogTest, RecordsEveryFieldOnOneLineAndVerifiesWhole) {
  std::string error;
  {
    auto log = AuditFile::open(path_, int64_t{64} << 20, &error);
    ASSERT_NE(log, nullptr) << error;
    AuditEvent odd = event(1);
    // A line end and a forged "n=1" inside a value must stay in one field: encode escapes the line
    // end and spaces, so the file still holds exactly two lines.
    odd.user = "evil\nn=1 forged";  // a name that tries to break the line
    odd.component = "a b%c=d";
    // A size of -1 and an empty sha256 come out as empty fields.
    odd.size = -1;
    odd.sha256.clear();
    ASSERT_TRUE(log->append(odd, &error)) << error;
    ASSERT_TRUE(log->append(event(2), &error)) << error;
  }
  auto ls = lines(path_);
  ASSERT_EQ(ls.size(), 2u);
  audit::Record r;
  ASSERT_TRUE(audit::parseRecord(ls[0], &r));
  EXPECT_EQ(r.number, 1);
  EXPECT_EQ(r.prev, audit::kNoHash);
  EXPECT_EQ(r.field("user"), "evil\nn=1 forged");
  EXPECT_EQ(r.field("comp"), "a b%c=d");
  EXPECT_EQ(r.field("size"), "");
  EXPECT_EQ(r.field("transport"), "rpc");
  EXPECT_EQ(r.field("result"), "ok");
  EXPECT_NE(ls[0].find(" time=20"), std::string::npos) << ls[0];
  audit::Record second;
  ASSERT_TRUE(audit::parseRecord(ls[1], &second));
  // The second record's prev holds the first record's hash, which is the link verify checks.
  EXPECT_EQ(second.prev, r.hash);
  EXPECT_EQ(second.field("size"), "102");

  // A reopened log continues the chain.
  appendRecords(3, 5);
  // Two records before and two after the reopen give four; at 64 MiB nothing rotates, so there is
  // one segment.
  AuditVerdict v = verifyAudit(path_);
  EXPECT_TRUE(v.whole) << v.problem;
  EXPECT_EQ(v.records, 4);
  EXPECT_EQ(v.segments, 1);
}

TEST_F(AuditLogTest, VerifyFindsTheFirstBrokenRecord) {
  // Each case tampers with a chain of five records; verify names the file
  // and the first line that no longer fits.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> tamper;
    const char* where;
    const char* says;
  };
  const Case cases[] = {
      {"one byte changed", [](auto& ls) { ls[2][ls[2].find("doc=doc") + 7] ^= 1; },
       "line 3:", "was changed"},
      {"one record removed", [](auto& ls) { ls.erase(ls.begin() + 1); },
       "line 2:", "record 3 where record 2 was due"},
      {"two records swapped", [](auto& ls) { std::swap(ls[1], ls[2]); },
       "line 2:", "record 3 where record 2 was due"},
      {"a record rewritten with its hash made anew",
       [](auto& ls) {
         audit::Record r;
         ASSERT_TRUE(audit::parseRecord(ls[3], &r));
         auto fields = r.fields;
         // n and time are dropped because formatRecord writes them again from its arguments.
         fields.erase(fields.begin(), fields.begin() + 2);  // n, time
         fields.resize(fields.size() - 2);                  // prev, hash
         for (auto& f : fields)
           if (f.first == "size") f.second = "1";
         ls[3] = audit::formatRecord(r.number, 0, fields, r.prev);
       },
       "line 5:", "does not chain"},
      {"a record that is none", [](auto& ls) { ls[0] = "hello"; }, "line 1:", "not a record"},
      {"the first record removed", [](auto& ls) { ls.erase(ls.begin()); },
       "line 1:", "record 2 where record 1 was due"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the audit directory makes each case start from a new chain of five records, events
    // 0 to 4.
    fileio::removeTree(dir_ + "/audit");
    appendRecords(0, 5);
    auto ls = lines(path_);
    c.tamper(ls);
    writeLines(path_, ls);
    AuditVerdict v = verifyAudit(path_);
    EXPECT_FALSE(v.whole);
    EXPECT_NE(v.problem.find("audit.log: " + std::string(c.where)), std::string::npos) << v.problem;
    EXPECT_NE(v.problem.find(c.says), std::string::npos) << v.problem;
  }
}

TEST_F(AuditLogTest, RotationKeepsTheChain) {
  // Records are about 400 bytes: 4096 bytes rotate every ten or so.
  appendRecords(0, 25, 4096);
  appendRecords(25, 40, 4096);  // across a reopen
  // About 400 bytes a record against 4096 bytes and 40 events give at least three rotations.
  std::vector<int64_t> rotated = audit::rotatedNumbers(path_);
  ASSERT_GE(rotated.size(), 3u);
  // Rotated files are numbered from 1.
  EXPECT_EQ(rotated.front(), 1);
  AuditVerdict v = verifyAudit(path_);
  EXPECT_TRUE(v.whole) << v.problem;
  // One segment per rotated file, plus the live file.
  EXPECT_EQ(v.segments, static_cast<int>(rotated.size()) + 1);
  // 40 events and one rotation record per rotated file.
  EXPECT_EQ(v.records, 40 + static_cast<int64_t>(rotated.size()));
  // The live file opens with a rotate record naming the newest rotated file by its base name; the
  // expected text pads with five zeros, which matches the six-digit name only while that number
  // has one digit.
  audit::Record first;
  ASSERT_TRUE(audit::parseRecord(lines(path_)[0], &first));
  EXPECT_EQ(first.field("action"), "rotate");
  EXPECT_EQ(first.field("previous"),
            "audit.log." + std::string(5, '0') + std::to_string(rotated.back()));

  // A rotated file removed, in the middle or at the start, breaks it.
  std::string middle = audit::rotatedName(path_, 2);
  // Moving file 2 away leaves file 3's first record chained to a segment that is not there;
  // restoring it and deleting file 1 moves the break to file 2.
  ASSERT_EQ(::rename(middle.c_str(), (middle + ".away").c_str()), 0);
  v = verifyAudit(path_);
  EXPECT_FALSE(v.whole);
  EXPECT_NE(v.problem.find("audit.log.000003: line 1: the segment before it, audit.log.000002"),
            std::string::npos)
      << v.problem;
  ASSERT_EQ(::rename((middle + ".away").c_str(), middle.c_str()), 0);
  ASSERT_EQ(::unlink(audit::rotatedName(path_, 1).c_str()), 0);
  v = verifyAudit(path_);
  EXPECT_FALSE(v.whole);
  EXPECT_NE(v.problem.find("audit.log.000002: line 1: the segment before it, audit.log.000001"),
            std::string::npos)
      << v.problem;
}

TEST_F(AuditLogTest, ARotationCutShortByACrashIsFinishedOnOpen) {
  appendRecords(0, 3);
  // The crash came after the rename, before the new live file.
  ASSERT_EQ(::rename(path_.c_str(), audit::rotatedName(path_, 1).c_str()), 0);
  // The reopen must start the live file with a rotate record: three events, one rotate record and
  // two events make six.
  appendRecords(3, 5);
  AuditVerdict v = verifyAudit(path_);
  EXPECT_TRUE(v.whole) << v.problem;
  EXPECT_EQ(v.records, 6);
}

TEST_F(AuditLogTest, ATornLastRecordIsReportedThenCutAndRecorded) {
  appendRecords(0, 3);
  std::string whole = text(path_);
  std::string torn = "n=4 time=2026-01-01T00:00:00.000Z user=arch";
  { std::ofstream(path_, std::ios::app) << torn; }
  AuditVerdict v = verifyAudit(path_);
  EXPECT_FALSE(v.whole);
  EXPECT_NE(v.problem.find("audit.log: line 4: torn last record"), std::string::npos) << v.problem;

  // Opening cuts the torn bytes and records the cut, and then event 3 follows: three, one cut
  // record and one more make five.
  appendRecords(3, 4);
  v = verifyAudit(path_);
  EXPECT_TRUE(v.whole) << v.problem;
  EXPECT_EQ(v.records, 5);
  auto ls = lines(path_);
  ASSERT_EQ(ls.size(), 5u);
  // The file still begins with the three whole records byte for byte, so only the torn tail was
  // removed.
  EXPECT_EQ(text(path_).compare(0, whole.size(), whole), 0);
  audit::Record cut;
  ASSERT_TRUE(audit::parseRecord(ls[3], &cut));
  EXPECT_EQ(cut.field("action"), "cut-torn-record");
  // The size field of the cut record gives the number of bytes cut away.
  EXPECT_EQ(cut.field("size"), std::to_string(torn.size()));
}

TEST_F(AuditLogTest, ConcurrentAppendsFormOneChain) {
  std::string error;
  // With about 400 bytes a record, 200 records come to roughly 80 KB, so at 16384 bytes rotations
  // happen while threads are appending.
  auto log = AuditFile::open(path_, 16384, &error);
  ASSERT_NE(log, nullptr) << error;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::string e;
      for (int i = 0; i < 25; ++i)
        if (!log->append(event(t * 100 + i), &e)) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  AuditVerdict v = verifyAudit(path_);
  EXPECT_TRUE(v.whole) << v.problem;
  int64_t rotations = static_cast<int64_t>(audit::rotatedNumbers(path_).size());
  EXPECT_GE(rotations, 1);
  // Each rotation adds one rotate record to the 200 events.
  EXPECT_EQ(v.records, 200 + rotations);
}

TEST_F(AuditLogTest, OptionsAndCommand) {
  AuditOptions o;
  std::vector<std::string> args = {"--root", "x", "--audit-log", "/a/b", "--audit-rotate-size",
                                   "8192"};
  std::string error;
  ASSERT_TRUE(takeAuditOptions(&args, &o, &error)) << error;
  EXPECT_EQ(args, (std::vector<std::string>{"--root", "x"}));
  EXPECT_EQ(o.file, "/a/b");
  EXPECT_EQ(o.rotateBytes, 8192);
  // "off" sets off, and take leaves file empty.
  args = {"--audit-log", "off"};
  ASSERT_TRUE(takeAuditOptions(&args, &o, &error));
  EXPECT_TRUE(o.off);
  // 100 is below the 4096 minimum, "x" is no number, and --audit-log has no value after it.
  for (auto bad : {std::vector<std::string>{"--audit-rotate-size", "100"},
                   std::vector<std::string>{"--audit-rotate-size", "x"},
                   std::vector<std::string>{"--audit-log"}}) {
    EXPECT_FALSE(takeAuditOptions(&bad, &o, &error)) << bad[0];
  }
}

}  // namespace

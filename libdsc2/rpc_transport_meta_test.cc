// Meta documents on the RPC transport, against the scripted double.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libdsc2/testsupport_fixture.h"

namespace {

using dsctest::rpc;

using rpcdouble::server;

// A settable clock replaces dscNow, so the 300-second limit is tested without waiting.
int64_t fakeNow = 1000;
int64_t fakeClock() { return fakeNow; }

class MetaTest : public dsctest::RpcTest {
 protected:
  void SetUp() override {
    dsctest::RpcTest::SetUp();
    fakeNow = 1000;
    // Installed after the base SetUp so the replacement stays in place for the test.
    dscNow = fakeClock;
  }
  // Archives one member of `data`; returns its id, empty on failure.
  std::string member(const std::string& data, const char* type = "T", const char* archive = "A1",
                     int* result = nullptr) {
    // dscMtaOpenDoc needs an empty id buffer; the test below shows "X" is refused.
    char docid[64] = "";
    if (!dscMtaOpenDoc(docid, archive, type)) return "";
    // The counter gives each member its own file name in the temporary directory.
    std::string path = tmp_.file("m" + std::to_string(++n_));
    dsctest::writeFile(path, data);
    int rc = dscMtaCpComp(archive, "", "data", type, path.c_str(), "");
    if (result) *result = rc;
    // The document is closed even after a failed copy. Either failure gives an empty id, and the
    // copy's result is still passed out through result.
    if (!dscMtaCloseDoc() || rc != 1) return "";
    return docid;
  }
  // Member ids are the base id followed by "MTA" and a 7-digit index, so the part before "MTA"
  // names the meta document.
  std::string base(const std::string& id) { return id.substr(0, id.find("MTA")); }
  std::string comp(const std::string& doc, const char* name) {
    return server().docs[doc].comps[name].data;
  }
  int n_ = 0;
};

TEST_F(MetaTest, ThreeMembersMakeOneMetaDocumentWithItsIndex) {
  std::string a = member("AAAAA"), b = member("BBBBBBB"), c = member("CCCCCCCCC");
  ASSERT_FALSE(a.empty());
  std::string doc = base(a);
  EXPECT_EQ(doc + "MTA0000001", a);
  EXPECT_EQ(doc + "MTA0000002", b);
  EXPECT_EQ(doc + "MTA0000003", c);
  EXPECT_EQ("AAAAABBBBBBBCCCCCCCCC", comp(doc, "META_DOCUMENT"));
  // The header is 10 bytes and each record 32, so three records make a 106-byte index. Offsets 0,
  // 5 and 12 are the running sums of the lengths 5, 7 and 9.
  EXPECT_EQ(std::string("LENGTH\t32\n"
                        "0000001\t00000000000\t00000000005\n"
                        "0000002\t00000000005\t00000000007\n"
                        "0000003\t00000000012\t00000000009\n"),
            comp(doc, "META_DOCUMENT_INDEX"));
  EXPECT_EQ("IDX", server().docs[doc].comps["META_DOCUMENT_INDEX"].type);
  EXPECT_EQ("T", server().docs[doc].comps["META_DOCUMENT"].type);
  ASSERT_EQ(1u, server().docs[doc].attributes.size());
  EXPECT_EQ("MTA", server().docs[doc].attributes[0].value);

  // Members read back through the index.
  std::string out = tmp_.file("out");
  ASSERT_EQ(1, dscReadComp(b.c_str(), "A1", "data", out.c_str()));
  EXPECT_EQ("BBBBBBB", dsctest::readFile(out));
  int64_t size = 0;
  ASSERT_EQ(1, dscGetCompSize(c.c_str(), "A1", "data", &size));
  EXPECT_EQ(9, size);
  // Parts of a member stay inside the member.
  std::string part = tmp_.file("part");
  // The part is measured inside member B (7 bytes). Offset 2 with length 5 ends exactly at 7,
  // while offset 3 with length 5 would pass the member's end and fails.
  ASSERT_EQ(1, dscReadPartComp(b.c_str(), "A1", "data", 2, 5, part.c_str()));
  EXPECT_EQ("BBBBB", dsctest::readFile(part));
  EXPECT_EQ(0, dscReadPartComp(b.c_str(), "A1", "data", 3, 5, part.c_str()));
  // A failed member read leaves no file.
  std::string none = tmp_.file("none");
  rpcdouble::failNext("ds_compReadPart", 1, 10);
  EXPECT_EQ(0, dscReadComp(a.c_str(), "A1", "data", none.c_str()));
  // Neither the target nor a ".part" file is left behind after the failed read.
  EXPECT_NE(0, access(none.c_str(), F_OK));
  EXPECT_NE(0, access((none + ".part").c_str(), F_OK));
  server().faults.clear();
  // The failed read closed the connection, so it is reopened before the status call.
  ASSERT_EQ(1, rpc()->dsOpen("A1"));
  char status[DSC_STATUS_SIZE], type[DSC_TYPE_SIZE];
  ASSERT_EQ(1, dscGetStatus(b.c_str(), "A1", status, type, nullptr, nullptr, 1));
  EXPECT_STREQ("ONLINE", status);
  EXPECT_STREQ("T", type);

  // Member 4 lies beyond the index.
  std::string four = doc + "MTA0000004";
  int64_t offset = 0, length = 0;
  // The same out-of-range member is an error here but UNKNOWN through dscGetStatus below.
  EXPECT_EQ(0, rpc()->mtaGetOffsetLength(four.c_str(), &offset, &length));
  // 106 = 10 + 3*32, which is both the position of record 4 and the whole index size.
  EXPECT_STREQ(
      "index 4 (should begin at pos. 106) is pointing out of range in "
      "component META_DOCUMENT_INDEX (filesize=106)",
      dscErrorText);
  ASSERT_EQ(1, dscGetStatus(four.c_str(), "A1", status, type, nullptr, nullptr, 1));
  EXPECT_STREQ("UNKNOWN", status);
  EXPECT_STREQ("", type);
}

// Each damaged index is placed under a good member, and each must fail with its own message.
TEST_F(MetaTest, DamagedIndexesLocateNothing) {
  std::string a = member("AAAAA");
  std::string doc = base(a);
  struct {
    const char* index;
    const char* error;
  } cases[] = {
      {"LENGTH\t32", "no newline character found"},
      {"LENGTH\t0\n0000001\t00000000000\t00000000005\n", "wrong header"},
      {"LENGTH\tx\n0000001\t00000000000\t00000000005\n", "wrong header"},
      {"LENGTH\t32\n0000009\t00000000000\t00000000005\n", "wrong index line"},
      {"LENGTH\t32\n0000001\t0000000000x\t00000000005\n", "wrong index line"},
      {"", "no newline character found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    server().docs[doc].comps["META_DOCUMENT_INDEX"].data = c.index;
    int64_t offset = 0, length = 0;
    EXPECT_EQ(0, rpc()->mtaGetOffsetLength(a.c_str(), &offset, &length));
    EXPECT_NE(std::string::npos, std::string(dscErrorText).find(c.error)) << dscErrorText;
    // Each failure drops the connection, so the loop reconnects before the next case.
    ASSERT_EQ(1, rpc()->dsOpen("A1"));
  }
}

TEST_F(MetaTest, LimitsStartNewMetaDocuments) {
  // Index: 50 members by default, the 51st starts anew.
  std::vector<std::string> ids;
  // 51 members: the first 50 share one meta document and the 51st starts a new one at index 1.
  for (int i = 0; i < 51; i++) ids.push_back(member("x"));
  EXPECT_EQ(base(ids[0]), base(ids[49]));
  EXPECT_EQ(base(ids[0]) + "MTA0000050", ids[49]);
  EXPECT_NE(base(ids[0]), base(ids[50]));
  EXPECT_EQ(base(ids[50]) + "MTA0000001", ids[50]);

  // Time: no more than MAX_MTA_TIME (300) seconds after the start.
  std::string t1 = member("x");
  // Time runs from the opening of the meta document that ids[50] started. Exactly 300 seconds
  // later a member still joins, and 301 seconds later it does not.
  fakeNow += 300;
  std::string t2 = member("x");
  EXPECT_EQ(base(t1), base(t2));
  fakeNow += 1;
  EXPECT_NE(base(t1), base(member("x")));

  // Type: a different type starts anew.
  std::string p1 = member("x", "T");
  EXPECT_NE(base(p1), base(member("x", "U")));

  // Archive change starts anew.
  server().archiveList = "hostA A1 P1 * ^ ^ ^\nhostA A2 P1 * ^ ^ ^\n";
  ASSERT_EQ(1, updateAidList(1));
  std::string q1 = member("x", "T", "A1");
  std::string q2 = member("x", "T", "A2");
  EXPECT_NE(base(q1), base(q2));
  EXPECT_EQ(base(q2) + "MTA0000001", q2);
}

TEST_F(MetaTest, SizeLimitCountsTheSizeBeforeTheMember) {
  setenv("MAX_MTA_SIZE", "10", 1);
  // The limit is taken up only by a new dscInit, so the library is reset and the clock replaced
  // again.
  dscReset();
  dscNow = fakeClock;
  setenv("DSC_HTTP", "no", 1);
  ASSERT_EQ(1, dscInit("admhost", "archuser", "secret", 3600, 4020, 4034));
  std::string a = member("12345");       // size 5
  std::string b = member("1234567890");  // 5 <= 10: in, size 15
  std::string c = member("1");           // 15 > 10: new
  EXPECT_EQ(base(a), base(b));
  EXPECT_NE(base(a), base(c));
  std::string d = member("123456789");  // 1 + 9 = 10
  std::string e = member("1");          // 10 <= 10: in
  EXPECT_EQ(base(c), base(d));
  EXPECT_EQ(base(c), base(e));
}

TEST_F(MetaTest, IndexLimitOfZeroOrOneGivesEveryMemberItsOwn) {
  // Both limits give each meta document a single member, so every id ends in MTA0000001.
  for (const char* limit : {"0", "1"}) {
    SCOPED_TRACE(limit);
    setenv("MAX_MTA_INDEX", limit, 1);
    dscReset();
    dscNow = fakeClock;
    setenv("DSC_HTTP", "no", 1);
    ASSERT_EQ(1, dscInit("admhost", "archuser", "secret", 3600, 4020, 4034));
    std::string a = member("x"), b = member("y");
    EXPECT_NE(base(a), base(b));
    EXPECT_EQ(base(b) + "MTA0000001", b);
  }
}

TEST_F(MetaTest, EveryFailureStartsTheNextMemberAnew) {
  struct {
    const char* fault;
    // Faults on member 1 hit the creation path; faults on member 2 hit the append path.
    int member;  // the failing member: 1 or 2
    int result;
  } cases[] = {
      {"ds_docOpen2", 1, 0}, {"dsn_compWrite", 1, 0},   {"ds_compWriteBuffer", 1, 0},
      {"ds_docClose", 1, 0}, {"dsn_appendFile", 2, -1}, {"ds_appendBuffer", 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string first = member("x");
    ASSERT_FALSE(first.empty());
    if (c.member == 1) {
      member("x");  // fill the open meta document, then force a new one
      // The second member keeps the first's document; the clock jump then forces the failing
      // member to create a new one.
      fakeNow += 1000;
    }
    rpcdouble::failNext(c.fault);
    int rc = 99;
    std::string failed = member("x", "T", "A1", &rc);
    EXPECT_TRUE(failed.empty());
    // A failed open returns before the copy, so rc keeps 99 and is not checked.
    if (std::string(c.fault) != "ds_docOpen2") {
      EXPECT_EQ(c.result, rc);
    }
    EXPECT_NE(std::string::npos, std::string(dscErrorText).find(c.fault)) << dscErrorText;
    EXPECT_EQ(1, rpc()->newMta);
    std::string next = member("x");
    ASSERT_FALSE(next.empty());
    // After any failure the next member is index 1 of a new meta document.
    EXPECT_EQ(base(next) + "MTA0000001", next);
    EXPECT_NE(base(first), base(next));
  }
}

TEST_F(MetaTest, NeedsAnEmptyIdBufferAndATakenUpMember) {
  char docid[64] = "X";
  // A non-empty id buffer is refused with the parameters quoted in the error text.
  EXPECT_EQ(0, dscMtaOpenDoc(docid, "A1", "T"));
  EXPECT_STREQ("wrong function parameter: docid='X' archiv_id='A1' type='T'", dscErrorText);
  char empty[64] = "";
  // A null type is refused as well.
  EXPECT_EQ(0, dscMtaOpenDoc(empty, "A1", nullptr));

  // An id that was handed out but never written is not followed by the
  // next index of the same meta document.
  std::string a = member("x");
  char open1[64] = "";
  ASSERT_EQ(1, dscMtaOpenDoc(open1, "A1", "T"));
  ASSERT_EQ(1, dscMtaCloseDoc());
  char open2[64] = "";
  ASSERT_EQ(1, dscMtaOpenDoc(open2, "A1", "T"));
  // The unwritten open2 id does not continue a's meta document: open2 is index 1 of a new one.
  EXPECT_EQ(base(open2) + "MTA0000001", std::string(open2));
  EXPECT_NE(base(a), base(open2));
}

TEST_F(MetaTest, BufferMembers) {
  char first[64] = "";
  ASSERT_EQ(1, dscMtaOpenDoc(first, "A1", "T"));
  ASSERT_EQ(1, dscMtaBeginAppendBuffer("A1", "", "T", ""));
  ASSERT_EQ(1, dscMtaAppendBuffer("ab", 2));
  ASSERT_EQ(1, dscMtaAppendBuffer("cde", 3));
  ASSERT_EQ(1, dscMtaEndAppendBuffer());
  ASSERT_EQ(1, dscMtaCloseDoc());
  char second[64] = "";
  ASSERT_EQ(1, dscMtaOpenDoc(second, "A1", "T"));
  ASSERT_EQ(1, dscMtaBeginAppendBuffer("A1", "", "T", ""));
  ASSERT_EQ(1, dscMtaAppendBuffer("fg", 2));
  ASSERT_EQ(1, dscMtaEndAppendBuffer());
  ASSERT_EQ(1, dscMtaCloseDoc());
  std::string doc = base(first);
  EXPECT_EQ(doc, base(second));
  EXPECT_EQ("abcdefg", comp(doc, "META_DOCUMENT"));
  // The expected index is built with the same header and record helpers the transport uses.
  EXPECT_EQ(mtaIndexHeader() + mtaIndexRecord(1, 0, 5) + mtaIndexRecord(2, 5, 2),
            comp(doc, "META_DOCUMENT_INDEX"));

  // A failed append leaves data without a record: -1, and a new meta
  // document next time.
  char third[64] = "";
  ASSERT_EQ(1, dscMtaOpenDoc(third, "A1", "T"));
  ASSERT_EQ(1, dscMtaBeginAppendBuffer("A1", "", "T", ""));
  rpcdouble::failNext("ds_appendBuffer");
  // The failed buffer append returns -1 and sets newMta, so the next member starts a new document.
  EXPECT_EQ(-1, dscMtaAppendBuffer("h", 1));
  EXPECT_EQ(1, rpc()->newMta);
}

}  // namespace

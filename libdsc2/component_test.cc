// The client's reading, block access, listing and searching over the
// in-memory transport: pieces, places of meta document members, files left
// whole or not at all, walks and counts.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libdsc2/testsupport_fixture.h"

namespace {

using dsctest::FakeTest;
using Calls = std::vector<std::string>;

// Each test starts with D1 holding the 150000-byte component "big", and with member id MMTA0000002
// mapped to 5 bytes at offset 3 of M's META_DOCUMENT "aaaBBBBBcc", which is the "BBBBB" run.
class ComponentTest : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    // Each byte is i*7 cut to its low byte, e.g. i=37 gives 259, kept as 3, so a piece taken from
    // a wrong offset would not match big_.
    for (size_t i = 0; i < big_.size(); i++) big_[i] = static_cast<char>(i * 7);
    fake_->docs["D1"]["big"] = {big_, "T", ""};
    // Member 2 of meta document M: 5 bytes at offset 3 of META_DOCUMENT.
    fake_->docs["M"]["META_DOCUMENT"] = {"aaaBBBBBcc", "T", ""};
    Place member;
    member.docid = "M";
    member.name = "META_DOCUMENT";
    member.offset = 3;
    member.length = 5;
    fake_->members["MMTA0000002"] = member;
  }
  // Keeps the recorded calls whose text begins with op, in the order they were made.
  Calls callsOf(const std::string& op) {
    Calls out;
    for (const std::string& c : fake_->calls)
      if (c.compare(0, op.size(), op) == 0) out.push_back(c);
    return out;
  }
  std::string big_ = std::string(150000, '\0');
};

TEST_F(ComponentTest, PartsAreReadInPiecesAndAppended) {
  std::string part = tmp_.file("part");
  dsctest::writeFile(part, "head:");
  // 130000 bytes from offset 1000 go out in pieces of at most 64000: at 1000, at 65000, then the
  // remaining 2000 at 129000. Each piece is appended after the file's "head:".
  ASSERT_EQ(1, dscReadPartComp("D1", "A1", "big", 1000, 130000, part.c_str()));
  EXPECT_EQ("head:" + big_.substr(1000, 130000), dsctest::readFile(part));
  EXPECT_EQ((Calls{"readPart(D1,big,1000,64000)", "readPart(D1,big,65000,64000)",
                   "readPart(D1,big,129000,2000)"}),
            callsOf("readPart"));
  // A null target file is refused with 0 and the text below.
  EXPECT_EQ(0, dscReadPartComp("D1", "A1", "big", 0, 1, nullptr));
  EXPECT_STREQ("wrong function parameter: file='NULL' offset=0 length=1", dscErrorText);
}

TEST_F(ComponentTest, MembersAreReadFromTheirPlace) {
  std::string out = tmp_.file("out");
  // The id resolves through the fake's members, so only offsets 3 to 7 of META_DOCUMENT are read
  // and no whole-component readFile is issued.
  ASSERT_EQ(1, dscReadComp("MMTA0000002", "A1", "data", out.c_str()));
  EXPECT_EQ("BBBBB", dsctest::readFile(out));
  EXPECT_TRUE(
      logged("document 'MMTA0000002' found in component META_DOCUMENT "
             "at offset=3 length=5"));
  EXPECT_EQ(0, fake_->count("readFile"));

  // Parts stay inside the member.
  std::string part = tmp_.file("part");
  // Offsets count from the member's start: 1+4=5 fits its 5 bytes, while 2+4=6 does not.
  ASSERT_EQ(1, dscReadPartComp("MMTA0000002", "A1", "data", 1, 4, part.c_str()));
  EXPECT_EQ("BBBB", dsctest::readFile(part));
  EXPECT_EQ(0, dscReadPartComp("MMTA0000002", "A1", "data", 2, 4, part.c_str()));
  EXPECT_STREQ(
      "cannot read 4 bytes at offset 2 of document 'MMTA0000002'; it "
      "holds 5 bytes",
      dscErrorText);

  // A failed read leaves neither the file nor its part behind.
  fake_->docs["M"]["META_DOCUMENT"].data = "aaaBB";
  std::string none = tmp_.file("none");
  // With the component cut to "aaaBB", only 2 of the member's 5 bytes exist, so the read fails.
  EXPECT_EQ(0, dscReadComp("MMTA0000002", "A1", "data", none.c_str()));
  EXPECT_NE(0, access(none.c_str(), F_OK));
  EXPECT_NE(0, access((none + ".part").c_str(), F_OK));
}

TEST_F(ComponentTest, WholeReadsTellMissingComponents) {
  std::string out = tmp_.file("out");
  ASSERT_EQ(1, dscReadComp("D1", "A1", "big", out.c_str()));
  EXPECT_EQ(big_, dsctest::readFile(out));
  // 2 means the component is absent, unlike 0 for a failed call.
  EXPECT_EQ(2, dscReadComp("D1", "A1", "none", out.c_str()));
  fake_->failNext("locate", dsctest::failure(1, "no connection"));
  // The injected locate failure makes the call return 0 before any readFile is sent.
  EXPECT_EQ(0, dscReadComp("D1", "A1", "big", out.c_str()));
  EXPECT_EQ(2, fake_->count("readFile"));  // not after the failed locate
}

TEST_F(ComponentTest, BlocksCountWhatIsWritten) {
  char docid[64] = "";
  ASSERT_EQ(1, dscOpenDoc(docid, "A1", "T"));
  EXPECT_EQ(0, dscCompWriteBlock("abc", 3, 0));  // nothing created yet
  ASSERT_EQ(1, dscCompCreate("A1", "", "blk", "T", 6, ""));
  ASSERT_EQ(1, dscCompWriteBlock("abc", 3, 0));
  ASSERT_EQ(1, dscCompWriteBlock("def", 3, 3));
  fake_->failNext("writeBlock", dsctest::failure(1, "write failed"));
  // The failed write leaves the held count at 6, so the retry is recorded with the same figures.
  EXPECT_EQ(0, dscCompWriteBlock("ghi", 3, 6));
  ASSERT_EQ(1, dscCompWriteBlock("ghi", 3, 6));
  // The transport is told how much the component holds.
  EXPECT_EQ((Calls{"writeBlock(blk,0,0)", "writeBlock(blk,3,3)", "writeBlock(blk,6,6)",
                   "writeBlock(blk,6,6)"}),
            callsOf("writeBlock"));
  ASSERT_EQ(1, dscCompClose());
  // After close no component is open, so writes return 0.
  EXPECT_EQ(0, dscCompWriteBlock("x", 1, 9));

  ASSERT_EQ(1, dscCompOpenRead(docid, "A1", "blk"));
  char buf[8] = {};
  // 4 bytes from offset 2 of "abcdefghi" give "cdef"; the return is the number of bytes read.
  EXPECT_EQ(4, dscCompReadBlock(buf, 2, 4));
  EXPECT_EQ("cdef", std::string(buf, 4));
  ASSERT_EQ(1, dscCompCloseRead());
  // With nothing open, a read returns -1 rather than a byte count.
  EXPECT_EQ(-1, dscCompReadBlock(buf, 0, 4));
  EXPECT_EQ(1, dscCompCloseRead());  // nothing open: nothing to do
}

TEST_F(ComponentTest, WalksCountsAndSearches) {
  fake_->docs["D2"]["a"] = {"1", "image/tiff", ""};
  fake_->docs["D2"]["ab"] = {"22", "image/tiff", ""};
  fake_->docs["D2"]["b"] = {"333", "text/plain", ""};
  // "a" and "ab" are image/tiff and "b" is not; the second form also filters by the name "ab".
  EXPECT_EQ(2, dscNrCompsOfType("D2", "A1", "image/tiff"));
  EXPECT_EQ(1, dscNrCompsOfType2("D2", "A1", "image/tiff", "ab"));
  fake_->failNext("listComps", dsctest::failure(1, "no list"));
  // A failed listing returns -1, so 0 remains a real count.
  EXPECT_EQ(-1, dscNrCompsOfType("D2", "A1", "image/tiff"));

  char name[DSC_NAME_SIZE], type[DSC_TYPE_SIZE];
  int64_t size = 0;
  std::vector<std::string> seen;
  int rc;
  // Each call yields 1 with the next name and the length of its data, then 2 at the end; the
  // position is kept between calls.
  while ((rc = dscGetNextCompInfo("D2", "A1", name, type, &size, nullptr, nullptr, 0)) == 1)
    seen.push_back(std::string(name) + ":" + std::to_string(size));
  EXPECT_EQ(2, rc);
  EXPECT_EQ((std::vector<std::string>{"a:1", "ab:2", "b:3"}), seen);
  // The next call starts a new walk.
  ASSERT_EQ(1, dscGetNextCompInfo("D2", "A1", name, type, &size, nullptr, nullptr, 0));
  EXPECT_STREQ("a", name);

  fake_->docs["D2"]["s"] = {"xaxxaxxax", "T", ""};
  int64_t offsets[2];
  int count = 0;
  // "a" sits at offsets 1, 4 and 7 of "xaxxaxxax"; the range 2 to 8 admits 4 and 7.
  ASSERT_EQ(1, dscFreeSearchR3("D2", "A1", "s", "a", 2, 8, offsets, 2, &count));
  EXPECT_EQ(2, count);  // 4 and 7: 1 lies before the range
  EXPECT_EQ(4, offsets[0]);
  EXPECT_EQ(7, offsets[1]);
  // From 0, the two slots take 1 and 4.
  ASSERT_EQ(1, dscFreeSearchR3("D2", "A1", "s", "a", 0, 5, offsets, 2, &count));
  EXPECT_EQ(2, count);
  EXPECT_EQ(1, offsets[0]);
  EXPECT_EQ(4, offsets[1]);
}

}  // namespace

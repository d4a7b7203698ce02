/*
 * Checks member id parsing, the meta document index text and the rule for adding a member to an
 * open meta document, each against a table of cases. Every id case goes through mtaIs, dscIsMta,
 * mtaGetIndex and mtaGetBaseDocid together, which shows that the index and base lookups accept ids
 * that mtaIs rejects. The index tests fix the exact bytes written and read back. The join test
 * starts from the limits set by dscReset and changes one input per case.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libdsc2/state.h"

namespace {

// One id with the result expected from each parser.
struct IdCase {
  const char* id;
  int isMember;      // mtaIs
  const char* base;  // mtaGetBaseDocid, null = fails
  int index;         // mtaGetIndex
};

TEST(MemberId, ParsesEveryShape) {
  const IdCase cases[] = {
      {"ABCMTA0000012", 1, "ABC", 12},
      {"ABCMTA0000001", 1, "ABC", 1},
      {"ABCMTA9999999", 1, "ABC", 9999999},
      {"ABCMTA12", 0, "ABC", 0},        // too few digits
      {"ABCMTA00000123", 0, "ABC", 0},  // too many
      {"MTA0000001", 0, "", 1},         // no base id before "MTA"
      {"ABCMTA0000000", 0, "ABC", 0},   // index 0
      {"ABCMTA00000x1", 0, "ABC", 0},   // not a digit
      {"ABCMTA000001 ", 0, "ABC", 0},   // blank in place of a digit
      {"ABCMTA0000001 ", 0, "ABC", 0},  // trailing blank
      {"ABC", 0, nullptr, 0},           // no "MTA"
      {"", 0, nullptr, 0},
      {"AMTABMTA0000003", 0, "A", 0},  // the first "MTA" counts
      {"ABCMTA-000001", 0, "ABC", 0},
      {"ABCMTA+000001", 0, "ABC", 0},
      {"ABCMTAMTA0000001", 0, "ABC", 0},
      // A base id longer than a document id can be.
      {"0123456789012345678901234567890123456789XMTA0000001", 1, nullptr, 1},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.isMember, mtaIs(c.id));
    EXPECT_EQ(c.isMember, dscIsMta(c.id));
    EXPECT_EQ(c.index, mtaGetIndex(c.id));
    // The buffer is filled first, but it is compared only when success is expected.
    char base[64] = "unchanged";
    int ok = mtaGetBaseDocid(c.id, base);
    if (c.base) {
      EXPECT_EQ(1, ok);
      EXPECT_STREQ(c.base, base);
    } else {
      EXPECT_EQ(0, ok);
    }
  }
  EXPECT_EQ(0, mtaIs(nullptr));
  EXPECT_EQ(0, mtaGetIndex(nullptr));
}

TEST(MemberIndex, FormatsHeaderAndRecords) {
  std::string text = mtaIndexHeader() + mtaIndexRecord(1, 0, 5) + mtaIndexRecord(2, 5, 7) +
                     mtaIndexRecord(3, 12, 9);
  // The header "LENGTH\t32\n" is 10 bytes. Each record is 7+1+11+1+11+1 = 32 bytes, so three
  // records give 10 + 96 = 106.
  EXPECT_EQ(std::string("LENGTH\t32\n"
                        "0000001\t00000000000\t00000000005\n"
                        "0000002\t00000000005\t00000000007\n"
                        "0000003\t00000000012\t00000000009\n"),
            text);
  EXPECT_EQ(106u, text.size());
  // Offsets beyond 32 bits keep their digits.
  EXPECT_EQ("0000004\t05000000000\t00000000001\n", mtaIndexRecord(4, 5000000000LL, 1));
}

TEST(MemberIndex, ParsesRecords) {
  int index = 0;
  int64_t offset = 0, length = 0;
  std::string r = mtaIndexRecord(3, 12, 9);
  ASSERT_EQ(1, mtaParseRecord(r.data(), r.size(), &index, &offset, &length));
  EXPECT_EQ(3, index);
  EXPECT_EQ(12, offset);
  EXPECT_EQ(9, length);

  // Rejected: empty input, a missing field, words that are not numbers, an offset too large for 64
  // bits, and an index too long.
  const char* bad[] = {"",
                       "\n",
                       "0000001\t00000000000\n",
                       "abc\tdef\tghi\n",
                       "0000001\t99999999999999999999999\t1\n",
                       "99999999999\t0\t1\n"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(0, mtaParseRecord(b, strlen(b), &index, &offset, &length));
  }
  // Only `len` bytes are looked at: no terminator needed.
  char unterminated[3] = {'1', '\t', '2'};
  EXPECT_EQ(0, mtaParseRecord(unterminated, sizeof unterminated, &index, &offset, &length));
}

// The header length counts through the LF, so "LENGTH\t32\n" gives 10 and "LENGTH\t7\n" gives 9.
// Zero, negative, overflowing or unterminated lengths fail.
TEST(MemberIndex, ParsesHeader) {
  struct {
    const char* text;
    int ok, record, header;
  } cases[] = {
      {"LENGTH\t32\n0000001", 1, 32, 10},
      {"LENGTH\t7\n", 1, 7, 9},
      {"LENGTH\t0\n", 0, 0, 0},
      {"LENGTH\t-32\n", 0, 0, 0},
      {"LENGTH\tabc\n", 0, 0, 0},
      {"LENGTH\t32", 0, 0, 0},  // no LF
      {"LENGTH\t999999999999\n", 0, 0, 0},
      {"SIZE\t32\n", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int record = 0, header = 0;
    EXPECT_EQ(c.ok, mtaParseHeader(c.text, strlen(c.text), &record, &header));
    if (c.ok) {
      EXPECT_EQ(c.record, record);
      EXPECT_EQ(c.header, header);
    }
  }
}

TEST(NextMember, JoinsTheMetaDocumentOnlyWithinItsLimits) {
  dscReset();  // limits: 50 members, 300 seconds, 10485100 bytes
  MtaState filling;
  filling.open = 1;
  filling.index = filling.written = 3;
  filling.openedAt = 1000;
  filling.size = 5000;
  filling.archiveId = "A1";
  filling.type = "T";
  struct {
    const char* what;
    void (*change)(MtaState&);
    int newMta;
    const char* archive;
    const char* type;
    int64_t now;
    bool joins;
  } cases[] = {
      {"all within", [](MtaState&) {}, 0, "A1", "T", 1300, true},
      {"older than the time limit", [](MtaState&) {}, 0, "A1", "T", 1301, false},
      {"a failure since", [](MtaState&) {}, 1, "A1", "T", 1000, false},
      {"another archive", [](MtaState&) {}, 0, "A2", "T", 1000, false},
      {"another type", [](MtaState&) {}, 0, "A1", "U", 1000, false},
      {"none open", [](MtaState& m) { m.open = 0; }, 0, "A1", "T", 1000, false},
      {"last member not written", [](MtaState& m) { m.written = 2; }, 0, "A1", "T", 1000, false},
      {"index limit reached", [](MtaState& m) { m.index = m.written = 50; }, 0, "A1", "T", 1000,
       false},
      {"size at the limit", [](MtaState& m) { m.size = 10485100; }, 0, "A1", "T", 1000, true},
      {"size beyond the limit", [](MtaState& m) { m.size = 10485101; }, 0, "A1", "T", 1000, false},
  };
  // Each case copies the filling state and changes one thing; 1300 - 1000 = 300 is exactly the
  // time limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MtaState m = filling;
    c.change(m);
    EXPECT_EQ(c.joins, mtaContinues(m, c.newMta, c.archive, c.type, c.now));
  }
  char id[51];
  // The index is padded to seven digits after "MTA".
  mtaMemberId(id, "ABC", 12);
  EXPECT_STREQ("ABCMTA0000012", id);
}

}  // namespace

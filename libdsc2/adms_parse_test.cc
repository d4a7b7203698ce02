/*
 * Unit tests for the parsers of the administration service's answers. Each test feeds literal
 * answers, including malformed, oversized and unterminated ones, and checks the parsed values as
 * well as which lines get skipped.
 */
#include <string>

#include <gtest/gtest.h>

#include "libdsc2/state.h"

namespace {

TEST(AdmsVersion, NumberBehindLastBrace) {
  struct {
    const char* answer;
    int version;
  } cases[] = {
      {"ADMS {x} 3", 3}, {"{a}{b} 12", 12}, {"{a} 4 {b} 5", 5},
      {"ADMS {x}", 0},   {"{x} abc", 0},    {"no brace 3", -1},
      {"", -1},          {"{x} -4", 0},     {"{x} 99999999999999999999", 0},
  };
  // For instance, "{x} -4" is negative and "{x} 99999999999999999999" overflows strtol, so both
  // fall back to 0, while "no brace 3" has no '}' and gives -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(c.version, admsParseVersion(c.answer));
  }
  EXPECT_EQ(-1, admsParseVersion(nullptr));
}

TEST(AdmsTablePage, SplitsPositionAndData) {
  int next = 0;
  std::string data;
  ASSERT_EQ(1, admsParseTablePage("5 abc", &next, &data));
  EXPECT_EQ(5, next);
  EXPECT_EQ("abc", data);
  ASSERT_EQ(1, admsParseTablePage("-1 d e\nf", &next, &data));
  EXPECT_EQ(-1, next);
  EXPECT_EQ("d e\nf", data);
  ASSERT_EQ(1, admsParseTablePage("7 ", &next, &data));
  EXPECT_EQ("", data);
  // In order: no blank, no blank, a number that is not numeric, an empty number, a value below -1,
  // a number with trailing text, and a value above INT32_MAX.
  for (const char* bad : {"", "abc", "x def", " def", "-2 a", "5x a", "99999999999999 a"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(0, admsParseTablePage(bad, &next, &data));
  }
}

TEST(AdmsArchiveList, SevenWordLinesWithMarks) {
  std::string text =
      "hostA A1 P1 * D1 3 RFC\n"
      "hostA A1 ^ ^ D1 3 ^\n"        // type "^": dropped
      "hostA A1 ^ T D1 3 ^\n"        // kept, empty pool and protocol
      "hostB A2 P2 T\n"              // four words: skipped
      "hostB A2 P2 T D 3 R extra\n"  // extra words are ignored
      "\n"
      "hostC A3 P3 * D3 3 R";  // no LF: ignored
  std::vector<AidEntry> list = admsParseAidList(text, 7);
  // The kept lines are the first, the third and the fifth. The "^"-type line is dropped, the
  // four-word line and the empty line are skipped, and the final line has no LF.
  ASSERT_EQ(3u, list.size());
  EXPECT_STREQ("hostA", list[0].host);
  EXPECT_STREQ("RFC", list[0].r3prot);
  EXPECT_STREQ("", list[1].pool);
  EXPECT_STREQ("T", list[1].type);
  EXPECT_STREQ("D1", list[1].r3dest);
  EXPECT_STREQ("", list[1].r3prot);
  EXPECT_STREQ("A2", list[2].aid);
}

TEST(AdmsArchiveList, FourWordLinesAndBadInput) {
  // "h C" has two words and "\t" none, so only the first two lines are kept.
  std::vector<AidEntry> list = admsParseAidList("h A P *\nh B Q T\nh C\n\t\n", 4);
  ASSERT_EQ(2u, list.size());
  EXPECT_STREQ("", list[0].r3dest);
  EXPECT_STREQ("Q", list[1].pool);

  EXPECT_TRUE(admsParseAidList("", 7).empty());
  EXPECT_TRUE(admsParseAidList("no line end at all", 4).empty());
  // A word longer than its field drops the line; nothing overflows.
  std::string longAid(21, 'a');
  EXPECT_TRUE(admsParseAidList("h " + longAid + " P *\n", 4).empty());
  std::string okAid(20, 'a');
  // 20 characters is the longest aid that fits, one fewer than the 21 that were rejected.
  EXPECT_EQ(1u, admsParseAidList("h " + okAid + " P *\n", 4).size());
  // A huge answer of many lines.
  std::string huge;
  for (int i = 0; i < 20000; i++) huge += "host A" + std::to_string(i) + " P *\n";
  EXPECT_EQ(20000u, admsParseAidList(huge, 4).size());
}

}  // namespace

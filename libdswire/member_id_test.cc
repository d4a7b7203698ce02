#include "libdswire/member_id.h"

#include <gtest/gtest.h>

#include "libdswire/wire.h"

namespace {

// Checks member id splitting and formatting, and that wire::isMemberDocId refuses bases that
// memberid::split accepts.
TEST(MemberId, SplitsAndFormats) {
  // Refused in turn: too few digits, too many, an empty base, index zero and a non-digit.
  struct Case {
    const char* id;
    bool member;
    const char* base;
    int index;
  } cases[] = {
      {"ABCMTA0000012", true, "ABC", 12},      {"ABCMTA12", false, "", 0},
      {"ABCMTA00000123", false, "", 0},        {"MTA0000001", false, "", 0},
      {"ABCMTA0000000", false, "", 0},         {"ABCMTA000001x", false, "", 0},
      {"a.bMTA9999999", true, "a.b", 9999999},
  };
  for (const auto& c : cases) {
    std::string base;
    int index = 0;
    EXPECT_EQ(memberid::split(c.id, &base, &index), c.member) << c.id;
    if (c.member) {
      EXPECT_EQ(base, c.base);
      EXPECT_EQ(index, c.index);
    }
  }
  EXPECT_EQ(memberid::format("D", 3), "DMTA0000003");
}

TEST(MemberId, TheServerWantsADocumentIdAsBase) {
  EXPECT_TRUE(wire::isMemberDocId("a.bMTA0000001"));
  EXPECT_FALSE(wire::isMemberDocId(".hMTA0000001"));
  EXPECT_FALSE(wire::isMemberDocId("a bMTA0000001"));
  EXPECT_FALSE(wire::isMemberDocId(std::string(41, 'd') + "MTA0000001"));
  std::string base;
  int index = 0;
  // split only checks the digits, so the 41-character base refused above still splits.
  EXPECT_TRUE(memberid::split(std::string(41, 'd') + "MTA0000001", &base, &index));
}

}  // namespace

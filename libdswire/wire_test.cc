/*
 * Checks the wire helpers against exact inputs: encode and decode over all 256 byte values,
 * key=value round trips, per-segment path decoding, and the boundaries at which ids, component
 * names and integers are accepted or refused.
 */
#include "libdswire/wire.h"

#include <gtest/gtest.h>

namespace {

TEST(Wire, EncodeDecodeRoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string encoded = wire::encode(all);
  // Encoded text holds none of the separators of paths, queries or lines, so it fits into any of
  // them.
  EXPECT_EQ(encoded.find_first_of("/?&= \n\t#+"), std::string::npos);
  std::string back;
  ASSERT_TRUE(wire::decode(encoded, &back));
  EXPECT_EQ(back, all);
  // A lone '%', a single digit and non-hex digits are each refused.
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(wire::decode(bad, &back)) << bad;
}

TEST(Wire, FieldsSurviveNewlinesAndEquals) {
  wire::Fields f{{"type", "a=b\nc"}, {"empty", ""}};
  wire::Fields back;
  ASSERT_TRUE(wire::parseFields(wire::formatFields(f), &back));
  EXPECT_EQ(back, f);
  EXPECT_FALSE(wire::parseFields("novalue\n", &back));
  EXPECT_FALSE(wire::parseFields("=x\n", &back));
  std::vector<std::string> comps;
  ASSERT_TRUE(wire::parseMulti("a=1\ncomp=x\ncomp=y%20z\n", "comp", &comps));
  EXPECT_EQ(comps, (std::vector<std::string>{"x", "y z"}));
}

TEST(Wire, PathSegmentsAreDecodedSeparately) {
  std::vector<std::string> s;
  ASSERT_TRUE(wire::splitPath("/archives/A1/docs/a%2Fb", &s));
  EXPECT_EQ(s, (std::vector<std::string>{"archives", "A1", "docs", "a/b"}));
  EXPECT_FALSE(wire::splitPath("/x/%zz", &s));
}

TEST(Wire, NamesAndIds) {
  for (const char* good : {"A1", "arch_1-x"}) EXPECT_TRUE(wire::isArchiveId(good)) << good;
  // The 21-character id is one past kMaxArchiveId.
  for (const char* bad : {"", "a.b", "../x", "123456789012345678901", "a b"})
    EXPECT_FALSE(wire::isArchiveId(bad)) << bad;
  // 40 is exactly kMaxDocId, so 41 is the first length refused.
  const std::string longest(40, 'd'), tooLong(41, 'd');
  for (const std::string& good : {std::string("x"), std::string("a..b"), longest})
    EXPECT_TRUE(wire::isDocId(good)) << good;
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string(".hidden"),
        std::string("a/b"), std::string("a b"), tooLong})
    EXPECT_FALSE(wire::isDocId(bad)) << bad;
  // "\xc3\xa4" and "page 1" show that bytes above 0x7F and spaces are allowed in component names.
  for (const char* good : {"data", "page1.tif", "META_DOCUMENT", "a..b", "\xc3\xa4", "page 1"})
    EXPECT_TRUE(wire::isCompName(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb", "a\tb", ".x"})
    EXPECT_FALSE(wire::isCompName(bad)) << bad;
  int64_t v = 0;
  EXPECT_TRUE(wire::parseInt64("-12", &v));
  EXPECT_EQ(v, -12);
  // The 20-digit number passes the length check and fails on overflow.
  for (const char* bad : {"", "-", "1x", " 1", "99999999999999999999", "0x10"})
    EXPECT_FALSE(wire::parseInt64(bad, &v)) << bad;
}

}  // namespace

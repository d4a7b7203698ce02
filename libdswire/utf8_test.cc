#include "libdswire/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, WellFormedSequencesOnly) {
  struct Case {
    const char* text;
    size_t length;
  } cases[] = {
      {"a", 1},
      {"\xC3\xA4", 2},          // ä
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x98\x80", 4},  // U+1F600
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF, the last
      {"\x80", 0},              // a continuation byte alone
      {"\xC3", 0},              // cut short
      {"\xE2\x82", 0},
      {"\xC3\x41", 0},              // no continuation
      {"\xC0\xAF", 0},              // overlong '/'
      {"\xC1\xBF", 0},              // overlong
      {"\xE0\x80\xAF", 0},          // overlong, three bytes
      {"\xF0\x80\x80\xAF", 0},      // overlong, four bytes
      {"\xED\xA0\x80", 0},          // a surrogate
      {"\xF4\x90\x80\x80", 0},      // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0},  // five bytes
      {"\xFF", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8::sequenceLength(c.text, 0), c.length) << testing::PrintToString(c.text);
  // Positions inside a longer text.
  std::string text = "x\xC3\xA4y";
  EXPECT_EQ(utf8::sequenceLength(text, 1), 2u);
  EXPECT_EQ(utf8::sequenceLength(text, 2), 0u);
  EXPECT_EQ(utf8::sequenceLength(text, 3), 1u);
}

}  // namespace

/*
 * Checks that split replaces whatever parts held, keeps empty pieces before, between and after
 * separators, and leaves parts untouched for an empty text.
 */
#include "libdt/splitstring.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitString, CutsAtEverySeparator) {
  struct Case {
    String text;
    char separator;
    StringArray parts;
  } cases[] = {
      {"a b  c", ' ', {"a", "b", "", "c"}},   {"abc", ',', {"abc"}},
      {"a,b,", ',', {"a", "b", ""}},          {",", ',', {"", ""}},
      {"loglevel 9", ' ', {"loglevel", "9"}},
  };
  for (const Case& c : cases) {
    // Five strings are put in first, so any leftover would show up as extra entries.
    StringArray parts = {"left", "over", "from", "before", "x"};
    EXPECT_EQ(SplitString::split(c.text, parts, c.separator), static_cast<int>(c.parts.size()));
    EXPECT_EQ(parts, c.parts) << c.text;
  }
  StringArray untouched = {"keep"};
  EXPECT_EQ(SplitString::split("", untouched, ' '), 0);
  EXPECT_EQ(untouched, StringArray{"keep"});
}

}  // namespace

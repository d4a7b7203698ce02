/*
 * Table-driven tests for the output helpers: each case feeds one input and compares the exact
 * escaped string or the parsed seconds, and a few fixed values go through isoTime and
 * retentionText.
 */
#include "dsctl/output.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonString, EscapesWhatJsonCannotCarryAsIs) {
  // The case with an embedded NUL is built with an explicit length, so the NUL reaches jsonString
  // instead of ending the literal.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\tn\nz\0e", 7), "\"t\\u0009n\\u000az\\u0000e\""},
      {"\x7f", "\"\\u007f\""},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\x84",
       "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\x84\""},
      {"\xff", "\"\\ufffd\""},                        // no UTF-8
      {"\xc3", "\"\\ufffd\""},                        // cut short
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong '/'
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
  };
  // The input is streamed after a failure, so the message names the case that broke.
  for (const Case& c : cases) EXPECT_EQ(c.out, jsonString(c.in)) << c.in;
}

TEST(ParseTime, TakesDatesTimesAndSecondsInUtc) {
  struct Case {
    const char* in;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"2026-12-13", true, 1797120000},
      {"2026-12-13T10:30", true, 1797157800},
      {"2026-12-13T10:30:15", true, 1797157815},
      {"2026-12-13T10:30:15Z", true, 1797157815},
      {"@0", true, 0},
      {"@1797120000", true, 1797120000},
      {"yesterday", false, 0},
      {"2026-12-13 10:30", false, 0},
      {"2026-13-01", false, 0},
      {"@", false, 0},
      {"@-5", false, 0},
      {"@12x", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // Starting from -7 shows that a successful parse overwrote the value; after a refused parse
    // the value is not compared.
    int64_t s = -7;
    EXPECT_EQ(c.ok, parseTime(c.in, &s)) << c.in;
    if (c.ok) EXPECT_EQ(c.seconds, s) << c.in;
  }
  EXPECT_EQ("2026-12-13T10:30:15Z", isoTime(1797157815));
  EXPECT_EQ("none", retentionText(0));
  EXPECT_EQ("forever", retentionText(-1));
}

}  // namespace

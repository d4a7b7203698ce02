/*
 * Checks the html helpers on edge inputs: markup characters, control bytes and broken UTF-8 in
 * escape, percent-encoding in url, date parsing and formatting with retention, and a chart's bars,
 * caption and lack of inline style.
 */
#include "dsserver/console/html.h"

#include <gtest/gtest.h>

namespace {

TEST(HtmlTest, EscapesEverythingThatCouldEndTextOrAttribute) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ü 日本", "plain ü 日本"},
      {"<script>\"'&", "&lt;script&gt;&quot;&#39;&amp;"},
      {std::string("a\0b", 3),
       "a\xef\xbf\xbd"
       "b"},
      {"\x1b[31m", "\xef\xbf\xbd[31m"},
      {"\xff\xfe<", "\xef\xbf\xbd\xef\xbf\xbd&lt;"},
      {"\xc0\xbc", "\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong '<'
      {"\xe6\x97", "\xef\xbf\xbd\xef\xbf\xbd"},  // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, html::escape(c.in)) << c.in;
  EXPECT_EQ("a%20b%22%3C", html::url("a b\"<"));
}

TEST(HtmlTest, DatesAndRetention) {
  int64_t t = 0;
  EXPECT_TRUE(html::parseDate("2026-12-13", &t));
  EXPECT_EQ("2026-12-13T00:00:00Z", html::isoTime(t));
  // Each string fails a different check: a day February lacks, month 13, a two-digit year,
  // trailing text, empty input and a year before 1970.
  for (const char* bad : {"2026-02-31", "2026-13-01", "26-12-13", "2026-12-13x", "", "1969-12-31"})
    EXPECT_FALSE(html::parseDate(bad, &t)) << bad;
  EXPECT_EQ("none", html::retention(0));
  EXPECT_EQ("forever", html::retention(-1));
  EXPECT_EQ("2026-12-13T00:00:00Z", html::retention(1797120000));
}

TEST(HtmlTest, ChartHoldsOneBarPerValueAndNoStyle) {
  // The title holds markup, to show that it reaches the SVG only in escaped form.
  std::string svg = html::barChart("<t>", {0, 5, 10}, "a", "b", "docs");
  size_t bars = 0;
  for (size_t at = svg.find("<rect"); at != std::string::npos; at = svg.find("<rect", at + 1))
    ++bars;
  EXPECT_EQ(3u, bars);
  EXPECT_EQ(std::string::npos, svg.find("style"));
  EXPECT_EQ(std::string::npos, svg.find("<t>"));
  // The caption sums 0 + 5 + 10 = 15 and names the largest value, 10.
  EXPECT_NE(std::string::npos, svg.find("(15 in all, at most 10)"));
}

}  // namespace

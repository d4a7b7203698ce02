/*
 * Unit tests of the statement helpers: joining with every absolute form, and tokenizing with
 * quotes, a token limit and blank input.
 */
#include "stowage/statement.h"

#include <gtest/gtest.h>

namespace {

TEST(Statement, AbsolutePathsAndJoining) {
  struct Case {
    const char* file;
    const char* path;
  } cases[] = {
      {"a.pdf", "/kw/doc1/a.pdf"},  {"ts/a.tsp", "/kw/doc1/ts/a.tsp"},
      {"/abs/a.pdf", "/abs/a.pdf"}, {"\\\\host\\share\\a", "\\\\host\\share\\a"},
      {"C:\\x", "C:\\x"},           {"", "/kw/doc1/"},
  };
  // An empty file name is not absolute and still gets the joining slash, so the result is the
  // directory followed by '/'.
  for (const Case& c : cases) EXPECT_EQ(documentPath("/kw/doc1", c.file), c.path) << c.file;
  EXPECT_FALSE(isAbsolutePath(""));
}

TEST(Statement, TokensHonourQuotesAndLimit) {
  // The limit of four drops "extra"; the quoted name keeps its blank and loses its quotes.
  EXPECT_EQ(valueTokens("data  application/pdf \"my file.pdf\" APP extra", 4),
            (StringArray{"data", "application/pdf", "my file.pdf", "APP"}));
  EXPECT_EQ(valueTokens("data image/tiff", 4), (StringArray{"data", "image/tiff"}));
  EXPECT_TRUE(valueTokens("   ", 4).empty());
  EXPECT_TRUE(valueTokens("", 2).empty());
}

}  // namespace

/*
 * Checks that a header with quotes, a newline and a 5000-character field reads back intact, with
 * the returned length ending exactly where the data begins, and that empty, truncated, negative,
 * mis-prefixed input and a declared length the bytes cannot hold are all refused.
 */
#include "dsserver/store/comp_header.h"

#include <gtest/gtest.h>

namespace {

TEST(CompHeader, RoundTripAndDamage) {
  CompMeta meta;
  meta.type = "text/plain; charset=\"x\"\n";
  meta.timestamp = std::string(5000, 'T');
  meta.created = 1700000000;
  meta.retainUntil = -1;
  std::string header = formatCompHeader(meta);
  CompMeta back;
  int64_t length = 0;
  ASSERT_TRUE(parseCompHeader(header + "DATA", &back, &length));
  EXPECT_EQ(length, static_cast<int64_t>(header.size()));
  EXPECT_EQ(back.type, meta.type);
  EXPECT_EQ(back.timestamp, meta.timestamp);
  EXPECT_EQ(back.retainUntil, -1);
  for (const std::string& bad :
       {std::string(""), std::string("DSHC1 \n"), std::string("DSHC1 -1\n"),
        std::string("DSHC1 999999999\nx"), header.substr(0, header.size() - 1),
        std::string("XXXXX") + header.substr(5)})
    EXPECT_FALSE(parseCompHeader(bad, &back, &length)) << bad.substr(0, 20);
}

}  // namespace

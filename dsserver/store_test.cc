/*
 * Checks how Store::retentionEnd turns a period's text into an end time, counted from a creation
 * time of 1000.
 */
#include "dsserver/store.h"

#include <gtest/gtest.h>

namespace {

TEST(Retention, Periods) {
  struct Case {
    const char* text;
    bool ok;
    int64_t until;
  } cases[] = {{"", true, 0},
               {"none", true, 0},
               {"0", true, 0},
               {"2", true, 1000 + 2 * 86400},
               {"infinite", true, -1},
               {"event", true, -1},
               {"-1", false, 0},
               {"2days", false, 0},
               {"99999999999", false, 0}};
  for (const auto& c : cases) {
    // Seeded with a value no case expects, so a pass shows that retentionEnd wrote the result.
    int64_t until = 123;
    EXPECT_EQ(Store::retentionEnd(c.text, 1000, &until), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(until, c.until) << c.text;
    }
  }
}

}  // namespace

#include "stowage/figures.h"

#include <gtest/gtest.h>

namespace {

TEST(Figures, LineCountsSinceTheStartAndRatesSinceTheLastLine) {
  Figures::Clock::time_point t0;
  Figures f(t0);
  for (int i = 0; i < 9; ++i) f.documentDone(true);
  f.documentDone(false);
  f.addBytesSent(1500);
  f.addBytesSent(0);
  f.addBytesSent(-3);
  f.addBytesSent(500);
  EXPECT_EQ(f.line(t0 + std::chrono::seconds(4)),
            "figures: 9 documents ok, 1 failed, 2000 bytes sent, 2.50 documents per second");
  f.documentDone(true);
  EXPECT_EQ(f.line(t0 + std::chrono::seconds(6)),
            "figures: 10 documents ok, 1 failed, 2000 bytes sent, 0.50 documents per second");
  // No time passed: no rate rather than a division by zero.
  EXPECT_EQ(f.line(t0 + std::chrono::seconds(6)),
            "figures: 10 documents ok, 1 failed, 2000 bytes sent, 0.00 documents per second");
}

TEST(Figures, DueEveryNDocumentsAndNeverWhenOff) {
  Figures f;
  EXPECT_FALSE(f.due(3));
  std::string seen;
  for (int i = 1; i <= 7; ++i) {
    f.documentDone(i % 2 == 0);
    seen += f.due(3) ? 'y' : '.';
    EXPECT_FALSE(f.due(0));
  }
  EXPECT_EQ(seen, "..y..y.");
}

}  // namespace

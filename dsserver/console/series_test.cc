/*
 * Checks Series at fixed times: 1800000000 is exactly hour 500000 and minute 30000000, so each
 * expected count follows from simple division.
 */
#include "dsserver/console/series.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

TEST(SeriesTest, RingsForgetWhatIsOlderThanTheirSpan) {
  Series s;
  const int64_t t = 1800000000;  // on an hour's start
  s.countDocument(t);
  s.countDocument(t + 10);
  // t + 3600 is the next hour, so the window ending there shows 2 and then 1.
  s.countDocument(t + 3600);
  std::vector<int64_t> hours = s.documentsPerHour(t + 3600);
  ASSERT_EQ(24u, hours.size());
  EXPECT_EQ(1, hours[23]);
  EXPECT_EQ(2, hours[22]);
  // A day later the slots of then are reused, their old counts gone.
  s.countDocument(t + 24 * 3600);
  hours = s.documentsPerHour(t + 24 * 3600);
  EXPECT_EQ(1, hours[23]);
  EXPECT_EQ(1, hours[0]);  // t + 3600
  EXPECT_EQ(2, std::accumulate(hours.begin(), hours.end(), int64_t{0}));
  // Ninety days later, every cell belongs to an older slot and reads as zero.
  EXPECT_EQ(std::vector<int64_t>(24, 0), s.documentsPerHour(t + 90 * 86400));
}

TEST(SeriesTest, ErrorsAndLastFailures) {
  Series s;
  const int64_t t = 1800000000;
  for (int i = 0; i < 30; ++i) {
    Series::Failure f;
    f.target = "/t" + std::to_string(i);
    // Every third request fails (i = 0, 3, …, 27), ten in all, all within one minute.
    s.countRequest(i % 3 == 0, f, t + i);
  }
  EXPECT_EQ(30, s.requestsPerMinute(t + 31).back());
  EXPECT_EQ(10, s.errorsPerMinute(t + 31).back());
  std::vector<Series::Failure> last = s.lastFailures();
  ASSERT_EQ(10u, last.size());
  EXPECT_EQ("/t27", last.front().target);
  EXPECT_EQ("/t0", last.back().target);
  // Thirty more failures in the same minute bring its errors to 40 and fill the failure list to
  // its cap of 20.
  for (int i = 0; i < 30; ++i) s.countRequest(true, Series::Failure(), t + 40);
  EXPECT_EQ(Series::kFailures, s.lastFailures().size());
  // The next minute starts from nothing.
  EXPECT_EQ(0, s.errorsPerMinute(t + 100).back());
  // At t + 100 the earlier minute is second to last in the window.
  EXPECT_EQ(40, s.errorsPerMinute(t + 100)[Series::kMinutes - 2]);
}

}  // namespace

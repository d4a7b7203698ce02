/*
 * Checks GroupSync with sync functions that record what they saw. In one test eight threads race
 * on one path, checking that each caller is covered by a sync that started after its change and
 * that syncs are shared. In the other, calls on two paths run one at a time, checking that the
 * paths are synced apart and that a failure reaches only its caller, with errno set.
 */
#include "dsserver/store/file/group_sync.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Callers that overlap share syncs, and no caller returns before a sync
// that started after its own change has ended.
TEST(GroupSync, OverlappingCallersShareSyncsThatStartAfterTheirChange) {
  std::atomic<int64_t> changes{0};
  std::mutex m;
  std::vector<int64_t> seenAtStart;  // changes seen by each finished sync
  std::atomic<int> calls{0};
  GroupSync group([&](const std::string& path) {
    EXPECT_EQ(path, "/archive");
    // Read before the sleep: a change counted after this point is one that this sync may not
    // cover.
    int64_t seen = changes.load();
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> guard(m);
    seenAtStart.push_back(seen);
    return true;
  });
  const int threads = 8, rounds = 25;
  std::atomic<int> late{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        int64_t mine = ++changes;
        ASSERT_TRUE(group.sync("/archive"));
        std::lock_guard<std::mutex> guard(m);
        bool covered = false;
        // A call is covered when some finished sync read the counter at or after this thread's own
        // increment.
        for (int64_t seen : seenAtStart) covered = covered || seen >= mine;
        if (!covered) ++late;
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(late.load(), 0);
  // 8 × 25 gives 200 calls, so fewer than 100 syncs shows that the callers shared them.
  EXPECT_LT(calls.load(), threads * rounds / 2);
  EXPECT_GT(calls.load(), 0);
}

TEST(GroupSync, PathsAreSyncedApartAndAFailureReachesItsCallers) {
  std::vector<std::string> synced;
  bool failNext = false;
  GroupSync group([&](const std::string& path) {
    synced.push_back(path);
    if (failNext) {
      failNext = false;
      errno = EIO;
      return false;
    }
    return true;
  });
  EXPECT_TRUE(group.sync("/a"));
  EXPECT_TRUE(group.sync("/b"));
  failNext = true;
  errno = 0;
  EXPECT_FALSE(group.sync("/a"));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(group.sync("/a"));  // the next caller gets a sync of its own
  EXPECT_EQ(synced, (std::vector<std::string>{"/a", "/b", "/a", "/a"}));
}

}  // namespace

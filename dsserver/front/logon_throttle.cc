/*
 * Tracks failed logons per (address, user) pair in one mutex-guarded map. The clock is the wall
 * clock unless a test sets one. failed() counts a failure and, from the third on, sets a deadline
 * that waitSeconds() reports; succeeded() drops the pair. A new pair that arrives when the table
 * is full first triggers a sweep.
 */
#include "dsserver/front/logon_throttle.h"

#include <time.h>

#include <algorithm>

namespace {

constexpr int64_t kMemorySeconds = 900;

int64_t wallClock() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

LogonThrottle& LogonThrottle::process() {
  static LogonThrottle throttle;
  return throttle;
}

int64_t LogonThrottle::waitSeconds(const std::string& address, const std::string& user) {
  std::lock_guard<std::mutex> guard(mutex_);
  int64_t now = (clock_ ? clock_ : wallClock)();
  auto it = failures_.find(Key(address, user));
  if (it == failures_.end() || it->second.blockedUntil <= now) return 0;
  return it->second.blockedUntil - now;
}

int LogonThrottle::failed(const std::string& address, const std::string& user) {
  std::lock_guard<std::mutex> guard(mutex_);
  int64_t now = (clock_ ? clock_ : wallClock)();
  Key key(address, user);
  if (failures_.size() >= kMaxPairs && failures_.find(key) == failures_.end()) sweepLocked(now);
  Failures& f = failures_[key];
  ++f.count;
  f.last = now;
  // The deadline is now + 1 + min(2 << min(count - 3, 5), 60). The third failure blocks for 3 s,
  // the fourth for 5 s and the fifth for 9 s; from the eighth on, 2 << 5 = 64 is capped to 60,
  // giving 61 s.
  if (f.count >= 3)
    f.blockedUntil = now + kFailureDelayMs / 1000 +
                     std::min<int64_t>(int64_t{2} << std::min(f.count - 3, 5), 60);
  return f.count;
}

void LogonThrottle::succeeded(const std::string& address, const std::string& user) {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_.erase(Key(address, user));
}

void LogonThrottle::sweepLocked(int64_t now) {
  for (auto it = failures_.begin(); it != failures_.end();)
    it = now - it->second.last > kMemorySeconds ? failures_.erase(it) : std::next(it);
  // Still full: the pair quiet the longest goes.
  while (failures_.size() >= kMaxPairs) {
    // Each pass is a full scan; on equal times the pair first in key order goes.
    auto oldest = failures_.begin();
    for (auto it = failures_.begin(); it != failures_.end(); ++it)
      if (it->second.last < oldest->second.last) oldest = it;
    failures_.erase(oldest);
  }
}

// Failed logons, kept per (client address, user name), for both services:
// each failure is answered late, and from the third one on that pair must
// wait before it may try again (2 s, then twice as long each time, up to a
// minute). One user's failures never hold up another user from the same
// address. Kept in memory only; forgotten after a quiet quarter of an hour,
// and the table is capped (the longest quiet pairs go first).
#ifndef STOWAGE_DSSERVER_LOGON_THROTTLE_H_
#define STOWAGE_DSSERVER_LOGON_THROTTLE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class LogonThrottle {
 public:
  // How long a failed logon's answer is held back.
  static constexpr int kFailureDelayMs = 1000;
  static constexpr size_t kMaxPairs = 10000;

  // The one table of the process, shared by the HTTP and RPC services.
  static LogonThrottle& process();

  // Seconds the pair must still wait before a logon; 0 when it may try.
  int64_t waitSeconds(const std::string& address, const std::string& user);
  // Counts a failure; returns how many the pair had in a row.
  int failed(const std::string& address, const std::string& user);
  // A logon that succeeded clears the pair.
  void succeeded(const std::string& address, const std::string& user);

  // The clock, in seconds (tests move it).
  void setClockForTest(int64_t (*clock)()) { clock_ = clock; }

 private:
  struct Failures {
    int count = 0;
    int64_t last = 0;
    int64_t blockedUntil = 0;
  };
  using Key = std::pair<std::string, std::string>;
  void sweepLocked(int64_t now);

  std::mutex mutex_;
  std::map<Key, Failures> failures_;
  int64_t (*clock_)() = nullptr;
};

#endif  // STOWAGE_DSSERVER_LOGON_THROTTLE_H_

// What the console draws from the server's own counters: documents stored
// per hour over the last day, requests and errors per minute over the last
// hour, and the last failed requests. Fixed ring buffers: the memory stays
// the same however long the server runs. Thread-safe.
#ifndef STOWAGE_DSSERVER_CONSOLE_SERIES_H_
#define STOWAGE_DSSERVER_CONSOLE_SERIES_H_

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class Series {
 public:
  static constexpr int kHours = 24;
  static constexpr int kMinutes = 60;
  static constexpr size_t kFailures = 20;

  struct Failure {
    int64_t time = 0;  // seconds since the epoch
    std::string client, method, target, reason;
    int status = 0;
  };

  // The one set of the process.
  static Series& process();

  // `now` in seconds since the epoch; the calls take the clock when absent.
  void countDocument(int64_t now = -1);
  // One answered request; a failed one (the caller says which) counts as an
  // error and is kept among the last failures.
  void countRequest(bool failed, const Failure& failure, int64_t now = -1);

  // Oldest first; the last element is the running hour or minute.
  std::vector<int64_t> documentsPerHour(int64_t now = -1) const;
  std::vector<int64_t> requestsPerMinute(int64_t now = -1) const;
  std::vector<int64_t> errorsPerMinute(int64_t now = -1) const;
  // Newest first.
  std::vector<Failure> lastFailures() const;

 private:
  // A ring of counts for consecutive slots of `width` seconds.
  template <int N>
  struct Ring {
    std::array<int64_t, N> counts{};
    std::array<int64_t, N> slots{};  // which slot each count belongs to
    void add(int64_t slot);
    std::vector<int64_t> last(int64_t slot) const;
  };
  mutable std::mutex mutex_;
  Ring<kHours> documents_;
  Ring<kMinutes> requests_, errors_;
  std::array<Failure, kFailures> failures_;
  size_t nextFailure_ = 0, failureCount_ = 0;
};

#endif  // STOWAGE_DSSERVER_CONSOLE_SERIES_H_

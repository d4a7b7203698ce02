// The tool's own figures: documents archived and failed, bytes sent and
// documents per second, for one summary line in the log.
#ifndef STOWAGE_STOWAGE_FIGURES_H_
#define STOWAGE_STOWAGE_FIGURES_H_

#include <chrono>
#include <cstdint>
#include <string>

class Figures {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Figures(Clock::time_point start = Clock::now());
  void documentDone(bool ok);
  void addBytesSent(int64_t bytes);

  // "figures: N documents ok, N failed, N bytes sent, R documents per
  // second": the counts since the start, the rate since the last line (or
  // the start). Starts a new interval for the rate.
  std::string line(Clock::time_point now = Clock::now());
  // True after every `every` documents (0: never).
  bool due(int every) const;

  int64_t ok() const { return ok_; }
  int64_t failed() const { return failed_; }
  int64_t bytesSent() const { return bytes_; }

 private:
  int64_t ok_ = 0;
  int64_t failed_ = 0;
  int64_t bytes_ = 0;
  int64_t documentsAtMark_ = 0;
  Clock::time_point mark_;
};

// The figures of this process.
Figures& toolFigures();

#endif  // STOWAGE_STOWAGE_FIGURES_H_

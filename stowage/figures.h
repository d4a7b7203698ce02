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

  // The figures in the Prometheus text format, for the node exporter's
  // textfile collector: stowage_documents_total{result="ok|error"},
  // stowage_bytes_sent_total, stowage_archive_waiting (`waiting`) and
  // stowage_last_document_timestamp_seconds (0 before the first
  // document), each with the label doctool="`name`".
  std::string prometheusText(const std::string& name, bool waiting) const;

  int64_t ok() const { return ok_; }
  int64_t failed() const { return failed_; }
  int64_t bytesSent() const { return bytes_; }

 private:
  int64_t ok_ = 0;
  int64_t failed_ = 0;
  int64_t bytes_ = 0;
  int64_t documentsAtMark_ = 0;
  Clock::time_point mark_;
  double lastDocumentTime_ = 0;  // seconds since the epoch
};

// The figures of this process; the first call starts its clock.
Figures& toolFigures();

// Replaces the file `path` with `text` by a rename, so that a reader never
// sees a half-written file. Metrics are rewritten after every document, so
// a copy lost in a crash costs nothing: no sync. False (errno) on failure.
bool replaceMetricsFile(const std::string& path, const std::string& text);

#endif  // STOWAGE_STOWAGE_FIGURES_H_

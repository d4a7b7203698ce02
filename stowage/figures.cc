/*
 * Keeps the process's counts of answered documents and sent bytes and renders them two ways. line
 * gives a log summary whose rate covers only the interval since the previous line, and due tells
 * when such a line is owed. prometheusText renders the counters as Prometheus text, and
 * replaceMetricsFile publishes that text through a temporary file and a rename. toolFigures holds
 * the single instance the tool shares.
 */
#include "stowage/figures.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "libio/io.h"

Figures::Figures(Clock::time_point start) : mark_(start) {}

void Figures::documentDone(bool ok) {
  // The conditional expression is an lvalue, so exactly one of the two counters is incremented.
  ++(ok ? ok_ : failed_);
  struct timespec now;
  // Uses wall-clock time because the metric is seconds since the epoch; the rate uses the steady
  // Clock instead.
  clock_gettime(CLOCK_REALTIME, &now);
  lastDocumentTime_ = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

void Figures::addBytesSent(int64_t bytes) {
  // Zero and negative amounts are ignored, so the counter never goes down.
  if (bytes > 0) bytes_ += bytes;
}

std::string Figures::line(Clock::time_point now) {
  int64_t documents = ok_ + failed_;
  double seconds = std::chrono::duration<double>(now - mark_).count();
  // With 10 documents at the mark and 30 now, 4 seconds later, the rate is 20/4 = 5.00. A
  // zero-length interval gives 0 rather than a division by zero.
  double rate = seconds > 0 ? static_cast<double>(documents - documentsAtMark_) / seconds : 0;
  char text[200];
  snprintf(text, sizeof text,
           "figures: %lld documents ok, %lld failed, %lld bytes sent, %.2f documents per second",
           static_cast<long long>(ok_), static_cast<long long>(failed_),
           static_cast<long long>(bytes_), rate);
  // Resetting the mark only after formatting makes the next rate cover the time since this line.
  mark_ = now;
  documentsAtMark_ = documents;
  return text;
}

bool Figures::due(int every) const {
  int64_t documents = ok_ + failed_;
  // With every = 50 this is true at 50, 100 and so on. It stays true until the next document is
  // counted, and it is false with no documents.
  return every > 0 && documents > 0 && documents % every == 0;
}

Figures& toolFigures() {
  // A function-local static is built on the first call, and its default argument starts the clock
  // then.
  static Figures figures;
  return figures;
}

namespace {

// A label value with '\\', '"' and line ends escaped.
std::string labelValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string Figures::prometheusText(const std::string& name, bool waiting) const {
  std::string label = "doctool=\"" + labelValue(name) + "\"";
  char text[1500];
  snprintf(text, sizeof text,
           "# HELP stowage_documents_total Documents answered, by result.\n"
           "# TYPE stowage_documents_total counter\n"
           "stowage_documents_total{%s,result=\"ok\"} %lld\n"
           "stowage_documents_total{%s,result=\"error\"} %lld\n"
           "# HELP stowage_bytes_sent_total Bytes of component files sent to the archive.\n"
           "# TYPE stowage_bytes_sent_total counter\n"
           "stowage_bytes_sent_total{%s} %lld\n"
           "# HELP stowage_archive_waiting 1 while the tool waits for the archive to come back.\n"
           "# TYPE stowage_archive_waiting gauge\n"
           "stowage_archive_waiting{%s} %d\n"
           "# HELP stowage_last_document_timestamp_seconds When the last document was "
           "answered.\n"
           "# TYPE stowage_last_document_timestamp_seconds gauge\n"
           "stowage_last_document_timestamp_seconds{%s} %.3f\n",
           label.c_str(), static_cast<long long>(ok_), label.c_str(),
           static_cast<long long>(failed_), label.c_str(), static_cast<long long>(bytes_),
           label.c_str(), waiting ? 1 : 0, label.c_str(), lastDocumentTime_);
  return text;
}

bool replaceMetricsFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  // O_TRUNC discards a leftover temporary from an earlier attempt, and O_NOFOLLOW makes open fail
  // if that name is a symbolic link.
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = io::writeAll(fd, text.data(), text.size());
  if (close(fd) != 0) ok = false;
  // The temporary file is in the same directory as path, so rename replaces path in one step.
  if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
  // Reached when the write, the close or the rename failed; the temporary file is removed in every
  // such case.
  unlink(temporary.c_str());
  return false;
}

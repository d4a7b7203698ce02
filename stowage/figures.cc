#include "stowage/figures.h"

#include <stdio.h>

Figures::Figures(Clock::time_point start) : mark_(start) {}

void Figures::documentDone(bool ok) { ++(ok ? ok_ : failed_); }

void Figures::addBytesSent(int64_t bytes) {
  if (bytes > 0) bytes_ += bytes;
}

std::string Figures::line(Clock::time_point now) {
  int64_t documents = ok_ + failed_;
  double seconds = std::chrono::duration<double>(now - mark_).count();
  double rate = seconds > 0 ? static_cast<double>(documents - documentsAtMark_) / seconds : 0;
  char text[200];
  snprintf(text, sizeof text,
           "figures: %lld documents ok, %lld failed, %lld bytes sent, %.2f documents per second",
           static_cast<long long>(ok_), static_cast<long long>(failed_),
           static_cast<long long>(bytes_), rate);
  mark_ = now;
  documentsAtMark_ = documents;
  return text;
}

bool Figures::due(int every) const {
  int64_t documents = ok_ + failed_;
  return every > 0 && documents > 0 && documents % every == 0;
}

Figures& toolFigures() {
  static Figures figures;
  return figures;
}

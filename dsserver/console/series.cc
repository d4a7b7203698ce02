/*
 * Per-process console counters kept in fixed rings under one mutex. Each count turns a time in
 * seconds into a slot number (hour or minute since the epoch). Ring<N> stores the count at slot %
 * N together with the slot number itself, so a reused cell is seen as stale and reset. Readers
 * return the N slots up to the current one, with zero for stale cells. Failed requests also go
 * into a circular array of kFailures entries, read back newest first.
 */
#include "dsserver/console/series.h"

#include <time.h>

namespace {

// A negative now means no time was given, so the wall clock is read instead.
int64_t clock(int64_t now) { return now >= 0 ? now : static_cast<int64_t>(time(nullptr)); }

}  // namespace

Series& Series::process() {
  // A function-local static, built on the first call with thread-safe initialisation.
  static Series series;
  return series;
}

template <int N>
void Series::Ring<N>::add(int64_t slot) {
  size_t i = static_cast<size_t>(slot % N);
  // A different stored slot means the cell holds a count from N or more slots ago. For example,
  // with N = 24, hour 500024 lands on the cell of hour 500000 and starts again from zero.
  if (slots[i] != slot) {
    slots[i] = slot;
    counts[i] = 0;
  }
  ++counts[i];
}

template <int N>
std::vector<int64_t> Series::Ring<N>::last(int64_t slot) const {
  std::vector<int64_t> out;
  out.reserve(N);
  for (int64_t s = slot - N + 1; s <= slot; ++s) {
    // Slots before the epoch are reported as zero, which also keeps s % N from going negative.
    if (s < 0) {
      out.push_back(0);
      continue;
    }
    size_t i = static_cast<size_t>(s % N);
    out.push_back(slots[i] == s ? counts[i] : 0);
  }
  return out;
}

void Series::countDocument(int64_t now) {
  std::lock_guard<std::mutex> guard(mutex_);
  documents_.add(clock(now) / 3600);
}

void Series::countRequest(bool failed, const Failure& failure, int64_t now) {
  // The clock is read before the lock is taken.
  int64_t t = clock(now);
  std::lock_guard<std::mutex> guard(mutex_);
  requests_.add(t / 60);
  if (!failed) return;
  errors_.add(t / 60);
  Failure& f = failures_[nextFailure_];
  f = failure;
  f.time = t;
  // Once the array is full, nextFailure_ names the oldest entry, which is the next one
  // overwritten.
  nextFailure_ = (nextFailure_ + 1) % kFailures;
  if (failureCount_ < kFailures) ++failureCount_;
}

std::vector<int64_t> Series::documentsPerHour(int64_t now) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return documents_.last(clock(now) / 3600);
}

std::vector<int64_t> Series::requestsPerMinute(int64_t now) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_.last(clock(now) / 60);
}

std::vector<int64_t> Series::errorsPerMinute(int64_t now) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return errors_.last(clock(now) / 60);
}

std::vector<Series::Failure> Series::lastFailures() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Failure> out;
  for (size_t k = 1; k <= failureCount_; ++k)
    out.push_back(failures_[(nextFailure_ + kFailures - k) % kFailures]);
  return out;
}

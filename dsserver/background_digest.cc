/*
 * Hashes upload data on a worker thread that the first non-empty update starts. Each update copies
 * its piece into a queue shared under mutex_. update blocks while 8 pieces wait, so memory stays
 * bounded. finish marks the end, joins the worker once it has drained the queue, and returns the
 * digest. If the thread cannot be started, that update and all later ones hash on the caller's
 * thread.
 */
#include "dsserver/background_digest.h"

#include <system_error>

namespace {
constexpr size_t kMaxWaiting = 8;
}

BackgroundDigest::~BackgroundDigest() {
  if (thread_.joinable()) finish();
}

void BackgroundDigest::update(const char* data, size_t length) {
  if (length == 0) return;
  if (inline_) {
    sha_.update(data, length);
    return;
  }
  if (!thread_.joinable()) {
    try {
      // Started lazily, so a digest that is never fed starts no thread.
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;
      sha_.update(data, length);
      return;
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Back-pressure: the receiving thread waits here while the worker is 8 pieces behind.
  changed_.wait(lock, [this] { return pieces_.size() < kMaxWaiting; });
  pieces_.emplace_back(data, length);
  changed_.notify_all();
}

std::string BackgroundDigest::finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }
  return sha_.finish();
}

void BackgroundDigest::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return ended_ || !pieces_.empty(); });
    // Returns only once ended_ is set and the queue is empty, so finish's join sees every piece
    // hashed.
    if (pieces_.empty()) return;  // ended and drained
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    // Wakes an update that was waiting for room in the queue.
    changed_.notify_all();
    lock.unlock();
    sha_.update(piece.data(), piece.size());
    lock.lock();
  }
}

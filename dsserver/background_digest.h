// SHA-256 of an upload taken on a thread of its own, so that hashing runs
// beside receiving and writing instead of after them; the receiving thread
// only copies each piece. At most a few pieces wait, so memory stays small.
#ifndef STOWAGE_DSSERVER_BACKGROUND_DIGEST_H_
#define STOWAGE_DSSERVER_BACKGROUND_DIGEST_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "libdsh/digest.h"

class BackgroundDigest {
 public:
  BackgroundDigest() = default;
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  void update(const char* data, size_t length);
  // The digest (hex) of everything given; call once.
  std::string finish();

 private:
  void run();

  Sha256 sha_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  bool ended_ = false;
  bool inline_ = false;  // no thread could be started: hash here
  std::thread thread_;
};

#endif  // STOWAGE_DSSERVER_BACKGROUND_DIGEST_H_

// A TCP proxy for tests: forwards every connection made to port() to a
// loopback port and records every byte in both directions, so a test can
// show what crossed the wire.
#ifndef STOWAGE_LIBDSRPC_TESTSUPPORT_RECORDING_PROXY_H_
#define STOWAGE_LIBDSRPC_TESTSUPPORT_RECORDING_PROXY_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class RecordingProxy {
 public:
  explicit RecordingProxy(int target);
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;
  int port() const { return port_; }
  std::string recorded();

 private:
  void run();

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string recorded_;
};

#endif  // STOWAGE_LIBDSRPC_TESTSUPPORT_RECORDING_PROXY_H_

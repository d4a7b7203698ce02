// A TCP proxy for tests that damages data on the way: it forwards loopback
// connections to a server port and flips the lowest bit of the last byte of
// the first occurrence of `marker` in what clients send, once. With
// `everywhere`, it flips every occurrence, both ways (a header name so
// changed is one neither side knows). Everything else passes unchanged.
//
//   BitFlipProxy proxy(server.dsPort(), "FLIP-HERE!");
//   ASSERT_TRUE(proxy.start());   // then talk to proxy.port()
#ifndef STOWAGE_DSSERVER_TESTSUPPORT_BITFLIP_PROXY_H_
#define STOWAGE_DSSERVER_TESTSUPPORT_BITFLIP_PROXY_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BitFlipProxy {
 public:
  BitFlipProxy(int targetPort, std::string marker, bool everywhere = false);
  ~BitFlipProxy();
  BitFlipProxy(const BitFlipProxy&) = delete;
  BitFlipProxy& operator=(const BitFlipProxy&) = delete;

  bool start();
  int port() const { return port_; }
  bool flipped() const { return flipped_; }

 private:
  void acceptLoop();
  void pump(int client);

  int target_;
  std::string marker_;
  bool everywhere_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> flipped_{false};
  std::mutex mutex_;  // one flip at a time, so that "once" holds
  std::thread acceptThread_;
  std::vector<std::thread> pumps_;
};

#endif  // STOWAGE_DSSERVER_TESTSUPPORT_BITFLIP_PROXY_H_

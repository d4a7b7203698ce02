// A TCP proxy for tests that plays a dsserver from before digests and
// component attributes: it forwards loopback connections to a server port
// and answers calls of the procedures that carry them (WC_CLOSE_DIGEST,
// RC_COMP_INFO, RC_READ_DIGEST, WC_COMP_CREATE_ATTRS, WC_APPEND_OPEN_ATTRS)
// itself with PROC_UNAVAIL, as such a server does.
// Everything else passes unchanged, both ways.
#ifndef STOWAGE_LIBDSRPC_TESTSUPPORT_OLD_SERVER_PROXY_H_
#define STOWAGE_LIBDSRPC_TESTSUPPORT_OLD_SERVER_PROXY_H_

#include <atomic>
#include <string>
#include <thread>

class OldServerProxy {
 public:
  explicit OldServerProxy(int target);
  ~OldServerProxy();
  OldServerProxy(const OldServerProxy&) = delete;
  OldServerProxy& operator=(const OldServerProxy&) = delete;
  int port() const { return port_; }
  // Calls answered with PROC_UNAVAIL so far.
  int refused() const { return refused_; }

 private:
  struct Pair;
  void run();
  void fromClient(Pair* p);

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
};

#endif  // STOWAGE_LIBDSRPC_TESTSUPPORT_OLD_SERVER_PROXY_H_

// The TCP connection beneath the RPC clients.
#ifndef STOWAGE_LIBDSRPC_SOCKET_H_
#define STOWAGE_LIBDSRPC_SOCKET_H_

#include <signal.h>

#include <string>

// A blocking TCP socket connected to host:port (IPv4 or IPv6, 10 seconds at
// most per address), or -1 with *error.
int dsrpcConnect(const std::string& host, int port, std::string* error);

// Keeps SIGPIPE from a peer that went away off the process while a call
// writes: blocked for the life of the object; a SIGPIPE raised meanwhile is
// taken before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool pendingBefore_ = false;
};

#endif  // STOWAGE_LIBDSRPC_SOCKET_H_

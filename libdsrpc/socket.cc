/*
 * Opens the TCP connection of the RPC clients and keeps SIGPIPE off their writes. dsrpcConnect
 * resolves the host for any address family and tries each address with a non-blocking connect
 * bounded by poll. SigpipeGuard blocks SIGPIPE in the calling thread while it lives and, at its
 * end, drains any SIGPIPE raised meanwhile before restoring the old mask.
 */
#include "libdsrpc/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {
constexpr int kConnectSeconds = 10;
}  // namespace

int dsrpcConnect(const std::string& host, int port, std::string* error) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    *error = "cannot resolve host '" + host + "': " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  *error = "no address for host '" + host + "'";
  for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      *error = std::string("socket: ") + strerror(errno);
      continue;
    }
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // Non-blocking lets the wait stop after kConnectSeconds; an interrupted poll restarts the full
    // wait.
    if (r != 0 && errno == EINPROGRESS) {
      struct pollfd p = {fd, POLLOUT, 0};
      int n;
      do {
        n = poll(&p, 1, kConnectSeconds * 1000);
      } while (n < 0 && errno == EINTR);
      int soError = 0;
      socklen_t len = sizeof soError;
      if (n == 0) {
        errno = ETIMEDOUT;
      } else if (n > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0) {
        errno = soError;
        r = soError == 0 ? 0 : -1;
      }
    }
    if (r == 0) {
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      break;
    }
    *error = "cannot connect to " + host + ":" + service + ": " + strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  return fd;
}

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending belongs to earlier code, so the destructor leaves it to be delivered
  // when the old mask returns instead of draining it.
  pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!pendingBefore_) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

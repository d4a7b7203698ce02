// Under systemd (Type=notify) dsserver reports readiness once every
// listener runs, and its stop, on the socket NOTIFY_SOCKET names.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "dsserver/testing/testsupport_server.h"

namespace {

// Binds a datagram Unix socket at `path` and receives what the server sends to NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most size - 1 bytes, so the zeroed last byte keeps sun_path terminated.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    // The socket file is unlinked because bind fails on a path that already exists.
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next message, or "" after `seconds` without one.
  std::string next(int seconds) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) return "";
    char buffer[4096];
    // Each recv takes one whole datagram; any bytes beyond 4096 would be dropped.
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Readiness, ReadyOnceListeningAndStoppingOnSigterm) {
  TestServer server;
  std::string path = "/tmp/dsserver-notify-" + std::to_string(getpid());
  NotifySocket notify(path);
  ASSERT_TRUE(notify.bound());
  // Set only while the server starts, so nothing else in the test sees it.
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  std::string error;
  bool started = server.start(&error);
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(started) << error;
  std::string ready = notify.next(20);
  // rfind at position 0 checks that the message begins with READY=1.
  EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
  EXPECT_NE(ready.find("STATUS=document service on port " + std::to_string(server.dsPort()) +
                       ", administration on port " + std::to_string(server.admsPort())),
            std::string::npos)
      << ready;
  EXPECT_TRUE(server.stop());
  // Stopping must send exactly STOPPING=1 as the next datagram.
  EXPECT_EQ(notify.next(20), "STOPPING=1");
}

}  // namespace

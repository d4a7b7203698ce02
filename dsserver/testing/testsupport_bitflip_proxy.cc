/*
 * Runs the proxy declared in the header. start listens on loopback and launches acceptLoop, which
 * gives each accepted client its own pump thread. Each pump connects to the target port and copies
 * bytes both ways, scanning them for the marker before forwarding. flipped_ and mutex_ are shared
 * by all pumps, so without everywhere_ only one flip happens across all connections. The
 * destructor sets stopping_, which every loop sees within kPollMs, then joins the threads.
 */
#include "dsserver/testing/testsupport_bitflip_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "dsserver/testing/testsupport_server.h"

namespace {

constexpr int kPollMs = 100;
// acceptLoop stops accepting at this count, because pumps_ only grows until the destructor joins
// it.
constexpr int kMaxConnections = 64;
constexpr auto kMaxConnectionTime = std::chrono::seconds(60);

bool sendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

BitFlipProxy::BitFlipProxy(int targetPort, std::string marker, bool everywhere)
    : target_(targetPort), marker_(std::move(marker)), everywhere_(everywhere) {}

BitFlipProxy::~BitFlipProxy() {
  stopping_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  // pumps_ is walked only after acceptThread_ has joined, because that thread alone appends to it.
  for (auto& t : pumps_) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool BitFlipProxy::start() {
  listenFd_ = listenOnLoopback(&port_);
  if (listenFd_ < 0) return false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void BitFlipProxy::acceptLoop() {
  while (!stopping_ && pumps_.size() < kMaxConnections) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    pumps_.emplace_back([this, client] { pump(client); });
  }
}

void BitFlipProxy::pump(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(target_));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + kMaxConnectionTime;
  char buffer[65536];
  size_t matched[2] = {0, 0};  // bytes of the marker seen so far, each way
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // A timeout goes back to the loop head, so stopping_ and the deadline are checked again.
    if (::poll(p, 2, kPollMs) <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      if (everywhere_ || (i == 0 && !flipped_)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // m carries over between recv calls, so a marker split across two reads is still found.
        size_t& m = matched[i];
        for (ssize_t k = 0; k < n && (everywhere_ || !flipped_); ++k) {
          if (buffer[k] == marker_[m]) {
            if (++m == marker_.size()) {
              // The bit is flipped in the buffer that is about to be forwarded.
              buffer[k] ^= 1;
              flipped_ = true;
              m = 0;
            }
          } else {
            m = buffer[k] == marker_[0] ? 1 : 0;
          }
        }
      }
      // Data from the client (index 0) goes to the server and the rest goes to the client; a
      // failed send ends the connection.
      if (!sendAll(i == 0 ? server : client, buffer, static_cast<size_t>(n))) done = true;
    }
    if (done) break;
  }
  ::close(client);
  ::close(server);
}

/*
 * Relays each accepted loopback connection to a new connection to the target port on one polling
 * thread, and appends every byte read, from either side, to recorded_ before sending it on. Both
 * directions share that one string in the order the reads happened, with nothing marking which
 * side sent what. recorded() returns a copy taken under the mutex, since the relay thread keeps
 * appending.
 */
#include "libdsrpc/testsupport_recording_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "dsserver/testing/testsupport_server.h"

RecordingProxy::RecordingProxy(int target) : target_(target) {
  listen_ = listenOnLoopback(&port_);
  thread_ = std::thread([this] { run(); });
}

RecordingProxy::~RecordingProxy() {
  stop_ = true;
  thread_.join();
  close(listen_);
}

std::string RecordingProxy::recorded() {
  std::lock_guard<std::mutex> g(mutex_);
  return recorded_;
}

void RecordingProxy::run() {
  std::vector<std::pair<int, int>> pairs;
  char buffer[65536];
  while (!stop_) {
    std::vector<pollfd> fds{{listen_, POLLIN, 0}};
    for (auto& p : pairs) {
      fds.push_back({p.first, POLLIN, 0});
      fds.push_back({p.second, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int a = accept(listen_, nullptr, nullptr);
      int b = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(target_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pairs.push_back({a, b});
      continue;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      // Entries 2k+1 and 2k+2 are pair k's client and server, so (i - 1) / 2 finds the pair.
      auto& p = pairs[(i - 1) / 2];
      int from = fds[i].fd, to = from == p.first ? p.second : p.first;
      ssize_t n = read(from, buffer, sizeof buffer);
      if (n <= 0) {
        // Only the write half of the other side is shut; both descriptors stay open until run()
        // returns.
        shutdown(to, SHUT_WR);
        continue;
      }
      {
        std::lock_guard<std::mutex> g(mutex_);
        recorded_.append(buffer, static_cast<size_t>(n));
      }
      send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  }
  for (auto& p : pairs) {
    close(p.first);
    close(p.second);
  }
}

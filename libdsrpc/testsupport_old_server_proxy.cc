/*
 * Relays between each accepted loopback client and a new connection to the target port, on one
 * thread polling every socket. Server bytes go to the client as they come. Client bytes gather in
 * the pair's pending buffer until whole record-marked records are there; each is then sent on or,
 * for a procedure isNewProcedure lists, answered with PROC_UNAVAIL and counted in refused_. The
 * destructor's stop_ is seen after at most one 100 ms poll.
 */
#include "libdsrpc/testsupport_old_server_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "dsserver/testing/testsupport_server.h"
#include "libdswire/dsrpc_prot.h"

namespace {

// A record that grows beyond this closes its connection.
constexpr size_t kMaxRecord = 8u << 20;

uint32_t word(const std::string& s, size_t at) {
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return ntohl(v);
}

void putWord(std::string* s, uint32_t v) {
  uint32_t n = htonl(v);
  s->append(reinterpret_cast<const char*>(&n), 4);
}

bool isNewProcedure(uint32_t program, uint32_t proc) {
  return (program == DSRPC_WC_PROGRAM && (proc == WC_CLOSE_DIGEST || proc == WC_COMP_CREATE_ATTRS ||
                                          proc == WC_APPEND_OPEN_ATTRS)) ||
         (program == DSRPC_RC_PROGRAM && (proc == RC_COMP_INFO || proc == RC_READ_DIGEST));
}

}  // namespace

struct OldServerProxy::Pair {
  int client = -1;
  int server = -1;
  std::string pending;  // bytes from the client not yet forwarded
  bool closed = false;
};

OldServerProxy::OldServerProxy(int target) : target_(target) {
  listen_ = listenOnLoopback(&port_);
  thread_ = std::thread([this] { run(); });
}

OldServerProxy::~OldServerProxy() {
  stop_ = true;
  thread_.join();
  close(listen_);
}

// Forwards the whole records in p->pending, or answers them. A record is
// one or more fragments, each with a four-byte mark (last-fragment bit and
// length); the call header (xid, direction, RPC version, program, version,
// procedure) starts the first fragment.
void OldServerProxy::fromClient(Pair* p) {
  for (;;) {
    size_t at = 0;
    bool whole = false;
    while (at + 4 <= p->pending.size()) {
      uint32_t mark = word(p->pending, at);
      // The low 31 bits give the fragment length; e.g. mark 0x80000010 is a last fragment of 16
      // bytes, ending 20 bytes after the mark starts.
      size_t end = at + 4 + (mark & 0x7fffffffu);
      if (end > p->pending.size()) break;
      at = end;
      if (mark & 0x80000000u) {
        whole = true;
        break;
      }
    }
    if (!whole) {
      // A partial record over kMaxRecord bytes ends the pair; a shorter one waits for more bytes.
      if (p->pending.size() > kMaxRecord) p->closed = true;
      return;
    }
    std::string record = p->pending.substr(0, at);
    p->pending.erase(0, at);
    // 28 bytes reach the procedure word: mark at 0, xid at 4, direction 8, RPC version 12, program
    // 16, version 20, procedure 24.
    if (record.size() >= 28 && isNewProcedure(word(record, 16), word(record, 24))) {
      std::string reply;
      // Six words follow the mark, 24 bytes: xid, REPLY, MSG_ACCEPTED, verifier flavour and
      // length, and the accept status.
      putWord(&reply, 0x80000000u | 24);
      putWord(&reply, word(record, 4));  // xid
      putWord(&reply, REPLY);
      putWord(&reply, MSG_ACCEPTED);
      putWord(&reply, AUTH_NONE);  // verifier: no flavour, no body
      putWord(&reply, 0);
      putWord(&reply, PROC_UNAVAIL);
      send(p->client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ++refused_;
    } else {
      send(p->server, record.data(), record.size(), MSG_NOSIGNAL);
    }
  }
}

void OldServerProxy::run() {
  std::vector<Pair> pairs;
  char buffer[65536];
  while (!stop_) {
    std::vector<pollfd> fds{{listen_, POLLIN, 0}};
    for (auto& p : pairs) {
      // A closed pair keeps its slots with fd -1, which poll skips, so pair k stays at entries
      // 2k+1 and 2k+2 and (i - 1) / 2 finds it.
      fds.push_back({p.closed ? -1 : p.client, POLLIN, 0});
      fds.push_back({p.closed ? -1 : p.server, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      Pair p;
      p.client = accept(listen_, nullptr, nullptr);
      p.server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(target_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(p.server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pairs.push_back(p);
      // Skipping the rest of this round loses nothing: unread data is reported again by the next
      // poll.
      continue;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Pair& p = pairs[(i - 1) / 2];
      bool fromTheClient = fds[i].fd == p.client;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        // End of input on either side half-closes the other side and stops polling the pair; both
        // sockets stay open until run() returns.
        shutdown(fromTheClient ? p.server : p.client, SHUT_WR);
        p.closed = true;
        continue;
      }
      if (fromTheClient) {
        p.pending.append(buffer, static_cast<size_t>(n));
        fromClient(&p);
      } else {
        send(p.client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }
  for (auto& p : pairs) {
    close(p.client);
    close(p.server);
  }
}

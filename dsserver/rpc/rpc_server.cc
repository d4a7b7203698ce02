/*
 * Serves ONC RPC records on two listening sockets, each accepted connection on a detached thread
 * of its own. acceptLoop polls both sockets, enforces per-port caps in all and per address under
 * connMutex_, and sweeps the service about once a minute. Each connection thread loops readRecord,
 * RpcService::serveRecord and writeRecord, then releases its slot and notifies connDone_. stop()
 * sets stopping_, joins the accept thread, shuts down every open connection and waits until each
 * thread has removed its fd, and only then closes the listening sockets.
 */
#include "dsserver/rpc/rpc_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "dsserver/front/listen_socket.h"
#include "dsserver/front/log_text.h"
#include "dsserver/ops/metrics.h"
#include "dsserver/rpc/rpc_call.h"
#include "dsserver/rpc/rpc_record.h"
#include "dsserver/rpc/rpc_service.h"
#include "libdswire/dsrpc_prot.h"

namespace {

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

void RpcServer::serveConnection(int fd, bool admsPort, RpcPeer peer) {
  std::string record;
  Metrics::process().connectionOpened("rpc");
  auto opened = std::chrono::steady_clock::now();
  for (;;) {
    // The administration port has no logon: a connection there may stay
    // idle for a while between calls. On the document port a connection
    // has a few seconds in all until it has logged on.
    int firstMs = -1;
    if (admsPort) {
      firstMs = options_.admsIdleSeconds * 1000;
    } else if (!peer.loggedOn) {
      // The logon budget counts from the connection's opening, not from each call. With
      // logonSeconds 5 and 3200 ms gone, the next record has 1800 ms for its first byte. Once
      // logged on, firstMs stays -1: idle time has no limit.
      firstMs = static_cast<int>(options_.logonSeconds * 1000 -
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - opened)
                                     .count());
      if (firstMs <= 0) break;
    }
    if (stopping_ || !readRecord(fd, &record, firstMs, options_.recordSeconds * 1000)) break;
    auto start = std::chrono::steady_clock::now();
    RpcCall call;
    call.peer = &peer;
    service_->serveRecord(admsPort, record, &call);
    // serveRecord always builds call.in over `record`'s bytes, so the stream is destroyed here,
    // before the next read refills that buffer.
    xdr_destroy(&call.in);
    Metrics::process().countRequest(
        admsPort ? "rpc-adms" : "rpc-ds", call.method, call.status,
        static_cast<int64_t>(record.size()), static_cast<int64_t>(call.reply.size()),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (call.delayMs > 0 && !stopping_)
      std::this_thread::sleep_for(std::chrono::milliseconds(call.delayMs));
    // An empty reply means the record was no call, and the connection ends, as it does when the
    // write fails.
    if (call.reply.empty() || !writeRecord(fd, call.reply)) break;
  }
  // A logon still in progress on this connection is dropped with it.
  if (!peer.exchange.empty()) service_->dropExchange(peer.exchange);
  // Told under the lock: once stop() sees the set empty, this thread
  // touches nothing of the server any more.
  Metrics::process().connectionClosed("rpc");
  std::lock_guard<std::mutex> guard(connMutex_);
  connections_.erase(fd);
  PortConnections& port = ports_[admsPort ? 1 : 0];
  --port.count;
  // An address's entry is erased once its count reaches zero, so the map holds only addresses with
  // live connections.
  if (--port.perAddress[peer.address] <= 0) port.perAddress.erase(peer.address);
  ::close(fd);
  connDone_.notify_all();
}

void RpcServer::acceptLoop() {
  int64_t lastSweep = now();
  while (!stopping_) {
    struct pollfd fds[2] = {{dsFd_, POLLIN, 0}, {admsFd_, POLLIN, 0}};
    // The 200 ms timeout bounds how long a set stopping_ goes unseen; EINTR just loops again.
    int n = poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; n > 0 && i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      struct sockaddr_storage addr;
      socklen_t addrLength = sizeof addr;
      int fd =
          accept4(fds[i].fd, reinterpret_cast<struct sockaddr*>(&addr), &addrLength, SOCK_CLOEXEC);
      if (fd < 0) continue;
      RpcPeer peer;
      int port = 0;
      std::string host = peerAddress(addr, &port);
      peer.address = host;
      peer.name = peer.address + ":" + std::to_string(port);
      // Each port has caps of its own, so clients of one cannot take the
      // slots of the other.
      bool adms = i == 1;
      std::lock_guard<std::mutex> guard(connMutex_);
      PortConnections& slots = ports_[i];
      auto mine = slots.perAddress.find(peer.address);
      // The new connection is refused by closing it when its port is at maxConnections, when its
      // address already holds maxPerAddress there, or when stopping.
      if (slots.count >= options_.maxConnections ||
          (mine != slots.perAddress.end() && mine->second >= options_.maxPerAddress) || stopping_) {
        ::close(fd);
        continue;
      }
      int one = 1;
      // Disables Nagle's delay so small replies go out at once; a failure here is ignored.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.insert(fd);
      ++slots.count;
      ++slots.perAddress[peer.address];
      // Detached: stop() learns the thread has finished only through connections_ emptying under
      // connMutex_.
      std::thread([this, fd, adms, peer] { serveConnection(fd, adms, peer); }).detach();
    }
    // The wall clock decides the sweep, so it runs only after more than 60 seconds, checked at
    // least every 200 ms.
    if (now() - lastSweep > 60) {
      service_->sweep();
      lastSweep = now();
    }
  }
}

RpcServer::RpcServer(Store* store, const Adms* adms, Users users, FILE* log, AuditLog* audit)
    : service_(std::make_unique<RpcService>(store, adms, std::move(users), log, audit)) {}

RpcServer::~RpcServer() { stop(); }

bool RpcServer::start(const std::string& bind, const RpcOptions& options, std::string* error) {
  dsFd_ = listenOn(bind, options.dsPort, false, &dsPort_, error);
  if (dsFd_ < 0) return false;
  admsFd_ = listenOn(bind, options.admsPort, false, &admsPort_, error);
  // When the second port fails, the first is closed, so a failed start leaves no listening socket.
  if (admsFd_ < 0) {
    ::close(dsFd_);
    dsFd_ = -1;
    return false;
  }
  service_->setDsPort(dsPort_);
  // Options are set before the accept thread starts, as it and every connection thread read them.
  options_ = options;
  running_ = true;
  thread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void RpcServer::stop() {
  // Guards repeat calls: the destructor calls stop() too.
  if (!running_) return;
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  std::unique_lock<std::mutex> guard(connMutex_);
  // shutdown wakes threads blocked in readRecord or writeRecord; they fail, run their cleanup and
  // erase their fd. wait releases connMutex_ meanwhile so they can.
  for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  connDone_.wait(guard, [this] { return connections_.empty(); });
  ::close(dsFd_);
  ::close(admsFd_);
  dsFd_ = admsFd_ = -1;
  running_ = false;
}

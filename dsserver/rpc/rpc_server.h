// The RPC server of dsserver: the write and read components on one TCP
// port, the administration service on another (records:
// libdswire/dsrpc_prot.x), served by RpcService over the same store as the
// HTTP services.
//
// On the document port a connection that has not logged on within a few
// seconds is closed; on the administration port, which has no logon, one
// that stays idle between calls for longer than its idle time. Each port
// caps its connections in all and per client address, so idle clients of
// one port cannot take the slots of the other. Each connection has a
// thread of its own; a record may not exceed one data chunk plus its
// fields and must arrive whole within one deadline from its first byte, so
// a slow or malformed peer holds up nobody else. Calls of different
// connections are served at once (RpcService says what it locks).
#ifndef STOWAGE_DSSERVER_RPC_SERVER_H_
#define STOWAGE_DSSERVER_RPC_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "dsserver/front/admin_commands.h"
#include "dsserver/front/users.h"
#include "dsserver/rpc/rpc_options.h"
#include "dsserver/store/store.h"

class AuditLog;
class RpcService;
struct RpcPeer;

class RpcServer {
 public:
  // `audit`: where changes and refused logons are recorded, or null.
  RpcServer(Store* store, const Adms* adms, Users users, FILE* log, AuditLog* audit = nullptr);
  ~RpcServer();
  // Binds both ports on `bind` and starts serving.
  bool start(const std::string& bind, const RpcOptions& options, std::string* error);
  void stop();
  int dsPort() const { return dsPort_; }
  int admsPort() const { return admsPort_; }

 private:
  void acceptLoop();
  void serveConnection(int fd, bool admsPort, RpcPeer peer);

  std::unique_ptr<RpcService> service_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int dsFd_ = -1;
  int admsFd_ = -1;
  std::mutex connMutex_;
  std::condition_variable connDone_;
  std::set<int> connections_;  // of both ports, to shut down at stop()
  struct PortConnections {
    int count = 0;
    std::map<std::string, int> perAddress;
  };
  PortConnections ports_[2];  // document port, administration port
  RpcOptions options_;
  int dsPort_ = 0;
  int admsPort_ = 0;
  bool running_ = false;
};

#endif  // STOWAGE_DSSERVER_RPC_SERVER_H_

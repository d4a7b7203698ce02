// The RPC server of dsserver: the write and read components on one TCP
// port, the administration service on another (records:
// libdsrpc/dsrpc_prot.x), served by RpcService over the same store as the
// HTTP services.
//
// A connection that has not logged on within a few seconds is closed, and
// connections are capped in all and per client address. Each connection
// has a thread of its own; a record may not exceed one data chunk plus its
// fields and must arrive within a minute once begun, so a slow or
// malformed peer holds up nobody else. The calls themselves are served one
// at a time.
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

#include "dsserver/adms.h"
#include "dsserver/rpc_options.h"
#include "dsserver/store.h"
#include "dsserver/users.h"

class RpcService;
struct RpcCall;
struct RpcPeer;

class RpcServer {
 public:
  RpcServer(Store* store, const Adms* adms, Users users, FILE* log);
  ~RpcServer();
  // Binds both ports on `bind` and starts serving.
  bool start(const std::string& bind, const RpcOptions& options, std::string* error);
  void stop();
  int dsPort() const { return dsPort_; }
  int admsPort() const { return admsPort_; }

 private:
  void acceptLoop();
  void serveConnection(int fd, bool admsPort, RpcPeer peer);
  void serveRecord(bool admsPort, std::string& record, RpcCall* call);

  std::unique_ptr<RpcService> service_;
  std::mutex serviceMutex_;  // one call at a time in the service
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int dsFd_ = -1;
  int admsFd_ = -1;
  std::mutex connMutex_;
  std::condition_variable connDone_;
  std::set<int> connections_;
  std::map<std::string, int> perAddress_;
  int logonSeconds_ = 10;
  int dsPort_ = 0;
  int admsPort_ = 0;
  bool running_ = false;
};

#endif  // STOWAGE_DSSERVER_RPC_SERVER_H_

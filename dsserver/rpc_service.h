// The RPC programs of dsserver (records: libdsrpc/dsrpc_prot.x): the write
// component and the read component on one TCP port, the administration
// service on another, over the same store as the HTTP services.
//
// A client logs on with SCRAM-SHA-256 against the users file and gets a
// session that every later call carries. A connection that has not logged
// on within a few seconds is closed; connections and logons in progress are
// capped per client address, each connection has at most one logon in
// progress, and failed logons slow their address down. Each connection has a thread of
// its own; a record may not exceed one data chunk plus its fields and must
// arrive within a minute once begun, so a slow or malformed peer holds up
// nobody else.
#ifndef STOWAGE_DSSERVER_RPC_SERVICE_H_
#define STOWAGE_DSSERVER_RPC_SERVICE_H_

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dsserver/adms.h"
#include "dsserver/rpc_users.h"
#include "dsserver/store.h"

struct RpcOptions {
  int dsPort = -1;    // -1: no RPC services; 0: any free port
  int admsPort = 0;   // 0: any free port
  std::string usersFile;
  int logonSeconds = 10;  // to log on after connecting
};

// Takes "--rpc-port N", "--rpc-adms-port N" and "--users FILE" out of
// `args`. False with *error for a bad value or a port without a users file.
bool takeRpcOptions(std::vector<std::string>* args, RpcOptions* options,
                    std::string* error);
extern const char kRpcUsage[];

class RpcService;
struct RpcCall;
struct RpcPeer;

class RpcServer {
 public:
  RpcServer(Store* store, const Adms* adms, RpcUsers users, FILE* log);
  ~RpcServer();
  // Binds both ports on `bind` and starts serving.
  bool start(const std::string& bind, const RpcOptions& options,
             std::string* error);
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

#endif  // STOWAGE_DSSERVER_RPC_SERVICE_H_

// The RPC programs of dsserver (records: libdsrpc/dsrpc_prot.x): the write
// component and the read component on one TCP port, the administration
// service on another, over the same store as the HTTP services.
//
// A client logs on with SCRAM-SHA-256 against the users file and gets a
// session that every later call carries. One thread serves all connections;
// connections are non-blocking and a record may not exceed one data chunk
// plus its fields, so a slow or malformed peer holds up nobody.
#ifndef STOWAGE_DSSERVER_RPC_SERVICE_H_
#define STOWAGE_DSSERVER_RPC_SERVICE_H_

#include <atomic>
#include <cstdio>
#include <memory>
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
};

// Takes "--rpc-port N", "--rpc-adms-port N" and "--users FILE" out of
// `args`. False with *error for a bad value or a port without a users file.
bool takeRpcOptions(std::vector<std::string>* args, RpcOptions* options,
                    std::string* error);
extern const char kRpcUsage[];

class RpcService;

class RpcServer {
 public:
  RpcServer(Store* store, const Adms* adms, RpcUsers users, FILE* log);
  ~RpcServer();
  // Binds both ports on `bind` and starts the serving thread. Only one
  // RpcServer may run in a process (the RPC library's tables are global).
  bool start(const std::string& bind, const RpcOptions& options,
             std::string* error);
  void stop();
  int dsPort() const { return dsPort_; }
  int admsPort() const { return admsPort_; }

 private:
  void loop();

  std::unique_ptr<RpcService> service_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int dsPort_ = 0;
  int admsPort_ = 0;
  bool running_ = false;
};

#endif  // STOWAGE_DSSERVER_RPC_SERVICE_H_

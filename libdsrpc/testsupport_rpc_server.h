// A dsserver with its RPC services for tests: a user kUser (role admin)
// in its users file beside TestServer's, the RPC ports the server chose at
// its first start (so a restarted server answers where the old one did) and
// a logged-on client on demand.
#ifndef STOWAGE_LIBDSRPC_TESTSUPPORT_RPC_SERVER_H_
#define STOWAGE_LIBDSRPC_TESTSUPPORT_RPC_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "dsserver/testing/testsupport_server.h"
#include "libdsrpc/dsrpc.h"

class RpcTestServer {
 public:
  static constexpr const char* kUser = "archuser";
  static constexpr const char* kPassword = "s3cret-Pencil!";

  // `extraArgs` go to dsserver after the RPC options; `base` gives the rest
  // of the server's configuration (for example a shared store).
  explicit RpcTestServer(std::vector<std::string> archives = {"A1"},
                         std::vector<std::string> extraArgs = {},
                         TestServer::Config base = TestServer::Config());
  ~RpcTestServer();
  RpcTestServer(const RpcTestServer&) = delete;
  RpcTestServer& operator=(const RpcTestServer&) = delete;
  // Adds the user and starts the server; false with *error.
  bool start(std::string* error);
  bool restart(std::string* error);  // after kill(): same root and ports
  void kill() { server_->kill(); }

  int rpcPort() const { return rpcPort_; }
  int rpcAdmsPort() const { return rpcAdmsPort_; }
  TestServer& server() { return *server_; }
  std::string usersFile() const { return server_->usersFile(); }

  // getDSCLIENT, connectToServer (write component), ds_logon and
  // connectToServer (read component) to `port` (0: rpcPort()). Null with
  // *error on a failure; the error number in *errNo.
  DSCLIENT* logon(const std::string& user, const std::string& password, std::string* error,
                  int* errNo = nullptr, int port = 0);

  static int freePort();

 private:
  std::unique_ptr<TestServer> server_;
  int rpcPort_ = 0;
  int rpcAdmsPort_ = 0;
};

#endif  // STOWAGE_LIBDSRPC_TESTSUPPORT_RPC_SERVER_H_

#include "libdsrpc/testsupport_rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int RpcTestServer::freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

RpcTestServer::RpcTestServer(std::vector<std::string> archives, std::vector<std::string> extraArgs,
                             TestServer::Config base) {
  std::vector<std::string> baseArgs = std::move(base.extraArgs);
  TestServer::Config config = std::move(base);
  config.archives = std::move(archives);
  // The RPC user may do everything, as RPC users could before roles.
  config.users.push_back({kUser, kPassword, "admin"});
  config.extraArgs = {"--rpc-port", std::to_string(rpcPort_), "--rpc-adms-port",
                      std::to_string(rpcAdmsPort_)};
  config.extraArgs.insert(config.extraArgs.end(), extraArgs.begin(), extraArgs.end());
  config.extraArgs.insert(config.extraArgs.end(), baseArgs.begin(), baseArgs.end());
  server_ = std::make_unique<TestServer>(config);
}

RpcTestServer::~RpcTestServer() { server_.reset(); }

// The server chooses its RPC ports at the first start (a port probed
// free beforehand may be taken by another test by then); later starts
// keep them, so that clients find a restarted server where it was.
bool RpcTestServer::start(std::string* error) {
  if (!server_->start(error)) return false;
  if (rpcPort_ == 0) {
    rpcPort_ = server_->portFromFile("rpc");
    rpcAdmsPort_ = server_->portFromFile("rpcadms");
    server_->setExtraArg("--rpc-port", std::to_string(rpcPort_));
    server_->setExtraArg("--rpc-adms-port", std::to_string(rpcAdmsPort_));
  }
  return true;
}

bool RpcTestServer::restart(std::string* error) { return server_->start(error); }

DSCLIENT* RpcTestServer::logon(const std::string& user, const std::string& password,
                               std::string* error, int* errNo, int port) {
  DSCLIENT* c = nullptr;
  int rcPort = 0;
  if (getDSCLIENT(&c, "127.0.0.1") != 0) {
    *error = dsrpcErrorText(nullptr);
    return nullptr;
  }
  if (connectToServer(c, WCSERVER, port ? port : rpcPort_) != 0 ||
      ds_logon(c, user.c_str(), password.c_str(), &rcPort) != 0 ||
      connectToServer(c, RCSERVER, rcPort) != 0) {
    *error = dsrpcErrorText(c);
    if (errNo) *errNo = dsrpcErrorNo(c);
    closeDSCLIENT(c);
    return nullptr;
  }
  return c;
}

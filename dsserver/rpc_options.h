// The command line options of dsserver's RPC services.
#ifndef STOWAGE_DSSERVER_RPC_OPTIONS_H_
#define STOWAGE_DSSERVER_RPC_OPTIONS_H_

#include <string>
#include <vector>

struct RpcOptions {
  int dsPort = -1;        // -1: no RPC services; 0: any free port
  int admsPort = 0;       // 0: any free port
  std::string usersFile;  // the users of both transports
  int logonSeconds = 10;  // to log on after connecting
};

// Takes "--rpc-port N", "--rpc-adms-port N" and "--users FILE" out of
// `args`. False with *error for a bad value or a port without a users file.
bool takeRpcOptions(std::vector<std::string>* args, RpcOptions* options, std::string* error);
extern const char kRpcUsage[];

#endif  // STOWAGE_DSSERVER_RPC_OPTIONS_H_

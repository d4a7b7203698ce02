// The command line options of dsserver's RPC services.
#ifndef STOWAGE_DSSERVER_RPC_OPTIONS_H_
#define STOWAGE_DSSERVER_RPC_OPTIONS_H_

#include <string>
#include <vector>

struct RpcOptions {
  int dsPort = -1;           // -1: no RPC services; 0: any free port
  int admsPort = 0;          // 0: any free port
  std::string usersFile;     // the users of both transports
  int logonSeconds = 10;     // document port: to log on after connecting
  int admsIdleSeconds = 30;  // administration port: idle time between calls
  int recordSeconds = 60;    // for a whole record from its first byte
  int maxConnections = 256;  // per port
  int maxPerAddress = 32;    // per port and client address
};

// Takes "--rpc-port N", "--rpc-adms-port N", "--users FILE" and the RPC
// limits (kRpcUsage) out of `args`. False with *error for a bad value. (The
// users file may also come from a configuration file: the caller checks
// that the RPC services have one.)
bool takeRpcOptions(std::vector<std::string>* args, RpcOptions* options, std::string* error);
extern const char kRpcUsage[];

#endif  // STOWAGE_DSSERVER_RPC_OPTIONS_H_

#include "dsserver/rpc_options.h"

#include <cstdint>

#include "libdswire/wire.h"

const char kRpcUsage[] =
    "RPC services (off unless --rpc-port is given):\n"
    "  --rpc-port N        write and read component (0 = any free port)\n"
    "  --rpc-adms-port N   administration service (default: any free port)\n"
    "  --users FILE        the users (see above); needed with --rpc-port\n"
    "  --rpc-logon-timeout SECONDS\n"
    "                      to log on after connecting (default 10)\n"
    "  dsserver adduser --users FILE [--role read|write|admin] [--iterations N] NAME\n"
    "                      adds or replaces a user (role write unless given: read\n"
    "                      reads; write also stores; admin also deletes, locks and\n"
    "                      unlocks); the password is read from stdin\n";

bool takeRpcOptions(std::vector<std::string>* args, RpcOptions* options, std::string* error) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    bool port = a == "--rpc-port" || a == "--rpc-adms-port";
    bool logon = a == "--rpc-logon-timeout";
    if (!port && !logon && a != "--users") {
      rest.push_back(a);
      continue;
    }
    if (i + 1 >= args->size()) {
      *error = a + " needs a value";
      return false;
    }
    const std::string& v = (*args)[++i];
    if (logon) {
      int64_t n = 0;
      if (!wire::parseInt64(v, &n) || n < 1 || n > 3600) {
        *error = "bad value '" + v + "' for " + a;
        return false;
      }
      options->logonSeconds = static_cast<int>(n);
    } else if (port) {
      int64_t n = 0;
      if (!wire::parseInt64(v, &n) || n < 0 || n > 65535) {
        *error = "bad port '" + v + "' for " + a;
        return false;
      }
      (a == "--rpc-port" ? options->dsPort : options->admsPort) = static_cast<int>(n);
    } else {
      options->usersFile = v;
    }
  }
  if (options->dsPort >= 0 && options->usersFile.empty()) {
    *error = "--rpc-port needs --users FILE";
    return false;
  }
  *args = rest;
  return true;
}

/*
 * Takes the RPC service options out of a command-line argument list and stores them in an
 * RpcOptions. The caller keeps every argument it does not recognize, in the original order. A
 * value may follow its flag as the next word or after '=' in the same word. The numeric options
 * are described by a table: each row holds the flag, a pointer to the RpcOptions member it sets,
 * and an inclusive range. One loop therefore handles all of them. --users is the only string
 * option and is handled separately.
 */
#include "dsserver/rpc_options.h"

#include <cstdint>

#include "libdswire/wire.h"

// Help text for the options parsed here and for the adduser command.
const char kRpcUsage[] =
    "RPC services (off unless --rpc-port is given):\n"
    "  --rpc-port N        write and read component (0 = any free port)\n"
    "  --rpc-adms-port N   administration service (default: any free port)\n"
    "  --users FILE        the users (see above); needed with --rpc-port\n"
    "  --rpc-logon-timeout SECONDS\n"
    "                      to log on after connecting (default 10)\n"
    "  --rpc-adms-idle-timeout SECONDS\n"
    "                      administration port: idle time allowed between\n"
    "                      calls (default 30)\n"
    "  --rpc-record-timeout SECONDS\n"
    "                      for a whole record from its first byte (default 60)\n"
    "  --rpc-max-connections N\n"
    "                      connections per RPC port (default 256)\n"
    "  --rpc-max-per-address N\n"
    "                      connections per RPC port and client address (default 32)\n"
    "  dsserver adduser --users FILE [--role read|write|admin] [--iterations N] NAME\n"
    "                      adds or replaces a user (role write unless given: read\n"
    "                      reads; write also stores; admin also deletes, locks and\n"
    "                      unlocks); the password is read from stdin\n";

namespace {

// One numeric option: its flag, the RpcOptions member it sets, and the inclusive range a value
// must fall in. The value is checked as int64_t before it is narrowed to int.
struct IntOption {
  const char* name;
  int RpcOptions::*field;
  int64_t low, high;
};

// Both port rows accept 0, which the usage text gives as "any free port".
const IntOption kIntOptions[] = {
    {"--rpc-port", &RpcOptions::dsPort, 0, 65535},
    {"--rpc-adms-port", &RpcOptions::admsPort, 0, 65535},
    {"--rpc-logon-timeout", &RpcOptions::logonSeconds, 1, 3600},
    {"--rpc-adms-idle-timeout", &RpcOptions::admsIdleSeconds, 1, 86400},
    {"--rpc-record-timeout", &RpcOptions::recordSeconds, 1, 3600},
    {"--rpc-max-connections", &RpcOptions::maxConnections, 1, 100000},
    {"--rpc-max-per-address", &RpcOptions::maxPerAddress, 1, 100000},
};

// A linear search that returns null for any name not in the table, --users included.
const IntOption* findIntOption(const std::string& name) {
  for (const auto& o : kIntOptions)
    if (name == o.name) return &o;
  return nullptr;
}

}  // namespace

// Walks args once. On a missing or out-of-range value it returns false with *error set and leaves
// *args as it was; fields set before the failure stay set. Otherwise *args becomes just the words
// it did not take. Example: {"--rpc-port=0", "-v", "--users", "u.txt"} sets dsPort 0 and usersFile
// "u.txt" and leaves {"-v"}.
bool takeRpcOptions(std::vector<std::string>* args, RpcOptions* options, std::string* error) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args->size(); ++i) {
    std::string a = (*args)[i];
    size_t eq = a.find('=');
    std::string v;
    // Only a word that starts with "--" is split at its first '='. "--rpc-port=8000" gives the
    // name "--rpc-port" and the value "8000".
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      v = a.substr(eq + 1);
      a.erase(eq);
    }
    const IntOption* number = findIntOption(a);
    if (!number && a != "--users") {
      // Keeps the original word, not the cut one, so an unknown "--x=1" passes through whole.
      rest.push_back((*args)[i]);
      continue;
    }
    // Without '=' the value is the next word, whatever it looks like, even another flag.
    if (eq == std::string::npos) {
      if (i + 1 >= args->size()) {
        *error = a + " needs a value";
        return false;
      }
      v = (*args)[++i];
    }
    if (!number) {
      options->usersFile = v;
      continue;
    }
    int64_t n = 0;
    if (!wire::parseInt64(v, &n) || n < number->low || n > number->high) {
      // Ports are told apart by their member pointer, so they get their own wording in the error.
      bool port = number->field == &RpcOptions::dsPort || number->field == &RpcOptions::admsPort;
      *error = (port ? "bad port '" : "bad value '") + v + "' for " + a;
      return false;
    }
    options->*(number->field) = static_cast<int>(n);
  }
  *args = rest;
  return true;
}

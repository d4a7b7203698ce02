/*
 * Pulls the RPC services' options out of a command line into RpcOptions, and holds the usage text
 * that lists them. The integer options share one table of name, member pointer and inclusive
 * bounds. takeRpcOptions gives takeOptions a predicate that accepts "--users" and every name in
 * that table. It also gives a setter that looks the name up again and stores either the users file
 * path or a range-checked number.
 */
#include "dsserver/rpc/rpc_options.h"

#include <cstdint>

#include "dsserver/ops/options.h"
#include "libdswire/wire.h"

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

// One bounded integer option: its name, the RpcOptions member it sets through a member pointer (so
// one setter serves every entry), and the inclusive range low..high.
struct IntOption {
  const char* name;
  int RpcOptions::*field;
  int64_t low, high;
};

// Both ports accept 0 (any free port) but not -1, so dsPort keeps its starting value of -1 only
// when --rpc-port is left out.
const IntOption kIntOptions[] = {
    {"--rpc-port", &RpcOptions::dsPort, 0, 65535},
    {"--rpc-adms-port", &RpcOptions::admsPort, 0, 65535},
    {"--rpc-logon-timeout", &RpcOptions::logonSeconds, 1, 3600},
    {"--rpc-adms-idle-timeout", &RpcOptions::admsIdleSeconds, 1, 86400},
    {"--rpc-record-timeout", &RpcOptions::recordSeconds, 1, 3600},
    {"--rpc-max-connections", &RpcOptions::maxConnections, 1, 100000},
    {"--rpc-max-per-address", &RpcOptions::maxPerAddress, 1, 100000},
};

// Exact-name linear search; nullptr for "--users" and for any unlisted name.
const IntOption* findIntOption(const std::string& name) {
  for (const auto& o : kIntOptions)
    if (name == o.name) return &o;
  return nullptr;
}

}  // namespace

bool takeRpcOptions(std::vector<std::string>* args, RpcOptions* options, std::string* error) {
  auto wanted = [](const std::string& a) { return a == "--users" || findIntOption(a); };
  auto take = [options](const std::string& a, const std::string& v, std::string* error) {
    const IntOption* number = findIntOption(a);
    // The predicate accepts only "--users" and the table's names, so a name the table lacks here
    // is "--users"; its value is stored unchecked.
    if (!number) {
      options->usersFile = v;
      return true;
    }
    int64_t n = 0;
    // A value that does not parse and one outside the bounds give the same message, e.g.
    // "--rpc-port 70000" gives "bad port '70000' for --rpc-port", and "--rpc-logon-timeout 0"
    // gives "bad value '0' for --rpc-logon-timeout".
    if (!wire::parseInt64(v, &n) || n < number->low || n > number->high) {
      bool port = number->field == &RpcOptions::dsPort || number->field == &RpcOptions::admsPort;
      *error = (port ? "bad port '" : "bad value '") + v + "' for " + a;
      return false;
    }
    // Every range in the table fits in int, so the cast keeps the value.
    options->*(number->field) = static_cast<int>(n);
    return true;
  };
  return takeOptions(args, wanted, take, error);
}

// What dsserver checks about its settings before it starts, and
// "dsserver check-config", which shows the effective settings without
// starting anything.
#ifndef STOWAGE_DSSERVER_CHECK_CONFIG_H_
#define STOWAGE_DSSERVER_CHECK_CONFIG_H_

#include <string>
#include <vector>

#include "dsserver/audit/audit_log.h"
#include "dsserver/ops/options.h"
#include "dsserver/rpc/rpc_options.h"

// The rules on logons: users or --no-auth (on a loopback bind only), and
// the RPC services only with users. False with *error.
bool checkLogonRules(const Options& options, const RpcOptions& rpc, std::string* error);

struct EffectiveSetting {
  std::string name, value, origin;  // origin: "default", "command line", "FILE:LINE"
};

// Every setting of the server with its value and where it came from.
// `given` are the command-line arguments, for the RPC and audit options
// (which come from there only).
std::vector<EffectiveSetting> effectiveSettings(const Options& options, const RpcOptions& rpc,
                                                const AuditOptions& audit,
                                                const std::vector<std::string>& given);

// "dsserver check-config [the server's options]": prints the effective
// settings and every problem found, starts nothing and changes nothing;
// 0 when the server would start with them, 1 when not, 2 on a usage error.
int checkConfigMain(int argc, char** argv);

#endif  // STOWAGE_DSSERVER_CHECK_CONFIG_H_

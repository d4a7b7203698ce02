/*
 * Checks a dsserver configuration without starting anything and reports what the server would run
 * with. checkConfigMain parses the command line with the RPC, audit and main option parsers, in
 * that order, then prints every setting from effectiveSettings with its value and origin. It then
 * collects all problems instead of stopping at the first: unknown options, the logon rules of
 * checkLogonRules, the users file, unreadable files and unwritable directories. Warnings are
 * printed before errors and never change the result: it returns 1 when any error was found or
 * parsing failed, and 0 otherwise.
 */
#include "dsserver/ops/check_config.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "dsserver/front/users.h"
#include "dsserver/http/http_access.h"
#include "dsserver/ops/version.h"
#include "dsserver/store/fileio.h"

bool checkLogonRules(const Options& options, const RpcOptions& rpc, std::string* error) {
  if (rpc.dsPort >= 0 && rpc.usersFile.empty()) {
    *error = "--rpc-port needs --users FILE";
    return false;
  }
  if (options.noAuth && !rpc.usersFile.empty()) {
    *error = "--no-auth and --users exclude each other";
    return false;
  }
  if (!options.noAuth && rpc.usersFile.empty()) {
    *error =
        "no users: give --users FILE (made with 'dsserver adduser'), or --no-auth to serve "
        "without logon on a loopback --bind";
    return false;
  }
  if (options.noAuth && !isLoopbackName(options.bind)) {
    *error = "--no-auth is taken only on a loopback --bind (127.0.0.1, ::1), not on '" +
             options.bind + "'";
    return false;
  }
  return true;
}

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // Items are joined with ", ", and an empty list gives "".
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// Where a command-line-only option came from.
std::string givenOrDefault(const std::vector<std::string>& given, const std::string& name) {
  // Both spellings count: "--users" as an argument of its own (value in the next one) and
  // "--users=FILE". The compare length name.size() + 3 is exactly the length of "--" + name + "=".
  for (const auto& a : given)
    if (a == "--" + name || a.compare(0, name.size() + 3, "--" + name + "=") == 0)
      return "command line";
  return "default";
}

// A file the server must read at start.
void checkReadable(const char* what, const std::string& path, std::vector<std::string>* errors) {
  // An empty path means the setting was not given and is not checked. errno still holds the
  // failure of access when strerror reads it.
  if (!path.empty() && access(path.c_str(), R_OK) != 0)
    errors->push_back(std::string(what) + " '" + path + "' cannot be read: " + strerror(errno));
}

// A directory the server creates things in, or the nearest one above it
// that exists.
void checkWritableDir(const char* what, std::string path, std::vector<std::string>* errors) {
  // Walks up to the nearest directory that exists. For example, "/srv/ds/store" with only /srv
  // present goes to "/srv/ds" and then "/srv". A name without a slash becomes ".", and "/srv"
  // becomes "/". The loop stops at "/" or "." without testing them.
  while (!path.empty() && !fileio::isDir(path)) {
    size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (path == "/" || path == ".") break;
  }
  // Write and search permission are both needed to create entries in the directory.
  if (!path.empty() && access(path.c_str(), W_OK | X_OK) != 0)
    errors->push_back(std::string(what) + ": '" + path + "' is not writable: " + strerror(errno));
}

}  // namespace

// Two groups are built. Settings held in Options take their origin from o.origins, or "default"
// when the name is absent there. The RPC and audit options take their origin only from whether
// `given` names them.
std::vector<EffectiveSetting> effectiveSettings(const Options& o, const RpcOptions& rpc,
                                                const AuditOptions& audit,
                                                const std::vector<std::string>& given) {
  std::vector<std::string> archives, allowed, rules;
  // The archive is shown as id[:pool][:appType]. For example, id A1 with only appType X gives
  // "A1::X", with only pool p gives "A1:p", and with neither gives "A1".
  for (const auto& a : o.archives)
    archives.push_back(a.id + (a.pool.empty() && a.appType.empty() ? "" : ":" + a.pool) +
                       (a.appType.empty() ? "" : ":" + a.appType));
  for (const auto& h : o.allowHosts) allowed.push_back(h);
  std::vector<std::pair<std::string, std::string>> values = {
      {"store", o.store.engine},
      {"root", o.store.root},
      {"ceph-conf", o.store.cephConf},
      {"pool", o.store.pool},
      {"ceph-id", o.store.cephId},
      {"ceph-namespace", o.store.cephNamespace},
      {"bind", o.bind},
      {"ds-port", std::to_string(o.dsPort)},
      {"adms-port", std::to_string(o.admsPort)},
      {"archive", joined(archives)},
      {"cert", o.certFile},
      {"key", o.keyFile},
      {"client-ca", o.clientCaFile},
      {"host-name", o.hostName},
      {"allow-host", joined(allowed)},
      {"users", rpc.usersFile.empty() ? o.usersFile : rpc.usersFile},
      {"no-auth", o.noAuth ? "yes" : "no"},
      {"log", o.logFile.empty() ? "(standard error)" : o.logFile},
      {"port-file", o.portFile},
      {"header-timeout", std::to_string(o.headerTimeout)},
      {"idle-timeout", std::to_string(o.idleTimeout)},
      {"min-rate", std::to_string(o.minRate)},
      {"max-connections", std::to_string(o.maxConnections)},
      {"max-per-address", std::to_string(o.maxPerAddress)},
  };
  std::vector<EffectiveSetting> out;
  for (const auto& [name, value] : values) {
    auto at = o.origins.find(name);
    std::string origin = at == o.origins.end() ? "default" : at->second;
    // A --users on the command line makes the origin "command line", even when o.origins records
    // another origin for it.
    if (name == "users" && givenOrDefault(given, "users") != "default") origin = "command line";
    out.push_back({name, value, origin});
  }
  std::vector<std::pair<std::string, std::string>> commandLine = {
      {"rpc-port", rpc.dsPort < 0 ? "off" : std::to_string(rpc.dsPort)},
      {"rpc-adms-port", std::to_string(rpc.admsPort)},
      {"rpc-logon-timeout", std::to_string(rpc.logonSeconds)},
      {"rpc-adms-idle-timeout", std::to_string(rpc.admsIdleSeconds)},
      {"rpc-record-timeout", std::to_string(rpc.recordSeconds)},
      {"rpc-max-connections", std::to_string(rpc.maxConnections)},
      {"rpc-max-per-address", std::to_string(rpc.maxPerAddress)},
      {"audit-log", audit.off            ? "off"
                    : audit.file.empty() ? "(the store's own)"
                                         : audit.file},
      {"audit-rotate-size", std::to_string(audit.rotateBytes)},
  };
  for (const auto& [name, value] : commandLine)
    out.push_back({name, value, givenOrDefault(given, name)});
  return out;
}

int checkConfigMain(int argc, char** argv) {
  // argv[0] is the program and argv[1] the subcommand, so argc must be at least 2. `given` keeps
  // the arguments as typed, for the origin lookups in effectiveSettings.
  std::vector<std::string> given(argv + 2, argv + argc);
  std::vector<std::string> args = given;
  Options options;
  options.keepGoing = true;
  RpcOptions rpc;
  AuditOptions audit;
  std::string error;
  // Short-circuit: a parser runs only if the ones before it succeeded, and the failure returns
  // before anything is printed to standard output.
  if (!takeRpcOptions(&args, &rpc, &error) || !takeAuditOptions(&args, &audit, &error) ||
      !parseOptions(args, &options, &error)) {
    fprintf(stderr, "dsserver check-config: %s\n", error.c_str());
    return 1;
  }
  if (options.help) {
    fputs("usage: dsserver check-config [the options of dsserver]\n", stdout);
    return 0;
  }
  // Falls back to the users file from Options, so the checks below see a single users file.
  if (rpc.usersFile.empty()) rpc.usersFile = options.usersFile;

  printf("dsserver %s: effective settings\n", serverVersion());
  // An empty value is printed as "-", so the columns stay aligned.
  for (const auto& s : effectiveSettings(options, rpc, audit, given))
    printf("  %-22s %-30s (%s)\n", s.name.c_str(), s.value.empty() ? "-" : s.value.c_str(),
           s.origin.c_str());

  std::vector<std::string> errors = options.unknown;
  if (!checkLogonRules(options, rpc, &error)) errors.push_back(error);
  // The users file is loaded only when logons are required. An empty but loadable file is only a
  // warning, since the server can still start.
  if (!rpc.usersFile.empty() && !options.noAuth) {
    Users users;
    if (!users.load(rpc.usersFile, &error))
      errors.push_back(error);
    else if (users.size() == 0)
      options.warnings.push_back("the users file '" + rpc.usersFile +
                                 "' holds no user: nobody can log on (dsserver adduser)");
  }
  if (options.archives.empty()) options.warnings.push_back("no --archive: nothing can be stored");
  checkReadable("certificate", options.certFile, &errors);
  checkReadable("key", options.keyFile, &errors);
  checkReadable("client CA file", options.clientCaFile, &errors);
  // Any engine other than "file" gets the Ceph check of its configuration file.
  if (options.store.engine == "file")
    checkWritableDir("store root", options.store.root, &errors);
  else
    checkReadable("Ceph configuration", options.store.cephConf, &errors);
  // An existing log file that cannot be written is an error. Otherwise its directory is checked,
  // for example "/var/log/ds" for "/var/log/ds/ds.log".
  if (!options.logFile.empty() && access(options.logFile.c_str(), F_OK) == 0 &&
      access(options.logFile.c_str(), W_OK) != 0)
    errors.push_back("log file '" + options.logFile + "' is not writable: " + strerror(errno));
  else if (!options.logFile.empty())
    checkWritableDir("log file", options.logFile.substr(0, options.logFile.find_last_of('/')),
                     &errors);

  for (const auto& w : options.warnings) printf("warning: %s\n", w.c_str());
  for (const auto& e : errors) printf("error: %s\n", e.c_str());
  if (!errors.empty()) {
    printf("dsserver: the configuration has %zu error(s); the server would not start\n",
           errors.size());
    return 1;
  }
  printf("dsserver: the configuration is ok\n");
  return 0;
}

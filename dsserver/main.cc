// dsserver: a small archive server (document service and administration
// service over HTTP) that keeps documents durably below a root directory.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dsserver/audit/audit_command.h"
#include "dsserver/audit/audit_file.h"
#include "dsserver/audit/audit_rados.h"
#include "dsserver/console/console.h"
#include "dsserver/console/indexed_store.h"
#include "dsserver/front/users.h"
#include "dsserver/http/http_access.h"
#include "dsserver/http/http_server.h"
#include "dsserver/ops/check_config.h"
#include "dsserver/ops/metrics.h"
#include "dsserver/ops/options.h"
#include "dsserver/ops/reservations.h"
#include "dsserver/ops/scrub.h"
#include "dsserver/ops/version.h"
#include "dsserver/rpc/rpc_options.h"
#include "dsserver/rpc/rpc_server.h"
#include "dsserver/store/fileio.h"
#include "dsserver/store/open_store.h"
#include "dsserver/store/rados/rados_store.h"

namespace {

// Writes the port file whole, through a temporary file beside it.
bool writePortFile(const std::string& path, const std::string& text) {
  std::string dir = ".", name = path;
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  return fileio::replaceFile(dir, dir, name, text);
}

// Points `log` at a fresh open of `path`: the stream and its descriptor
// stay the same, so every thread writing to it goes on without a break.
bool reopenLog(FILE* log, const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = "cannot open log file '" + path + "': " + strerror(errno);
    return false;
  }
  flockfile(log);
  fflush(log);
  bool ok = dup3(fd, fileno(log), O_CLOEXEC) >= 0;
  if (!ok) *error = std::string("cannot reopen the log file: ") + strerror(errno);
  funlockfile(log);
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "adduser") == 0) return addUserMain(argc, argv);
  if (argc > 1 && strcmp(argv[1], "scrub") == 0) return scrubMain(argc, argv);
  if (argc > 1 && strcmp(argv[1], "audit") == 0) return auditMain(argc, argv);
  if (argc > 1 && strcmp(argv[1], "reservations") == 0) return reservationsMain(argc, argv);
  if (argc > 1 && strcmp(argv[1], "check-config") == 0) return checkConfigMain(argc, argv);
  if (argc > 1 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
    printf("dsserver %s\n", serverVersion());
    return 0;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  RpcOptions rpcOptions;
  AuditOptions auditOptions;
  std::string error;
  if (!takeRpcOptions(&args, &rpcOptions, &error) ||
      !takeAuditOptions(&args, &auditOptions, &error) || !parseOptions(args, &options, &error)) {
    fprintf(stderr, "dsserver: %s\n%s%s%s", error.c_str(), kUsage, kRpcUsage, kAuditUsage);
    return 2;
  }
  if (options.help) {
    fputs(kUsage, stdout);
    fputs(kRpcUsage, stdout);
    fputs(kAuditUsage, stdout);
    return 0;
  }
  // --users on the command line (taken with the RPC options) or in a
  // configuration file.
  if (rpcOptions.usersFile.empty()) rpcOptions.usersFile = options.usersFile;
  // Nobody is served without a logon unless asked for, and then only on
  // this machine.
  if (!checkLogonRules(options, rpcOptions, &error)) {
    fprintf(stderr, "dsserver: %s\n", error.c_str());
    return 2;
  }
  FILE* log = stderr;
  if (!options.logFile.empty()) {
    log = fopen(options.logFile.c_str(), "ae");
    if (!log) {
      fprintf(stderr, "dsserver: cannot open log file '%s': %s\n", options.logFile.c_str(),
              strerror(errno));
      return 1;
    }
  }

  for (const auto& w : options.warnings) fprintf(log, "dsserver: warning: %s\n", w.c_str());

  // Every client connection takes a descriptor: allow as many as the
  // system lets this process have.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Every fsync of the server shows in its metrics, the store's and the
  // audit trail's alike.
  fileio::setSyncMetrics(&Metrics::process());
  std::unique_ptr<Store> stored;
  StoreStatus opened = openStore(options.store, options.archives, &stored, &Metrics::process());
  if (!opened.ok()) {
    fprintf(stderr, "dsserver: %s\n", opened.text.c_str());
    return 1;
  }
  // Every front end changes the store through the console's index.
  DocIndex index(stored.get(), options.archives);
  IndexedStore indexed(stored.get(), &index);
  Store& store = indexed;
  index.start();
  // The audit trail opens before any service, so no change goes
  // unrecorded.
  std::unique_ptr<AuditLog> audit;
  std::string auditPath = auditOptions.file;
  if (auditPath.empty() && options.store.engine == "file")
    auditPath = options.store.root + "/audit/audit.log";
  auto* rados = dynamic_cast<RadosStore*>(stored.get());
  if (auditOptions.off) {
    fprintf(log, "dsserver: no audit trail (--audit-log off)\n");
  } else if (auditPath.empty() && rados) {
    // Each server instance keeps a chain of its own in the pool.
    audit = AuditRados::open(options.store, rados->storeNamespace(), rados->instance(),
                             auditOptions.rotateBytes, &error);
    if (audit)
      fprintf(log, "dsserver: audit trail in %s\n",
              AuditRados::objectName(rados->instance(), 1).c_str());
  } else {
    audit = AuditFile::open(auditPath, auditOptions.rotateBytes, &error);
    if (audit) fprintf(log, "dsserver: audit trail in %s\n", auditPath.c_str());
  }
  if (!audit && !auditOptions.off) {
    fprintf(stderr, "dsserver: %s\n", error.c_str());
    return 1;
  }
  for (const ArchiveConfig& a : options.archives) Metrics::process().declareArchive(a.id);
  // Every series a listener has is there, at zero, from the start.
  Metrics::process().declareService("http-ds");
  Metrics::process().declareService("http-adms");
  Metrics::process().declareTransport("http");
  if (rpcOptions.dsPort >= 0) {
    Metrics::process().declareService("rpc-ds");
    Metrics::process().declareService("rpc-adms");
    Metrics::process().declareTransport("rpc");
  }
  Users users;
  if (!options.noAuth && !users.load(rpcOptions.usersFile, &error)) {
    fprintf(stderr, "dsserver: %s\n", error.c_str());
    return 1;
  }
  Metrics::process().setAuthEnabled(!options.noAuth);
  Adms rpcAdms(options.archives,
               options.hostName.empty()
                   ? (options.bind == "0.0.0.0" || options.bind == "::" ? std::string("localhost")
                                                                        : options.bind)
                   : options.hostName);
  std::unique_ptr<RpcServer> rpc;
  // Before the HTTP services, so that a bad users file or a busy RPC port
  // ends the start before anything else runs.
  if (rpcOptions.dsPort >= 0) {
    rpc = std::make_unique<RpcServer>(&store, &rpcAdms, users, log, audit.get());
    if (!rpc->start(options.bind, rpcOptions, &error)) {
      fprintf(stderr, "dsserver: %s\n", error.c_str());
      return 1;
    }
    fprintf(log,
            "dsserver: RPC document service on %s:%d, administration on "
            "%s:%d, %zu user(s)\n",
            options.bind.c_str(), rpc->dsPort(), options.bind.c_str(), rpc->admsPort(),
            users.size());
  }
  HttpServer server(options, &store, options.noAuth ? nullptr : &users, log, audit.get());
  ConsoleInfo consoleInfo;
  consoleInfo.version = serverVersion();
  consoleInfo.engine = options.store.engine;
  consoleInfo.where = options.store.engine == "rados" ? "RADOS pool " + options.store.pool
                                                      : "root " + options.store.root;
  if (options.store.engine == "file") consoleInfo.root = options.store.root;
  if (audit && !(auditOptions.file.empty() && rados)) consoleInfo.auditPath = auditPath;
  consoleInfo.auth = !options.noAuth;
  consoleInfo.tls = !options.certFile.empty();
  consoleInfo.started = static_cast<int64_t>(time(nullptr));
  Console console(&store, &index, consoleInfo);
  server.setConsole([&console](const HttpRequest& req, const std::string& user, Role role,
                               HttpResponse& res) { console.serve(req, user, role, res); });
  server.setAnswerObserver(countAnswer);
  if (!server.start(&error)) {
    fprintf(stderr, "dsserver: %s\n", error.c_str());
    if (rpc) rpc->stop();
    return 1;
  }
  if (!options.portFile.empty()) {
    std::string text = "ds " + std::to_string(server.dsPort()) + "\nadms " +
                       std::to_string(server.admsPort()) + "\n";
    if (rpc)
      text += "rpc " + std::to_string(rpc->dsPort()) + "\nrpcadms " +
              std::to_string(rpc->admsPort()) + "\n";
    if (!writePortFile(options.portFile, text)) {
      fprintf(stderr, "dsserver: cannot write port file '%s': %s\n", options.portFile.c_str(),
              strerror(errno));
      server.stop();
      return 1;
    }
  }
  std::string where = options.store.engine == "rados"
                          ? "RADOS pool " + options.store.pool +
                                (options.store.cephNamespace.empty()
                                     ? std::string()
                                     : " (namespace " + options.store.cephNamespace + ")")
                          : "root " + options.store.root;
  fprintf(log,
          "dsserver: %s, document service on %s:%d, administration on "
          "%s:%d%s, %zu archive(s)\n",
          where.c_str(), options.bind.c_str(), server.dsPort(), options.bind.c_str(),
          server.admsPort(), options.certFile.empty() ? "" : " (https)", options.archives.size());
  if (options.noAuth)
    fprintf(log, "dsserver: --no-auth: every request is served without logon, with every right\n");
  else
    fprintf(log, "dsserver: %zu user(s) from %s\n", users.size(), rpcOptions.usersFile.c_str());
  fflush(log);
  // Under systemd (Type=notify) the unit counts as started only now, with
  // every listener running; elsewhere this does nothing.
  sd_notifyf(0,
             "READY=1\nSTATUS=document service on port %d, administration "
             "on port %d",
             server.dsPort(), server.admsPort());

  int signal = 0;
  while (sigwait(&stopSignals, &signal) == 0 && signal == SIGHUP) {
    // The log file was rotated: the requests in hand go on, and their
    // lines go to the new file.
    if (options.logFile.empty()) {
      fprintf(log, "dsserver: SIGHUP received, no --log file to reopen\n");
    } else if (!reopenLog(log, options.logFile, &error)) {
      fprintf(log, "dsserver: SIGHUP received, %s; logging on to the old file\n", error.c_str());
    } else {
      fprintf(log, "dsserver: SIGHUP received, log file %s reopened\n", options.logFile.c_str());
    }
    fflush(log);
  }
  sd_notify(0, "STOPPING=1");
  fprintf(log, "dsserver: %s received, finishing the requests in hand\n",
          signal == SIGTERM ? "SIGTERM" : "SIGINT");
  fflush(log);
  if (rpc) rpc->stop();
  server.stop();
  fprintf(log, "dsserver: ended\n");
  if (log != stderr) fclose(log);
  return 0;
}

/*
 * Runs dsserver's two HTTP listeners, which share one set of limits and an optional TLS context.
 * The document port hands each request to DsRoutes. The administration port answers ping, metrics,
 * adms commands and an optional console through its own route table. Both ports first check the
 * request's source with HttpAccess, then apply any test misbehaviour rule before routing; a rule's
 * delay is slept after the answer is built. One logger lambda counts each answered request in
 * Metrics, writes a log line and tells the observer, and log writes go through one mutex.
 */
#include "dsserver/http/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "dsserver/front/log_text.h"
#include "dsserver/front/logon_throttle.h"
#include "dsserver/http/http_answer.h"
#include "dsserver/http/http_listener.h"
#include "dsserver/http/http_message.h"
#include "dsserver/ops/metrics.h"
#include "libdswire/wire.h"

namespace {

AccessConfig accessConfig(const Options& options, const Users* users) {
  AccessConfig config;
  config.users = users;
  config.basicAllowed = basicAllowed(options.bind, !options.certFile.empty());
  config.hostNames = options.allowHosts;
  if (!options.hostName.empty()) config.hostNames.push_back(options.hostName);
  if (options.bind != "0.0.0.0" && options.bind != "::") config.hostNames.push_back(options.bind);
  return config;
}

}  // namespace

// access_ is declared before routes_, so it is built first, and the pointer that routes_ keeps to
// it points at a finished object.
HttpServer::HttpServer(const Options& options, Store* store, const Users* users, FILE* log,
                       AuditLog* audit)
    : options_(options),
      log_(log),
      access_(
          accessConfig(options, users), &LogonThrottle::process(),
          [this](const std::string& line) { logLine(line); }, audit),
      routes_(store, &access_, audit),
      adms_(options.archives,
            options.hostName.empty()
                ? (options.bind == "0.0.0.0" || options.bind == "::" ? std::string("localhost")
                                                                     : options.bind)
                : options.hostName),
      misbehaviour_(options.rules) {}

// stop() wakes any sleeping delay and stops both listeners before the TLS context they use is
// freed.
HttpServer::~HttpServer() {
  stop();
  if (tls_) SSL_CTX_free(tls_);
}

bool HttpServer::makeTls(std::string* error) {
  tls_ = SSL_CTX_new(TLS_server_method());
  if (!tls_) {
    *error = "cannot set up TLS";
    return false;
  }
  // TLS 1.2 is the lowest version offered. The two modes let a write complete in parts and be
  // retried with its buffer at a different address.
  SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
  SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // On any failure here tls_ stays allocated, and the destructor frees it.
  if (SSL_CTX_use_certificate_chain_file(tls_, options_.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(tls_) != 1) {
    *error = "cannot set up TLS with certificate '" + options_.certFile + "' and key '" +
             options_.keyFile + "'";
    return false;
  }
  if (!options_.clientCaFile.empty()) {
    // Only clients with a certificate signed by this CA get in.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options_.clientCaFile.c_str());
    if (!names ||
        SSL_CTX_load_verify_locations(tls_, options_.clientCaFile.c_str(), nullptr) != 1) {
      if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
      *error = "cannot read client CA file '" + options_.clientCaFile + "'";
      return false;
    }
    // The context takes the CA list here. The list is freed above only on the failure path, where
    // the context never took it.
    SSL_CTX_set_client_CA_list(tls_, names);
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return true;
}

bool HttpServer::start(std::string* error) {
  if (!options_.certFile.empty() && !makeTls(error)) return false;
  // Both listeners get these limits and the same tls_; with no certificate file tls_ stays null.
  HttpLimits limits;
  limits.headerSeconds = options_.headerTimeout;
  limits.idleSeconds = options_.idleTimeout;
  limits.minRate = options_.minRate;
  // A body or answer has as long as a head to get going.
  limits.graceSeconds = options_.headerTimeout;
  limits.maxConnections = options_.maxConnections;
  limits.maxPerAddress = options_.maxPerAddress;
  // `us` is in microseconds: 2500 goes to metrics as 0.0025 seconds and to the log as 2 ms,
  // because the integer division truncates.
  auto logger = [this](const HttpRequest& req, const HttpResponse& res, int64_t in, int64_t out,
                       int64_t us) {
    Metrics::process().countRequest(req.localPort == admsPort_ ? "http-adms" : "http-ds",
                                    req.method, std::to_string(res.status), in, out,
                                    static_cast<double>(us) / 1e6);
    logRequest(req, res, in + out, us / 1000);
    if (observer_) observer_(req, res);
  };
  auto connections = [](int delta) {
    if (delta > 0)
      Metrics::process().connectionOpened("http");
    else
      Metrics::process().connectionClosed("http");
  };
  ds_ = std::make_unique<HttpListener>(
      limits, tls_,
      [this](const HttpRequest& req, HttpBody& body, HttpResponse& res) {
        routeDs(req, body, res);
      },
      logger);
  adms_server_ = std::make_unique<HttpListener>(
      limits, tls_,
      [this](const HttpRequest& req, HttpBody& body, HttpResponse& res) {
        routeAdms(req, body, res);
      },
      logger);
  ds_->setConnectionObserver(connections);
  adms_server_->setConnectionObserver(connections);
  std::string why;
  // The document port is bound first. If the administration port then fails, the document listener
  // is stopped again, so a failed start leaves nothing running.
  if (!ds_->start(options_.bind, options_.dsPort, &why)) {
    *error = why + " (document service)";
    return false;
  }
  if (!adms_server_->start(options_.bind, options_.admsPort, &why)) {
    *error = why + " (administration service)";
    ds_->stop();
    return false;
  }
  // The ports are read back from the listeners, so they are the ones actually bound; the logger
  // tells the ports apart by admsPort_.
  dsPort_ = ds_->port();
  admsPort_ = adms_server_->port();
  return true;
}

void HttpServer::stop() {
  // Misbehaviour is stopped first, so handlers sleeping out a delay wake up and do not hold up the
  // listeners while they finish the requests in hand.
  misbehaviour_.stop();
  if (ds_) ds_->stop();
  if (adms_server_) adms_server_->stop();
}

void HttpServer::logLine(const std::string& line) {
  if (!log_) return;
  // logRequest uses the same mutex, so lines from both ports and from the access checker do not
  // interleave.
  std::lock_guard<std::mutex> guard(logMutex_);
  fprintf(log_, "%s dsserver http: %s\n", logTime().c_str(), line.c_str());
  fflush(log_);
}

void HttpServer::logRequest(const HttpRequest& req, const HttpResponse& res, int64_t bytes,
                            int64_t ms) {
  if (!log_) return;
  // The line is built before taking the lock. User, application, method and target go through
  // printable with bounded lengths.
  std::string line = logTime() + " " + req.remoteAddr + ":" + std::to_string(req.remotePort) +
                     " user=" + printable(headerText(req, wire::kUserHeader), 100) +
                     " app=" + printable(headerText(req, wire::kApplicationHeader), 100) + " " +
                     printable(req.method, 16) + " " + printable(req.target, 400) + " " +
                     std::to_string(res.status) + " " + std::to_string(bytes) + " " +
                     std::to_string(ms) + "ms\n";
  std::lock_guard<std::mutex> guard(logMutex_);
  fputs(line.c_str(), log_);
  fflush(log_);
}

bool HttpServer::misbehave(const HttpRequest& req, HttpBody& body, HttpResponse& res, int* delay) {
  const MisbehaviourRule* rule = misbehaviour_.pick(req.method, req.target);
  if (!rule) return false;
  switch (rule->kind) {
    // A delay only hands its seconds back; the request is still served, and the caller sleeps
    // after building the answer.
    case MisbehaviourRule::kDelay:
      *delay = rule->seconds;
      return false;
    case MisbehaviourRule::kError:
      // The body is drained first, so the 500 goes out on a connection still in step.
      body.read([](const char*, size_t) { return true; });
      sendError(res, 500, "server-error", "failure on purpose (test option)");
      return true;
    case MisbehaviourRule::kDrop: {
      // Take part of the body, then cut the connection.
      int64_t want = std::min<int64_t>(65536, req.contentLength / 2);
      int64_t got = 0;
      if (want > 0)
        body.read([&](const char*, size_t n) {
          got += static_cast<int64_t>(n);
          return got < want;
        });
      res.abort = true;
      return true;
    }
  }
  return false;
}

void HttpServer::routeAdms(const HttpRequest& req, HttpBody& body, HttpResponse& res) {
  // The source check comes first, so a refused source meets neither misbehaviour nor routing.
  if (!access_.checkSource(req, res)) return;
  int delay = 0;
  if (misbehave(req, body, res, &delay)) return;
  // Every request of this port with the least role that may use it; no
  // administration command changes anything yet, so reading is enough.
  struct Route {
    const char* method;
    const char* path;
    Role role;
    void (HttpServer::*handler)(HttpBody& body, HttpResponse& res);
  };
  static const Route kRoutes[] = {
      {"GET", "ping", Role::kAnyone, &HttpServer::admsPing},
      {"GET", "metrics", Role::kAnyone, &HttpServer::metrics},
      {"POST", "adms", Role::kRead, &HttpServer::admsCommand},
  };
  Target t;
  const Route* route = nullptr;
  if (!parseTarget(req.target, &t)) {
    sendError(res, 400, "bad-request", "malformed request target");
  } else if (console_ && !t.segments.empty() && t.segments[0] == "console") {
    std::string user;
    Role role = Role::kAnyone;
    if (access_.authorize(req, Role::kRead, res, &user, &role)) console_(req, user, role, res);
  } else {
    // A route matches only on the method and a single path segment; anything else falls through to
    // 404 once authorized.
    for (const Route& r : kRoutes)
      if (req.method == r.method && t.segments.size() == 1 && t.segments[0] == r.path) route = &r;
    // Who is not logged on learns nothing, not even which requests exist.
    bool allowed = access_.authorize(req, route ? route->role : Role::kRead, res);
    // When authorize refuses, this function writes nothing more into res.
    if (allowed && route)
      (this->*route->handler)(body, res);
    else if (allowed)
      sendError(res, 404, "no-such-request",
                "no request " + req.method + " " + printable(req.target, 200));
  }
  // Sleeping here, after the answer is built, delays the answer; stop() cuts the sleep short.
  if (delay > 0) misbehaviour_.sleep(delay);
}

void HttpServer::admsPing(HttpBody&, HttpResponse& res) {
  sendText(res, 200, std::string(kHttpVersionText) + "\n");
}

void HttpServer::metrics(HttpBody&, HttpResponse& res) {
  res.status = 200;
  res.setHeader("Content-Type", Metrics::kContentType);
  res.body = Metrics::process().render();
}

void HttpServer::admsCommand(HttpBody& body, HttpResponse& res) {
  std::string command;
  bool tooLong = false;
  // The body is read to its end even past the limit, so the connection stays usable; once tooLong
  // is set, nothing more is kept. Example: pieces of 60000 and 10000 bytes make 70000 > 65536, so
  // the answer is 413.
  bool ok = body.read([&](const char* data, size_t length) {
    if (command.size() + length > 65536) tooLong = true;
    if (!tooLong) command.append(data, length);
    return true;
  });
  if (!ok) {
    sendError(res, 400, "bad-request", "incomplete request body");
  } else if (tooLong) {
    sendError(res, 413, "too-large", "command longer than 65536 bytes");
  } else {
    int status = 0;
    // The command's own status goes in a header; the HTTP status is 200 whenever the whole command
    // arrived.
    std::string answer = adms_.answer(command, &status);
    res.setHeader(wire::kAdmsStatusHeader, std::to_string(status));
    sendText(res, 200, answer);
  }
}

void HttpServer::routeDs(const HttpRequest& req, HttpBody& body, HttpResponse& res) {
  // Same order as on the administration port: source check, then misbehaviour, then the routes.
  if (!access_.checkSource(req, res)) return;
  int delay = 0;
  if (misbehave(req, body, res, &delay)) return;
  routes_.serve(req, body, res);
  if (delay > 0) misbehaviour_.sleep(delay);
}

// The two HTTP listeners of dsserver: the document service and the
// administration service (protocol: docs/archive-http.md).
#ifndef STOWAGE_DSSERVER_HTTP_SERVER_H_
#define STOWAGE_DSSERVER_HTTP_SERVER_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dsserver/front/admin_commands.h"
#include "dsserver/http/http_access.h"
#include "dsserver/http/http_routes.h"
#include "dsserver/http/misbehaviour.h"
#include "dsserver/ops/options.h"
#include "dsserver/store/store.h"

class AuditLog;
class HttpBody;
struct HttpRequest;
struct HttpResponse;
class HttpListener;
typedef struct ssl_ctx_st SSL_CTX;

class HttpServer {
 public:
  // `users` null: no logon asked (--no-auth); otherwise it must outlive
  // this. `audit`: the audit trail of the changes and refused logons, or
  // null.
  HttpServer(const Options& options, Store* store, const Users* users, FILE* log,
             AuditLog* audit = nullptr);
  ~HttpServer();
  // Binds both ports and starts serving. False with a message on failure.
  bool start(std::string* error);
  int dsPort() const { return dsPort_; }
  int admsPort() const { return admsPort_; }
  // Stops accepting, finishes the requests in hand.
  void stop();

  // The operator's console: the administration port's requests below
  // /console, once their source and a logon with the role read are checked,
  // with the user and role. Set before start().
  using ConsoleRoute = std::function<void(const HttpRequest& req, const std::string& user,
                                          Role role, HttpResponse& res)>;
  void setConsole(ConsoleRoute route) { console_ = std::move(route); }
  // Told of every answered request of both ports. Set before start().
  using AnswerObserver = std::function<void(const HttpRequest& req, const HttpResponse& res)>;
  void setAnswerObserver(AnswerObserver observer) { observer_ = std::move(observer); }

 private:
  // Each port: one request in, its answer out.
  void routeDs(const HttpRequest& req, HttpBody& body, HttpResponse& res);
  void routeAdms(const HttpRequest& req, HttpBody& body, HttpResponse& res);
  // The administration port's requests.
  void admsPing(HttpBody& body, HttpResponse& res);
  void metrics(HttpBody& body, HttpResponse& res);
  void admsCommand(HttpBody& body, HttpResponse& res);
  bool misbehave(const HttpRequest& req, HttpBody& body, HttpResponse& res, int* delay);
  void logLine(const std::string& line);
  void logRequest(const HttpRequest& req, const HttpResponse& res, int64_t bytes, int64_t ms);
  bool makeTls(std::string* error);

  Options options_;
  FILE* log_;
  std::mutex logMutex_;
  HttpAccess access_;
  DsRoutes routes_;
  Adms adms_;
  Misbehaviour misbehaviour_;
  SSL_CTX* tls_ = nullptr;
  std::unique_ptr<HttpListener> ds_, adms_server_;
  int dsPort_ = 0, admsPort_ = 0;
  ConsoleRoute console_;
  AnswerObserver observer_;
};

#endif  // STOWAGE_DSSERVER_HTTP_SERVER_H_

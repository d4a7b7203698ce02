// The two HTTP listeners of dsserver: the document service and the
// administration service (protocol: docs/archive-http.md).
#ifndef STOWAGE_DSSERVER_HTTP_SERVER_H_
#define STOWAGE_DSSERVER_HTTP_SERVER_H_

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dsserver/adms.h"
#include "dsserver/misbehaviour.h"
#include "dsserver/options.h"
#include "dsserver/store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

class HttpServer {
 public:
  HttpServer(const Options& options, Store* store, FILE* log);
  ~HttpServer();
  // Binds both ports and starts serving. False with a message on failure.
  bool start(std::string* error);
  int dsPort() const { return dsPort_; }
  int admsPort() const { return admsPort_; }
  // Stops accepting, finishes the requests in hand.
  void stop();

 private:
  void routeDs(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader);
  void routeAdms(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader* reader);
  bool misbehave(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader* reader, int* delay);
  void logRequest(const httplib::Request& req, const httplib::Response& res);
  std::unique_ptr<httplib::Server> makeServer();

  Options options_;
  Store* store_;
  Adms adms_;
  Misbehaviour misbehaviour_;
  FILE* log_;
  std::mutex logMutex_;
  std::unique_ptr<httplib::Server> ds_, adms_server_;
  std::thread dsThread_, admsThread_;
  int dsPort_ = 0, admsPort_ = 0;
};

#endif  // STOWAGE_DSSERVER_HTTP_SERVER_H_

// One listening port of dsserver's HTTP/1.1 front end (plain or TLS).
//
// Every connection has a thread of its own with a small stack, so that
// slow or idle clients cost a sleeping thread each and hold up nobody else;
// their number is capped in all and per client address. A request head
// must arrive whole within a deadline, a body and an answer must move at a
// minimum rate, and a kept-alive connection is closed after a short idle
// time. Pipelined requests are answered one after the other, in order.
#ifndef STOWAGE_DSSERVER_HTTP_LISTENER_H_
#define STOWAGE_DSSERVER_HTTP_LISTENER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "dsserver/http/http_message.h"

typedef struct ssl_ctx_st SSL_CTX;

struct HttpLimits {
  int headerSeconds = 10;  // a whole request head (and a TLS handshake)
  int idleSeconds = 5;     // a kept-alive connection waits for its next request
  int ioSeconds = 30;      // longest wait for any one read or write in a request
  int64_t minRate = 1024;  // bytes per second a body or answer must move ...
  int graceSeconds = 10;   // ... once this start-up allowance is used up
  int maxConnections = 4096;
  int maxPerAddress = 64;
  size_t maxHeadBytes = 65536;
};

class HttpConnection;

// The body of a request, read on demand by the handler: from the
// connection it came on, or from memory.
class HttpBody {
 public:
  // A body held in memory, for callers without a connection (the route
  // tests): `data` comes in pieces of at most `piece` bytes, then the
  // `trailers`; with `cutShort`, the body breaks off after `data` as when
  // a client goes away in the middle of it.
  explicit HttpBody(std::string data, HttpHeaders trailers = {}, bool cutShort = false,
                    size_t piece = 65536)
      : data_(std::move(data)),
        dataTrailers_(std::move(trailers)),
        cutShort_(cutShort),
        piece_(piece ? piece : 1) {}

  // Hands every piece to `sink`; once `sink` returns false the rest is read
  // and dropped. True when the whole body arrived (an empty body at once).
  bool read(const std::function<bool(const char*, size_t)>& sink);
  int64_t bytesRead() const { return bytesRead_; }
  // Trailer fields of a chunked body, once it was read whole.
  const HttpHeaders& trailers() const { return trailers_; }
  // The first trailer of that name (case-insensitive); "" when absent.
  std::string trailer(const std::string& name) const;

 private:
  friend class HttpConnection;
  HttpBody(HttpConnection* connection, const HttpRequest* request)
      : connection_(connection), request_(request) {}
  bool readMemory(const std::function<bool(const char*, size_t)>& sink);
  HttpConnection* connection_ = nullptr;  // null: the body is in memory
  const HttpRequest* request_ = nullptr;
  std::string data_;
  HttpHeaders dataTrailers_;
  bool cutShort_ = false;
  size_t piece_ = 65536;
  bool done_ = false;    // read to its end
  bool failed_ = false;  // broke off: the connection cannot carry on
  int64_t bytesRead_ = 0;
  HttpHeaders trailers_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpBody&, HttpResponse&)>;
// Called after each answer: bytes of the request body and of the answer's
// body, microseconds from the complete head to the end of the answer.
using HttpLogger = std::function<void(const HttpRequest&, const HttpResponse&, int64_t bytesIn,
                                      int64_t bytesOut, int64_t us)>;

class HttpListener {
 public:
  // `tls` (may be null) stays owned by the caller and must outlive this.
  HttpListener(const HttpLimits& limits, SSL_CTX* tls, HttpHandler handler, HttpLogger logger);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Told +1 when a connection is taken and -1 when it ends (call before
  // start).
  void setConnectionObserver(std::function<void(int delta)> observer) {
    connectionObserver_ = std::move(observer);
  }
  // Binds bind:port (0: a free port) and starts accepting.
  bool start(const std::string& bind, int port, std::string* error);
  int port() const { return port_; }
  // Stops accepting, closes idle connections and waits for the requests in
  // hand to be answered.
  void stop();

 private:
  friend class HttpConnection;
  void acceptLoop();
  void finished(const std::string& address);

  HttpLimits limits_;
  SSL_CTX* tls_;
  HttpHandler handler_;
  HttpLogger logger_;
  std::function<void(int)> connectionObserver_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};  // readable once stopping
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::condition_variable allDone_;
  std::map<std::string, int> perAddress_;
  int connections_ = 0;
};

#endif  // STOWAGE_DSSERVER_HTTP_LISTENER_H_

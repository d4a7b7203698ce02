// What libdsh's dsh... functions ask of the HTTP client beneath them: one
// exchange at a time, its request fully described, its answer handed back
// piece by piece. The library's policy (URLs, headers, error numbers and
// texts, outages, retries, digests) stays in dsh.cc; the engine only moves
// bytes. CurlEngine (curl_engine.cc) is the real one; tests put a stub in
// its place (dshOpenWithEngine). Internal to libdsh.
//
// Errors cross this seam one way: perform returns false and fills the
// result's fault and cause; the C interface (dsh.h) turns that into its
// error number and text.
#ifndef STOWAGE_LIBDSH_HTTP_ENGINE_H_
#define STOWAGE_LIBDSH_HTTP_ENGINE_H_

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libdsh/dsh.h"

// The body of a request, read from its start (and again from a position
// the engine seeks to, when it must send it anew).
class EngineBody {
 public:
  virtual ~EngineBody() = default;
  virtual int64_t total() const = 0;
  // Up to `n` bytes at the current position into `out`; the count (0 at the
  // end), or -1 when the body cannot be read (the exchange is given up).
  virtual ssize_t read(char* out, size_t n) = 0;
  // False when `position` is out of the body.
  virtual bool seek(int64_t position) = 0;
};

struct EngineRequest {
  std::string method = "GET";  // GET, PUT, POST or DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  EngineBody* body = nullptr;        // PUT and POST; null: an empty body
  // A connection of its own: the request must not be sent twice by the
  // engine's own retry on a kept-alive connection.
  bool freshConnection = false;
  int connectTimeout = 30;  // seconds
  // Seconds without a byte moving either way before the server counts as
  // gone.
  int readTimeout = 120;
  std::string caFile, certFile, keyFile;  // TLS; "" = the defaults
  bool credentials = false;               // Basic credentials
  std::string user, password;
};

// Why an exchange brought no answer.
enum class EngineFault {
  kNone,        // there is an answer (any status)
  kTimeout,     // nothing moved for the read timeout, or the engine timed out
  kTls,         // TLS handshake or certificate
  kInternal,    // the engine ran out of memory
  kBadUrl,      // the URL cannot be used
  kNotReached,  // no connection: nothing was sent
  kBroken,      // the connection broke: the request may have arrived
  kConnection,  // any other fault of the connection (a host not resolved, a body given up)
};

struct EngineResult {
  // The answer's HTTP status; 0 without one (an exchange that broke off
  // may have one).
  long status = 0;
  EngineFault fault = EngineFault::kNone;
  std::string cause;  // the engine's own words for the fault
};

class HttpEngine {
 public:
  virtual ~HttpEngine() = default;
  // One exchange. `header` gets every header line of the answer as it came
  // (CRLF included); `data` every piece of its body with the status, and
  // returns false to give up (the fault is then kConnection). True when an
  // answer came (any status); false with result->fault set otherwise.
  virtual bool perform(const EngineRequest& request,
                       const std::function<void(const char*, size_t)>& header,
                       const std::function<bool(long, const char*, size_t)>& data,
                       EngineResult* result) = 0;
};

// The libcurl engine; null when it cannot be set up.
std::unique_ptr<HttpEngine> newCurlEngine();

// dshOpen over `engine` in place of libcurl (tests). Same arguments and
// result as dshOpen.
DshHandle* dshOpenWithEngine(std::unique_ptr<HttpEngine> engine, const char* primaryHost,
                             const char* secondaryHost, int admsPort, int dsPort, const char* mode,
                             const char* applicationName);

#endif  // STOWAGE_LIBDSH_HTTP_ENGINE_H_

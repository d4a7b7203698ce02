// HTTP/1.1 requests and answers as dsserver reads and writes them: a strict
// parser of request heads (one framing only, so that nothing in front of the
// server can read a request differently) and the head of an answer.
#ifndef STOWAGE_DSSERVER_HTTP_MESSAGE_H_
#define STOWAGE_DSSERVER_HTTP_MESSAGE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method, target;
  bool http10 = false;
  HttpHeaders headers;
  // Framing of the body, from Content-Length or Transfer-Encoding.
  int64_t contentLength = 0;
  bool chunked = false;
  bool keepAlive = true;        // false: the client closes after this one
  bool expectContinue = false;  // "Expect: 100-continue"
  std::string remoteAddr;
  int remotePort = 0;
  int localPort = 0;

  bool hasBody() const { return chunked || contentLength > 0; }
  // The first header of that name (case-insensitive); "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// Parses a request head (request line and header fields, each ending in
// CRLF, without the empty line that ends the head). False with a short
// reason for anything not plain HTTP/1.1: bad request line, obsolete line
// folding, control characters, a Content-Length that is not one decimal
// number below 10^18 or comes more than once, Transfer-Encoding next to
// Content-Length, or a transfer coding other than "chunked" (*status then
// 501 instead of 400).
bool parseRequestHead(const std::string& head, HttpRequest* request, int* status,
                      std::string* reason);

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;  // the answer's bytes, unless `source` is set
  // A body streamed from elsewhere: `sourceLength` bytes, fetched in pieces
  // by `source(offset, buffer, length)`, which fills all `length` bytes.
  int64_t sourceLength = -1;
  std::function<bool(int64_t offset, char* buffer, size_t length)> source;
  bool close = false;  // end the connection after this answer
  bool abort = false;  // end the connection without an answer

  void setHeader(const std::string& name, const std::string& value);
  int64_t bodyLength() const { return source ? sourceLength : static_cast<int64_t>(body.size()); }
};

// What a Range header asks of a body of `size` bytes.
struct ByteRange {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  int64_t first = 0, length = 0;
};
// One range ("bytes=a-b", "bytes=a-", "bytes=-n") gives a part or, when it
// starts behind the end, kUnsatisfiable. Anything else (other units,
// malformed text, several ranges) is ignored: the whole body.
ByteRange parseRange(const std::string& header, int64_t size);

// "HTTP/1.1 <status> <reason>", the headers, Content-Length and, when
// closing, "Connection: close"; ends with the empty line.
std::string formatResponseHead(const HttpResponse& response, int64_t contentLength, bool closing);
const char* reasonPhrase(int status);

#endif  // STOWAGE_DSSERVER_HTTP_MESSAGE_H_

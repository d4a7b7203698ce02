/*
 * Runs an HTTP/1.1 server on one listening port, plain or over TLS, with one detached thread per
 * connection. acceptLoop polls the listening socket and the stop pipe, enforces the total and
 * per-address caps under mutex_, and starts a thread that runs serve() and then finished(). serve
 * runs the TLS handshake if there is one, then repeats for each request: readHead,
 * parseRequestHead, the handler with a lazily read HttpBody, a drain of any unread body, answer
 * and the logger. All socket I/O goes through receive and send, which wait in waitFor under
 * deadlines; Pacer turns the minimum rate into those deadlines. stop() sets stopping_, makes the
 * pipe readable, joins the accept thread and waits for connections_ to reach zero.
 */
#include "dsserver/http/http_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "dsserver/front/listen_socket.h"
#include "dsserver/front/log_text.h"
#include "dsserver/http/chunked_body.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the monotonic clock, so a change of wall-clock time does not move any deadline.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Deadline of a transfer that must move `rate` bytes per second once a
// start-up allowance of `grace` seconds is used up.
struct Pacer {
  // Taken when the Pacer is built, so grace and rate count from the start of that one body or
  // answer.
  Clock::time_point start = Clock::now();
  int64_t graceMs = 0;
  int64_t rate = 0;
  int64_t ioMs = 0;
  int64_t bytes = 0;
  // Milliseconds the next wait may last; <= 0 when the peer is too slow.
  int64_t waitMs() const {
    // Example: graceMs 10000, rate 1024 and 20480 bytes moved give 10000 + 20000 = 30000 ms
    // allowed; after 25000 ms the wait is min(ioMs, 5000). Rate 0 uses INT64_MAX / 4 so that
    // adding graceMs cannot overflow.
    int64_t allowed = graceMs + (rate > 0 ? bytes * 1000 / rate : INT64_MAX / 4);
    return std::min(ioMs, allowed - msSince(start));
  }
};

// Interim answer sent by readBody before the first body byte, when the client asked for it.
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// Largest amount passed to one write call, and the size of the body and answer buffers.
constexpr size_t kPiece = 256 * 1024;
// Longest line takeLine accepts, without its CRLF; a longer line ends the body as an error.
constexpr size_t kMaxChunkLine = 1024;

}  // namespace

// One accepted connection, served on a thread of its own.
class HttpConnection {
 public:
  // The connection owns fd and closes it in the destructor; limits_ refers into the listener,
  // which must outlive the connection.
  HttpConnection(HttpListener* listener, int fd, std::string address, int remotePort, int localPort)
      : listener_(listener),
        limits_(listener->limits_),
        fd_(fd),
        address_(std::move(address)),
        remotePort_(remotePort),
        localPort_(localPort) {}
  // Also runs after a failed handshake, because handshake stores ssl_ before anything can fail.
  ~HttpConnection() {
    if (ssl_) {
      SSL_shutdown(ssl_);  // one close_notify, without waiting for the peer's
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  // Called once, on the connection's own thread; returns when the connection is to be closed.
  void serve();

  // Body reading (HttpBody).
  bool readBody(HttpBody* body, const std::function<bool(const char*, size_t)>& sink);

 private:
  // kEnd is an orderly close by the peer, and kStopped means the listener's stop pipe became
  // readable.
  enum Io { kData, kEnd, kTimeout, kStopped, kError };
  Io waitFor(short events, int64_t ms, bool watchStop);
  // Reads what arrives (at most `cap` bytes) into `to`, waiting at most
  // `ms`; *got > 0 on kData.
  Io receive(int64_t ms, bool watchStop, char* to, size_t cap, size_t* got);
  // Appends what arrives to in_, waiting at most `ms`.
  Io fill(int64_t ms, bool watchStop);
  // Returns true only once all `length` bytes are written. With a pacer, each wait is bounded by
  // the pacer's deadline; without one, by ioSeconds.
  bool send(const char* data, size_t length, Pacer* pacer);
  // Must finish within headerSeconds from its start, and gives up as soon as the listener stops.
  bool handshake();
  // The next request head into *head (without its empty line).
  Io readHead(bool first, std::string* head, bool* tooLarge);
  bool answer(const HttpRequest& request, HttpResponse& response, bool closing, int64_t* bytesOut);
  // Answers a request that cannot be served and logs it; the connection
  // ends after it.
  void refuse(int status, const std::string& reason, const HttpRequest& request);
  // Takes up to `want` (> 0) body bytes into `to`, paced: what in_ holds,
  // else what the socket brings.
  Io take(Pacer* pacer, char* to, size_t want, size_t* got);
  // Takes one CRLF-terminated line, without the CRLF, from in_, filling the buffer from the socket
  // under the pacer's deadline.
  Io takeLine(Pacer* pacer, std::string* line);

  HttpListener* listener_;
  const HttpLimits& limits_;
  int fd_;
  // Null on a plain connection; receive and send pick their branch by it.
  SSL* ssl_ = nullptr;
  std::string address_;
  int remotePort_, localPort_;
  // Together with inAt_: bytes before inAt_ are used up and wait for fill to discard them.
  std::string in_;  // received, not yet used
  size_t inAt_ = 0;
};

// One poll call waits at most 60 s, and the loop checks the whole deadline again, so any `ms`
// works without int overflow. The stop pipe wins over data when both are ready. Any revents on
// fd_, even POLLHUP or POLLERR, counts as kData, so the next read or write finds out what
// happened.
HttpConnection::Io HttpConnection::waitFor(short events, int64_t ms, bool watchStop) {
  Clock::time_point start = Clock::now();
  for (;;) {
    int64_t left = ms - msSince(start);
    if (left <= 0) return kTimeout;
    struct pollfd fds[2] = {{fd_, events, 0}, {listener_->stopPipe_[0], POLLIN, 0}};
    int n = ::poll(fds, watchStop ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kError;
    // poll timed out: loop to work out `left` again, which then yields kTimeout.
    if (n == 0) continue;
    if (watchStop && (fds[1].revents & POLLIN)) return kStopped;
    if (fds[0].revents) return kData;
  }
}

HttpConnection::Io HttpConnection::receive(int64_t ms, bool watchStop, char* to, size_t cap,
                                           size_t* got) {
  Clock::time_point start = Clock::now();
  // SSL_read takes an int count, so `cap` is clamped to INT_MAX.
  int most = static_cast<int>(std::min<size_t>(cap, INT_MAX));
  for (;;) {
    if (ssl_) {
      // Clears the error queue so that SSL_get_error reports only this call.
      ERR_clear_error();
      int n = SSL_read(ssl_, to, most);
      if (n > 0) {
        *got = static_cast<size_t>(n);
        return kData;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_ZERO_RETURN) return kEnd;
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return kError;
      // TLS may need the socket writable to go on reading, so the direction of the wait follows
      // the error. All waits share one deadline counted from `start`.
      Io w = waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ms - msSince(start), watchStop);
      if (w != kData) return w;
    } else {
      ssize_t n = ::recv(fd_, to, cap, 0);
      if (n > 0) {
        *got = static_cast<size_t>(n);
        return kData;
      }
      if (n == 0) return kEnd;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return kError;
      Io w = waitFor(POLLIN, ms - msSince(start), watchStop);
      if (w != kData) return w;
    }
  }
}

// Discards used bytes: all of in_ once it is used up, or the used prefix once it passes 64 KiB.
// Below that, the used bytes stay, so that a pipeline of small requests does not shift the buffer
// on each read.
HttpConnection::Io HttpConnection::fill(int64_t ms, bool watchStop) {
  if (inAt_ > 0 && inAt_ == in_.size()) {
    in_.clear();
    inAt_ = 0;
  } else if (inAt_ > 65536) {
    in_.erase(0, inAt_);
    inAt_ = 0;
  }
  char buffer[16384];
  size_t n = 0;
  Io r = receive(ms, watchStop, buffer, sizeof buffer, &n);
  if (r == kData) in_.append(buffer, n);
  return r;
}

bool HttpConnection::send(const char* data, size_t length, Pacer* pacer) {
  size_t sent = 0;
  while (sent < length) {
    size_t want = std::min(length - sent, kPiece);
    ssize_t n;
    // A TLS write may need the socket readable first; the plain branch always waits for POLLOUT.
    int wait = POLLOUT;
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_write(ssl_, data + sent, static_cast<int>(want));
      n = r;
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        // Sets n to -1 so a TLS write that must wait takes the same path as EAGAIN below.
        n = -1;
      }
    } else {
      // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
      n = ::send(fd_, data + sent, want, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    if (n > 0) {
      sent += static_cast<size_t>(n);
      // Each byte moved pushes the pacer's deadline back by 1000 / rate ms.
      if (pacer) pacer->bytes += n;
      continue;
    }
    int64_t ms = pacer ? pacer->waitMs() : limits_.ioSeconds * 1000LL;
    // The stop pipe is not watched, so a write already under way ends only by finishing, by error
    // or by its deadline.
    if (ms <= 0 || waitFor(static_cast<short>(wait), ms, false) != kData) return false;
  }
  return true;
}

bool HttpConnection::handshake() {
  ssl_ = SSL_new(listener_->tls_);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
  Clock::time_point start = Clock::now();
  for (;;) {
    ERR_clear_error();
    int r = SSL_accept(ssl_);
    if (r == 1) return true;
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    // Once the headerSeconds budget is spent, left is <= 0 and waitFor returns kTimeout, which
    // ends the handshake.
    int64_t left = limits_.headerSeconds * 1000LL - msSince(start);
    if (waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left, true) != kData) return false;
  }
}

HttpConnection::Io HttpConnection::readHead(bool first, std::string* head, bool* tooLarge) {
  *tooLarge = false;
  // Before the first byte of a further request: the idle time of a kept-
  // alive connection. From then on (and on a new connection from the
  // start): the deadline of the whole head.
  Clock::time_point start = Clock::now();
  // On a new connection the head deadline runs from the start; a kept-alive one first waits up to
  // idleSeconds.
  bool begun = first;
  // Bytes behind inAt_ already searched for the end of the head, so that a
  // head sent byte by byte is not searched again and again.
  size_t searched = 0;
  for (;;) {
    // Empty lines before a request line are skipped (RFC 9112, 2.2).
    while (searched == 0 && in_.size() - inAt_ >= 2 && in_.compare(inAt_, 2, "\r\n") == 0)
      inAt_ += 2;
    // The search goes back 3 bytes before the end of what was already searched, so that a
    // terminator split across two reads is still found. Example: 10 unused bytes without a
    // terminator set searched to 7.
    size_t end = in_.find("\r\n\r\n", inAt_ + searched);
    if (end == std::string::npos && in_.size() - inAt_ > 3) searched = in_.size() - inAt_ - 3;
    if (end != std::string::npos) {
      // The head with its empty line must fit maxHeadBytes. Example: with 65536, a terminator
      // starting 65533 bytes past inAt_ gives 65537 and is refused.
      if (end - inAt_ + 4 > limits_.maxHeadBytes) {
        *tooLarge = true;
        return kError;
      }
      // Keeps the CRLF of the last header line but not the empty line, so that every line ends in
      // CRLF as parseRequestHead requires.
      head->assign(in_, inAt_, end - inAt_ + 2);
      inAt_ = end + 4;
      return kData;
    }
    // With no terminator in sight, more pending bytes than the limit already rule the head out.
    if (in_.size() - inAt_ > limits_.maxHeadBytes) {
      *tooLarge = true;
      return kError;
    }
    // The first byte of a further request ends the idle wait and restarts the clock for the head
    // deadline.
    if (!begun && in_.size() > inAt_) {
      begun = true;
      start = Clock::now();
    }
    int64_t ms = begun ? limits_.headerSeconds * 1000LL - msSince(start)
                       : limits_.idleSeconds * 1000LL - msSince(start);
    if (ms <= 0) return kTimeout;
    // Watches the stop pipe, so stop() ends connections that are waiting for a head.
    Io r = fill(ms, true);
    // A close in the middle of a head is an error; a close with nothing pending comes back as
    // kEnd, and serve ends quietly.
    if (r == kEnd && in_.size() > inAt_) return kError;
    if (r != kData) return r;
  }
}

// Always sends Connection: close and ignores whether the send worked; the log entry has bytesIn 0
// and 0 microseconds.
void HttpConnection::refuse(int status, const std::string& reason, const HttpRequest& request) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain");
  r.setHeader("X-Dsh-Error", "bad-request");
  r.body = "bad-request: " + reason + "\n";
  std::string out = formatResponseHead(r, static_cast<int64_t>(r.body.size()), true) + r.body;
  send(out.data(), out.size(), nullptr);
  if (listener_->logger_) listener_->logger_(request, r, 0, static_cast<int64_t>(r.body.size()), 0);
}

// Uses buffered bytes first and reads the socket only when in_ is empty. The pacer is checked
// before each receive, and every byte taken extends its deadline.
HttpConnection::Io HttpConnection::take(Pacer* pacer, char* to, size_t want, size_t* got) {
  *got = 0;
  if (in_.size() > inAt_) {
    *got = std::min(want, in_.size() - inAt_);
    memcpy(to, in_.data() + inAt_, *got);
    inAt_ += *got;
  } else {
    // Nothing buffered: straight from the socket, which saves two copies
    // of every byte of a large body.
    while (*got == 0) {
      int64_t ms = pacer->waitMs();
      if (ms <= 0) return kTimeout;
      // Reads straight into the caller's buffer; `want` caps how much one read may bring.
      Io r = receive(ms, false, to, want, got);
      if (r != kData) return r;
    }
  }
  pacer->bytes += static_cast<int64_t>(*got);
  return kData;
}

HttpConnection::Io HttpConnection::takeLine(Pacer* pacer, std::string* line) {
  for (;;) {
    size_t end = in_.find("\r\n", inAt_);
    if (end != std::string::npos) {
      if (end - inAt_ > kMaxChunkLine) return kError;
      line->assign(in_, inAt_, end - inAt_);
      inAt_ = end + 2;
      return kData;
    }
    // Without a CRLF, more than kMaxChunkLine pending bytes fails early instead of buffering
    // further.
    if (in_.size() - inAt_ > kMaxChunkLine) return kError;
    int64_t ms = pacer->waitMs();
    if (ms <= 0) return kTimeout;
    Io r = fill(ms, false);
    if (r != kData) return r;
  }
}

// After done_ or failed_ it returns the same result again without reading. 100 Continue goes out
// only if the request has a body, none of it is buffered yet and nothing has been read.
bool HttpConnection::readBody(HttpBody* body,
                              const std::function<bool(const char*, size_t)>& sink) {
  if (body->done_) return true;
  if (body->failed_) return false;
  const HttpRequest& req = *body->request_;
  if (req.expectContinue && in_.size() == inAt_ && body->bytesRead_ == 0 && req.hasBody() &&
      !send(kContinue, sizeof kContinue - 1, nullptr)) {
    body->failed_ = true;
    return false;
  }
  // A fresh Pacer on each call, so the grace allowance restarts whenever reading resumes.
  Pacer pacer;
  pacer.graceMs = limits_.graceSeconds * 1000LL;
  pacer.rate = limits_.minRate;
  pacer.ioMs = limits_.ioSeconds * 1000LL;
  bool wanted = true;
  // A small body gets a buffer of its own size; for example, Content-Length 100 gives 100 bytes,
  // and 0 gives an empty buffer and no loop. A chunked body gets the full kPiece.
  std::vector<char> piece(req.chunked ? kPiece
                                      : static_cast<size_t>(std::min<int64_t>(
                                            req.contentLength, static_cast<int64_t>(kPiece))));
  size_t pieceLength = 0;
  // Counts every piece, even after the sink has refused, so bytesRead_ covers everything read and
  // drained.
  auto deliver = [&]() {
    body->bytesRead_ += static_cast<int64_t>(pieceLength);
    if (wanted && !sink(piece.data(), pieceLength)) wanted = false;
  };
  if (!req.chunked) {
    int64_t left = req.contentLength;
    // take may bring fewer bytes than asked for, so `left` drops by what actually came.
    while (left > 0) {
      if (take(&pacer, piece.data(), static_cast<size_t>(std::min<int64_t>(left, kPiece)),
               &pieceLength) != kData) {
        body->failed_ = true;
        return false;
      }
      left -= static_cast<int64_t>(pieceLength);
      deliver();
    }
    body->done_ = true;
    return true;
  }
  // The connection as the decoder's source, paced as the rest of the body.
  struct Source : ChunkSource {
    HttpConnection* c;
    Pacer* pacer;
    bool line(std::string* line) override { return c->takeLine(pacer, line) == kData; }
    bool take(char* to, size_t want, size_t* got) override {
      return c->take(pacer, to, want, got) == kData;
    }
  } source;
  source.c = this;
  source.pacer = &pacer;
  // Each call hands on the first `length` bytes of piece through deliver.
  auto chunk = [&](size_t length) {
    pieceLength = length;
    deliver();
  };
  // Trailer fields go straight into the body's trailers_.
  if (readChunkedBody(&source, piece.data(), piece.size(), chunk, &body->trailers_)) {
    body->done_ = true;
    return true;
  }
  body->failed_ = true;
  return false;
}

std::string HttpBody::trailer(const std::string& name) const {
  for (const auto& t : trailers_)
    if (strcasecmp(t.first.c_str(), name.c_str()) == 0) return t.second;
  return "";
}

bool HttpBody::read(const std::function<bool(const char*, size_t)>& sink) {
  return connection_ ? connection_->readBody(this, sink) : readMemory(sink);
}

// Follows readBody for an in-memory body. Example: 150000 bytes with piece_ 65536 give pieces of
// 65536, 65536 and 18928. cutShort_ delivers all the data and then fails; trailers are copied only
// on success.
bool HttpBody::readMemory(const std::function<bool(const char*, size_t)>& sink) {
  if (done_) return true;
  if (failed_) return false;
  bool wanted = true;
  for (size_t at = 0; at < data_.size(); at += piece_) {
    size_t n = std::min(piece_, data_.size() - at);
    bytesRead_ += static_cast<int64_t>(n);
    if (wanted && !sink(data_.data() + at, n)) wanted = false;
  }
  if (cutShort_) {
    failed_ = true;
    return false;
  }
  trailers_ = dataTrailers_;
  done_ = true;
  return true;
}

// A Range header counts only for GET or HEAD with status 200. Example: length 1000 and
// "bytes=100-199" give 206, Content-Range "bytes 100-199/1000", first 100 and length 100. Any
// other parse result sends the whole body.
bool HttpConnection::answer(const HttpRequest& request, HttpResponse& res, bool closing,
                            int64_t* bytesOut) {
  int64_t length = res.bodyLength();
  int64_t first = 0;
  if (request.method == "GET" || request.method == "HEAD") {
    std::string range = request.header("Range");
    if (!range.empty() && res.status == 200) {
      ByteRange r = parseRange(range, length);
      if (r.kind == ByteRange::kPart) {
        res.status = 206;
        res.setHeader("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                           std::to_string(r.first + r.length - 1) + "/" +
                                           std::to_string(length));
        first = r.first;
        length = r.length;
      } else if (r.kind == ByteRange::kUnsatisfiable) {
        HttpResponse refused;
        refused.status = 416;
        refused.setHeader("Content-Type", "text/plain");
        refused.setHeader("X-Dsh-Error", "bad-request");
        refused.setHeader("Content-Range", "bytes */" + std::to_string(length));
        refused.body = "bad-request: range beyond the " + std::to_string(length) + " bytes\n";
        // Replaces the handler's whole response, including its headers and source, so the 416 goes
        // out from memory.
        res = std::move(refused);
        length = static_cast<int64_t>(res.body.size());
      }
    }
  }
  // The Content-Length sent is that of the part, not of the whole body.
  std::string head = formatResponseHead(res, length, closing);
  bool headOnly = request.method == "HEAD";
  Pacer pacer;
  pacer.graceMs = limits_.graceSeconds * 1000LL;
  pacer.rate = limits_.minRate;
  pacer.ioMs = limits_.ioSeconds * 1000LL;
  *bytesOut = headOnly ? 0 : length;
  // A HEAD answer carries the Content-Length of the GET body but no body.
  if (headOnly) return send(head.data(), head.size(), &pacer);
  if (!res.source) {
    // The in-memory slice is appended to the head so that a single send carries both.
    head.append(res.body, static_cast<size_t>(first), static_cast<size_t>(length));
    return send(head.data(), head.size(), &pacer);
  }
  if (!send(head.data(), head.size(), &pacer)) return false;
  // Reads the source in kPiece steps at offset first + done, and sends each step as soon as it is
  // read.
  std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(length, kPiece)));
  for (int64_t done = 0; done < length;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(length - done, kPiece));
    // A source that fails leaves the answer short: the connection must end.
    if (!res.source(first + done, buffer.data(), n) || !send(buffer.data(), n, &pacer))
      return false;
    done += static_cast<int64_t>(n);
  }
  return true;
}

void HttpConnection::serve() {
  // A failed handshake closes the connection without any answer.
  if (listener_->tls_ && !handshake()) return;
  for (bool first = true;; first = false) {
    std::string head;
    bool tooLarge = false;
    Io r = readHead(first, &head, &tooLarge);
    HttpRequest request;
    request.remoteAddr = address_;
    request.remotePort = remotePort_;
    request.localPort = localPort_;
    if (tooLarge) {
      refuse(431, "request head larger than " + std::to_string(limits_.maxHeadBytes) + " bytes",
             request);
      return;
    }
    // A timeout with part of a head pending gets 408; an idle timeout with nothing pending closes
    // quietly.
    if (r == kTimeout && in_.size() > inAt_) {
      refuse(
          408,
          "request head not complete within " + std::to_string(limits_.headerSeconds) + " seconds",
          request);
      return;
    }
    // kEnd, kStopped, kError and an idle timeout close the connection without an answer.
    if (r != kData) return;
    Clock::time_point started = Clock::now();
    int status = 400;
    std::string reason;
    if (!parseRequestHead(head, &request, &status, &reason)) {
      // The framing is in doubt: nothing after this request can be trusted.
      refuse(status, reason, request);
      return;
    }
    HttpBody body(this, &request);
    HttpResponse response;
    HttpRequest routed = request;
    // The handler sees HEAD as GET, so routes need no HEAD case; answer still checks the real
    // method and leaves the body out.
    if (routed.method == "HEAD") routed.method = "GET";
    listener_->handler_(routed, body, response);
    // Abort closes the connection with no answer and no log entry.
    if (response.abort) return;
    // A body the handler left unread is read and dropped, so that the
    // answer reaches a client still sending.
    if (!body.done_ && !body.failed_) body.read([](const char*, size_t) { return false; });
    // A failed body leaves the end of the request unknown; stopping_ ends kept-alive connections
    // after the answer in hand.
    bool closing = response.close || !request.keepAlive || body.failed_ || listener_->stopping_;
    int64_t bytesOut = 0;
    bool sent = answer(request, response, closing, &bytesOut);
    // Logged even when the answer could not be sent.
    if (listener_->logger_)
      listener_->logger_(
          request, response, body.bytesRead_, bytesOut,
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
    if (!sent || closing) return;
  }
}

// ---- the listener ------------------------------------------------------

namespace {

// Carries what the detached thread needs; the address is a separate copy because the connection is
// deleted before finished() runs.
struct ThreadStart {
  HttpConnection* connection;
  HttpListener* listener;
  std::string address;
};

}  // namespace

HttpListener::HttpListener(const HttpLimits& limits, SSL_CTX* tls, HttpHandler handler,
                           HttpLogger logger)
    : limits_(limits), tls_(tls), handler_(std::move(handler)), logger_(std::move(logger)) {}

// stop() runs first, so that no thread still polls the descriptors closed below.
HttpListener::~HttpListener() {
  stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : stopPipe_)
    if (fd >= 0) ::close(fd);
}

bool HttpListener::start(const std::string& bind, int port, std::string* error) {
  int fd = listenOn(bind, port, true, &port_, error);
  if (fd < 0) return false;
  // The pipe exists before the accept thread starts, because acceptLoop and every connection poll
  // its read end. Nothing ever reads the pipe, so one byte keeps it readable for all of them.
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    *error = std::string("cannot create a pipe: ") + strerror(errno);
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// A second call returns at once, since the thread is no longer joinable.
void HttpListener::stop() {
  if (!acceptThread_.joinable()) return;
  stopping_ = true;
  char c = 1;
  if (::write(stopPipe_[1], &c, 1) < 0) {
    // The pipe is new and empty; a failed write leaves only the idle
    // connections to end at their own deadline.
  }
  acceptThread_.join();
  std::unique_lock<std::mutex> guard(mutex_);
  // Returns only after every connection thread has called finished().
  allDone_.wait(guard, [this] { return connections_ == 0; });
}

// Runs on the connection's thread. A count that reaches zero is erased, so perAddress_ holds only
// addresses with open connections.
void HttpListener::finished(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (--perAddress_[address] <= 0) perAddress_.erase(address);
  if (connectionObserver_) connectionObserver_(-1);
  if (--connections_ == 0) allDone_.notify_all();
}

void HttpListener::acceptLoop() {
  while (!stopping_) {
    struct pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // Waits without a timeout; only a new connection or the stop pipe wakes it.
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) break;
    struct sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    // Non-blocking sockets let receive and send wait through poll with deadlines instead of
    // blocking.
    int fd = ::accept4(listenFd_, reinterpret_cast<struct sockaddr*>(&peer), &peerLength,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors: let the backlog wait a little.
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    int remotePort = 0;
    std::string host = peerAddress(peer, &remotePort);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // operator[] adds a zero entry, which is erased again below if the connection is refused.
      int& mine = perAddress_[host];
      if (connections_ >= limits_.maxConnections || mine >= limits_.maxPerAddress) {
        if (mine == 0) perAddress_.erase(host);
        // The 503 goes out only on plain connections; on TLS, plain text would not be understood,
        // so the socket is just closed.
        if (!tls_) {
          static const char kBusy[] =
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n";
          // MSG_DONTWAIT keeps the accept thread from blocking on a slow client; the result does
          // not matter.
          ssize_t ignored = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          (void)ignored;
        }
        ::close(fd);
        continue;
      }
      // The counts are taken under the lock before the thread exists; finished() undoes them.
      ++mine;
      ++connections_;
      if (connectionObserver_) connectionObserver_(1);
    }
    int one = 1;
    // TCP_NODELAY sends small writes, such as heads, without Nagle delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* start =
        new ThreadStart{new HttpConnection(this, fd, host, remotePort, port_), this, host};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached: nothing joins these threads, so stop() waits on connections_ instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Waiting connections are many and need little stack.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          auto* s = static_cast<ThreadStart*>(arg);
          s->connection->serve();
          // Deleting the connection closes its socket before finished() can let stop() return.
          delete s->connection;
          s->listener->finished(s->address);
          delete s;
          return nullptr;
        },
        start);
    pthread_attr_destroy(&attr);
    // If the thread cannot start, the connection is deleted and the counts are undone on the
    // accept thread.
    if (rc != 0) {
      delete start->connection;
      finished(start->address);
      delete start;
    }
  }
}

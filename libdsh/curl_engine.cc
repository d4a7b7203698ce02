// The HTTP engine over libcurl: one easy handle, and so one kept-alive
// connection, per engine (see http_engine.h).
#include <curl/curl.h>
#include <stdio.h>

#include <chrono>
#include <mutex>

#include "libdsh/http_engine.h"

namespace {

// Watches a transfer: when no byte moved either way for `timeout` seconds,
// the server is taken as gone (client time-out).
struct Watchdog {
  // Seconds of silence allowed. With 0, any callback that sees no new bytes fires at once.
  int timeout = 0;
  std::chrono::steady_clock::time_point last;
  // Both counts start at -1 so the first callback always counts as progress and starts the clock.
  curl_off_t up = -1, down = -1;
  bool fired = false;
};

// libcurl calls this periodically. A change in either byte count restarts the clock, and returning
// nonzero aborts the transfer. Example: with timeout 30 and the last change at t=10, a call at
// t=39 returns 0, and a call at t=40 sets fired and returns 1.
int progressCallback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* w = static_cast<Watchdog*>(user);
  auto now = std::chrono::steady_clock::now();
  if (dlnow != w->down || ulnow != w->up) {
    w->down = dlnow;
    w->up = ulnow;
    w->last = now;
    return 0;
  }
  if (now - w->last >= std::chrono::seconds(w->timeout)) {
    w->fired = true;
    return 1;
  }
  return 0;
}

// A negative result from the body aborts the upload; 0 tells libcurl the body has ended.
size_t readCallback(char* out, size_t size, size_t count, void* user) {
  ssize_t got = static_cast<EngineBody*>(user)->read(out, size * count);
  return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

// libcurl seeks when it must send the body again. Only absolute positions are supported; anything
// else is reported as unseekable.
int seekCallback(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || !static_cast<EngineBody*>(user)->seek(offset))
    return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

// Points at perform's arguments, so it is valid only during that call. The handle lets the data
// callback see the status code of the answer.
struct Receiver {
  CURL* curl;
  const std::function<void(const char*, size_t)>* header;
  const std::function<bool(long, const char*, size_t)>* data;
};

// Returning fewer bytes than were given makes libcurl stop with a write error, so a data callback
// that returns false ends the transfer. That write error falls through to kConnection in faultOf.
size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiver*>(user);
  long code = 0;
  curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &code);
  return (*r->data)(code, data, size * count) ? size * count : 0;
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  (*static_cast<Receiver*>(user)->header)(data, size * count);
  return size * count;
}

// Codes not listed, including an abort by the progress callback, become kConnection; perform
// checks the watchdog first for the latter.
EngineFault faultOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OK:
      return EngineFault::kNone;
    case CURLE_OPERATION_TIMEDOUT:
      return EngineFault::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      return EngineFault::kTls;
    case CURLE_OUT_OF_MEMORY:
      return EngineFault::kInternal;
    case CURLE_URL_MALFORMAT:
      return EngineFault::kBadUrl;
    case CURLE_COULDNT_CONNECT:
      return EngineFault::kNotReached;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return EngineFault::kBroken;
    default:
      return EngineFault::kConnection;
  }
}

// Non-copyable because it owns the easy handle and frees it in the destructor; a copy would free
// it twice.
class CurlEngine : public HttpEngine {
 public:
  explicit CurlEngine(CURL* curl) : curl_(curl) {}
  ~CurlEngine() override { curl_easy_cleanup(curl_); }
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  bool perform(const EngineRequest& req, const std::function<void(const char*, size_t)>& header,
               const std::function<bool(long, const char*, size_t)>& data,
               EngineResult* result) override;

 private:
  void setMethod(const EngineRequest& req);
  CURL* curl_;
};

// Uploads declare the body's total as their size, or 0 when there is no body. A POST without a
// body gets empty POSTFIELDS, so libcurl sends nothing instead of calling its default read
// function.
void CurlEngine::setMethod(const EngineRequest& req) {
  CURL* c = curl_;
  curl_off_t total = req.body ? static_cast<curl_off_t>(req.body->total()) : 0;
  if (req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, total);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, total);
    if (!req.body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  } else if (req.method == "DELETE") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (req.body) {
    // Rewinds the body so that a request sent again starts at its first byte.
    req.body->seek(0);
    // Blocks this large keep SHA-256 and CRC-32 at their full speed.
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readCallback);
    curl_easy_setopt(c, CURLOPT_READDATA, req.body);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, seekCallback);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, req.body);
  }
}

bool CurlEngine::perform(const EngineRequest& req,
                         const std::function<void(const char*, size_t)>& header,
                         const std::function<bool(long, const char*, size_t)>& data,
                         EngineResult* result) {
  CURL* c = curl_;
  // Reset clears every option from the previous request but keeps the open connection, which is
  // how the kept-alive connection gets reused.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Turns off signals for name-resolution timeouts, which matters when several threads use
  // libcurl.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only connecting has a fixed limit. After that, the watchdog ends a transfer only when nothing
  // moves, so a slow but steady transfer may run for any length of time.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(req.connectTimeout));
  Watchdog watchdog;
  watchdog.timeout = req.readTimeout;
  watchdog.last = std::chrono::steady_clock::now();
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watchdog);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl sends a request again by itself when a kept-alive connection
  // turns out to be closed; a request that must not arrive twice gets a
  // connection of its own instead.
  if (req.freshConnection) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  if (!req.certFile.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, req.certFile.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, req.keyFile.c_str());
  }
  if (req.credentials) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }
  // An empty "Expect:" header stops libcurl from waiting for a 100-continue before sending a body.
  struct curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const std::string& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  setMethod(req);
  Receiver receiver{c, &header, &data};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiver);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &receiver);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl writes its message here during perform; an empty buffer afterwards means it wrote
  // none.
  char curlError[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlError);

  CURLcode rc = curl_easy_perform(c);
  // Freed only after perform, since libcurl reads the list during the transfer.
  curl_slist_free_all(headers);
  *result = EngineResult();
  // The status is read even on failure; it stays 0 when no answer arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result->status);
  if (rc == CURLE_OK) return true;
  // An abort by the watchdog would otherwise map to kConnection.
  result->fault = watchdog.fired ? EngineFault::kTimeout : faultOf(rc);
  result->cause = curlError[0] ? curlError : curl_easy_strerror(rc);
  return false;
}

}  // namespace

// curl_global_init runs once per process even when engines are created from several threads. Null
// comes back when libcurl cannot make a handle.
std::unique_ptr<HttpEngine> newCurlEngine() {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return nullptr;
  return std::make_unique<CurlEngine>(curl);
}

/*
 * Serves dsserver's document and administration HTTP ports, routing each request by an if-chain on
 * its method and on the path segments that parseTarget yields. Document requests go to the Store.
 * Uploads pass through readBody, which splits the body into a metadata block, the data and an
 * optional digest suffix; the data is hashed as it is written to an UploadSink and is committed
 * only once the digests agree. Store refusals become an HTTP status and error word through one
 * table. Test misbehaviour rules are consulted before routing, and a rule's delay is slept after
 * the answer is built.
 */
#include "dsserver/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "dsserver/http_listener.h"
#include "dsserver/http_message.h"
#include "dsserver/logtext.h"
#include "dsserver/metrics.h"
#include "libdsh/digest.h"
#include "libdsh/dsh.h"
#include "libdsh/wire.h"

namespace {

// Both ports answer GET /ping with this text.
const char kVersionText[] = "dsserver 3";

// A value that wire::decode cannot decode is used raw. Either way it is cut to DSH_MAX_SHORT
// bytes, so a long user name is shortened rather than refused.
std::string headerText(const HttpRequest& req, const char* name) {
  std::string raw = req.header(name);
  std::string value;
  if (!wire::decode(raw, &value)) value = raw;
  if (value.size() > DSH_MAX_SHORT) value.resize(DSH_MAX_SHORT);
  return value;
}

void sendText(HttpResponse& res, int code, const std::string& text) {
  res.status = code;
  res.setHeader("Content-Type", "text/plain");
  res.body = text;
}

// The error word goes out twice: in the error header, and at the head of the plain-text body as
// "word: text".
void sendError(HttpResponse& res, int code, const std::string& word,
               const std::string& text) {
  res.setHeader(wire::kErrorHeader, word);
  sendText(res, code, word + ": " + text + "\n");
}

// The HTTP status and error word of each refusal of the store.
void sendError(HttpResponse& res, const StoreStatus& s) {
  struct Answer {
    int code;
    const char* word;
  };
  // The default also covers kNone and kIo, so a status with no listed error becomes 500 io-error.
  Answer a = {500, "io-error"};
  switch (s.error) {
    case StoreError::kNone:
    case StoreError::kIo: break;
    case StoreError::kBadRequest: a = {400, "bad-request"}; break;
    case StoreError::kTooLarge: a = {413, "too-large"}; break;
    case StoreError::kUnknownArchive: a = {404, "unknown-archive"}; break;
    case StoreError::kNoDocument: a = {404, "no-document"}; break;
    case StoreError::kNoComponent: a = {404, "no-component"}; break;
    case StoreError::kExists: a = {409, "exists"}; break;
    case StoreError::kMetaDocument: a = {409, "meta-document"}; break;
    case StoreError::kNotMetaDocument: a = {409, "not-meta-document"}; break;
    case StoreError::kOutOfSequence: a = {409, "out-of-sequence"}; break;
    case StoreError::kLocked: a = {423, "locked"}; break;
    case StoreError::kRetention: a = {403, "retention"}; break;
  }
  sendError(res, a.code, a.word, s.text);
}

StoreStatus badRequest(const std::string& text) {
  return StoreStatus{StoreError::kBadRequest, text};
}

struct Target {
  std::vector<std::string> segments;
  wire::Fields query;
};

// Only the first '?' splits path from query. Any segment that is "." or ".." or holds a NUL byte
// makes the whole target malformed.
bool parseTarget(const std::string& target, Target* out) {
  size_t q = target.find('?');
  if (!wire::splitPath(target.substr(0, q), &out->segments)) return false;
  for (const auto& s : out->segments)
    if (s == "." || s == ".." || s.find('\0') != std::string::npos)
      return false;
  if (q != std::string::npos &&
      !wire::parseQuery(target.substr(q + 1), &out->query))
    return false;
  return true;
}

// A missing key is not an error and yields `fallback`; a key present with an unparsable value is.
// Example: no offset gives 0, while "offset=abc" gives false.
bool queryInt(const wire::Fields& query, const char* key, int64_t fallback,
              int64_t* out) {
  auto it = query.find(key);
  if (it == query.end()) {
    *out = fallback;
    return true;
  }
  return wire::parseInt64(it->second, out);
}

// Reads a request body: the first metaLength bytes are the metadata block,
// handed to onMeta once whole; the rest goes to onData. After a refusal the
// rest of the body is read and dropped, so the connection stays usable.
struct BodyResult {
  bool complete = false;  // the whole body arrived
  bool metaSeen = false;
  std::string suffix;     // the digest behind the data, when one was asked
};

BodyResult readBody(HttpBody& body, int64_t metaLength, size_t suffixLength,
                    const std::function<bool(const std::string&)>& onMeta,
                    const std::function<bool(const char*, size_t)>& onData) {
  BodyResult result;
  std::string meta;
  std::string& tail = result.suffix;  // held back from onData
  bool refused = false;
  // Runs once, when the block is whole. A false answer makes every later piece stop the read.
  auto finishMeta = [&]() {
    result.metaSeen = true;
    if (!onMeta(meta)) refused = true;
  };
  // Hands on all but the last suffixLength bytes seen so far.
  auto passData = [&](const char* data, size_t length) {
    size_t total = tail.size() + length;
    if (total > suffixLength) {
      size_t out = total - suffixLength;
      size_t fromTail = std::min(out, tail.size());
      // Tail bytes arrived before the piece's, so they must go out first to keep the data in
      // order.
      if (fromTail > 0 && !onData(tail.data(), fromTail)) return false;
      tail.erase(0, fromTail);
      size_t fromNew = out - fromTail;
      if (fromNew > 0 && !onData(data, fromNew)) return false;
      data += fromNew;
      length -= fromNew;
    }
    tail.append(data, length);
    return true;
  };
  // With no metadata block, onMeta runs before the first byte, and any refusal happens there.
  if (metaLength == 0) finishMeta();
  bool ok = body.read([&](const char* data, size_t length) {
    if (refused) return false;
    // A piece may end the block and also start the data; the block takes its share, and the
    // remainder goes on as data.
    if (static_cast<int64_t>(meta.size()) < metaLength) {
      size_t take = std::min<size_t>(
          length, static_cast<size_t>(metaLength) - meta.size());
      meta.append(data, take);
      data += take;
      length -= take;
      if (static_cast<int64_t>(meta.size()) < metaLength) return true;
      finishMeta();
      if (refused) return false;
    }
    if (length > 0 && !passData(data, length)) refused = true;
    return !refused;
  });
  // The body is whole only if the read finished, the block is full and exactly suffixLength bytes
  // were held back. Example: a body shorter than metaLength plus suffixLength is never complete.
  result.complete = ok && static_cast<int64_t>(meta.size()) == metaLength &&
                    tail.size() == suffixLength;
  return result;
}

// Only these five fields are taken; the caller sets user and application from the request headers.
bool metaFromText(const std::string& text, CompMeta* meta) {
  wire::Fields f;
  if (!wire::parseFields(text, &f)) return false;
  meta->type = f["type"];
  meta->appType = f["appType"];
  meta->timestamp = f["timestamp"];
  meta->retention = f["retention"];
  meta->storageTier = f["storageTier"];
  return true;
}

}  // namespace

// The administration answers name a host: the configured host name, else the bind address, or
// localhost when bound to a wildcard address.
HttpServer::HttpServer(const Options& options, Store* store, FILE* log)
    : options_(options),
      store_(store),
      adms_(options.archives,
            options.hostName.empty()
                ? (options.bind == "0.0.0.0" || options.bind == "::"
                       ? std::string("localhost")
                       : options.bind)
                : options.hostName),
      misbehaviour_(options.rules),
      log_(log) {}

// Stopping first ends the listeners' use of tls_ before it is freed.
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
  // TLS 1.2 at least. The write modes let a write complete in parts and be retried with its buffer
  // at a new address.
  SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
  SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE |
                             SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(tls_, options_.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, options_.keyFile.c_str(),
                                  SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(tls_) != 1) {
    *error = "cannot set up TLS with certificate '" + options_.certFile +
             "' and key '" + options_.keyFile + "'";
    return false;
  }
  if (!options_.clientCaFile.empty()) {
    // Only clients with a certificate signed by this CA get in.
    STACK_OF(X509_NAME)* names =
        SSL_load_client_CA_file(options_.clientCaFile.c_str());
    // The CA file serves twice: its names are offered to clients, and its certificates verify
    // them.
    if (!names || SSL_CTX_load_verify_locations(
                      tls_, options_.clientCaFile.c_str(), nullptr) != 1) {
      if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
      *error = "cannot read client CA file '" + options_.clientCaFile + "'";
      return false;
    }
    SSL_CTX_set_client_CA_list(tls_, names);
    SSL_CTX_set_verify(tls_,
                       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       nullptr);
  }
  return true;
}

bool HttpServer::start(std::string* error) {
  // With no certificate file, tls_ stays null for both listeners.
  if (!options_.certFile.empty() && !makeTls(error)) return false;
  HttpLimits limits;
  limits.headerSeconds = options_.headerTimeout;
  limits.idleSeconds = options_.idleTimeout;
  limits.minRate = options_.minRate;
  // A body or answer has as long as a head to get going.
  limits.graceSeconds = options_.headerTimeout;
  limits.maxConnections = options_.maxConnections;
  limits.maxPerAddress = options_.maxPerAddress;
  // `ms` is in milliseconds: 1500 goes to metrics as 1.5 seconds.
  auto logger = [this](const HttpRequest& req, const HttpResponse& res,
                       int64_t in, int64_t out, int64_t ms) {
    Metrics::process().countRequest(
        req.localPort == admsPort_ ? "http-adms" : "http-ds", req.method,
        std::to_string(res.status), in, out, static_cast<double>(ms) / 1000);
    logRequest(req, res, in + out, ms);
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
  if (!ds_->start(options_.bind, options_.dsPort, &why)) {
    *error = why + " (document service)";
    return false;
  }
  // If the second port fails, the first is stopped again, so a failed start leaves nothing
  // running.
  if (!adms_server_->start(options_.bind, options_.admsPort, &why)) {
    *error = why + " (administration service)";
    ds_->stop();
    return false;
  }
  dsPort_ = ds_->port();
  admsPort_ = adms_server_->port();
  return true;
}

void HttpServer::stop() {
  // Wakes handlers sleeping out a delay before the listeners wait for the requests in hand.
  misbehaviour_.stop();
  if (ds_) ds_->stop();
  if (adms_server_) adms_server_->stop();
}

void HttpServer::logRequest(const HttpRequest& req, const HttpResponse& res,
                            int64_t bytes, int64_t ms) {
  if (!log_) return;
  // The line is formatted before the lock, so only the write itself is serialised.
  std::string line = logTime() + " " + req.remoteAddr + ":" +
                     std::to_string(req.remotePort) + " user=" +
                     printable(headerText(req, wire::kUserHeader), 100) +
                     " app=" +
                     printable(headerText(req, wire::kApplicationHeader), 100) +
                     " " + printable(req.method, 16) + " " +
                     printable(req.target, 400) + " " +
                     std::to_string(res.status) + " " + std::to_string(bytes) +
                     " " + std::to_string(ms) + "ms\n";
  std::lock_guard<std::mutex> guard(logMutex_);
  fputs(line.c_str(), log_);
  fflush(log_);
}

bool HttpServer::misbehave(const HttpRequest& req, HttpBody& body,
                           HttpResponse& res, int* delay) {
  const MisbehaviourRule* rule = misbehaviour_.pick(req.method, req.target);
  if (!rule) return false;
  switch (rule->kind) {
    // Only hands back the delay; the request is still served, and the caller sleeps afterwards.
    case MisbehaviourRule::kDelay:
      *delay = rule->seconds;
      return false;
    case MisbehaviourRule::kError:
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

void HttpServer::routeAdms(const HttpRequest& req, HttpBody& body,
                           HttpResponse& res) {
  int delay = 0;
  if (misbehave(req, body, res, &delay)) return;
  Target t;
  if (!parseTarget(req.target, &t)) {
    sendError(res, 400, "bad-request", "malformed request target");
  } else if (req.method == "GET" && t.segments.size() == 1 &&
             t.segments[0] == "ping") {
    sendText(res, 200, std::string(kVersionText) + "\n");
  } else if (req.method == "GET" && t.segments.size() == 1 &&
             t.segments[0] == "metrics") {
    res.status = 200;
    res.setHeader("Content-Type", Metrics::kContentType);
    res.body = Metrics::process().render();
  } else if (req.method == "POST" && t.segments.size() == 1 &&
             t.segments[0] == "adms") {
    std::string command;
    bool tooLong = false;
    // The body is read to its end even past the limit, so the connection stays usable; once
    // tooLong is set, nothing more is kept.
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
      std::string answer = adms_.answer(command, &status);
      // The command's own status travels in a header; the HTTP status is 200 once the whole
      // command arrived.
      res.setHeader(wire::kAdmsStatusHeader, std::to_string(status));
      sendText(res, 200, answer);
    }
  } else {
    sendError(res, 404, "no-such-request",
              "no request " + req.method + " " + printable(req.target, 200));
  }
  if (delay > 0) misbehaviour_.sleep(delay);
}

void HttpServer::routeDs(const HttpRequest& req, HttpBody& body,
                         HttpResponse& res) {
  int delay = 0;
  if (misbehave(req, body, res, &delay)) return;
  // A body that a route leaves unread is read and dropped by the listener
  // after the route, before the answer.
  Target t;
  if (!parseTarget(req.target, &t)) {
    sendError(res, 400, "bad-request", "malformed request target");
    return;
  }
  // Segments by position: 0 is "archives", 1 the archive id, 2 "docs", 3 the docid, 4 "comps" or a
  // document action, 5 the component name, 6 a component action.
  const auto& s = t.segments;
  const std::string& m = req.method;
  std::string user = headerText(req, wire::kUserHeader);
  std::string application = headerText(req, wire::kApplicationHeader);
  // The size is tested first, so s[2] and s[4] are read only when they exist; isComp is used only
  // with n of 6 or 7.
  auto isDoc = [&](size_t n) {
    return s.size() == n && s[0] == "archives" && s[2] == "docs";
  };
  auto isComp = [&](size_t n) { return isDoc(n) && s[4] == "comps"; };

  if (m == "GET" && s.size() == 1 && s[0] == "ping") {
    sendText(res, 200, std::string(kVersionText) + "\n");
  } else if (m == "GET" && s.size() == 2 && s[0] == "archives") {
    if (!wire::isArchiveId(s[1]))
      sendError(res, 400, "bad-request", "malformed archive id");
    else if (!store_->hasArchive(s[1]))
      sendError(res, 404, "unknown-archive", "unknown archive '" + s[1] + "'");
    else
      sendText(res, 200, "archive=" + s[1] + "\n");
  } else if (m == "POST" && s.size() == 3 && s[0] == "archives" &&
             s[2] == "docids") {
    // An optional docid query asks for a given id; without it the store gets an empty string.
    std::string id;
    auto it = t.query.find("docid");
    StoreStatus st = store_->reserveDocId(
        s[1], it == t.query.end() ? "" : it->second, &id);
    if (st.ok())
      sendText(res, 201, id);
    else
      sendError(res, st);
  } else if ((m == "PUT" && isComp(6)) ||
             (m == "POST" && isComp(7) && s[6] == "append") ||
             (m == "POST" && isDoc(5) && s[4] == "mta")) {
    // Three uploads share this branch: PUT of a component, POST .../comps/NAME/append, and POST
    // .../docs/ID/mta, which adds a member.
    int64_t metaLength = 0;
    // A missing header means no metadata block; a present one must parse to a value from 0 to
    // kMaxMetaLength.
    std::string ml = req.header(wire::kMetaLengthHeader);
    if (!ml.empty() && (!wire::parseInt64(ml, &metaLength) || metaLength < 0 ||
                        metaLength > wire::kMaxMetaLength)) {
        sendError(res, 400, "bad-request", "bad metadata length");
      return;
    }
    const std::string& aid = s[1];
    const std::string& docid = s[3];
    bool isPut = m == "PUT";
    // Only the mta form has five segments, and it names no component.
    bool isMember = s.size() == 5;
    std::string name = isMember ? "" : s[5];
    // Without a mode query, PUT counts as an update; the mode is checked only for PUT.
    std::string mode = t.query.count("mode") ? t.query["mode"] : "update";
    int64_t index = 0;
    StoreStatus st;
    // Errors found before the body are kept in st rather than answered at once; onMeta then
    // refuses, so no store call is made.
    if (isPut && mode != "create" && mode != "update")
      st = badRequest("mode is create or update");
    if (isMember && (!queryInt(t.query, "index", 0, &index) || index < 1 ||
                     index > 9999999))
      st = badRequest("index must be 1 to 9999999");
    if (st.ok() && !store_->hasArchive(aid))
      st = StoreStatus{StoreError::kUnknownArchive,
                       "unknown archive '" + aid + "'"};
    // The client's digest of the data: a Repr-Digest header, a trailer of
    // a chunked body, or the suffix behind the data (the form libdsh
    // sends, which needs no second pass over the file).
    std::string claimed;
    std::string field = req.header(digest::kHeader);
    if (st.ok() && !field.empty() && !digest::fromField(field, &claimed))
      st = badRequest("malformed Repr-Digest field");
    std::string suffixKind = req.header(wire::kDigestSuffixHeader);
    // When a suffix kind is sent, the last kDigestSuffixLength bytes of the body are taken as the
    // digest and never written as data.
    size_t suffixLength =
        suffixKind.empty() ? 0 : static_cast<size_t>(wire::kDigestSuffixLength);
    if (st.ok() && !suffixKind.empty() && suffixKind != "sha-256")
      st = badRequest("unknown digest suffix '" + suffixKind + "'");
    Sha256 sha;
    std::unique_ptr<UploadSink> file;
    CompMeta meta;
    meta.user = user;
    meta.application = application;
    // Runs once the metadata block is whole, even when the block is empty. PUT begins the
    // component, passing whether the mode is update. Append and member uploads begin a plain data
    // sink in the archive, and the document is named only at commit.
    auto onMeta = [&](const std::string& text) {
      if (!st.ok()) return false;
      if (!metaFromText(text, &meta)) {
        st = badRequest("malformed metadata block");
        return false;
      }
      st = isPut ? store_->beginComponent(aid, docid, name, meta,
                                          mode == "update", &file)
                 : store_->beginData(aid, &file);
      return st.ok();
    };
    // Runs only after onMeta has opened `file`. Each byte written is also hashed, so the digest
    // covers the data alone, without the block or the suffix.
    auto onData = [&](const char* data, size_t length) {
      sha.update(data, length);
      if (!file->write(data, length)) {
        st = StoreStatus{StoreError::kIo, "cannot write the data"};
        return false;
      }
      return true;
    };
    BodyResult received =
        readBody(body, metaLength, suffixLength, onMeta, onData);
    // An incomplete body is answered before any error kept in st.
    if (!received.complete) {
      sendError(res, 400, "bad-request", "incomplete request body");
      return;
    }
    if (!st.ok()) {
      sendError(res, st);
      return;
    }
    std::string receivedDigest = sha.finish();
    // The trailer exists only after the whole body, and it counts only when no Repr-Digest header
    // was sent.
    field = body.trailer(digest::kHeader);
    if (claimed.empty() && !field.empty() && !digest::fromField(field, &claimed)) {
      sendError(res, 400, "bad-request", "malformed Repr-Digest field");
      return;
    }
    // The suffix is checked for hex before the comparison, so a malformed suffix is a bad request,
    // not a mismatch.
    if (suffixLength > 0 && !digest::isHex(received.suffix)) {
      sendError(res, 400, "bad-request", "malformed digest behind the data");
      return;
    }
    if ((!claimed.empty() && claimed != receivedDigest) ||
        (suffixLength > 0 && received.suffix != receivedDigest)) {
      // Nothing is stored: the temporary file goes with `file`.
      sendError(res, 400, "digest-mismatch",
                "the data received does not match the digest sent with it");
      return;
    }
    // Commit is reached only with a whole body and matching digests. The PUT commit is given the
    // digest and whether the mode was create.
    if (isPut)
      st = store_->commitComponent(aid, docid, name, file.get(),
                                   receivedDigest, mode == "create");
    else if (isMember)
      st = store_->commitMember(aid, docid, static_cast<int>(index), meta,
                                file.get());
    else
      st = store_->commitAppend(aid, docid, name, file.get());
    if (st.ok())
      sendText(res, st.created ? 201 : 200, "ok\n");
    else
      sendError(res, st);
  } else if (m == "GET" && isComp(6)) {
    std::unique_ptr<ComponentReader> reader;
    // The component is opened before the query is checked, so a missing component gets the store's
    // error even when the offset is bad.
    StoreStatus st = store_->openRead(s[1], s[3], s[5], &reader);
    int64_t offset = 0, length = 0;
    if (st.ok() && (!queryInt(t.query, "offset", 0, &offset) ||
                    !queryInt(t.query, "length", -1, &length) || offset < 0 ||
                    length < -1))
      st = badRequest("bad offset or length");
    if (!st.ok()) {
      sendError(res, st);
    } else {
      // Shared so that the source callback can be copied and keeps the reader open after this
      // handler returns, while the listener streams.
      std::shared_ptr<ComponentReader> handle = std::move(reader);
      int64_t total = handle->length();
      // The range is clamped to the component. Example with total 100: offset 40 and length 100
      // give start 40 and n 60; offset 150 gives start 100 and n 0; length -1 means to the end.
      int64_t start = std::min(offset, total);
      int64_t n = length < 0 ? total - start : std::min(length, total - start);
      res.status = 200;
      res.setHeader(wire::kSizeHeader, std::to_string(total));
      res.setHeader("Content-Type", "application/octet-stream");
      res.sourceLength = n;
      // The digest of the whole component, on ranged reads too.
      if (!handle->digest().empty())
        res.setHeader(digest::kHeader, digest::toField(handle->digest()));
      // The listener's offset counts from the start of the range, hence start + off.
      res.source = [handle, start](int64_t off, char* buffer, size_t len) {
        return handle->read(start + off, buffer, len);
      };
    }
  } else if (m == "GET" && isComp(7) && s[6] == "status") {
    CompMeta meta;
    int64_t size = 0;
    StoreStatus st = store_->compStatus(s[1], s[3], s[5], &meta, &size);
    if (!st.ok()) {
      sendError(res, st);
    } else {
      wire::Fields f;
      // The status is always ONLINE, and numeric fields are written as decimal integers.
      f["status"] = "ONLINE";
      f["size"] = std::to_string(size);
      f["type"] = meta.type;
      f["appType"] = meta.appType;
      f["timestamp"] = meta.timestamp;
      f["retention"] = meta.retention;
      f["retainUntil"] = std::to_string(meta.retainUntil);
      f["storageTier"] = meta.storageTier;
      f["user"] = meta.user;
      f["application"] = meta.application;
      f["created"] = std::to_string(meta.created);
      f["digest"] = meta.digest;
      sendText(res, 200, wire::formatFields(f));
    }
  } else if (m == "GET" && isComp(7) && s[6] == "search") {
    std::vector<int64_t> hits;
    int64_t from = 0, max = 0;
    StoreStatus st;
    // max must be 0 to 100000, and the offset is passed on as given; a missing pattern yields an
    // empty one.
    if (!queryInt(t.query, "offset", 0, &from) ||
        !queryInt(t.query, "max", 0, &max) || max < 0 || max > 100000)
      st = badRequest("bad offset or max");
    else
      st = store_->search(s[1], s[3], s[5], t.query["pattern"], from,
                          static_cast<int>(max), &hits);
    if (!st.ok()) {
      sendError(res, st);
    } else {
      std::string text;
      // One hit per line, in the order the store gave.
      for (int64_t h : hits) text += std::to_string(h) + "\n";
      sendText(res, 200, text);
    }
  } else if (m == "GET" && isDoc(4)) {
    DocInfo info;
    StoreStatus st = store_->docStatus(s[1], s[3], &info);
    if (!st.ok()) {
      sendError(res, st);
    } else {
      wire::Fields f;
      f["status"] = "ONLINE";
      f["type"] = info.type;
      f["created"] = std::to_string(info.created);
      f["retainUntil"] = std::to_string(info.retainUntil);
      f["locked"] = info.locked ? "1" : "0";
      f["member"] = info.member ? "1" : "0";
      f["components"] = std::to_string(info.comps.size());
      std::string text = wire::formatFields(f);
      // One comp line per component: name, size and type joined by tabs and encoded as one value.
      for (const auto& c : info.comps)
        text += "comp=" +
                wire::encode(c.name + "\t" + std::to_string(c.size) + "\t" +
                             c.type) +
                "\n";
      // Digests on lines of their own, which clients that do not know
      // them pass over.
      for (const auto& c : info.comps)
        if (!c.digest.empty())
          text += "digest=" + wire::encode(c.name + "\t" + c.digest) + "\n";
      sendText(res, 200, text);
    }
  } else if (m == "DELETE" && (isDoc(4) || isComp(6))) {
    // Four segments delete the document, six delete the component.
    StoreStatus st = s.size() == 4 ? store_->deleteDoc(s[1], s[3])
                                   : store_->deleteComp(s[1], s[3], s[5]);
    if (st.ok())
      sendText(res, 200, "ok\n");
    else
      sendError(res, st);
  } else if (m == "POST" && isDoc(5) && (s[4] == "lock" || s[4] == "unlock")) {
    // The fifth segment chooses: lock sets the lock, unlock clears it.
    StoreStatus st = store_->setLock(s[1], s[3], s[4] == "lock");
    if (st.ok())
      sendText(res, 200, "ok\n");
    else
      sendError(res, st);
  } else {
    sendError(res, 404, "no-such-request",
              "no request " + m + " " + printable(req.target, 200));
  }
  // Branches that return early, such as the upload refusals, answer without the delay.
  if (delay > 0) misbehaviour_.sleep(delay);
}

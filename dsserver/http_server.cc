#include "dsserver/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "dsserver/metrics.h"
#include "libdsh/dsh.h"
#include "libdsh/wire.h"

namespace {

const char kVersionText[] = "dsserver 3";

// What the request log line needs that httplib does not keep.
struct RequestContext {
  std::chrono::steady_clock::time_point start;
  int64_t bytesIn = 0;
  int64_t bytesOut = 0;
};
thread_local RequestContext context;

std::string headerText(const httplib::Request& req, const char* name) {
  std::string raw = req.get_header_value(name);
  std::string value;
  if (!wire::decode(raw, &value)) value = raw;
  if (value.size() > DSH_MAX_SHORT) value.resize(DSH_MAX_SHORT);
  return value;
}

void sendText(httplib::Response& res, int code, const std::string& text) {
  res.status = code;
  res.set_content(text, "text/plain");
  context.bytesOut = static_cast<int64_t>(text.size());
}

void sendError(httplib::Response& res, const StoreStatus& s) {
  res.set_header(wire::kErrorHeader, s.word);
  sendText(res, s.code, s.word + ": " + s.text + "\n");
}

void sendError(httplib::Response& res, int code, const std::string& word,
               const std::string& text) {
  StoreStatus s;
  s.code = code;
  s.word = word;
  s.text = text;
  sendError(res, s);
}

struct Target {
  std::vector<std::string> segments;
  wire::Fields query;
};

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
};

// A request without Content-Length or Transfer-Encoding has no body; reading
// one would wait for the peer to close.
bool hasBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

BodyResult readBody(const httplib::ContentReader* reader, int64_t metaLength,
                    const std::function<bool(const std::string&)>& onMeta,
                    const std::function<bool(const char*, size_t)>& onData) {
  BodyResult result;
  std::string meta;
  bool refused = false;
  auto finishMeta = [&]() {
    result.metaSeen = true;
    if (!onMeta(meta)) refused = true;
  };
  if (metaLength == 0) finishMeta();
  if (!reader) {
    result.complete = metaLength == 0;
    return result;
  }
  bool ok = (*reader)([&](const char* data, size_t length) {
    context.bytesIn += static_cast<int64_t>(length);
    if (refused) return true;
    if (static_cast<int64_t>(meta.size()) < metaLength) {
      size_t take = std::min<size_t>(
          length, static_cast<size_t>(metaLength) - meta.size());
      meta.append(data, take);
      data += take;
      length -= take;
      if (static_cast<int64_t>(meta.size()) < metaLength) return true;
      finishMeta();
      if (refused) return true;
    }
    if (length > 0 && !onData(data, length)) refused = true;
    return true;
  });
  result.complete = ok && static_cast<int64_t>(meta.size()) == metaLength;
  return result;
}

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

std::string isoNow() {
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          now.time_since_epoch())
          .count() %
      1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec, ms);
  return buffer;
}

std::string printable(const std::string& text, size_t max) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    out += (c < 0x21 || c >= 0x7f) ? '?' : static_cast<char>(c);
  }
  return out.empty() ? "-" : out;
}

// The worker pool of a listener; each task is one client connection, which
// the metrics show as open from its acceptance until it is closed.
class CountingPool : public httplib::TaskQueue {
 public:
  explicit CountingPool(size_t threads) : pool_(threads) {}
  void enqueue(std::function<void()> fn) override {
    Metrics::process().connectionOpened("http");
    pool_.enqueue([fn = std::move(fn)] {
      fn();
      Metrics::process().connectionClosed("http");
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
};

}  // namespace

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

HttpServer::~HttpServer() { stop(); }

std::unique_ptr<httplib::Server> HttpServer::makeServer() {
  std::unique_ptr<httplib::Server> server;
  if (!options_.certFile.empty())
    server = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(),
                                                  options_.keyFile.c_str());
  else
    server = std::make_unique<httplib::Server>();
  int threads = options_.threads;
  server->new_task_queue = [threads] {
    return new CountingPool(static_cast<size_t>(threads));
  };
  // Accepted sockets inherit these: no Nagle delay between the parts of an
  // answer.
  server->set_socket_options([](socket_t sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  server->set_read_timeout(30);
  server->set_write_timeout(30);
  server->set_keep_alive_max_count(100000);
  // An idle kept-alive connection is closed after this; it also bounds how
  // long a stop waits for idle clients.
  server->set_keep_alive_timeout(3);
  server->set_pre_routing_handler(
      [](const httplib::Request&, httplib::Response&) {
        context = RequestContext();
        context.start = std::chrono::steady_clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
      });
  server->set_logger([this](const httplib::Request& req,
                            const httplib::Response& res) {
    logRequest(req, res);
  });
  return server;
}

bool HttpServer::start(std::string* error) {
  ds_ = makeServer();
  adms_server_ = makeServer();
  if (!ds_->is_valid() || !adms_server_->is_valid()) {
    *error = "cannot set up TLS with certificate '" + options_.certFile +
             "' and key '" + options_.keyFile + "'";
    return false;
  }
  auto ds = [this](const httplib::Request& req, httplib::Response& res) {
    routeDs(req, res, nullptr);
  };
  auto dsBody = [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
    routeDs(req, res, &reader);
  };
  ds_->Get(".*", ds);
  ds_->Put(".*", dsBody);
  ds_->Post(".*", dsBody);
  ds_->Delete(".*", dsBody);
  auto adms = [this](const httplib::Request& req, httplib::Response& res) {
    routeAdms(req, res, nullptr);
  };
  auto admsBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    routeAdms(req, res, &reader);
  };
  adms_server_->Get(".*", adms);
  adms_server_->Post(".*", admsBody);

  auto bind = [&](httplib::Server* s, int wanted, int* port) {
    if (wanted == 0) {
      *port = s->bind_to_any_port(options_.bind);
      return *port > 0;
    }
    *port = wanted;
    return s->bind_to_port(options_.bind, wanted);
  };
  if (!bind(ds_.get(), options_.dsPort, &dsPort_)) {
    *error = "cannot listen on " + options_.bind + ":" +
             std::to_string(options_.dsPort) + " (document service)";
    return false;
  }
  if (!bind(adms_server_.get(), options_.admsPort, &admsPort_)) {
    *error = "cannot listen on " + options_.bind + ":" +
             std::to_string(options_.admsPort) + " (administration service)";
    return false;
  }
  dsThread_ = std::thread([this] { ds_->listen_after_bind(); });
  admsThread_ = std::thread([this] { adms_server_->listen_after_bind(); });
  // A stop() that comes before a listener runs would be lost and its join
  // would hang; return only once both listen.
  for (int i = 0; i < 5000 && !(ds_->is_running() && adms_server_->is_running()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void HttpServer::stop() {
  misbehaviour_.stop();
  if (ds_) ds_->stop();
  if (adms_server_) adms_server_->stop();
  if (dsThread_.joinable()) dsThread_.join();
  if (admsThread_.joinable()) admsThread_.join();
}

void HttpServer::logRequest(const httplib::Request& req,
                            const httplib::Response& res) {
  // Taken and cleared here: a request refused before routing (a malformed
  // request line) has no start of its own and must not count the last one.
  RequestContext done = context;
  context = RequestContext();
  auto elapsed = done.start == std::chrono::steady_clock::time_point()
                     ? std::chrono::steady_clock::duration::zero()
                     : std::chrono::steady_clock::now() - done.start;
  Metrics::process().countRequest(
      req.local_port == admsPort_ ? "http-adms" : "http-ds", req.method,
      std::to_string(res.status), done.bytesIn, done.bytesOut,
      std::chrono::duration<double>(elapsed).count());
  if (!log_) return;
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::string line = isoNow() + " " + req.remote_addr + ":" +
                     std::to_string(req.remote_port) + " user=" +
                     printable(headerText(req, wire::kUserHeader), 100) +
                     " app=" +
                     printable(headerText(req, wire::kApplicationHeader), 100) +
                     " " + printable(req.method, 16) + " " +
                     printable(req.target, 400) + " " +
                     std::to_string(res.status) + " " +
                     std::to_string(done.bytesIn + done.bytesOut) + " " +
                     std::to_string(ms) + "ms\n";
  std::lock_guard<std::mutex> guard(logMutex_);
  fputs(line.c_str(), log_);
  fflush(log_);
}

bool HttpServer::misbehave(const httplib::Request& req,
                           httplib::Response& res,
                           const httplib::ContentReader* reader, int* delay) {
  const MisbehaviourRule* rule = misbehaviour_.pick(req.method, req.target);
  if (!rule) return false;
  switch (rule->kind) {
    case MisbehaviourRule::kDelay:
      *delay = rule->seconds;
      return false;
    case MisbehaviourRule::kError:
      if (reader && hasBody(req))
        (*reader)([](const char*, size_t) { return true; });
      sendError(res, 500, "server-error", "failure on purpose (test option)");
      return true;
    case MisbehaviourRule::kDrop: {
      if (reader) {
        // Take part of the body, then cut the connection.
        int64_t announced = 0;
        wire::parseInt64(req.get_header_value("Content-Length"), &announced);
        int64_t want = std::min<int64_t>(65536, announced / 2);
        int64_t got = 0;
        if (want > 0)
          (*reader)([&](const char*, size_t n) {
            got += static_cast<int64_t>(n);
            return got < want;
          });
      }
      dropConnection(req.remote_addr, req.remote_port, req.local_port);
      res.status = 500;
      return true;
    }
  }
  return false;
}

void HttpServer::routeAdms(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader* reader) {
  int delay = 0;
  if (misbehave(req, res, reader, &delay)) return;
  Target t;
  auto drain = [&]() {
    if (reader && hasBody(req))
      (*reader)([](const char*, size_t) { return true; });
  };
  if (!parseTarget(req.target, &t)) {
    drain();
    sendError(res, 400, "bad-request", "malformed request target");
  } else if (req.method == "GET" && t.segments.size() == 1 &&
             t.segments[0] == "ping") {
    sendText(res, 200, std::string(kVersionText) + "\n");
  } else if (req.method == "GET" && t.segments.size() == 1 &&
             t.segments[0] == "metrics") {
    std::string text = Metrics::process().render();
    res.status = 200;
    res.set_content(text, Metrics::kContentType);
    context.bytesOut = static_cast<int64_t>(text.size());
  } else if (req.method == "POST" && t.segments.size() == 1 &&
             t.segments[0] == "adms" && reader) {
    std::string command;
    bool tooLong = false;
    bool ok = !hasBody(req) || (*reader)([&](const char* data, size_t length) {
      context.bytesIn += static_cast<int64_t>(length);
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
      res.set_header(wire::kAdmsStatusHeader, std::to_string(status));
      sendText(res, 200, answer);
    }
  } else {
    drain();
    sendError(res, 404, "no-such-request",
              "no request " + req.method + " " + printable(req.target, 200));
  }
  if (delay > 0) misbehaviour_.sleep(delay);
}

void HttpServer::routeDs(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
  int delay = 0;
  if (misbehave(req, res, reader, &delay)) return;
  auto drain = [&]() {
    if (reader && hasBody(req)) (*reader)([](const char*, size_t n) {
      context.bytesIn += static_cast<int64_t>(n);
      return true;
    });
  };
  Target t;
  if (!parseTarget(req.target, &t)) {
    drain();
    sendError(res, 400, "bad-request", "malformed request target");
    return;
  }
  const auto& s = t.segments;
  const std::string& m = req.method;
  std::string user = headerText(req, wire::kUserHeader);
  std::string application = headerText(req, wire::kApplicationHeader);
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
    drain();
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
    int64_t metaLength = 0;
    std::string ml = req.get_header_value(wire::kMetaLengthHeader);
    if (!ml.empty() && (!wire::parseInt64(ml, &metaLength) || metaLength < 0 ||
                        metaLength > wire::kMaxMetaLength)) {
      drain();
      sendError(res, 400, "bad-request", "bad metadata length");
      return;
    }
    const std::string& aid = s[1];
    const std::string& docid = s[3];
    bool isPut = m == "PUT";
    bool isMember = s.size() == 5;
    std::string name = isMember ? "" : s[5];
    std::string mode = t.query.count("mode") ? t.query["mode"] : "update";
    int64_t index = 0;
    StoreStatus st;
    if (isPut && mode != "create" && mode != "update")
      st = StoreStatus{400, "bad-request", "mode is create or update"};
    if (isMember && (!queryInt(t.query, "index", 0, &index) || index < 1 ||
                     index > 9999999))
      st = StoreStatus{400, "bad-request", "index must be 1 to 9999999"};
    if (st.ok() && !store_->hasArchive(aid))
      st = StoreStatus{404, "unknown-archive", "unknown archive '" + aid + "'"};
    std::unique_ptr<TempFile> file;
    CompMeta meta;
    meta.user = user;
    meta.application = application;
    auto onMeta = [&](const std::string& text) {
      if (!st.ok()) return false;
      if (!metaFromText(text, &meta)) {
        st = StoreStatus{400, "bad-request", "malformed metadata block"};
        return false;
      }
      st = isPut ? store_->beginComponent(aid, docid, name, meta,
                                          mode == "update", &file)
                 : store_->beginData(aid, &file);
      return st.ok();
    };
    auto onData = [&](const char* data, size_t length) {
      if (!file->write(data, length)) {
        st = StoreStatus{500, "io-error", "cannot write the data"};
        return false;
      }
      return true;
    };
    BodyResult body =
        readBody(hasBody(req) ? reader : nullptr, metaLength, onMeta, onData);
    if (!body.complete) {
      sendError(res, 400, "bad-request", "incomplete request body");
      return;
    }
    if (!st.ok()) {
      sendError(res, st);
      return;
    }
    if (isPut)
      st = store_->commitComponent(aid, docid, name, file.get(),
                                   mode == "create");
    else if (isMember)
      st = store_->commitMember(aid, docid, static_cast<int>(index), meta,
                                file.get());
    else
      st = store_->commitAppend(aid, docid, name, file.get());
    if (st.ok())
      sendText(res, st.code, "ok\n");
    else
      sendError(res, st);
  } else if (m == "GET" && isComp(6)) {
    auto handle = std::make_shared<ReadHandle>();
    StoreStatus st = store_->openRead(s[1], s[3], s[5], handle.get());
    int64_t offset = 0, length = 0;
    if (st.ok() && (!queryInt(t.query, "offset", 0, &offset) ||
                    !queryInt(t.query, "length", -1, &length) || offset < 0 ||
                    length < -1))
      st = StoreStatus{400, "bad-request", "bad offset or length"};
    if (!st.ok()) {
      sendError(res, st);
    } else {
      int64_t total = handle->length;
      int64_t start = std::min(offset, total);
      int64_t n = length < 0 ? total - start : std::min(length, total - start);
      res.status = 200;
      res.set_header(wire::kSizeHeader, std::to_string(total));
      context.bytesOut = n;
      int64_t base = handle->offset + start;
      res.set_content_provider(
          static_cast<size_t>(n), "application/octet-stream",
          [handle, base, n](size_t off, size_t len, httplib::DataSink& sink) {
            if (static_cast<int64_t>(off) >= n) return false;
            size_t want = std::min<size_t>(
                {len, static_cast<size_t>(n) - off, 65536});
            char buffer[65536];
            ssize_t got = ::pread(handle->fd, buffer, want,
                                  base + static_cast<int64_t>(off));
            if (got <= 0) return false;
            return sink.write(buffer, static_cast<size_t>(got));
          });
    }
  } else if (m == "GET" && isComp(7) && s[6] == "status") {
    CompMeta meta;
    int64_t size = 0;
    StoreStatus st = store_->compStatus(s[1], s[3], s[5], &meta, &size);
    if (!st.ok()) {
      sendError(res, st);
    } else {
      wire::Fields f;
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
      sendText(res, 200, wire::formatFields(f));
    }
  } else if (m == "GET" && isComp(7) && s[6] == "search") {
    std::vector<int64_t> hits;
    int64_t from = 0, max = 0;
    StoreStatus st;
    if (!queryInt(t.query, "offset", 0, &from) ||
        !queryInt(t.query, "max", 0, &max) || max < 0 || max > 100000)
      st = StoreStatus{400, "bad-request", "bad offset or max"};
    else
      st = store_->search(s[1], s[3], s[5], t.query["pattern"], from,
                          static_cast<int>(max), &hits);
    if (!st.ok()) {
      sendError(res, st);
    } else {
      std::string text;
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
      for (const auto& c : info.comps)
        text += "comp=" +
                wire::encode(c.name + "\t" + std::to_string(c.size) + "\t" +
                             c.type) +
                "\n";
      sendText(res, 200, text);
    }
  } else if (m == "DELETE" && (isDoc(4) || isComp(6))) {
    drain();
    StoreStatus st = s.size() == 4 ? store_->deleteDoc(s[1], s[3])
                                   : store_->deleteComp(s[1], s[3], s[5]);
    if (st.ok())
      sendText(res, 200, "ok\n");
    else
      sendError(res, st);
  } else if (m == "POST" && isDoc(5) && (s[4] == "lock" || s[4] == "unlock")) {
    drain();
    StoreStatus st = store_->setLock(s[1], s[3], s[4] == "lock");
    if (st.ok())
      sendText(res, 200, "ok\n");
    else
      sendError(res, st);
  } else {
    drain();
    sendError(res, 404, "no-such-request",
              "no request " + m + " " + printable(req.target, 200));
  }
  if (delay > 0) misbehaviour_.sleep(delay);
}

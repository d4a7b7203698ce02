/*
 * Serves ONC RPC over TCP. RpcServer listens on two ports and gives each accepted connection a
 * detached thread, which reads record-marked messages. serveRecord decodes each call header and,
 * under one service mutex, hands the call to RpcService's write (wc), read (rc) or administration
 * program. RpcService keeps SCRAM logon exchanges, sessions with their open documents and uploads
 * in progress, and failed-logon counts per client address; sweep() prunes all three. Every
 * procedure goes through serve(), which decodes and re-checks the arguments, runs a handler that
 * returns an Outcome, and encodes the reply from strings held in a Reply. A write goes docOpen,
 * compCreate or appendOpen, then write calls at increasing offsets, then close, which checks the
 * size and SHA-256 and passes the temp file to commit().
 */
#include "dsserver/rpc_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

#include "dsserver/fileio.h"
#include "dsserver/listen.h"
#include "dsserver/logtext.h"
#include "dsserver/metrics.h"
#include "libdsh/digest.h"
#include "libdsh/wire.h"
#include "libdsrpc/digest_field.h"
#include "libdsrpc/dsrpc.h"
#include "libdsrpc/dsrpc_errors.h"
#include "libdsrpc/dsrpc_prot.h"
#include "libdsrpc/scram.h"

namespace {

const char kMetaDoc[] = "META_DOCUMENT";
const char kMetaIndex[] = "META_DOCUMENT_INDEX";
// The header that the index of a new meta document must start with; commit() compares it byte for
// byte, all 10 bytes.
const char kIndexHeader[] = "LENGTH\t32\n";
// Returned as text_version by RC_VERSION.
const char kVersionText[] = "dsserver RPC document service 1.0 Protvers=1";
// The length of one index record "%07d\t%011d\t%011d\n": 7+1+11+1+11+1 = 32.
constexpr size_t kRecordLength = 32;
// A session unused for more than an hour is dropped, both by session() when it is used and by
// sweep().
constexpr int kSessionIdleSeconds = 3600;
// A logon exchange must be finished within this many seconds of its start.
constexpr int kExchangeSeconds = 60;
// Caps on live sessions and on logons in progress, overall and per client address. Reaching one
// answers DSRPC_ERR_LIMIT.
constexpr size_t kMaxSessions = 1000;
constexpr size_t kMaxExchanges = 1000;
constexpr size_t kMaxExchangesPerAddress = 8;
// A failure record whose last failure is older than this is forgotten by sweep(), which resets the
// count for that address.
constexpr int64_t kFailureMemorySeconds = 900;
// A refused logon waits this long before its reply goes out; the same value, as whole seconds, is
// added to each block.
constexpr int kFailedLogonDelayMs = 1000;
// Per session, at most this many open documents and, separately, this many uploads.
constexpr size_t kMaxOpenPerSession = 64;
// The upper bound for search hits, and the value used when the client asks for none.
constexpr int kMaxSearchHits = 10000;
constexpr int kMaxCharset = 64;
// The piece size that write() uses to cut a chunk into file writes.
constexpr u_int kWritePiece = 256 * 1024;

// A writable empty string for the char* fields of a result that has nothing to return.
char kEmpty[] = "";

// Wall-clock seconds, used to measure the ages of sessions, exchanges and failures.
int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

// Fills n bytes from getrandom, retrying on short reads and EINTR. Used for session tokens,
// exchange ids and the secret given to ScramServer.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) abort();  // no safe session ids: stop rather than guess
    got += static_cast<size_t>(r);
  }
  return out;
}

// Maps a store status code to a DSRPC error, using its word for 404 and 409. Example: 409 "exists"
// gives DSRPC_DOC_EXISTS and any other 409 gives DSRPC_ERR_SEQUENCE. Codes not listed become
// DSRPC_ERR_IO.
int errOf(const StoreStatus& s) {
  switch (s.code) {
    case 404:
      return s.word == "unknown-archive" ? int{DSRPC_ERR_UNKNOWN_ARCHIVE}
                                         : int{DSRPC_NOT_FOUND};
    case 409:
      return s.word == "exists" ? int{DSRPC_DOC_EXISTS} : int{DSRPC_ERR_SEQUENCE};
    case 423:
      return DSRPC_ERR_LOCKED;
    case 403:
      return DSRPC_ERR_RETENTION;
    case 400:
    case 413:
      return DSRPC_ERR_ARGUMENT;
    default:
      return DSRPC_ERR_IO;
  }
}

// Strings of a reply live here until it is sent.
struct Reply {
  // A deque, because push_back never moves the elements already stored. Pointers returned by
  // keep() therefore stay valid while more are added.
  std::deque<std::string> texts;
  // Takes ownership of s and returns a pointer into the stored string, valid until the Reply is
  // destroyed. Result structs hold these as their char* fields.
  char* keep(std::string s) {
    texts.push_back(std::move(s));
    return texts.back().data();
  }
};

// The verdict of one call.
struct Outcome {
  // 0 means success; any other value is a DSRPC error number.
  int err = 0;
  std::string text;
  static Outcome ok() { return Outcome(); }
  static Outcome error(int e, std::string t) {
    Outcome o;
    o.err = e;
    o.text = std::move(t);
    return o;
  }
  // Success for an ok status; otherwise errOf's number with the store's own text.
  static Outcome of(const StoreStatus& s) {
    return s.ok() ? ok() : error(errOf(s), s.text);
  }
  bool good() const { return err == 0; }
};

// The status of the call in hand on this thread, for the metrics: the
// service's error number ("0" success) or the RPC refusal.
thread_local std::string callStatus;

// Writes the outcome into a result's status and records its number in callStatus, which
// serveConnection reports to the metrics after the call.
void setStatus(dsrpc_status* st, Reply* reply, const Outcome& o) {
  callStatus = std::to_string(o.err);
  st->err = o.err;
  st->text = reply->keep(o.text);
}

// Turns a null pointer into an empty string, so decoded string fields can be used without a check.
std::string text(const char* s) { return s ? s : ""; }

}  // namespace

// What a connection has shown of itself.
struct RpcPeer {
  std::string address;  // client address, for limits
  std::string name;     // address:port, for the log
  // Once true, serveConnection stops applying the logon deadline to this connection.
  bool loggedOn = false;  // a logon, or a call with a valid session
  // Set by logonStart and cleared by logonFinish or a new start. serveConnection drops an
  // unfinished exchange when the connection ends.
  std::string exchange;   // its logon in progress, if any
};

// One call on a connection: its arguments to decode and the reply to send.
struct RpcCall {
  XDR in;            // positioned at the arguments
  // canonical() compares against these bytes. They belong to the record string in serveConnection,
  // which outlives the call.
  const char* record = nullptr;  // the bytes `in` decodes
  uint32_t xid = 0;
  std::string reply;  // the encoded reply message, empty until there is one
  std::string method = "other";  // procedure name, for the metrics
  RpcPeer* peer = nullptr;
  // Set by logonFinish on a refused logon. The connection thread sleeps after releasing the
  // service mutex.
  int delayMs = 0;  // wait this long before the reply goes out
};

namespace {

// Decodes the arguments from the current position of c->in.
bool callArgs(RpcCall* c, xdrproc_t proc, void* args) {
  return proc(&c->in, args);
}

// Frees whatever the decode allocated inside args. It is also called after a failed decode, on
// args that were zeroed beforehand.
void callFreeArgs(RpcCall*, xdrproc_t proc, void* args) {
  xdr_free(proc, static_cast<char*>(args));
}

// Sizes the buffer as 64 bytes for the reply header plus the result's exact XDR size, encodes, and
// trims to the bytes written. On failure c->reply is emptied, which ends the connection.
bool encodeReply(RpcCall* c, struct rpc_msg* msg, xdrproc_t proc, void* res) {
  u_long size = 64 + (proc ? xdr_sizeof(proc, res) : 0);
  c->reply.assign(size, '\0');
  XDR out;
  xdrmem_create(&out, c->reply.data(), static_cast<u_int>(size), XDR_ENCODE);
  bool ok = xdr_replymsg(&out, msg);
  c->reply.resize(ok ? xdr_getpos(&out) : 0);
  xdr_destroy(&out);
  return ok;
}

// Builds a MSG_ACCEPTED reply with a null verifier. Only SUCCESS carries results, and only
// PROG_MISMATCH carries the supported version range. Any other status also names itself in
// callStatus for the metrics.
void acceptedReply(RpcCall* c, enum accept_stat stat, xdrproc_t proc,
                   void* res, rpcvers_t low = 0, rpcvers_t high = 0) {
  struct rpc_msg msg;
  memset(&msg, 0, sizeof msg);
  msg.rm_xid = c->xid;
  msg.rm_direction = REPLY;
  msg.rm_reply.rp_stat = MSG_ACCEPTED;
  msg.acpted_rply.ar_verf = _null_auth;
  msg.acpted_rply.ar_stat = stat;
  if (stat != SUCCESS)
    callStatus = stat == GARBAGE_ARGS   ? "garbage-args"
                 : stat == PROC_UNAVAIL ? "proc-unavail"
                 : stat == PROG_UNAVAIL ? "prog-unavail"
                 : stat == PROG_MISMATCH ? "prog-mismatch"
                                         : "system-error";
  if (stat == SUCCESS) {
    msg.acpted_rply.ar_results.where = static_cast<caddr_t>(res);
    msg.acpted_rply.ar_results.proc = proc;
  } else if (stat == PROG_MISMATCH) {
    msg.acpted_rply.ar_vers.low = low;
    msg.acpted_rply.ar_vers.high = high;
  }
  encodeReply(c, &msg, stat == SUCCESS ? proc : nullptr, res);
}

// True when a reply was encoded.
bool callReply(RpcCall* c, xdrproc_t proc, void* res) {
  acceptedReply(c, SUCCESS, proc, res);
  return !c->reply.empty();
}

void callDecodeError(RpcCall* c) {
  acceptedReply(c, GARBAGE_ARGS, nullptr, nullptr);
}

void callNoProc(RpcCall* c) { acceptedReply(c, PROC_UNAVAIL, nullptr, nullptr); }

// Whether the arguments decoded from the record encode to the very same
// bytes. A string with a NUL byte would otherwise be cut there and used.
bool canonical(RpcCall* c, xdrproc_t proc, void* args, u_int start) {
  u_int length = xdr_getpos(&c->in) - start;
  std::string again(length, '\0');
  XDR out;
  xdrmem_create(&out, again.data(), length, XDR_ENCODE);
  // The re-encoding must fill exactly the decoded length and match it byte for byte. A string cut
  // at a NUL encodes shorter, so the position check fails.
  bool same = proc(&out, args) && xdr_getpos(&out) == length &&
              memcmp(again.data(), c->record + start, length) == 0;
  xdr_destroy(&out);
  return same;
}

// Finds the status in a result: a bare dsrpc_status is its own status, and every other result
// keeps it in st.
dsrpc_status* statusOf(dsrpc_status* r) { return r; }
template <class Res>
dsrpc_status* statusOf(Res* r) {
  return &r->st;
}

// Empty texts in a result that is refused before its procedure ran.
template <class Res>
void blank(Res*) {}
// Each result type with a char* field points that field at kEmpty, so the refusal in serve()
// encodes an empty string. Types without one use the empty template.
void blank(dsrpc_logon_start_res* r) { r->server_first = kEmpty; }
void blank(dsrpc_logon_finish_res* r) { r->server_final = kEmpty; }
void blank(dsrpc_doc_open_res* r) { r->docid = kEmpty; }
void blank(dsrpc_docid_res* r) { r->docid = kEmpty; }
void blank(dsrpc_comp_status_res* r) { r->type = kEmpty; }
void blank(dsrpc_comp_info_res* r) { r->type = kEmpty; }
void blank(dsrpc_doc_status_res* r) { r->type = kEmpty; }
void blank(dsrpc_adms_res* r) { r->answer = kEmpty; }

// Arguments without strings need no canonical check: the chunks of data
// would only be encoded and compared again for nothing.
template <class Args>
constexpr bool kHasStrings = true;
// dsrpc_write_args is the only type exempted, so its data chunk is never encoded a second time.
template <>
constexpr bool kHasStrings<dsrpc_write_args> = false;

// Serves one call: decodes the arguments (a malformed record gets the RPC
// decode error, a string with a NUL byte the argument error), runs `fn`,
// sends the result and frees the arguments.
template <class Args, class Res, class Fn>
void serve(RpcCall* x, xdrproc_t xargs, xdrproc_t xres, Fn fn) {
  // Zeroed so that xdr_free after a partial decode frees only what the decode filled in.
  Args args;
  memset(&args, 0, sizeof args);
  // The start of the arguments, so canonical() re-encodes exactly the bytes from here to where
  // decoding stopped.
  u_int start = xdr_getpos(&x->in);
  if (!callArgs(x, xargs, reinterpret_cast<caddr_t>(&args))) {
    callFreeArgs(x, xargs, reinterpret_cast<caddr_t>(&args));
    callDecodeError(x);
    return;
  }
  Res res;
  memset(&res, 0, sizeof res);
  Reply reply;
  // A NUL inside a string makes the re-encoding differ. Such a call gets DSRPC_ERR_ARGUMENT, and
  // fn never runs.
  if (kHasStrings<Args> && !canonical(x, xargs, &args, start)) {
    blank(&res);
    setStatus(statusOf(&res), &reply,
              Outcome::error(DSRPC_ERR_ARGUMENT,
                             "malformed argument (a NUL byte in a string)"));
  } else {
    fn(args, &res, &reply);
  }
  // Encoded while reply is still alive, since the result's strings point into it.
  callReply(x, xres, reinterpret_cast<caddr_t>(&res));
  callFreeArgs(x, xargs, reinterpret_cast<caddr_t>(&args));
}

// An XDR routine that reads and writes nothing, used for the NULL procedures and RC_VERSION's
// empty arguments.
bool_t xdrNothing(XDR*, ...) { return TRUE; }

}  // namespace

// Help text for the options parsed by takeRpcOptions below, and for the adduser command.
const char kRpcUsage[] =
    "RPC services (off unless --rpc-port is given):\n"
    "  --rpc-port N        write and read component (0 = any free port)\n"
    "  --rpc-adms-port N   administration service (default: any free port)\n"
    "  --users FILE        users of the RPC logon (dsserver adduser)\n"
    "  --rpc-logon-timeout SECONDS\n"
    "                      to log on after connecting (default 10)\n"
    "  dsserver adduser --users FILE [--iterations N] NAME\n"
    "                      adds a user; the password is read from stdin\n";

// Takes --rpc-port, --rpc-adms-port, --rpc-logon-timeout and --users, each with its value in the
// next word. It returns false without changing *args on a missing or out-of-range value, or when
// an RPC port is set but no users file is given. Example: {"--rpc-port", "0"} alone fails; adding
// "--users", "u" makes it succeed.
bool takeRpcOptions(std::vector<std::string>* args, RpcOptions* options,
                    std::string* error) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    bool port = a == "--rpc-port" || a == "--rpc-adms-port";
    bool logon = a == "--rpc-logon-timeout";
    if (!port && !logon && a != "--users") {
      rest.push_back(a);
      continue;
    }
    if (i + 1 >= args->size()) {
      *error = a + " needs a value";
      return false;
    }
    // The next word is always taken as the value, even if it begins with "--".
    const std::string& v = (*args)[++i];
    if (logon) {
      int64_t n = 0;
      if (!wire::parseInt64(v, &n) || n < 1 || n > 3600) {
        *error = "bad value '" + v + "' for " + a;
        return false;
      }
      options->logonSeconds = static_cast<int>(n);
    } else if (port) {
      int64_t n = 0;
      if (!wire::parseInt64(v, &n) || n < 0 || n > 65535) {
        *error = "bad port '" + v + "' for " + a;
        return false;
      }
      (a == "--rpc-port" ? options->dsPort : options->admsPort) =
          static_cast<int>(n);
    } else {
      options->usersFile = v;
    }
  }
  // dsPort is still -1 unless --rpc-port was given, so --users is demanded only when the RPC
  // services are on.
  if (options->dsPort >= 0 && options->usersFile.empty()) {
    *error = "--rpc-port needs --users FILE";
    return false;
  }
  *args = rest;
  return true;
}

// ---- the programs --------------------------------------------------------

class RpcService {
 public:
  // Makes the secret once per service: 32 random bytes handed to every ScramServer.
  RpcService(Store* store, const Adms* adms, RpcUsers users, FILE* log)
      : store_(store),
        adms_(adms),
        users_(std::move(users)),
        log_(log),
        mockSecret_(randomBytes(32)) {}

  // The write/read port, set by RpcServer::start and returned as rc_port by a successful logon.
  int dsPort = 0;
  // The call in hand (calls are served one at a time).
  RpcCall* current = nullptr;

  // Each dispatcher serves one call of its program by procedure number; unknown numbers get
  // PROC_UNAVAIL. serveRecord calls them with current set and the service mutex held.
  void wc(u_long proc, RpcCall* x);
  void rc(u_long proc, RpcCall* x);
  void admsProgram(u_long proc, RpcCall* x);
  void sweep();
  // Called when a connection ends with its logon still unfinished.
  void dropExchange(const std::string& id) { exchanges_.erase(id); }

 private:
  // What committing an upload does. kComponent writes a component of an open document, and kAppend
  // appends to a stored one. kMetaData and kMetaIndex are the first member of a new meta document
  // and its index. kMemberData and kMemberIndex add a member to an existing meta document.
  enum class Kind { kComponent, kAppend, kMetaData, kMetaIndex, kMemberData,
                    kMemberIndex };
  // One component being written, keyed by its handle in Session::uploads. Its temp file grows with
  // each write, and only commit() stores it.
  struct Upload {
    Kind kind = Kind::kComponent;
    // The open document it belongs to. Appends use 0, which matches no descriptor because
    // descriptors start at 1.
    int descriptor = 0;
    std::string aid, docid, name, type;
    bool create = true;
    // The size the client announced, or negative when none was given; close() refuses a mismatch.
    int64_t expected = -1;
    // The bytes received so far; each write must start exactly here.
    int64_t written = 0;
    std::unique_ptr<TempFile> file;
    std::unique_ptr<Sha256> sha;  // of the data so far
    std::string received;         // its hex, once closed
  };
  // A document opened by docOpen, keyed by its descriptor in Session::docs.
  struct OpenDoc {
    std::string aid, docid;
    // True when docOpen reserved a new id. Cleanup then deletes the whole document; otherwise it
    // deletes only the components listed in written.
    bool created = false;
    // Opened with the attribute TYPE=MTA, so compCreate accepts only META_DOCUMENT and then
    // META_DOCUMENT_INDEX.
    bool meta = false;
    std::map<std::string, std::string> charset;  // component -> value
    std::vector<std::string> written;
    std::unique_ptr<TempFile> metaData;  // the first member, until its index
    // The type of the first member, kept until its index commits it.
    std::string metaType;
  };
  // The state of a logged-on user, keyed by its random token. Descriptors and uploads take numbers
  // from the same counter next, so a handle never equals a descriptor of the same session.
  struct Session {
    std::string user;
    int64_t lastUsed = 0;
    int next = 1;
    std::map<int, OpenDoc> docs;
    std::map<int, Upload> uploads;
    // Member bytes appended to META_DOCUMENT, waiting for their record.
    std::map<std::string, std::unique_ptr<TempFile>> pending;
  };
  // A SCRAM logon between its start and its finish, keyed by a random id. address counts it
  // against the per-address limit.
  struct Exchange {
    std::unique_ptr<scram::ScramServer> scram;
    int64_t started = 0;
    std::string address;
  };
  // Failed logons of one client address, which slow it down.
  struct Failures {
    // The failures since the record was last forgotten; a successful logon erases the record.
    int count = 0;
    int64_t last = 0;
    // logonStart refuses the address until this time.
    int64_t blockedUntil = 0;
  };

  Session* session(const char* token, Outcome* o);
  Outcome findDoc(const char* docid, std::string* aid);
  void logLine(const std::string& line);

  Outcome logonStart(const dsrpc_logon_start_args& a, dsrpc_logon_start_res* r,
                     Reply* reply);
  Outcome logonFinish(const dsrpc_logon_finish_args& a,
                      dsrpc_logon_finish_res* r, Reply* reply);
  Outcome docOpen(const dsrpc_doc_open_args& a, dsrpc_doc_open_res* r,
                  Reply* reply);
  Outcome docClose(const dsrpc_descriptor_args& a, bool cleanup);
  Outcome setAttribute(const dsrpc_set_attribute_args& a);
  Outcome compCreate(const dsrpc_comp_create_args& a, int* handle);
  Outcome appendOpen(const dsrpc_append_open_args& a, int* handle);
  Outcome write(const dsrpc_write_args& a);
  // `claimed`: the client's digest field (WC_CLOSE_DIGEST), or null.
  Outcome close(const char* token, int handle, int commitWanted,
                const dsrpc_digest* claimed);
  Outcome commit(Session* s, Upload* u);
  // *size and *digest: of the whole component ("" = no digest kept).
  Outcome read(const dsrpc_read_args& a, int64_t* size, std::string* digest,
               std::vector<char>* buffer);
  Outcome compInfo(const dsrpc_comp_status_args& a, CompMeta* meta,
                   int64_t* size);

  Store* store_;
  const Adms* adms_;
  RpcUsers users_;
  FILE* log_;
  std::string mockSecret_;
  // Keyed by the raw DSRPC_SESSION_SIZE token bytes.
  std::map<std::string, Session> sessions_;
  // Keyed by the raw DSRPC_EXCHANGE_SIZE id bytes.
  std::map<std::string, Exchange> exchanges_;
  // Keyed by the client address.
  std::map<std::string, Failures> failures_;
};

// "<time> <peer> rpc: <line>"; names in `line` come through printable().
void RpcService::logLine(const std::string& line) {
  // Does nothing without a log. The peer name comes from the call in hand, or "-" outside one.
  // Each line is flushed at once.
  if (!log_) return;
  std::string peer = current && current->peer ? current->peer->name : "-";
  fprintf(log_, "%s %s dsserver rpc: %s\n", logTime().c_str(), peer.c_str(),
          line.c_str());
  fflush(log_);
}

// Drops sessions idle for over an hour, exchanges older than a minute, and failure records whose
// last failure is over 15 minutes old. It runs from logonStart and logonFinish, and about once a
// minute from acceptLoop.
void RpcService::sweep() {
  int64_t t = now();
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = t - it->second.lastUsed > kSessionIdleSeconds ? sessions_.erase(it)
                                                        : std::next(it);
  for (auto it = exchanges_.begin(); it != exchanges_.end();)
    it = t - it->second.started > kExchangeSeconds ? exchanges_.erase(it)
                                                   : std::next(it);
  for (auto it = failures_.begin(); it != failures_.end();)
    it = t - it->second.last > kFailureMemorySeconds ? failures_.erase(it)
                                                     : std::next(it);
}

// Looks a session up by its token, erasing it on sight if it has expired. A hit refreshes lastUsed
// and marks the connection as logged on, so a connection can carry calls for a session opened on
// another connection.
RpcService::Session* RpcService::session(const char* token, Outcome* o) {
  // The token is a fixed number of raw bytes, not a C string, so its length is given.
  auto it = sessions_.find(std::string(token, DSRPC_SESSION_SIZE));
  if (it == sessions_.end() ||
      now() - it->second.lastUsed > kSessionIdleSeconds) {
    if (it != sessions_.end()) sessions_.erase(it);
    *o = Outcome::error(DSRPC_ERR_NOT_LOGGED_ON,
                        "not logged on, or the session has expired");
    return nullptr;
  }
  it->second.lastUsed = now();
  if (current && current->peer) current->peer->loggedOn = true;
  return &it->second;
}

// The archive that holds document `docid` (not a meta document member,
// which is no document of its own).
Outcome RpcService::findDoc(const char* docid, std::string* aid) {
  // Checks the id's form, then tries each archive in the store's order and returns the first whose
  // directory holds the document.
  std::string id = text(docid);
  if (!wire::isDocId(id))
    return Outcome::error(DSRPC_ERR_ARGUMENT,
                          "malformed document id '" + id + "'");
  for (const auto& a : store_->archives()) {
    if (fileio::isDir(store_->root() + "/archives/" + a.id + "/" + id)) {
      *aid = a.id;
      return Outcome::ok();
    }
  }
  return Outcome::error(DSRPC_NOT_FOUND, "document '" + id + "' not found");
}

Outcome RpcService::logonStart(const dsrpc_logon_start_args& a,
                               dsrpc_logon_start_res* r, Reply* reply) {
  // Expired exchanges and failures are pruned first, so they do not count toward the checks below.
  sweep();
  RpcPeer* peer = current ? current->peer : nullptr;
  std::string address = peer ? peer->address : "";
  // One logon in progress per connection: a new start replaces the last.
  if (peer && !peer->exchange.empty()) {
    exchanges_.erase(peer->exchange);
    peer->exchange.clear();
  }
  auto f = failures_.find(address);
  // An address blocked after repeated failures gets DSRPC_ERR_LIMIT, with the seconds left in the
  // text.
  if (f != failures_.end() && f->second.blockedUntil > now())
    return Outcome::error(
        DSRPC_ERR_LIMIT,
        "too many failed logons from " + address + "; try again in " +
            std::to_string(f->second.blockedUntil - now()) + " s");
  size_t mine = 0;
  // Counts the exchanges in progress from the same address.
  for (const auto& x : exchanges_) mine += x.second.address == address;
  if (mine >= kMaxExchangesPerAddress)
    return Outcome::error(DSRPC_ERR_LIMIT,
                          "too many logons in progress from " + address);
  if (exchanges_.size() >= kMaxExchanges)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many logons in progress");
  Exchange e;
  e.address = address;
  e.scram = std::make_unique<scram::ScramServer>(mockSecret_);
  e.started = now();
  std::string serverFirst, error;
  // Hands users_.lookup to the SCRAM server as the way to find a user's keys.
  auto lookup = [this](const std::string& user, scram::Keys* keys) {
    return users_.lookup(user, keys);
  };
  // A start that the SCRAM server rejects stores no exchange and counts no failure.
  if (!e.scram->start(text(a.client_first), lookup, &serverFirst, &error))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "logon: " + error);
  // The exchange id goes to the client as raw bytes, and the client must send it back to finish
  // the logon.
  std::string id = randomBytes(DSRPC_EXCHANGE_SIZE);
  memcpy(r->exchange, id.data(), DSRPC_EXCHANGE_SIZE);
  r->server_first = reply->keep(serverFirst);
  exchanges_[id] = std::move(e);
  if (peer) peer->exchange = id;
  return Outcome::ok();
}

Outcome RpcService::logonFinish(const dsrpc_logon_finish_args& a,
                                dsrpc_logon_finish_res* r, Reply* reply) {
  // The exchange must exist and be under a minute old; a stale one is erased here.
  auto it = exchanges_.find(std::string(a.exchange, DSRPC_EXCHANGE_SIZE));
  if (it == exchanges_.end() || now() - it->second.started > kExchangeSeconds) {
    if (it != exchanges_.end()) exchanges_.erase(it);
    return Outcome::error(DSRPC_ERR_SEQUENCE,
                          "logon: no such logon in progress (or too late)");
  }
  // The exchange is removed before the proof is checked, so each id can be finished once, whatever
  // the result.
  std::unique_ptr<scram::ScramServer> scram = std::move(it->second.scram);
  std::string address = it->second.address;
  exchanges_.erase(it);
  RpcPeer* peer = current ? current->peer : nullptr;
  if (peer) peer->exchange.clear();
  std::string serverFinal, error;
  if (!scram->finish(text(a.client_final), &serverFinal, &error)) {
    // Each failure delays its answer; from the third on, the address must
    // wait before it may try again: 2 s, then twice as long each time (up
    // to 60 s).
    Failures& f = failures_[address];
    ++f.count;
    f.last = now();
    // Example: the third failure blocks the address for 1 + (2<<0) = 3 s, the fourth for 5 s, the
    // fifth 9 s, the sixth 17 s, the seventh 33 s. From the eighth on it is 1 + 60 = 61 s, because
    // 2<<5 = 64 is capped at 60.
    if (f.count >= 3)
      f.blockedUntil = now() + kFailedLogonDelayMs / 1000 +
                       std::min<int64_t>(int64_t{2} << std::min(f.count - 3, 5), 60);
    if (current) current->delayMs = kFailedLogonDelayMs;
    Metrics::process().countRefusedLogon("rpc");
    logLine("logon of '" + printable(scram->user(), 100) + "' refused (" +
            std::to_string(f.count) + " failed from this address): " +
            oneLine(error, 200));
    return Outcome::error(DSRPC_ERR_LOGON, "logon refused: " + error);
  }
  // A successful proof forgets the address's failures.
  failures_.erase(address);
  // The connection counts as logged on once the proof passes, even if the session cap below then
  // refuses a session.
  if (peer) peer->loggedOn = true;
  sweep();
  // The sweep just before means only live sessions count toward the cap.
  if (sessions_.size() >= kMaxSessions)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many sessions");
  std::string token = randomBytes(DSRPC_SESSION_SIZE);
  Session& s = sessions_[token];
  s.user = scram->user();
  s.lastUsed = now();
  memcpy(r->session, token.data(), DSRPC_SESSION_SIZE);
  r->server_final = reply->keep(serverFinal);
  // The read component shares the write port, so this is dsPort.
  r->rc_port = dsPort;
  logLine("logon of '" + printable(s.user, 100) + "'");
  return Outcome::ok();
}

// Checks the session, the archive, the mode and the open-document cap. With DS_CREAT the store
// reserves the document id; with DS_OPEN the document's directory must already exist in that
// archive. The client gets the new descriptor and the id that was used.
Outcome RpcService::docOpen(const dsrpc_doc_open_args& a,
                            dsrpc_doc_open_res* r, Reply* reply) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  std::string aid = text(a.archiv_id), docid = text(a.docid);
  if (!wire::isArchiveId(aid) || !store_->hasArchive(aid))
    return Outcome::error(DSRPC_ERR_UNKNOWN_ARCHIVE,
                          "unknown archive '" + aid + "'");
  if (a.mode != DS_CREAT && a.mode != DS_OPEN)
    return Outcome::error(DSRPC_ERR_ARGUMENT,
                          "bad open mode " + std::to_string(a.mode));
  if (s->docs.size() >= kMaxOpenPerSession)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many open documents");
  OpenDoc doc;
  // A TYPE=MTA pair anywhere in the list makes this a meta document; all other attributes are
  // ignored.
  for (u_int i = 0; i < a.attributes.attributes_len; ++i)
    if (text(a.attributes.attributes_val[i].name) == "TYPE" &&
        text(a.attributes.attributes_val[i].value) == "MTA")
      doc.meta = true;
  if (a.mode == DS_CREAT) {
    StoreStatus st = store_->reserveDocId(aid, docid, &docid);
    if (!st.ok()) return Outcome::of(st);
    doc.created = true;
  } else {
    if (!wire::isDocId(docid))
      return Outcome::error(DSRPC_ERR_ARGUMENT,
                            "malformed document id '" + docid + "'");
    if (!fileio::isDir(store_->root() + "/archives/" + aid + "/" + docid))
      return Outcome::error(DSRPC_NOT_FOUND, "document '" + docid +
                                                 "' not found in archive '" +
                                                 aid + "'");
  }
  doc.aid = aid;
  doc.docid = docid;
  int descriptor = s->next++;
  s->docs[descriptor] = std::move(doc);
  r->descriptor = descriptor;
  r->docid = reply->keep(docid);
  return Outcome::ok();
}

// Closes a descriptor and drops each of its uploads without storing them. A plain close refuses a
// meta document whose first member still waits for its index, and that data is lost. Cleanup
// instead removes what this descriptor added: the whole document if it was created here, otherwise
// each component it committed.
Outcome RpcService::docClose(const dsrpc_descriptor_args& a, bool cleanup) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  auto it = s->docs.find(a.descriptor);
  if (it == s->docs.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE, "document descriptor " +
                                                  std::to_string(a.descriptor) +
                                                  " is not open");
  // Moved out and erased first, so the descriptor is gone whatever follows.
  OpenDoc doc = std::move(it->second);
  s->docs.erase(it);
  for (auto u = s->uploads.begin(); u != s->uploads.end();)
    u = u->second.descriptor == a.descriptor ? s->uploads.erase(u)
                                             : std::next(u);
  if (!cleanup) {
    if (doc.meta && doc.metaData)
      return Outcome::error(DSRPC_ERR_SEQUENCE,
                            "meta document '" + doc.docid +
                                "' closed without its index; nothing stored");
    return Outcome::ok();
  }
  StoreStatus st;
  if (doc.created) {
    st = store_->deleteDoc(doc.aid, doc.docid);
  } else {
    for (const auto& name : doc.written) {
      st = store_->deleteComp(doc.aid, doc.docid, name);
      // A 404 means the component is already gone and the loop goes on; any other failure stops
      // it.
      if (!st.ok() && st.code != 404) break;
    }
  }
  if (!st.ok() && st.code != 404) return Outcome::of(st);
  logLine("cleaned up document '" + printable(doc.docid, 100) + "'");
  return Outcome::ok();
}

// Keeps only "charset", per component name, and compCreate appends it to that component's type, so
// it must be set first. A value has 1 to 64 characters from letters, digits and - _ . : only.
// Example: "utf-8" with type "text/plain" gives "text/plain;charset=utf-8".
Outcome RpcService::setAttribute(const dsrpc_set_attribute_args& a) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  auto it = s->docs.find(a.descriptor);
  if (it == s->docs.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE, "document descriptor " +
                                                  std::to_string(a.descriptor) +
                                                  " is not open");
  std::string attribute = text(a.attribute), name = text(a.name);
  if (attribute != "charset")
    return Outcome::error(DSRPC_ERR_UNSUPPORTED,
                          "attribute '" + attribute + "' is not kept");
  if (!wire::isCompName(name))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "malformed component name");
  // The value is a counted byte array, not a NUL-terminated string.
  std::string value(a.value.value_val, a.value.value_len);
  bool good = !value.empty() && value.size() <= kMaxCharset;
  for (char c : value)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' &&
        c != '.' && c != ':')
      good = false;
  if (!good)
    return Outcome::error(DSRPC_ERR_ARGUMENT, "malformed charset value");
  it->second.charset[name] = value;
  return Outcome::ok();
}

// Starts an upload in an open document. In a meta document, META_DOCUMENT is allowed only while no
// first member is held, and META_DOCUMENT_INDEX only once one is. Both go to plain data files of
// the archive. Any other document gets a component begun in the store with its type, user and
// application, told whether the mode was DS_OPEN.
Outcome RpcService::compCreate(const dsrpc_comp_create_args& a, int* handle) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  auto it = s->docs.find(a.descriptor);
  if (it == s->docs.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE, "document descriptor " +
                                                  std::to_string(a.descriptor) +
                                                  " is not open");
  OpenDoc& doc = it->second;
  if (s->uploads.size() >= kMaxOpenPerSession)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many components being written");
  std::string name = text(a.name);
  if (!wire::isCompName(name))
    return Outcome::error(DSRPC_ERR_ARGUMENT,
                          "malformed component name '" + name + "'");
  if (a.mode != DS_CREAT && a.mode != DS_OPEN)
    return Outcome::error(DSRPC_ERR_ARGUMENT,
                          "bad write mode " + std::to_string(a.mode));
  Upload u;
  u.descriptor = a.descriptor;
  u.aid = doc.aid;
  u.docid = doc.docid;
  u.name = name;
  u.type = text(a.type);
  auto cs = doc.charset.find(name);
  if (cs != doc.charset.end()) u.type += ";charset=" + cs->second;
  u.create = a.mode == DS_CREAT;
  // A negative size means no size was announced.
  u.expected = a.size;
  StoreStatus st;
  if (doc.meta) {
    if (name == kMetaDoc && !doc.metaData)
      u.kind = Kind::kMetaData;
    else if (name == kMetaIndex && doc.metaData)
      u.kind = Kind::kMetaIndex;
    else
      return Outcome::error(DSRPC_ERR_SEQUENCE,
                            "a new meta document takes META_DOCUMENT, then "
                            "META_DOCUMENT_INDEX; not '" + name + "'");
    st = store_->beginData(doc.aid, &u.file);
  } else {
    CompMeta meta;
    meta.type = u.type;
    meta.user = s->user;
    meta.application = "dsrpc";
    st = store_->beginComponent(doc.aid, doc.docid, name, meta, !u.create,
                                &u.file);
  }
  if (!st.ok()) return Outcome::of(st);
  *handle = s->next++;
  s->uploads[*handle] = std::move(u);
  return Outcome::ok();
}

// Opens an append to a stored component, found by document id in any archive, without an open
// descriptor. In a document of type "MTA", META_DOCUMENT takes new member data and
// META_DOCUMENT_INDEX its index record. In any other document the component must already exist.
Outcome RpcService::appendOpen(const dsrpc_append_open_args& a, int* handle) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  if (s->uploads.size() >= kMaxOpenPerSession)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many components being written");
  // A non-zero fillup is refused.
  if (a.fillup != 0)
    return Outcome::error(DSRPC_ERR_UNSUPPORTED, "fill-up is not offered");
  std::string aid, name = text(a.name);
  o = findDoc(a.docid, &aid);
  if (!o.good()) return o;
  if (!wire::isCompName(name))
    return Outcome::error(DSRPC_ERR_ARGUMENT,
                          "malformed component name '" + name + "'");
  DocInfo info;
  StoreStatus st = store_->docStatus(aid, text(a.docid), &info);
  if (!st.ok()) return Outcome::of(st);
  Upload u;
  u.kind = Kind::kAppend;
  if (info.type == "MTA") {
    if (name == kMetaDoc)
      u.kind = Kind::kMemberData;
    else if (name == kMetaIndex)
      u.kind = Kind::kMemberIndex;
    else
      return Outcome::error(DSRPC_NOT_FOUND, "no component '" + name + "'");
  } else {
    bool found = false;
    for (const auto& c : info.comps) found = found || c.name == name;
    if (!found)
      return Outcome::error(DSRPC_NOT_FOUND, "no component '" + name +
                                                 "' in document '" +
                                                 text(a.docid) + "'");
  }
  u.descriptor = 0;
  u.aid = aid;
  u.docid = text(a.docid);
  u.name = name;
  st = store_->beginData(aid, &u.file);
  if (!st.ok()) return Outcome::of(st);
  *handle = s->next++;
  s->uploads[*handle] = std::move(u);
  return Outcome::ok();
}

// Appends one chunk at the upload's current offset. An offset gap or a failed write discards the
// whole upload, so the client must start again. The data is hashed as it arrives, for close().
Outcome RpcService::write(const dsrpc_write_args& a) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  auto it = s->uploads.find(a.handle);
  if (it == s->uploads.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE,
                          "handle " + std::to_string(a.handle) + " is not open");
  Upload& u = it->second;
  // Example: after 1000 bytes, a write at offset 1000 continues; one at 0 or at 1024 discards the
  // upload.
  if (a.offset != u.written) {
    Outcome gap = Outcome::error(DSRPC_ERR_SEQUENCE,
                                 "data at offset " + std::to_string(a.offset) +
                                     ", expected " + std::to_string(u.written) +
                                     "; the component is discarded");
    s->uploads.erase(it);
    return gap;
  }
  // In pieces: large single writes are slower into the page cache.
  bool written = true;
  // Writes the chunk in pieces of at most 256 KiB, so a 600 KiB chunk goes as 256, 256 and 88 KiB.
  // The loop stops at the first piece that fails.
  for (u_int at = 0; written && at < a.data.data_len; at += kWritePiece)
    written = u.file->write(a.data.data_val + at,
                            std::min<u_int>(kWritePiece, a.data.data_len - at));
  if (!written) {
    std::string why = fileio::errnoText();
    s->uploads.erase(it);
    return Outcome::error(DSRPC_ERR_IO, "cannot write the data: " + why);
  }
  // Every kind is hashed: appends and meta document members are checked
  // against the client's digest too.
  if (!u.sha) u.sha = std::make_unique<Sha256>();
  // The hasher is made on the first write, so an upload with no writes has none.
  u.sha->update(a.data.data_val, a.data.data_len);
  u.written += a.data.data_len;
  return Outcome::ok();
}

// Ends an upload. Without commitWanted it is simply dropped. Otherwise any digest the client sent
// must be 32 bytes, the announced size must match, and the SHA-256 of the data must equal the
// claim before commit() stores it. Each failure leaves nothing stored.
Outcome RpcService::close(const char* token, int handle, int commitWanted,
                          const dsrpc_digest* claimed) {
  Outcome o;
  Session* s = session(token, &o);
  if (!s) return o;
  auto it = s->uploads.find(handle);
  if (it == s->uploads.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE,
                          "handle " + std::to_string(handle) + " is not open");
  // From here on the upload goes; what it wrote is stored only by commit().
  Upload u = std::move(it->second);
  s->uploads.erase(it);
  if (!commitWanted) return Outcome::ok();
  // Stays empty for WC_CLOSE, which carries no digest, so the digest comparison below is skipped.
  std::string sent;
  if (claimed && !digestfield::toHex(claimed->dsrpc_digest_val,
                                     claimed->dsrpc_digest_len, &sent))
    return Outcome::error(DSRPC_ERR_ARGUMENT,
                          "the digest of component '" + u.name +
                              "' is not 32 bytes long; nothing stored");
  // A negative announced size skips the size check.
  if (u.expected >= 0 && u.expected != u.written)
    return Outcome::error(DSRPC_ERR_SEQUENCE,
                          "component '" + u.name + "' announced " +
                              std::to_string(u.expected) + " bytes but got " +
                              std::to_string(u.written) + "; nothing stored");
  // With no writes, the received digest is that of empty data.
  u.received = u.sha ? u.sha->finish() : Sha256().finish();
  if (!sent.empty() && sent != u.received) {
    logLine("data of component '" + printable(u.name, 100) + "' of document '" +
            printable(u.docid, 100) +
            "' does not match its SHA-256; nothing stored");
    return Outcome::error(DSRPC_ERR_DIGEST,
                          "the data received for component '" + u.name +
                              "' does not match its SHA-256; nothing stored");
  }
  return commit(s, &u);
}

namespace {

// Parses one index record "%07d\t%011d\t%011d\n".
bool parseRecord(const std::string& rec, int* index, int64_t* offset,
                 int64_t* length) {
  // Checks the fixed layout (tabs at 7 and 19, newline at 31), then parses the three fields. The
  // index must be at least 1, and the offset and length must not be negative.
  if (rec.size() != kRecordLength || rec[7] != '\t' || rec[19] != '\t' ||
      rec[31] != '\n')
    return false;
  int64_t n = 0;
  if (!wire::parseInt64(rec.substr(0, 7), &n) ||
      !wire::parseInt64(rec.substr(8, 11), offset) ||
      !wire::parseInt64(rec.substr(20, 11), length) || n < 1 || *offset < 0 ||
      *length < 0)
    return false;
  *index = static_cast<int>(n);
  return true;
}

// Reads a whole temp file into out. It refuses files over max bytes and returns false on a short
// read.
bool readTemp(TempFile* file, size_t max, std::string* out) {
  if (file->size() > static_cast<int64_t>(max)) return false;
  out->assign(static_cast<size_t>(file->size()), '\0');
  return fileio::preadFull(file->fd(), out->data(), out->size(), 0) ==
         file->size();
}

}  // namespace

// Stores a closed upload according to its kind. Components first get their digest written into the
// temp file. The first member of a new meta document, and each later member's data, wait in the
// session until their index upload arrives; only then are they stored as a member.
Outcome RpcService::commit(Session* s, Upload* u) {
  StoreStatus st;
  switch (u->kind) {
    case Kind::kComponent: {
      // The digest kept at rest, as for uploads over HTTP.
      if (!writeCompDigest(u->file->fd(), u->received))
        return Outcome::error(DSRPC_ERR_IO, "cannot record the digest");
      // Whether the mode was DS_CREAT is passed to the store along with the file.
      st = store_->commitComponent(u->aid, u->docid, u->name, u->file.get(),
                                   u->create);
      // Remembered so that cleanup deletes just what this descriptor wrote.
      if (st.ok()) {
        auto d = s->docs.find(u->descriptor);
        if (d != s->docs.end()) d->second.written.push_back(u->name);
      }
      return Outcome::of(st);
    }
    case Kind::kAppend:
      return Outcome::of(
          store_->commitAppend(u->aid, u->docid, u->name, u->file.get()));
    // The first member is only held with the open document; nothing is stored until its index is
    // committed.
    case Kind::kMetaData: {
      auto d = s->docs.find(u->descriptor);
      if (d == s->docs.end())
        return Outcome::error(DSRPC_ERR_SEQUENCE, "the document is closed");
      d->second.metaData = std::move(u->file);
      d->second.metaType = u->type;
      return Outcome::ok();
    }
    case Kind::kMetaIndex: {
      auto d = s->docs.find(u->descriptor);
      if (d == s->docs.end() || !d->second.metaData)
        return Outcome::error(DSRPC_ERR_SEQUENCE,
                              "META_DOCUMENT_INDEX without META_DOCUMENT");
      OpenDoc& doc = d->second;
      std::string indexText;
      int index = 0;
      int64_t offset = 0, length = 0;
      // The index must be exactly the 10-byte header followed by one 32-byte record: member 1,
      // offset 0, and a length equal to all the member data. Example: 4096 bytes of data need
      // index 1, offset 0, length 4096.
      if (!readTemp(u->file.get(), 4096, &indexText) ||
          indexText.compare(0, strlen(kIndexHeader), kIndexHeader) != 0 ||
          !parseRecord(indexText.substr(strlen(kIndexHeader)), &index, &offset,
                       &length) ||
          index != 1 || offset != 0 || length != doc.metaData->size())
        return Outcome::error(DSRPC_ERR_PROTOCOL,
                              "the index of a new meta document must be the "
                              "header and the record of its first member");
      CompMeta meta;
      meta.type = doc.metaType;
      meta.user = s->user;
      meta.application = "dsrpc";
      st = store_->commitMember(doc.aid, doc.docid, 1, meta,
                                doc.metaData.get());
      // On failure the data is kept, so compCreate still accepts another META_DOCUMENT_INDEX for
      // it.
      if (st.ok()) doc.metaData.reset();
      return Outcome::of(st);
    }
    case Kind::kMemberData:
      // Held per document in the session. Another data upload for the same document before its
      // index replaces this one.
      s->pending[u->aid + "/" + u->docid] = std::move(u->file);
      return Outcome::ok();
    case Kind::kMemberIndex: {
      auto p = s->pending.find(u->aid + "/" + u->docid);
      if (p == s->pending.end())
        return Outcome::error(DSRPC_ERR_SEQUENCE,
                              "an index record without member data");
      // Taken out before the checks, so a bad index record also drops the data.
      std::unique_ptr<TempFile> data = std::move(p->second);
      s->pending.erase(p);
      std::string rec;
      int index = 0;
      int64_t offset = 0, length = 0;
      // The index upload must be exactly one 32-byte record.
      if (!readTemp(u->file.get(), kRecordLength, &rec) ||
          !parseRecord(rec, &index, &offset, &length) ||
          length != data->size())
        return Outcome::error(DSRPC_ERR_PROTOCOL,
                              "malformed index record, or its length differs "
                              "from the member data");
      CompMeta meta;
      int64_t size = 0;
      st = store_->compStatus(u->aid, u->docid, kMetaDoc, &meta, &size);
      if (!st.ok()) return Outcome::of(st);
      // Members are added at the end of META_DOCUMENT, so the record's offset must equal its
      // current size.
      if (offset != size)
        return Outcome::error(DSRPC_ERR_SEQUENCE,
                              "index record at offset " +
                                  std::to_string(offset) + ", but " + kMetaDoc +
                                  " holds " + std::to_string(size) + " bytes");
      meta = CompMeta();
      meta.user = s->user;
      meta.application = "dsrpc";
      return Outcome::of(
          store_->commitMember(u->aid, u->docid, index, meta, data.get()));
    }
  }
  return Outcome::error(DSRPC_ERR_IO, "unknown upload");
}

// Reads up to a.length bytes from a.offset of a component, and also returns the component's full
// size and its stored digest.
Outcome RpcService::read(const dsrpc_read_args& a, int64_t* size,
                         std::string* digest, std::vector<char>* buffer) {
  Outcome o;
  if (!session(a.session, &o)) return o;
  std::string aid;
  o = findDoc(a.docid, &aid);
  if (!o.good()) return o;
  // A length is limited to one chunk, DSRPC_MAX_CHUNK.
  if (a.offset < 0 || a.length < 0 || a.length > DSRPC_MAX_CHUNK)
    return Outcome::error(DSRPC_ERR_ARGUMENT, "bad offset or length");
  ReadHandle h;
  StoreStatus st = store_->openRead(aid, text(a.docid), text(a.name), &h);
  if (!st.ok()) return Outcome::of(st);
  *size = h.length;
  *digest = h.digest;
  // Reading past the end gives fewer bytes, not an error. With a 100-byte component, offset 80 and
  // length 50 give 20 bytes, and offset 150 gives none.
  int64_t want = std::min<int64_t>(a.length, std::max<int64_t>(0, h.length - a.offset));
  buffer->resize(static_cast<size_t>(want));
  if (want > 0 && fileio::preadFull(h.fd, buffer->data(),
                                    static_cast<size_t>(want),
                                    h.offset + a.offset) != want)
    return Outcome::error(DSRPC_ERR_IO, "cannot read component '" +
                                            text(a.name) + "': " +
                                            fileio::errnoText());
  return Outcome::ok();
}

// Checks the session, then the document, then asks the store; the first failure is the outcome.
Outcome RpcService::compInfo(const dsrpc_comp_status_args& a, CompMeta* meta,
                             int64_t* size) {
  Outcome o;
  std::string aid;
  if (session(a.session, &o) && (o = findDoc(a.docid, &aid)).good())
    o = Outcome::of(
        store_->compStatus(aid, text(a.docid), text(a.name), meta, size));
  return o;
}

// Serves the write component's procedures. Handlers set their result's string fields to kEmpty
// before running, so an error reply still encodes, then fill the status from the method's Outcome.
void RpcService::wc(u_long proc, RpcCall* x) {
  switch (proc) {
    case 0:
      // The NULL procedure answers without decoding its arguments.
      callReply(x, (xdrproc_t)xdrNothing, nullptr);
      return;
    case WC_LOGON_START:
      serve<dsrpc_logon_start_args, dsrpc_logon_start_res>(
          x, (xdrproc_t)xdr_dsrpc_logon_start_args,
          (xdrproc_t)xdr_dsrpc_logon_start_res,
          [&](auto& a, auto* r, Reply* reply) {
            r->server_first = kEmpty;
            setStatus(&r->st, reply, logonStart(a, r, reply));
          });
      return;
    case WC_LOGON_FINISH:
      serve<dsrpc_logon_finish_args, dsrpc_logon_finish_res>(
          x, (xdrproc_t)xdr_dsrpc_logon_finish_args,
          (xdrproc_t)xdr_dsrpc_logon_finish_res,
          [&](auto& a, auto* r, Reply* reply) {
            r->server_final = kEmpty;
            setStatus(&r->st, reply, logonFinish(a, r, reply));
          });
      return;
    case WC_LOGOFF:
      serve<dsrpc_session_args, dsrpc_status>(
          x, (xdrproc_t)xdr_dsrpc_session_args, (xdrproc_t)xdr_dsrpc_status,
          [&](auto& a, auto* r, Reply* reply) {
            Outcome o;
            // Erases the session only if it exists and is still live; the reply carries
            // session()'s outcome.
            if (session(a.session, &o))
              sessions_.erase(std::string(a.session, DSRPC_SESSION_SIZE));
            setStatus(r, reply, o);
          });
      return;
    case WC_DOC_OPEN:
      serve<dsrpc_doc_open_args, dsrpc_doc_open_res>(
          x, (xdrproc_t)xdr_dsrpc_doc_open_args,
          (xdrproc_t)xdr_dsrpc_doc_open_res,
          [&](auto& a, auto* r, Reply* reply) {
            r->docid = kEmpty;
            setStatus(&r->st, reply, docOpen(a, r, reply));
          });
      return;
    case WC_DOC_CLOSE:
    case WC_DOC_CLEANUP: {
      // Both use docClose; only WC_DOC_CLEANUP removes what the descriptor added.
      bool cleanup = proc == WC_DOC_CLEANUP;
      serve<dsrpc_descriptor_args, dsrpc_status>(
          x, (xdrproc_t)xdr_dsrpc_descriptor_args, (xdrproc_t)xdr_dsrpc_status,
          [&](auto& a, auto* r, Reply* reply) {
            setStatus(r, reply, docClose(a, cleanup));
          });
      return;
    }
    case WC_SET_ATTRIBUTE:
      serve<dsrpc_set_attribute_args, dsrpc_status>(
          x, (xdrproc_t)xdr_dsrpc_set_attribute_args,
          (xdrproc_t)xdr_dsrpc_status, [&](auto& a, auto* r, Reply* reply) {
            setStatus(r, reply, setAttribute(a));
          });
      return;
    case WC_COMP_CREATE:
      serve<dsrpc_comp_create_args, dsrpc_handle_res>(
          x, (xdrproc_t)xdr_dsrpc_comp_create_args,
          (xdrproc_t)xdr_dsrpc_handle_res, [&](auto& a, auto* r, Reply* reply) {
            setStatus(&r->st, reply, compCreate(a, &r->handle));
          });
      return;
    case WC_APPEND_OPEN:
      serve<dsrpc_append_open_args, dsrpc_handle_res>(
          x, (xdrproc_t)xdr_dsrpc_append_open_args,
          (xdrproc_t)xdr_dsrpc_handle_res, [&](auto& a, auto* r, Reply* reply) {
            setStatus(&r->st, reply, appendOpen(a, &r->handle));
          });
      return;
    case WC_WRITE:
      serve<dsrpc_write_args, dsrpc_status>(
          x, (xdrproc_t)xdr_dsrpc_write_args, (xdrproc_t)xdr_dsrpc_status,
          [&](auto& a, auto* r, Reply* reply) { setStatus(r, reply, write(a)); });
      return;
    case WC_CLOSE:
      serve<dsrpc_close_args, dsrpc_status>(
          x, (xdrproc_t)xdr_dsrpc_close_args, (xdrproc_t)xdr_dsrpc_status,
          [&](auto& a, auto* r, Reply* reply) {
            // WC_CLOSE carries no digest, so only the size is checked.
            setStatus(r, reply, close(a.session, a.handle, a.commit, nullptr));
          });
      return;
    case WC_CLOSE_DIGEST:
      serve<dsrpc_close_digest_args, dsrpc_status>(
          x, (xdrproc_t)xdr_dsrpc_close_digest_args,
          (xdrproc_t)xdr_dsrpc_status, [&](auto& a, auto* r, Reply* reply) {
            setStatus(r, reply,
                      close(a.session, a.handle, a.commit, &a.digest));
          });
      return;
    case WC_RESERVE:
      serve<dsrpc_reserve_args, dsrpc_docid_res>(
          x, (xdrproc_t)xdr_dsrpc_reserve_args, (xdrproc_t)xdr_dsrpc_docid_res,
          [&](auto& a, auto* r, Reply* reply) {
            r->docid = kEmpty;
            Outcome o;
            if (session(a.session, &o)) {
              std::string aid = text(a.archiv_id), id;
              // Without an archive id, the store's first archive is used. With no archives, the id
              // stays empty.
              if (aid.empty() && !store_->archives().empty())
                aid = store_->archives().front().id;
              o = Outcome::of(store_->reserveDocId(aid, "", &id));
              if (o.good()) r->docid = reply->keep(id);
            }
            setStatus(&r->st, reply, o);
          });
      return;
    case WC_DELETE:
      serve<dsrpc_doc_args, dsrpc_status>(
          x, (xdrproc_t)xdr_dsrpc_doc_args, (xdrproc_t)xdr_dsrpc_status,
          [&](auto& a, auto* r, Reply* reply) {
            Outcome o;
            std::string aid;
            if (session(a.session, &o) && (o = findDoc(a.docid, &aid)).good())
              o = Outcome::of(text(a.name).empty()
                                  ? store_->deleteDoc(aid, text(a.docid))
                                  : store_->deleteComp(aid, text(a.docid),
                                                       text(a.name)));
            setStatus(r, reply, o);
          });
      return;
    case WC_LOCK:
      serve<dsrpc_lock_args, dsrpc_status>(
          x, (xdrproc_t)xdr_dsrpc_lock_args, (xdrproc_t)xdr_dsrpc_status,
          [&](auto& a, auto* r, Reply* reply) {
            Outcome o;
            std::string aid;
            if (session(a.session, &o) && (o = findDoc(a.docid, &aid)).good())
              o = Outcome::of(store_->setLock(aid, text(a.docid), a.mode == 1));
            setStatus(r, reply, o);
          });
      return;
    default:
      callNoProc(x);
  }
}

// Serves the read component's procedures. Apart from NULL and RC_VERSION they need a session but
// no open document, and find the archive from the document id.
void RpcService::rc(u_long proc, RpcCall* x) {
  switch (proc) {
    case 0:
      callReply(x, (xdrproc_t)xdrNothing, nullptr);
      return;
    case RC_VERSION: {
      // RC_VERSION has no arguments, so it does not go through serve() and its canonical check.
      if (!callArgs(x, (xdrproc_t)xdrNothing, nullptr)) {
        callDecodeError(x);
        return;
      }
      dsrpc_version_res res;
      memset(&res, 0, sizeof res);
      Reply reply;
      res.text_version = reply.keep(kVersionText);
      setStatus(&res.st, &reply, Outcome::ok());
      callReply(x, (xdrproc_t)xdr_dsrpc_version_res,
                    reinterpret_cast<caddr_t>(&res));
      return;
    }
    case RC_ATTACH:
      serve<dsrpc_session_args, dsrpc_status>(
          x, (xdrproc_t)xdr_dsrpc_session_args, (xdrproc_t)xdr_dsrpc_status,
          [&](auto& a, auto* r, Reply* reply) {
            Outcome o;
            // Only validates the session; on success this also marks the connection as logged on.
            session(a.session, &o);
            setStatus(r, reply, o);
          });
      return;
    case RC_READ: {
      // Declared outside the handler, so the bytes that r->data points to stay alive until serve()
      // has encoded the reply.
      std::vector<char> buffer;
      serve<dsrpc_read_args, dsrpc_read_res>(
          x, (xdrproc_t)xdr_dsrpc_read_args, (xdrproc_t)xdr_dsrpc_read_res,
          [&](auto& a, auto* r, Reply* reply) {
            int64_t size = 0;
            std::string digest;
            Outcome o = read(a, &size, &digest, &buffer);
            if (o.good()) {
              r->size = size;
              r->data.data_len = static_cast<u_int>(buffer.size());
              r->data.data_val = buffer.data();
            }
            setStatus(&r->st, reply, o);
          });
      return;
    }
    case RC_READ_DIGEST: {
      std::vector<char> buffer;
      serve<dsrpc_read_args, dsrpc_read_digest_res>(
          x, (xdrproc_t)xdr_dsrpc_read_args,
          (xdrproc_t)xdr_dsrpc_read_digest_res,
          [&](auto& a, auto* r, Reply* reply) {
            int64_t size = 0;
            std::string digest;
            Outcome o = read(a, &size, &digest, &buffer);
            if (o.good()) {
              r->size = size;
              std::string bytes = digestfield::toBytes(digest);
              r->digest.dsrpc_digest_len = static_cast<u_int>(bytes.size());
              // The digest bytes are kept in the Reply for the same reason.
              r->digest.dsrpc_digest_val = reply->keep(bytes);
              r->data.data_len = static_cast<u_int>(buffer.size());
              r->data.data_val = buffer.data();
            }
            setStatus(&r->st, reply, o);
          });
      return;
    }
    case RC_COMP_STATUS:
      serve<dsrpc_comp_status_args, dsrpc_comp_status_res>(
          x, (xdrproc_t)xdr_dsrpc_comp_status_args,
          (xdrproc_t)xdr_dsrpc_comp_status_res,
          [&](auto& a, auto* r, Reply* reply) {
            r->type = kEmpty;
            CompMeta meta;
            int64_t size = 0;
            Outcome o = compInfo(a, &meta, &size);
            if (o.good()) {
              r->size = size;
              r->type = reply->keep(meta.type);
              r->created = meta.created;
            }
            setStatus(&r->st, reply, o);
          });
      return;
    case RC_COMP_INFO:
      serve<dsrpc_comp_status_args, dsrpc_comp_info_res>(
          x, (xdrproc_t)xdr_dsrpc_comp_status_args,
          (xdrproc_t)xdr_dsrpc_comp_info_res,
          [&](auto& a, auto* r, Reply* reply) {
            r->type = kEmpty;
            CompMeta meta;
            int64_t size = 0;
            Outcome o = compInfo(a, &meta, &size);
            if (o.good()) {
              r->size = size;
              r->type = reply->keep(meta.type);
              r->created = meta.created;
              std::string bytes = digestfield::toBytes(meta.digest);
              r->digest.dsrpc_digest_len = static_cast<u_int>(bytes.size());
              r->digest.dsrpc_digest_val = reply->keep(bytes);
            }
            setStatus(&r->st, reply, o);
          });
      return;
    case RC_DOC_STATUS:
    case RC_LIST_COMPS:
    case RC_ATTRIBUTES: {
      // All three come from the document's status.
      auto status = [&](const dsrpc_doc_args& a, DocInfo* info) {
        Outcome o;
        std::string aid;
        if (session(a.session, &o) && (o = findDoc(a.docid, &aid)).good())
          o = Outcome::of(store_->docStatus(aid, text(a.docid), info));
        return o;
      };
      if (proc == RC_DOC_STATUS) {
        serve<dsrpc_doc_args, dsrpc_doc_status_res>(
            x, (xdrproc_t)xdr_dsrpc_doc_args,
            (xdrproc_t)xdr_dsrpc_doc_status_res,
            [&](auto& a, auto* r, Reply* reply) {
              r->type = kEmpty;
              DocInfo info;
              Outcome o = status(a, &info);
              if (o.good()) {
                // No flags are reported.
                r->flags = 0;
                r->created = info.created;
                r->type = reply->keep(info.type);
              }
              setStatus(&r->st, reply, o);
            });
      } else if (proc == RC_LIST_COMPS) {
        // The pointer array outlives the handler, because the result points at it until encoding.
        std::vector<char*> names;
        serve<dsrpc_doc_args, dsrpc_names_res>(
            x, (xdrproc_t)xdr_dsrpc_doc_args, (xdrproc_t)xdr_dsrpc_names_res,
            [&](auto& a, auto* r, Reply* reply) {
              DocInfo info;
              Outcome o = status(a, &info);
              if (o.good()) {
                for (const auto& c : info.comps)
                  names.push_back(reply->keep(c.name));
                r->names.names_len = static_cast<u_int>(names.size());
                r->names.names_val = names.data();
              }
              setStatus(&r->st, reply, o);
            });
      } else {
        // Lives outside the handler, because the result points at it until encoding.
        dsrpc_attribute type;
        serve<dsrpc_doc_args, dsrpc_attributes_res>(
            x, (xdrproc_t)xdr_dsrpc_doc_args,
            (xdrproc_t)xdr_dsrpc_attributes_res,
            [&](auto& a, auto* r, Reply* reply) {
              DocInfo info;
              Outcome o = status(a, &info);
              // Only the TYPE attribute is reported, and only when the document has a type;
              // otherwise the list is empty.
              if (o.good() && !info.type.empty()) {
                type.name = reply->keep("TYPE");
                type.value = reply->keep(info.type);
                r->attributes.attributes_len = 1;
                r->attributes.attributes_val = &type;
              }
              setStatus(&r->st, reply, o);
            });
      }
      return;
    }
    case RC_SEARCH: {
      std::vector<int64_t> hits;
      serve<dsrpc_search_args, dsrpc_search_res>(
          x, (xdrproc_t)xdr_dsrpc_search_args, (xdrproc_t)xdr_dsrpc_search_res,
          [&](auto& a, auto* r, Reply* reply) {
            Outcome o;
            std::string aid;
            if (session(a.session, &o) && (o = findDoc(a.docid, &aid)).good()) {
              // A max_hits that is not positive, or is over the cap, becomes 10000; for example, 0
              // or 50000 both give 10000.
              int max = a.max_hits <= 0 || a.max_hits > kMaxSearchHits
                            ? kMaxSearchHits
                            : a.max_hits;
              o = Outcome::of(store_->search(aid, text(a.docid), text(a.name),
                                             text(a.pattern), a.from, max,
                                             &hits));
              // A non-negative `to` trims the list at the first hit that is not below it.
              if (o.good() && a.to >= 0) {
                size_t keep = 0;
                while (keep < hits.size() && hits[keep] < a.to) ++keep;
                hits.resize(keep);
              }
              if (o.good()) {
                r->offsets.offsets_len = static_cast<u_int>(hits.size());
                // The int64_t hits are handed over as the protocol's quad_t array.
                r->offsets.offsets_val = reinterpret_cast<quad_t*>(hits.data());
              }
            }
            setStatus(&r->st, reply, o);
          });
      return;
    }
    case RC_CACHE:
      serve<dsrpc_doc_args, dsrpc_status>(
          x, (xdrproc_t)xdr_dsrpc_doc_args, (xdrproc_t)xdr_dsrpc_status,
          [&](auto& a, auto* r, Reply* reply) {
            // Everything is on disk already; only the component's presence
            // is checked.
            Outcome o;
            std::string aid;
            if (session(a.session, &o) && (o = findDoc(a.docid, &aid)).good()) {
              CompMeta meta;
              int64_t size = 0;
              o = Outcome::of(store_->compStatus(aid, text(a.docid),
                                                 text(a.name), &meta, &size));
            }
            setStatus(r, reply, o);
          });
      return;
    default:
      callNoProc(x);
  }
}

// Has one real procedure: it passes the command text to Adms and returns the answer with its
// status. An answer longer than DSRPC_MAX_ANSWER is refused whole with DSRPC_ERR_LIMIT.
void RpcService::admsProgram(u_long proc, RpcCall* x) {
  switch (proc) {
    case 0:
      callReply(x, (xdrproc_t)xdrNothing, nullptr);
      return;
    case ADMS_COMMAND:
      serve<dsrpc_adms_args, dsrpc_adms_res>(
          x, (xdrproc_t)xdr_dsrpc_adms_args, (xdrproc_t)xdr_dsrpc_adms_res,
          [&](auto& a, auto* r, Reply* reply) {
            int status = 0;
            std::string answer = adms_->answer(text(a.command), &status);
            if (answer.size() > DSRPC_MAX_ANSWER) {
              r->answer = kEmpty;
              setStatus(&r->st, reply,
                        Outcome::error(DSRPC_ERR_LIMIT, "answer too long"));
              return;
            }
            r->status = status;
            r->answer = reply->keep(answer);
            setStatus(&r->st, reply, Outcome::ok());
          });
      return;
    default:
      callNoProc(x);
  }
}

// ---- the transport -----------------------------------------------------------
//
// Record marking over TCP (RFC 5531): each connection has a thread of its
// own, reads one record (bounded) at a time, and the calls themselves are
// served one at a time under the service's lock.

namespace {

// The largest record accepted: one data chunk plus 64 KiB for the call header and the other
// fields.
constexpr size_t kMaxRecord = DSRPC_MAX_CHUNK + 64 * 1024;
constexpr int kRecordSeconds = 60;  // to finish a record once it began
// The total number of connections, and the number per client address. acceptLoop counts both ports
// together against them.
constexpr int kMaxConnections = 256;
constexpr int kMaxConnectionsPerAddress = 32;

// Reads exactly n bytes; waits at most `firstMs` (-1: without limit) before
// the first byte of a record (a client may keep its connection idle between
// calls) and at most kRecordSeconds for each further piece.
bool readFull(int fd, char* p, size_t n, bool first, int firstMs) {
  size_t got = 0;
  while (got < n) {
    struct pollfd pfd = {fd, POLLIN, 0};
    // Only the wait for a record's first byte uses firstMs; -1 lets an idle connection wait
    // between calls without limit.
    int r = poll(&pfd, 1, first && got == 0 ? firstMs : kRecordSeconds * 1000);
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout (0) or a poll error fails the read.
    if (r <= 0) return false;
    ssize_t k = recv(fd, p + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed the connection.
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// One record of one or more fragments; false at the end of the connection,
// on a timeout or when the record grows beyond kMaxRecord.
bool readRecord(int fd, std::string* record, int firstMs) {
  record->clear();
  bool first = true;
  for (;;) {
    unsigned char mark[4];
    if (!readFull(fd, reinterpret_cast<char*>(mark), 4, first, firstMs))
      return false;
    first = false;
    uint32_t header = (uint32_t{mark[0]} << 24) | (uint32_t{mark[1]} << 16) |
                      (uint32_t{mark[2]} << 8) | mark[3];
    // The top bit marks the last fragment, and the low 31 bits give its length. Example: header
    // 0x80000010 is a last fragment of 16 bytes.
    size_t length = header & 0x7fffffffu;
    // Checked before resizing, so a huge declared length allocates nothing; the limit covers all
    // fragments together.
    if (record->size() + length > kMaxRecord) return false;
    size_t at = record->size();
    record->resize(at + length);
    // Fragment bodies always wait under the per-record limit, never firstMs.
    if (length && !readFull(fd, record->data() + at, length, false, 0))
      return false;
    if (header & 0x80000000u) return true;
  }
}

// Sends the reply as one last fragment, with header and data in one buffer. MSG_NOSIGNAL makes a
// closed peer an error rather than a SIGPIPE.
bool writeRecord(int fd, const std::string& data) {
  uint32_t header = 0x80000000u | static_cast<uint32_t>(data.size());
  unsigned char mark[4] = {static_cast<unsigned char>(header >> 24),
                           static_cast<unsigned char>(header >> 16),
                           static_cast<unsigned char>(header >> 8),
                           static_cast<unsigned char>(header)};
  std::string out(reinterpret_cast<char*>(mark), 4);
  out += data;
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Procedure names for the metrics.
std::string procName(rpcprog_t program, rpcproc_t proc) {
  // Indexed by procedure number, so each name must sit at its procedure's number. Numbers past the
  // end of a table give "other".
  static const char* const kWc[] = {
      "NULL",        "WC_LOGON_START",   "WC_LOGON_FINISH", "WC_LOGOFF",
      "WC_DOC_OPEN", "WC_DOC_CLOSE",     "WC_DOC_CLEANUP",  "WC_SET_ATTRIBUTE",
      "WC_COMP_CREATE", "WC_APPEND_OPEN", "WC_WRITE",       "WC_CLOSE",
      "WC_RESERVE",  "WC_DELETE",        "WC_LOCK",         "WC_CLOSE_DIGEST"};
  static const char* const kRc[] = {
      "NULL",          "RC_VERSION",    "RC_ATTACH",     "RC_READ",
      "RC_COMP_STATUS", "RC_DOC_STATUS", "RC_LIST_COMPS", "RC_ATTRIBUTES",
      "RC_SEARCH",     "RC_CACHE",      "RC_COMP_INFO",  "RC_READ_DIGEST"};
  static const char* const kAdms[] = {"NULL", "ADMS_COMMAND"};
  auto pick = [proc](const char* const* names, size_t n) {
    return proc < n ? std::string(names[proc]) : std::string("other");
  };
  if (program == DSRPC_WC_PROGRAM) return pick(kWc, std::size(kWc));
  if (program == DSRPC_RC_PROGRAM) return pick(kRc, std::size(kRc));
  if (program == DSRPC_ADMS_PROGRAM) return pick(kAdms, std::size(kAdms));
  return "other";
}

}  // namespace

// Decodes one call record and leaves the reply in call->reply (empty: the
// record was no call, and the connection ends).
void RpcServer::serveRecord(bool admsPort, std::string& record, RpcCall* call) {
  struct rpc_msg msg;
  memset(&msg, 0, sizeof msg);
  // The decoded credential and verifier bodies go into this stack buffer, one MAX_AUTH_BYTES half
  // each.
  char auth[2 * MAX_AUTH_BYTES];
  msg.rm_call.cb_cred.oa_base = auth;
  msg.rm_call.cb_verf.oa_base = auth + MAX_AUTH_BYTES;
  xdrmem_create(&call->in, record.data(), static_cast<u_int>(record.size()),
                XDR_DECODE);
  call->record = record.data();
  // A record that is not a call leaves call->reply empty, so the connection ends.
  if (!xdr_callmsg(&call->in, &msg) || msg.rm_direction != CALL) return;
  call->xid = msg.rm_xid;
  // A wrong RPC message version is denied with RPC_MISMATCH, naming the one version served.
  if (msg.rm_call.cb_rpcvers != RPC_MSG_VERSION) {
    struct rpc_msg reply;
    memset(&reply, 0, sizeof reply);
    reply.rm_xid = msg.rm_xid;
    reply.rm_direction = REPLY;
    reply.rm_reply.rp_stat = MSG_DENIED;
    reply.rjcted_rply.rj_stat = RPC_MISMATCH;
    reply.rjcted_rply.rj_vers.low = RPC_MSG_VERSION;
    reply.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
    encodeReply(call, &reply, nullptr, nullptr);
    return;
  }
  rpcprog_t program = msg.rm_call.cb_prog;
  // Each port serves only its own programs: the administration port the ADMS program, the other
  // port both the write and the read program.
  bool known = admsPort ? program == DSRPC_ADMS_PROGRAM
                        : program == DSRPC_WC_PROGRAM ||
                              program == DSRPC_RC_PROGRAM;
  if (!known) {
    acceptedReply(call, PROG_UNAVAIL, nullptr, nullptr);
    return;
  }
  if (msg.rm_call.cb_vers != DSRPC_VERSION) {
    acceptedReply(call, PROG_MISMATCH, nullptr, nullptr, DSRPC_VERSION,
                  DSRPC_VERSION);
    return;
  }
  call->method = procName(program, msg.rm_call.cb_proc);
  // Every service call is made under this lock, and current is set only while it is held, so the
  // methods see this call's peer and delay.
  std::lock_guard<std::mutex> guard(serviceMutex_);
  service_->current = call;
  if (program == DSRPC_WC_PROGRAM)
    service_->wc(msg.rm_call.cb_proc, call);
  else if (program == DSRPC_RC_PROGRAM)
    service_->rc(msg.rm_call.cb_proc, call);
  else
    service_->admsProgram(msg.rm_call.cb_proc, call);
  service_->current = nullptr;
  // The administration service has no logon: a proper call is enough.
  if (admsPort) call->peer->loggedOn = true;
}

// Runs on its own thread for one connection. It reads a record, serves it, reports the metrics,
// waits any delay and writes the reply. It repeats until end of input, a timeout, stop, an empty
// reply or a failed write.
void RpcServer::serveConnection(int fd, bool admsPort, RpcPeer peer) {
  std::string record;
  Metrics::process().connectionOpened("rpc");
  auto opened = std::chrono::steady_clock::now();
  for (;;) {
    // Until it has logged on, a connection has a few seconds in all.
    int firstMs = -1;
    if (!peer.loggedOn) {
      // The logon deadline counts from the moment the connection opened. Example: with 10 s, after
      // 7.5 s without a logon the next record must begin within 2500 ms.
      firstMs = static_cast<int>(
          logonSeconds_ * 1000 -
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - opened)
              .count());
      if (firstMs <= 0) break;
    }
    if (stopping_ || !readRecord(fd, &record, firstMs)) break;
    auto start = std::chrono::steady_clock::now();
    RpcCall call;
    call.peer = &peer;
    // callStatus is thread_local, so each connection thread resets its own before each call.
    callStatus = "0";
    serveRecord(admsPort, record, &call);
    xdr_destroy(&call.in);
    Metrics::process().countRequest(
        admsPort ? "rpc-adms" : "rpc-ds", call.method, callStatus,
        static_cast<int64_t>(record.size()),
        static_cast<int64_t>(call.reply.size()),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count());
    // The delay for a refused logon is slept here, outside the service mutex, so other connections
    // are not held up.
    if (call.delayMs > 0 && !stopping_)
      std::this_thread::sleep_for(std::chrono::milliseconds(call.delayMs));
    if (call.reply.empty() || !writeRecord(fd, call.reply)) break;
  }
  // An unfinished logon is dropped under the service mutex, because the exchange map belongs to
  // the service.
  if (!peer.exchange.empty()) {
    std::lock_guard<std::mutex> guard(serviceMutex_);
    service_->dropExchange(peer.exchange);
  }
  // Told under the lock: once stop() sees the set empty, this thread
  // touches nothing of the server any more.
  Metrics::process().connectionClosed("rpc");
  std::lock_guard<std::mutex> guard(connMutex_);
  connections_.erase(fd);
  // The address entry is removed when its count reaches zero, so the map holds only addresses with
  // open connections.
  if (--perAddress_[peer.address] <= 0) perAddress_.erase(peer.address);
  ::close(fd);
  // Wakes stop(), which waits for the set to become empty.
  connDone_.notify_all();
}

// Polls both listening sockets with a 200 ms timeout, so stopping_ is noticed soon. It accepts
// connections, enforces the caps, and starts one detached thread per connection. About once a
// minute it also sweeps the service.
void RpcServer::acceptLoop() {
  int64_t lastSweep = now();
  while (!stopping_) {
    struct pollfd fds[2] = {{dsFd_, POLLIN, 0}, {admsFd_, POLLIN, 0}};
    int n = poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; n > 0 && i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      struct sockaddr_storage addr;
      socklen_t addrLength = sizeof addr;
      int fd = accept4(fds[i].fd, reinterpret_cast<struct sockaddr*>(&addr),
                       &addrLength, SOCK_CLOEXEC);
      if (fd < 0) continue;
      RpcPeer peer;
      int port = 0;
      std::string host = peerAddress(addr, &port);
      peer.address = host;
      peer.name = peer.address + ":" + std::to_string(port);
      std::lock_guard<std::mutex> guard(connMutex_);
      auto mine = perAddress_.find(peer.address);
      // Over either cap, or while stopping, the new connection is closed at once without a reply.
      if (connections_.size() >= static_cast<size_t>(kMaxConnections) ||
          (mine != perAddress_.end() &&
           mine->second >= kMaxConnectionsPerAddress) ||
          stopping_) {
        ::close(fd);
        continue;
      }
      int one = 1;
      // Small replies are sent without Nagle's delay.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Counted under connMutex_ before the thread starts, so stop() waits for it too.
      connections_.insert(fd);
      ++perAddress_[peer.address];
      // Index 1 is the administration socket.
      bool adms = i == 1;
      // The thread gets its own copy of peer and keeps it for the life of the connection.
      std::thread([this, fd, adms, peer] { serveConnection(fd, adms, peer); })
          .detach();
    }
    if (now() - lastSweep > 60) {
      std::lock_guard<std::mutex> guard(serviceMutex_);
      service_->sweep();
      lastSweep = now();
    }
  }
}

RpcServer::RpcServer(Store* store, const Adms* adms, RpcUsers users, FILE* log)
    : service_(std::make_unique<RpcService>(store, adms, std::move(users), log)) {}

RpcServer::~RpcServer() { stop(); }

// Binds the write/read port first, then the administration port, and closes the first again if the
// second fails. The accept thread starts only when both are bound.
bool RpcServer::start(const std::string& bind, const RpcOptions& options,
                      std::string* error) {
  dsFd_ = listenOn(bind, options.dsPort, false, &dsPort_, error);
  if (dsFd_ < 0) return false;
  admsFd_ = listenOn(bind, options.admsPort, false, &admsPort_, error);
  if (admsFd_ < 0) {
    ::close(dsFd_);
    dsFd_ = -1;
    return false;
  }
  service_->dsPort = dsPort_;
  // serveConnection reads this for every connection.
  logonSeconds_ = options.logonSeconds;
  running_ = true;
  thread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// Stops accepting first by joining the accept thread, so no new connection appears. It then shuts
// down every connection's socket in both directions, which makes their blocked poll or recv
// return, and waits until each thread has removed itself. The listening sockets are closed last.
void RpcServer::stop() {
  if (!running_) return;
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  std::unique_lock<std::mutex> guard(connMutex_);
  // shutdown rather than close: each connection thread closes its own descriptor.
  for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  connDone_.wait(guard, [this] { return connections_.empty(); });
  ::close(dsFd_);
  ::close(admsFd_);
  dsFd_ = admsFd_ = -1;
  running_ = false;
}

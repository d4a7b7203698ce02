// The archive RPC client: the write- and read-component programs of one DS
// host over TCP (records: dsrpc_prot.x). The logon is a SCRAM-SHA-256
// exchange, so neither the password nor anything derived from it that a
// listener could replay goes over the wire.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libdsrpc/dsrpc.h"
#include "libdsrpc/dsrpc_errors.h"
#include "libdsrpc/socket.h"
#include "libdswire/digest.h"
#include "libdswire/digest_field.h"
#include "libdswire/dsrpc_prot.h"
#include "libdswire/scram.h"
#include "libio/io.h"
#include "log/log.h"

// State of one DS host. It holds an RPC client each for the write and read programs, the session
// bytes from the logon that every call carries, the last error, and flags that remember fallbacks
// to older procedures. It also holds the attributes pending for the next component and the state
// of the block-by-block write and read sequences. getDSCLIENT creates it, and it stays in
// liveClients until closeDSCLIENT.
struct DSCLIENT {
  std::string host;
  // Null while not connected; `call` then fails with DSRPC_ERR_NOT_CONNECTED.
  CLIENT* wc = nullptr;
  CLIENT* rc = nullptr;
  int wcPort = 0;
  int rcPort = 0;
  // Filled by ds_logon and copied into each request by setSession; logoff zeroes it.
  char session[DSRPC_SESSION_SIZE] = {};
  bool loggedOn = false;
  std::string archive;  // of the last document opened, for reservations
  // Set by `fail`, read through dsrpcErrorNo.
  int errNo = 0;
  std::string errText;
  // SHA-256 (hex) of the data of the last component stored; "" after a
  // failure.
  std::string lastDigest;
  // The server lacks the procedures that carry digests (a dsserver from
  // before them): the old ones are used, and nothing is checked.
  bool olderServer = false;
  // The server lacks the procedures that carry component attributes.
  bool noAttributes = false;
  // For the next component created or appended (ds_setCompAttributes).
  DsCompAttributes nextAttrs;
  // ds_compCreat .. ds_compCloseW
  int writeHandle = -1;
  Sha256 writeSha;  // of the blocks sent so far
  // ds_compOpen .. ds_compCloseR. A component read block by block in order
  // from its start is checked against its digest when its end is reached.
  bool readOpen = false;
  std::string readDocid, readName;
  Sha256 readSha;
  int64_t readNext = 0;    // offset of the next block in order; -1: out of order
  std::string readDigest;  // the stored digest, from the read at offset 0
  // Set once the end of the component has been reached in order, so the digest is compared only
  // once per ds_compOpen.
  bool readChecked = false;
};

namespace {

std::string g_errText;  // of the null client
// Error number of calls made without a handle, paired with g_errText.
int g_errNo = 0;

// Handles not yet closed. A program that keeps its connection for its whole
// life (as the archiving tool does) gets them released at exit.
std::set<DSCLIENT*>& liveClients() {
  // Allocated and never freed, so the set is not destroyed before releaseAtExit runs at program
  // exit.
  static auto* clients = new std::set<DSCLIENT*>;
  return *clients;
}

// Registered with atexit by the first getDSCLIENT. It destroys both RPC clients of every handle
// still open and deletes the handle; it makes no logoff call.
void releaseAtExit() {
  for (DSCLIENT* c : liveClients()) {
    if (c->wc) clnt_destroy(c->wc);
    if (c->rc) clnt_destroy(c->rc);
    delete c;
  }
  liveClients().clear();
}

// Timeout of every RPC call in seconds, unless DSRPC_TIMEOUT gives a positive number.
constexpr int kDefaultCallSeconds = 300;
// Send and receive buffers of a connection: large enough that a data chunk
// moves in a few system calls.
constexpr u_int kBufferSize = 256 * 1024;
// Size of each write when dsn_compRead stores a received chunk in the local file.
constexpr int kWritePiece = 256 * 1024;

// Read anew on every call. For example, DSRPC_TIMEOUT=60 gives 60 s; unset, "0", "-5" or "abc"
// (atoi gives 0) all give 300.
int callSeconds() {
  const char* v = getenv("DSRPC_TIMEOUT");
  int s = v ? atoi(v) : 0;
  return s > 0 ? s : kDefaultCallSeconds;
}

// Records the error on the handle, or in the globals when there is none, and always returns -1.
// Callers either `return fail(...)` or write `fail(...) == 0` to set a flag to false while
// recording the error.
int fail(DSCLIENT* c, int errNo, const std::string& text) {
  LOG_SCOPE("(global)", "fail");
  log.msg(__LINE__, 10, "error %d: %s", errNo, text.c_str());
  if (c) {
    c->errNo = errNo;
    c->errText = text;
  } else {
    g_errNo = errNo;
    g_errText = text;
  }
  return -1;
}

// Turns null text arguments into "", so they encode as empty strings and `fits` can measure them.
const char* str(const char* s) { return s ? s : ""; }

// Argument encoder for procedures without arguments (RC_VERSION): it writes nothing and reports
// success.
bool_t xdrNothing(XDR*, ...) { return TRUE; }

// Checks a text argument against the limit of its record field.
bool fits(DSCLIENT* c, const char* what, const char* s, size_t max) {
  // Null counts as 0 bytes. With max 255, a 255-byte text passes and a 256-byte one fails with
  // DSRPC_ERR_ARGUMENT, naming `what`.
  if (strlen(str(s)) <= max) return true;
  fail(c, DSRPC_ERR_ARGUMENT,
       std::string(what) + " is longer than " + std::to_string(max) + " bytes");
  return false;
}

// Destroys both clients and resets the logon flag, the write handle and the read sequence. These
// refer to the server-side session, so after this every operation needs a new connection and
// logon. The session bytes are left as they are.
void dropConnections(DSCLIENT* c) {
  if (c->wc) clnt_destroy(c->wc);
  if (c->rc) clnt_destroy(c->rc);
  c->wc = c->rc = nullptr;
  c->loggedOn = false;
  c->writeHandle = -1;
  c->readOpen = false;
}

// One call. False when it did not go through; the connections are then
// dropped (the next operation reports "not connected" and the caller
// reconnects), except when our own arguments could not be encoded.
bool call(DSCLIENT* c, bool readComponent, u_long proc, const char* what, xdrproc_t xargs,
          void* args, xdrproc_t xres, void* res) {
  LOG_SCOPE("(global)", "call");
  // The read program serves reads, status and listings; the write program serves logon, documents
  // and writes.
  CLIENT* h = readComponent ? c->rc : c->wc;
  if (!h) {
    fail(c, DSRPC_ERR_NOT_CONNECTED,
         std::string("not connected to the ") + (readComponent ? "read" : "write") +
             " component of DS host '" + c->host + "'");
    return false;
  }
  log.msg(__LINE__, 10, "%s to %s", what, c->host.c_str());
  // Each call gets the full timeout from callSeconds; there is no budget shared across the calls
  // of one operation.
  struct timeval timeout = {callSeconds(), 0};
  SigpipeGuard guard;
  enum clnt_stat st = clnt_call(h, proc, xargs, static_cast<caddr_t>(args), xres,
                                static_cast<caddr_t>(res), timeout);
  if (st == RPC_SUCCESS) return true;
  std::string text = std::string(what) + " to DS host '" + c->host + "' (" +
                     (readComponent ? "read" : "write") + " component, port " +
                     std::to_string(readComponent ? c->rcPort : c->wcPort) +
                     ") failed: " + clnt_sperrno(st);
  // The server answered and the connection is in step; it lacks the
  // procedure (the only failure of a call with this number).
  if (st == RPC_PROCUNAVAIL) {
    fail(c, DSRPC_ERR_UNSUPPORTED, text);
    return false;
  }
  // Our arguments could not be encoded, so nothing was sent and the stream is still in step: the
  // connections are kept.
  if (st == RPC_CANTENCODEARGS) {
    fail(c, DSRPC_ERR_ARGUMENT, text);
    return false;
  }
  // A timeout, a broken stream or an undecodable answer leaves the connection in an unknown state.
  // Both connections are dropped, because they share one session.
  fail(c, DSRPC_ERR_RPC, text + "; the connection is closed");
  dropConnections(c);
  return false;
}

// After a call of a digest procedure failed: true when the server lacks it,
// which is remembered, so that the caller goes on with the old procedure.
bool olderServer(DSCLIENT* c) {
  LOG_SCOPE("(global)", "olderServer");
  // Only DSRPC_ERR_UNSUPPORTED (from RPC_PROCUNAVAIL in `call`) counts; any other error leaves the
  // flag alone, and the caller fails. The flag holds until connectToServer clears it.
  if (c->errNo != DSRPC_ERR_UNSUPPORTED) return false;
  log.msg(__LINE__, 5,
          "DS host '%s' knows no digests: components go and come without "
          "them, unchecked",
          c->host.c_str());
  c->olderServer = true;
  return true;
}

// The server's verdict in a decoded result.
bool answered(DSCLIENT* c, const dsrpc_status& st) {
  // A nonzero st.err is the server's refusal: its number and text become the handle's error.
  if (st.err == 0) return true;
  fail(c, st.err, str(st.text));
  return false;
}

bool needSession(DSCLIENT* c) {
  if (c->loggedOn) return true;
  fail(c, DSRPC_ERR_NOT_LOGGED_ON, "not logged on to DS host '" + c->host + "'");
  return false;
}

bool needClient(DSCLIENT* c) {
  if (c) return true;
  fail(nullptr, DSRPC_ERR_ARGUMENT, "no client handle");
  return false;
}

// Copies the fixed-size session bytes from the logon into a request's session field.
void setSession(DSCLIENT* c, char* out) { memcpy(out, c->session, DSRPC_SESSION_SIZE); }

// Closes a write handle; a commit hands over the SHA-256 (hex) of the data
// sent, which the server compares with what it received.
bool closeHandle(DSCLIENT* c, int handle, bool commit, const std::string& hex) {
  // Shared by both branches, so one `answered` and one xdr_free serve whichever procedure ran.
  dsrpc_status res = {};
  // The digest procedure comes first. If the server lacks it, olderServer sets the flag and the
  // old WC_CLOSE below runs within this same call; any other failure returns false.
  if (!c->olderServer) {
    dsrpc_close_digest_args args = {};
    setSession(c, args.session);
    args.handle = handle;
    args.commit = commit ? 1 : 0;
    // A discard carries no digest; a commit carries the hex digest turned into bytes. `bytes`
    // outlives the call that encodes it.
    std::string bytes = commit ? digestfield::toBytes(hex) : "";
    args.digest.dsrpc_digest_len = static_cast<u_int>(bytes.size());
    args.digest.dsrpc_digest_val = bytes.data();
    if (!call(c, false, WC_CLOSE_DIGEST, "closing a component",
              (xdrproc_t)xdr_dsrpc_close_digest_args, &args, (xdrproc_t)xdr_dsrpc_status, &res) &&
        !olderServer(c))
      return false;
  }
  if (c->olderServer) {
    dsrpc_close_args args = {};
    setSession(c, args.session);
    args.handle = handle;
    args.commit = commit ? 1 : 0;
    if (!call(c, false, WC_CLOSE, "closing a component", (xdrproc_t)xdr_dsrpc_close_args, &args,
              (xdrproc_t)xdr_dsrpc_status, &res))
      return false;
  }
  bool ok = answered(c, res);
  xdr_free((xdrproc_t)xdr_dsrpc_status, (char*)&res);
  // lastDigest changes only on an accepted commit. compCreate and appendOpen clear it beforehand,
  // so any failure leaves it "".
  if (ok && commit) c->lastDigest = hex;
  return ok;
}

// Writes the bytes of `next` (which fills up to the given size and returns
// the count, 0 at the end, -1 on a read error) to an open write handle and
// closes it, committing when everything went. The bytes are hashed as they
// go, so a file is read once.
int sendData(DSCLIENT* c, int handle, const std::function<ssize_t(char*, size_t)>& next) {
  // One record's worth at a time. For example, 2.5 chunks of input become writes at offsets 0, C
  // and 2C of C, C and C/2 bytes, and the next call returning 0 ends the loop.
  std::vector<char> buffer(DSRPC_MAX_CHUNK);
  Sha256 sha;
  int64_t offset = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = next(buffer.data(), buffer.size());
    // A read error from the source stops the sending; the handle is then closed as a discard.
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<size_t>(n));
    dsrpc_write_args args = {};
    setSession(c, args.session);
    args.handle = handle;
    args.offset = offset;
    args.data.data_len = static_cast<u_int>(n);
    args.data.data_val = buffer.data();
    dsrpc_status res = {};
    // A failed call returns at once, without closing the handle, and the error set by `call`
    // stays.
    if (!call(c, false, WC_WRITE, "writing component data", (xdrproc_t)xdr_dsrpc_write_args, &args,
              (xdrproc_t)xdr_dsrpc_status, &res))
      return -1;
    bool good = answered(c, res);
    xdr_free((xdrproc_t)xdr_dsrpc_status, (char*)&res);
    if (!good) {
      ok = false;
      break;
    }
    offset += n;
  }
  // On a failure the error is already set; the close only discards.
  int savedNo = c->errNo;
  std::string savedText = c->errText;
  // Commits only when every byte went, with the SHA-256 of exactly the bytes sent.
  bool closed = closeHandle(c, handle, ok, ok ? sha.finish() : "");
  if (!ok) return fail(c, savedNo, savedText);
  return closed ? 0 : -1;
}

// The lambda keeps the descriptor by value; the caller closes it only after sendData has returned.
// A read error is recorded with the file name and errno before -1 reaches sendData.
std::function<ssize_t(char*, size_t)> fileReader(DSCLIENT* c, int fd, const std::string& file) {
  return [c, fd, file](char* buf, size_t size) -> ssize_t {
    ssize_t got = io::readFull(fd, buf, size);
    if (got < 0)
      fail(c, DSRPC_ERR_LOCAL_FILE, "cannot read file '" + file + "': " + strerror(errno));
    return got;
  };
}

// The lambda is not mutable, so its position lives in a shared_ptr that it can advance. For
// example, len 5 returns 5 on the first call and 0 on the next; a negative len counts as 0, which
// is an empty component.
std::function<ssize_t(char*, size_t)> bufferReader(const char* data, int len) {
  auto at = std::make_shared<size_t>(0);
  size_t total = len > 0 ? static_cast<size_t>(len) : 0;
  return [data, total, at](char* buf, size_t size) -> ssize_t {
    size_t n = std::min(size, total - *at);
    if (n) memcpy(buf, data + *at, n);
    *at += n;
    return static_cast<ssize_t>(n);
  };
}

// With every attribute empty, the old procedure is used directly and no call with attributes is
// tried.
bool anyAttribute(const DsCompAttributes& a) {
  return !a.appType.empty() || !a.timestamp.empty() || !a.retention.empty() ||
         !a.storageTier.empty() || !a.user.empty() || !a.application.empty();
}

// The attributes that a server without them would lose, for the refusal;
// "" when there are none (a user or application alone is not refused).
std::string protectedAttributes(const DsCompAttributes& a) {
  // For example, retention "10y" and tier "cold" give "retention period '10y', storage tier
  // 'cold'".
  std::string text;
  auto add = [&text](const std::string& what) { text += (text.empty() ? "" : ", ") + what; };
  if (!a.retention.empty()) add("retention period '" + a.retention + "'");
  if (!a.timestamp.empty()) add("time stamp");
  if (!a.storageTier.empty()) add("storage tier '" + a.storageTier + "'");
  if (!a.appType.empty()) add("app type '" + a.appType + "'");
  return text;
}

// Stops at the first field that is too long, whose name the error then carries.
bool attributesFit(DSCLIENT* c, const DsCompAttributes& a) {
  return fits(c, "app type", a.appType.c_str(), DSRPC_MAX_NAME) &&
         fits(c, "time stamp", a.timestamp.c_str(), DSRPC_MAX_TIMESTAMP) &&
         fits(c, "retention period", a.retention.c_str(), DSRPC_MAX_NAME) &&
         fits(c, "storage tier", a.storageTier.c_str(), DSRPC_MAX_NAME) &&
         fits(c, "user", a.user.c_str(), DSRPC_MAX_NAME) &&
         fits(c, "application", a.application.c_str(), DSRPC_MAX_NAME);
}

// Stores pointers into the strings of `a`, which must stay alive until the call has encoded them.
void setAttrs(const DsCompAttributes& a, dsrpc_comp_attrs* out) {
  out->app_type = const_cast<char*>(a.appType.c_str());
  out->timestamp = const_cast<char*>(a.timestamp.c_str());
  out->retention = const_cast<char*>(a.retention.c_str());
  out->storage_tier = const_cast<char*>(a.storageTier.c_str());
  out->user = const_cast<char*>(a.user.c_str());
  out->application = const_cast<char*>(a.application.c_str());
}

// Before a call of the old procedure for `what` in place of the one with
// attributes: refuses when the server would lose what protects or
// describes the data.
bool withoutAttributes(DSCLIENT* c, const DsCompAttributes& a, const std::string& what) {
  LOG_SCOPE("(global)", "withoutAttributes");
  std::string lost = protectedAttributes(a);
  // For example, a request with only a user set goes through the old procedure, and the server
  // records its own user and application.
  if (!lost.empty()) {
    fail(c, DSRPC_ERR_UNSUPPORTED,
         "DS host '" + c->host + "' takes no component attributes over RPC (a server from " +
             "before them): " + what + " cannot be stored with its " + lost + "; nothing stored");
    return false;
  }
  return true;
}

// After a call of a procedure with attributes failed: true when the server
// lacks it, which is remembered for the connection.
bool lacksAttributes(DSCLIENT* c) {
  LOG_SCOPE("(global)", "lacksAttributes");
  // As with olderServer, only a missing procedure counts; the flag stays for the life of the
  // handle, because connectToServer does not clear it.
  if (c->errNo != DSRPC_ERR_UNSUPPORTED) return false;
  log.msg(__LINE__, 5,
          "DS host '%s' takes no component attributes: components without them go as "
          "before, with the user and application the server records",
          c->host.c_str());
  c->noAttributes = true;
  return true;
}

// The attributes set for the next component, which it uses up.
DsCompAttributes takeAttrs(DSCLIENT* c) {
  // Moved out and reset, so the attributes apply to exactly one create or append. Callers take
  // them before any check, so even a request that fails early uses them up.
  DsCompAttributes attrs = std::move(c->nextAttrs);
  c->nextAttrs = DsCompAttributes();
  return attrs;
}

// Clears lastDigest, checks the session and field sizes, and fills a single argument record whose
// `create` part is also what the old procedure takes. The procedure with attributes is tried only
// when some attribute is set and the server is not known to lack it.
int compCreate(DSCLIENT* c, int descriptor, const char* name, const char* pool, const char* type,
               int64_t size, int mode, const DsCompAttributes& attrs, int* handle) {
  c->lastDigest.clear();
  if (!needSession(c) || !fits(c, "component name", name, DSRPC_MAX_NAME) ||
      !fits(c, "pool", pool, DSRPC_MAX_NAME) || !fits(c, "component type", type, DSRPC_MAX_NAME) ||
      !attributesFit(c, attrs))
    return -1;
  dsrpc_comp_create_attrs_args args = {};
  setSession(c, args.create.session);
  args.create.descriptor = descriptor;
  args.create.name = const_cast<char*>(str(name));
  args.create.pool = const_cast<char*>(str(pool));
  args.create.type = const_cast<char*>(str(type));
  args.create.size = size;
  args.create.mode = mode;
  setAttrs(attrs, &args.attrs);
  dsrpc_handle_res res = {};
  bool sent = false;
  if (anyAttribute(attrs) && !c->noAttributes) {
    sent = call(c, false, WC_COMP_CREATE_ATTRS, "creating a component",
                (xdrproc_t)xdr_dsrpc_comp_create_attrs_args, &args, (xdrproc_t)xdr_dsrpc_handle_res,
                &res);
    // A failure other than a missing procedure ends here; a missing one is remembered and falls
    // through to the old procedure.
    if (!sent && !lacksAttributes(c)) return -1;
  }
  // Reached when no attributes are set, when the server is known to lack the procedure, or when it
  // has just been found lacking. withoutAttributes refuses if retention, time stamp, tier or app
  // type would be lost.
  if (!sent) {
    if (!withoutAttributes(c, attrs, std::string("component '") + str(name) + "'")) return -1;
    if (!call(c, false, WC_COMP_CREATE, "creating a component",
              (xdrproc_t)xdr_dsrpc_comp_create_args, &args.create, (xdrproc_t)xdr_dsrpc_handle_res,
              &res))
      return -1;
  }
  bool ok = answered(c, res.st);
  *handle = res.handle;
  xdr_free((xdrproc_t)xdr_dsrpc_handle_res, (char*)&res);
  return ok ? 0 : -1;
}

// The same fallback scheme as compCreate, for opening an existing component to add data; `fillup`
// is passed through unchanged.
int appendOpen(DSCLIENT* c, const char* docid, const char* name, int fillup,
               const DsCompAttributes& attrs, int* handle) {
  c->lastDigest.clear();
  if (!needSession(c) || !fits(c, "document id", docid, DSRPC_MAX_NAME) ||
      !fits(c, "component name", name, DSRPC_MAX_NAME) || !attributesFit(c, attrs))
    return -1;
  dsrpc_append_open_attrs_args args = {};
  setSession(c, args.open.session);
  args.open.docid = const_cast<char*>(str(docid));
  args.open.name = const_cast<char*>(str(name));
  args.open.fillup = fillup;
  setAttrs(attrs, &args.attrs);
  dsrpc_handle_res res = {};
  bool sent = false;
  if (anyAttribute(attrs) && !c->noAttributes) {
    sent = call(c, false, WC_APPEND_OPEN_ATTRS, "opening a component for appending",
                (xdrproc_t)xdr_dsrpc_append_open_attrs_args, &args, (xdrproc_t)xdr_dsrpc_handle_res,
                &res);
    if (!sent && !lacksAttributes(c)) return -1;
  }
  if (!sent) {
    if (!withoutAttributes(c, attrs, std::string("the data for '") + str(docid) + "'")) return -1;
    if (!call(c, false, WC_APPEND_OPEN, "opening a component for appending",
              (xdrproc_t)xdr_dsrpc_append_open_args, &args.open, (xdrproc_t)xdr_dsrpc_handle_res,
              &res))
      return -1;
  }
  bool ok = answered(c, res.st);
  *handle = res.handle;
  xdr_free((xdrproc_t)xdr_dsrpc_handle_res, (char*)&res);
  return ok ? 0 : -1;
}

int openLocal(DSCLIENT* c, const char* file) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started with exec; an error is
  // recorded with the file name and errno.
  int fd = open(str(file), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    fail(c, DSRPC_ERR_LOCAL_FILE,
         std::string("cannot open file '") + str(file) + "': " + strerror(errno));
  return fd;
}

// A call that carries (session, docid, name) and answers a plain status.
int docCall(DSCLIENT* c, bool readComponent, u_long proc, const char* what, const char* docid,
            const char* name) {
  // Checks the handle, the session and the field sizes before anything is sent; a null docid or
  // name goes as "".
  if (!needClient(c) || !needSession(c) || !fits(c, "document id", docid, DSRPC_MAX_NAME) ||
      !fits(c, "component name", name, DSRPC_MAX_NAME))
    return -1;
  dsrpc_doc_args args = {};
  setSession(c, args.session);
  args.docid = const_cast<char*>(str(docid));
  args.name = const_cast<char*>(str(name));
  dsrpc_status res = {};
  if (!call(c, readComponent, proc, what, (xdrproc_t)xdr_dsrpc_doc_args, &args,
            (xdrproc_t)xdr_dsrpc_status, &res))
    return -1;
  bool ok = answered(c, res);
  xdr_free((xdrproc_t)xdr_dsrpc_status, (char*)&res);
  return ok ? 0 : -1;
}

// One read call. *size and *digest get the size and SHA-256 (hex, "" =
// none) of the whole component.
int readChunk(DSCLIENT* c, const char* docid, const char* name, int version, int64_t offset,
              int len, char* buffer, int* got, int64_t* size, std::string* digest) {
  // `res` is the digest-carrying result. On an older server, the old result's fields are copied
  // into it so that the checks below treat both cases alike.
  dsrpc_read_args args = {};
  setSession(c, args.session);
  args.docid = const_cast<char*>(str(docid));
  args.name = const_cast<char*>(str(name));
  args.comp_version = version;
  args.offset = offset;
  args.length = len;
  dsrpc_read_digest_res res = {};
  // Reads as: try RC_READ_DIGEST unless the server is known to lack it, and return -1 unless its
  // failure was that lack.
  if (!c->olderServer &&
      !call(c, true, RC_READ_DIGEST, "reading component data", (xdrproc_t)xdr_dsrpc_read_args,
            &args, (xdrproc_t)xdr_dsrpc_read_digest_res, &res) &&
      !olderServer(c))
    return -1;
  if (c->olderServer) {
    // The old result, without a digest; what it holds is freed with `res`.
    dsrpc_read_res old = {};
    if (!call(c, true, RC_READ, "reading component data", (xdrproc_t)xdr_dsrpc_read_args, &args,
              (xdrproc_t)xdr_dsrpc_read_res, &old))
      return -1;
    // res.digest stays empty here, which reads as "no digest" below.
    res.st = old.st;
    res.size = old.size;
    res.data.data_len = old.data.data_len;
    res.data.data_val = old.data.data_val;
  }
  int result = 0;
  if (!answered(c, res.st)) {
    result = -1;
  } else if (res.data.data_len > static_cast<u_int>(len)) {
    result = fail(c, DSRPC_ERR_PROTOCOL, "the server sent more component data than asked for");
  } else if (!digestfield::toHex(res.digest.dsrpc_digest_val, res.digest.dsrpc_digest_len,
                                 digest)) {
    result = fail(c, DSRPC_ERR_PROTOCOL, "the server sent a digest that is not 32 bytes long");
  } else {
    // An empty answer may carry no data pointer at all.
    if (res.data.data_len > 0) memcpy(buffer, res.data.data_val, res.data.data_len);
    *got = static_cast<int>(res.data.data_len);
    *size = res.size;
  }
  xdr_free((xdrproc_t)xdr_dsrpc_read_digest_res, (char*)&res);
  return result;
}

// Reads up to `len` bytes from `offset` on, in as many calls as it takes;
// *size and *digest stay as they are when `len` is 0 (no call is made).
int readPart(DSCLIENT* c, const char* docid, const char* name, int version, int64_t offset, int len,
             char* buffer, int* read, int64_t* size, std::string* digest) {
  // The same checks as docCall; a null buffer is allowed only for len 0.
  if (!needClient(c) || !needSession(c) || !fits(c, "document id", docid, DSRPC_MAX_NAME) ||
      !fits(c, "component name", name, DSRPC_MAX_NAME))
    return -1;
  if (len < 0 || offset < 0 || (!buffer && len > 0))
    return fail(c, DSRPC_ERR_ARGUMENT, "bad offset or length");
  int total = 0;
  // For example, len 2.5C reads C, C and C/2 at successive offsets, and a short answer ends the
  // loop early. *size and *digest come from the last chunk read.
  while (total < len) {
    int want = std::min(len - total, static_cast<int>(DSRPC_MAX_CHUNK));
    int got = 0;
    if (readChunk(c, docid, name, version, offset + total, want, buffer + total, &got, size,
                  digest) != 0)
      return -1;
    total += got;
    if (got < want) break;  // the end of the component
  }
  if (read) *read = total;
  return 0;
}

// Always returns -1, with DSRPC_ERR_DIGEST and the names of the document, component and host.
int digestMismatch(DSCLIENT* c, const std::string& docid, const std::string& name) {
  return fail(c, DSRPC_ERR_DIGEST,
              "component '" + name + "' of document '" + docid + "' read from DS host '" + c->host +
                  "' does not match the SHA-256 the archive keeps for it");
}

// Checks the count and the length of each attribute. `attrs` holds pointers into the caller's
// strings for encoding. On success it returns the descriptor and any docid the server assigned,
// and it remembers the archive for ds_reserveDocid.
int docOpen(DSCLIENT* c, const char* docid, const char* archiv_id, int mode,
            const std::vector<DsAttribute>& attributes, int* descriptor, std::string* new_docid) {
  LOG_SCOPE("(global)", "docOpen");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',mode=%d)", logStr(docid), logStr(archiv_id),
          mode);
  if (!needClient(c) || !needSession(c) || !fits(c, "document id", docid, DSRPC_MAX_NAME) ||
      !fits(c, "archive id", archiv_id, DSRPC_MAX_NAME))
    return -1;
  if (attributes.size() > DSRPC_MAX_ATTRS)
    return fail(c, DSRPC_ERR_ARGUMENT, "too many document attributes");
  std::vector<dsrpc_attribute> attrs(attributes.size());
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].name.size() > DSRPC_MAX_NAME || attributes[i].value.size() > DSRPC_MAX_TEXT)
      return fail(c, DSRPC_ERR_ARGUMENT,
                  "document attribute '" + attributes[i].name + "' is too long");
    attrs[i].name = const_cast<char*>(attributes[i].name.c_str());
    attrs[i].value = const_cast<char*>(attributes[i].value.c_str());
  }
  dsrpc_doc_open_args args = {};
  setSession(c, args.session);
  args.docid = const_cast<char*>(str(docid));
  args.archiv_id = const_cast<char*>(str(archiv_id));
  args.mode = mode;
  args.attributes.attributes_len = static_cast<u_int>(attrs.size());
  args.attributes.attributes_val = attrs.data();
  dsrpc_doc_open_res res = {};
  if (!call(c, false, WC_DOC_OPEN, "opening a document", (xdrproc_t)xdr_dsrpc_doc_open_args, &args,
            (xdrproc_t)xdr_dsrpc_doc_open_res, &res))
    return -1;
  bool ok = answered(c, res.st);
  if (ok) {
    *descriptor = res.descriptor;
    if (new_docid) *new_docid = str(res.docid);
    c->archive = str(archiv_id);
  }
  xdr_free((xdrproc_t)xdr_dsrpc_doc_open_res, (char*)&res);
  return ok ? 0 : -1;
}

// Shared by close and cleanup: session, descriptor and comment go out, and a plain status comes
// back.
int descriptorCall(DSCLIENT* c, u_long proc, const char* what, int descriptor,
                   const char* comment) {
  if (!needClient(c) || !needSession(c) || !fits(c, "comment", comment, DSRPC_MAX_TEXT)) return -1;
  dsrpc_descriptor_args args = {};
  setSession(c, args.session);
  args.descriptor = descriptor;
  args.comment = const_cast<char*>(str(comment));
  dsrpc_status res = {};
  if (!call(c, false, proc, what, (xdrproc_t)xdr_dsrpc_descriptor_args, &args,
            (xdrproc_t)xdr_dsrpc_status, &res))
    return -1;
  bool ok = answered(c, res);
  xdr_free((xdrproc_t)xdr_dsrpc_status, (char*)&res);
  return ok ? 0 : -1;
}

// Passes the range and the hit limit through as given: ds_search uses 0 to -1 with 1 hit, and
// ds_freeSearch uses the caller's range with 0.
int search(DSCLIENT* c, const char* docid, const char* name, const char* pattern, int64_t from,
           int64_t to, int maxHits, std::vector<int64_t>* offsets) {
  if (!needClient(c) || !needSession(c) || !fits(c, "document id", docid, DSRPC_MAX_NAME) ||
      !fits(c, "component name", name, DSRPC_MAX_NAME) ||
      !fits(c, "search pattern", pattern, DSRPC_MAX_TEXT))
    return -1;
  dsrpc_search_args args = {};
  setSession(c, args.session);
  args.docid = const_cast<char*>(str(docid));
  args.name = const_cast<char*>(str(name));
  args.pattern = const_cast<char*>(str(pattern));
  args.from = from;
  args.to = to;
  args.max_hits = maxHits;
  dsrpc_search_res res = {};
  if (!call(c, true, RC_SEARCH, "searching a component", (xdrproc_t)xdr_dsrpc_search_args, &args,
            (xdrproc_t)xdr_dsrpc_search_res, &res))
    return -1;
  bool ok = answered(c, res.st);
  // The offsets are copied out before xdr_free releases the decoded array.
  if (ok)
    offsets->assign(res.offsets.offsets_val, res.offsets.offsets_val + res.offsets.offsets_len);
  xdr_free((xdrproc_t)xdr_dsrpc_search_res, (char*)&res);
  return ok ? 0 : -1;
}

}  // namespace

// With a null handle, this is the text of the last failure that had no handle, such as a
// getDSCLIENT that failed.
const char* dsrpcErrorText(const DSCLIENT* client) {
  return client ? client->errText.c_str() : g_errText.c_str();
}

// The hex SHA-256 of the last committed component, or "" for a null handle or after a failure.
const char* dsrpcLastDigest(const DSCLIENT* client) {
  return client ? client->lastDigest.c_str() : "";
}

int dsrpcErrorNo(const DSCLIENT* client) { return client ? client->errNo : g_errNo; }

// Makes no connection: it only validates the host (1 to 255 bytes), creates the handle and tracks
// it. connectToServer and ds_logon follow.
int getDSCLIENT(DSCLIENT** client, const char* host) {
  LOG_SCOPE("(global)", "getDSCLIENT");
  log.msg(__LINE__, 9, "par:(host='%s')", logStr(host));
  if (!client) return fail(nullptr, DSRPC_ERR_ARGUMENT, "no place for a handle");
  *client = nullptr;
  if (!host || !*host || strlen(host) > 255)
    return fail(nullptr, DSRPC_ERR_ARGUMENT,
                std::string("bad DS host name '") + logStr(host) + "'");
  // A function-local static, so atexit is registered once, on the first call.
  static bool registered = atexit(releaseAtExit) == 0;
  (void)registered;
  *client = new DSCLIENT();
  (*client)->host = host;
  liveClients().insert(*client);
  return 0;
}

// Drops both connections without a logoff call, removes the handle from the exit list and deletes
// it.
int closeDSCLIENT(DSCLIENT* client) {
  LOG_SCOPE("(global)", "closeDSCLIENT");
  if (!client) return fail(nullptr, DSRPC_ERR_ARGUMENT, "no client handle");
  dropConnections(client);
  liveClients().erase(client);
  delete client;
  return 0;
}

// Replaces any existing client of that program, using large socket buffers. A read component
// connected after ds_logon joins the session with RC_ATTACH, so the usual order is the write
// program, then ds_logon (which gives the read port), then the read program.
int connectToServer(DSCLIENT* c, int program, int port) {
  LOG_SCOPE("(global)", "connectToServer");
  log.msg(__LINE__, 9, "par:(program=%d,port=%d)", program, port);
  if (!needClient(c)) return -1;
  if (program != WCSERVER && program != RCSERVER)
    return fail(c, DSRPC_ERR_ARGUMENT, "unknown program " + std::to_string(program));
  if (port <= 0 || port > 65535)
    return fail(c, DSRPC_ERR_ARGUMENT, "bad port " + std::to_string(port));
  bool read = program == RCSERVER;
  CLIENT*& slot = read ? c->rc : c->wc;
  if (slot) {
    clnt_destroy(slot);
    slot = nullptr;
  }
  std::string error;
  int fd = dsrpcConnect(c->host, port, &error);
  if (fd < 0) return fail(c, DSRPC_ERR_CONNECT, error);
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  // clnt_vc_create needs the server's address in a netbuf; it is taken from the connected socket.
  getpeername(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
  struct netbuf nb = {sizeof addr, len, &addr};
  CLIENT* h = clnt_vc_create(fd, &nb, static_cast<rpcprog_t>(program), DSRPC_VERSION, kBufferSize,
                             kBufferSize);
  if (!h) {
    close(fd);
    return fail(c, DSRPC_ERR_CONNECT,
                std::string("cannot create an RPC client for ") + c->host + ":" +
                    std::to_string(port) + ": " + clnt_spcreateerror(""));
  }
  // With CLSET_FD_CLOSE, clnt_destroy also closes the socket.
  clnt_control(h, CLSET_FD_CLOSE, nullptr);
  slot = h;
  (read ? c->rcPort : c->wcPort) = port;
  c->olderServer = false;  // it may have been brought up to date
  if (read && c->loggedOn) {
    // The read component joins the session of the logon.
    dsrpc_session_args args = {};
    setSession(c, args.session);
    dsrpc_status res = {};
    if (!call(c, true, RC_ATTACH, "joining the session", (xdrproc_t)xdr_dsrpc_session_args, &args,
              (xdrproc_t)xdr_dsrpc_status, &res))
      return -1;
    bool ok = answered(c, res);
    xdr_free((xdrproc_t)xdr_dsrpc_status, (char*)&res);
    if (!ok) return -1;
  }
  return 0;
}

int disconnectFromServer(DSCLIENT* c, int program) {
  LOG_SCOPE("(global)", "disconnectFromServer");
  if (!needClient(c)) return -1;
  CLIENT*& slot = program == RCSERVER ? c->rc : c->wc;
  if (program != WCSERVER && program != RCSERVER)
    return fail(c, DSRPC_ERR_ARGUMENT, "unknown program " + std::to_string(program));
  if (slot) clnt_destroy(slot);
  slot = nullptr;
  return 0;
}

// A SCRAM exchange in two calls. WC_LOGON_START sends the client-first message and gets the
// server-first message plus an exchange id. WC_LOGON_FINISH sends the client-final message with
// that id. The session is accepted only after the server's final proof verifies. loggedOn is
// cleared first, so any failure leaves the handle logged off.
int ds_logon(DSCLIENT* c, const char* user, const char* passwd, int* rc_port) {
  LOG_SCOPE("(global)", "ds_logon");
  // Both are plain credentials: only whether they are given is logged.
  log.msg(__LINE__, 9, "par:(user=%s,passwd=%s)", user ? "<defined>" : "NULL",
          passwd ? "<defined>" : "NULL");
  if (!needClient(c)) return -1;
  if (!user || !passwd) return fail(c, DSRPC_ERR_ARGUMENT, "user and password are required");
  if (strlen(user) > 255) return fail(c, DSRPC_ERR_ARGUMENT, "user name is longer than 255 bytes");
  c->loggedOn = false;
  scram::ScramClient scram(user, passwd);

  dsrpc_logon_start_args startArgs = {};
  std::string first = scram.first();
  startArgs.client_first = const_cast<char*>(first.c_str());
  dsrpc_logon_start_res startRes = {};
  if (!call(c, false, WC_LOGON_START, "logon", (xdrproc_t)xdr_dsrpc_logon_start_args, &startArgs,
            (xdrproc_t)xdr_dsrpc_logon_start_res, &startRes))
    return -1;
  bool ok = answered(c, startRes.st);
  std::string serverFirst = str(startRes.server_first);
  dsrpc_logon_finish_args finishArgs = {};
  // The exchange id and the server-first text are copied out before xdr_free releases the decoded
  // result.
  memcpy(finishArgs.exchange, startRes.exchange, DSRPC_EXCHANGE_SIZE);
  xdr_free((xdrproc_t)xdr_dsrpc_logon_start_res, (char*)&startRes);
  if (!ok) return -1;

  std::string clientFinal, error;
  // Fails when the server-first message cannot be used; the error text comes from the SCRAM
  // client.
  if (!scram.finalMessage(serverFirst, &clientFinal, &error))
    return fail(c, DSRPC_ERR_SERVER_PROOF, "logon to DS host '" + c->host + "' failed: " + error);
  finishArgs.client_final = const_cast<char*>(clientFinal.c_str());
  dsrpc_logon_finish_res finishRes = {};
  if (!call(c, false, WC_LOGON_FINISH, "logon", (xdrproc_t)xdr_dsrpc_logon_finish_args, &finishArgs,
            (xdrproc_t)xdr_dsrpc_logon_finish_res, &finishRes))
    return -1;
  ok = answered(c, finishRes.st);
  // Even with a success status, a server whose final proof does not verify is refused, and no
  // session is kept.
  if (ok && !scram.verify(str(finishRes.server_final), &error))
    ok =
        fail(c, DSRPC_ERR_SERVER_PROOF, "logon to DS host '" + c->host + "' failed: " + error) == 0;
  if (ok) {
    memcpy(c->session, finishRes.session, DSRPC_SESSION_SIZE);
    c->loggedOn = true;
    // Kept so that error texts name the read port even before connectToServer has used it.
    c->rcPort = finishRes.rc_port;
    if (rc_port) *rc_port = finishRes.rc_port;
  }
  xdr_free((xdrproc_t)xdr_dsrpc_logon_finish_res, (char*)&finishRes);
  if (ok) log.msg(__LINE__, 9, "logged on; read component on port %d", c->rcPort);
  return ok ? 0 : -1;
}

// The session is cleared locally even when the server refuses the logoff. If the call itself
// fails, `call` has already dropped the connections.
int ds_logoff(DSCLIENT* c) {
  LOG_SCOPE("(global)", "ds_logoff");
  if (!needClient(c) || !needSession(c)) return -1;
  dsrpc_session_args args = {};
  setSession(c, args.session);
  dsrpc_status res = {};
  if (!call(c, false, WC_LOGOFF, "logoff", (xdrproc_t)xdr_dsrpc_session_args, &args,
            (xdrproc_t)xdr_dsrpc_status, &res))
    return -1;
  bool ok = answered(c, res);
  xdr_free((xdrproc_t)xdr_dsrpc_status, (char*)&res);
  c->loggedOn = false;
  memset(c->session, 0, sizeof c->session);
  return ok ? 0 : -1;
}

// Needs no session: it asks the read program, so it works before logon once that program is
// connected.
int ds_versionR(DSCLIENT* c, std::string* version) {
  LOG_SCOPE("(global)", "ds_versionR");
  if (!needClient(c)) return -1;
  dsrpc_version_res res = {};
  if (!call(c, true, RC_VERSION, "asking the version", (xdrproc_t)xdrNothing, nullptr,
            (xdrproc_t)xdr_dsrpc_version_res, &res))
    return -1;
  bool ok = answered(c, res.st);
  if (ok && version) *version = str(res.text_version);
  xdr_free((xdrproc_t)xdr_dsrpc_version_res, (char*)&res);
  return ok ? 0 : -1;
}

// Has the same behaviour as ds_docOpen2; both go to docOpen.
int ds_docOpen(DSCLIENT* c, const char* docid, const char* archiv_id, int mode,
               const std::vector<DsAttribute>& attributes, int* descriptor,
               std::string* new_docid) {
  return docOpen(c, docid, archiv_id, mode, attributes, descriptor, new_docid);
}

int ds_docOpen2(DSCLIENT* c, const char* docid, const char* archiv_id, int mode,
                const std::vector<DsAttribute>& attributes, int* descriptor,
                std::string* new_docid) {
  return docOpen(c, docid, archiv_id, mode, attributes, descriptor, new_docid);
}

int ds_docClose(DSCLIENT* c, int descriptor, const char* comment) {
  LOG_SCOPE("(global)", "ds_docClose");
  return descriptorCall(c, WC_DOC_CLOSE, "closing a document", descriptor, comment);
}

// Sends an empty comment.
int ds_docCleanup(DSCLIENT* c, int descriptor) {
  LOG_SCOPE("(global)", "ds_docCleanup");
  return descriptorCall(c, WC_DOC_CLEANUP, "cleaning up a document", descriptor, "");
}

// Uses the same fallback as readChunk. On an older server, status->digest comes back "".
// ds_compOpen calls this with version -1.
int ds_compGetStatus(DSCLIENT* c, const char* docid, const char* name, int version,
                     const char* options, DsCompStatus* status) {
  LOG_SCOPE("(global)", "ds_compGetStatus");
  log.msg(__LINE__, 9, "par:(docid='%s',name='%s',version=%d)", logStr(docid), logStr(name),
          version);
  if (!needClient(c) || !needSession(c) || !fits(c, "document id", docid, DSRPC_MAX_NAME) ||
      !fits(c, "component name", name, DSRPC_MAX_NAME) ||
      !fits(c, "options", options, DSRPC_MAX_TEXT))
    return -1;
  dsrpc_comp_status_args args = {};
  setSession(c, args.session);
  args.docid = const_cast<char*>(str(docid));
  args.name = const_cast<char*>(str(name));
  args.comp_version = version;
  args.options = const_cast<char*>(str(options));
  dsrpc_comp_info_res res = {};
  if (!c->olderServer &&
      !call(c, true, RC_COMP_INFO, "asking the status of a component",
            (xdrproc_t)xdr_dsrpc_comp_status_args, &args, (xdrproc_t)xdr_dsrpc_comp_info_res,
            &res) &&
      !olderServer(c))
    return -1;
  if (c->olderServer) {
    // The old result, without a digest; what it holds is freed with `res`.
    dsrpc_comp_status_res old = {};
    if (!call(c, true, RC_COMP_STATUS, "asking the status of a component",
              (xdrproc_t)xdr_dsrpc_comp_status_args, &args, (xdrproc_t)xdr_dsrpc_comp_status_res,
              &old))
      return -1;
    res.st = old.st;
    res.size = old.size;
    res.type = old.type;
    res.created = old.created;
  }
  bool ok = answered(c, res.st);
  std::string digest;
  if (ok && !digestfield::toHex(res.digest.dsrpc_digest_val, res.digest.dsrpc_digest_len, &digest))
    ok = fail(c, DSRPC_ERR_PROTOCOL, "the server sent a digest that is not 32 bytes long") == 0;
  if (ok && status) {
    status->size = res.size;
    status->type = str(res.type);
    status->created = res.created;
    status->digest = digest;
  }
  xdr_free((xdrproc_t)xdr_dsrpc_comp_info_res, (char*)&res);
  return ok ? 0 : -1;
}

// Asks the read program, with an empty component name; *status is written only on success and may
// be null.
int ds_docGetStatus(DSCLIENT* c, const char* docid, DsDocStatus* status) {
  LOG_SCOPE("(global)", "ds_docGetStatus");
  log.msg(__LINE__, 9, "par:(docid='%s')", logStr(docid));
  if (!needClient(c) || !needSession(c) || !fits(c, "document id", docid, DSRPC_MAX_NAME))
    return -1;
  dsrpc_doc_args args = {};
  setSession(c, args.session);
  args.docid = const_cast<char*>(str(docid));
  args.name = const_cast<char*>("");
  dsrpc_doc_status_res res = {};
  if (!call(c, true, RC_DOC_STATUS, "asking the status of a document",
            (xdrproc_t)xdr_dsrpc_doc_args, &args, (xdrproc_t)xdr_dsrpc_doc_status_res, &res))
    return -1;
  bool ok = answered(c, res.st);
  if (ok && status) {
    status->flags = res.flags;
    status->created = res.created;
    status->type = str(res.type);
  }
  xdr_free((xdrproc_t)xdr_dsrpc_doc_status_res, (char*)&res);
  return ok ? 0 : -1;
}

// The document's own attributes are those of the empty component name.
int ds_getAttributes(DSCLIENT* c, const char* docid, std::vector<DsAttribute>* attributes) {
  return ds_getCompAttributes(c, docid, "", attributes);
}

int ds_getCompAttributes(DSCLIENT* c, const char* docid, const char* name,
                         std::vector<DsAttribute>* attributes) {
  LOG_SCOPE("(global)", "ds_getAttributes");
  if (!needClient(c) || !needSession(c) || !fits(c, "document id", docid, DSRPC_MAX_NAME) ||
      !fits(c, "component name", name, DSRPC_MAX_NAME))
    return -1;
  dsrpc_doc_args args = {};
  setSession(c, args.session);
  args.docid = const_cast<char*>(str(docid));
  args.name = const_cast<char*>(str(name));
  dsrpc_attributes_res res = {};
  if (!call(c, true, RC_ATTRIBUTES, "asking the attributes of a document",
            (xdrproc_t)xdr_dsrpc_doc_args, &args, (xdrproc_t)xdr_dsrpc_attributes_res, &res))
    return -1;
  bool ok = answered(c, res.st);
  if (ok && attributes) {
    attributes->clear();
    for (u_int i = 0; i < res.attributes.attributes_len; ++i)
      attributes->push_back({str(res.attributes.attributes_val[i].name),
                             str(res.attributes.attributes_val[i].value)});
  }
  xdr_free((xdrproc_t)xdr_dsrpc_attributes_res, (char*)&res);
  return ok ? 0 : -1;
}

// Each listed entry's flags are split into the reserved and locked bits. `next` receives the
// server's text as given, and "" when it sends none.
int ds_listDocs(DSCLIENT* c, const char* archiv_id, const char* after, int64_t since, int64_t until,
                const char* type, int limit, std::vector<DsListedDoc>* docs, std::string* next) {
  LOG_SCOPE("(global)", "ds_listDocs");
  log.msg(__LINE__, 9, "par:(archiv_id='%s',after='%s')", logStr(archiv_id), logStr(after));
  if (!needClient(c) || !needSession(c) || !fits(c, "archive id", archiv_id, DSRPC_MAX_NAME) ||
      !fits(c, "document id", after, DSRPC_MAX_NAME) || !fits(c, "type", type, DSRPC_MAX_NAME))
    return -1;
  dsrpc_list_docs_args args = {};
  setSession(c, args.session);
  args.archiv_id = const_cast<char*>(str(archiv_id));
  args.after = const_cast<char*>(str(after));
  args.since = since;
  args.until = until;
  args.type = const_cast<char*>(str(type));
  args.limit = limit;
  dsrpc_list_docs_res res = {};
  if (!call(c, true, RC_LIST_DOCS, "listing the documents of an archive",
            (xdrproc_t)xdr_dsrpc_list_docs_args, &args, (xdrproc_t)xdr_dsrpc_list_docs_res, &res))
    return -1;
  bool ok = answered(c, res.st);
  if (ok) {
    docs->clear();
    for (u_int i = 0; i < res.docs.docs_len; ++i) {
      const dsrpc_doc_entry& e = res.docs.docs_val[i];
      DsListedDoc d;
      d.docid = str(e.docid);
      d.created = e.created;
      d.type = str(e.type);
      d.reserved = (e.flags & DSRPC_DOC_RESERVED) != 0;
      d.locked = (e.flags & DSRPC_DOC_LOCKED) != 0;
      d.retainUntil = e.retain_until;
      docs->push_back(std::move(d));
    }
    *next = str(res.next);
  }
  xdr_free((xdrproc_t)xdr_dsrpc_list_docs_res, (char*)&res);
  return ok ? 0 : -1;
}

// Reserves in the archive of the last successful document open; that is "" if none has been opened
// on this handle.
int ds_reserveDocid(DSCLIENT* c, std::string* docid) {
  LOG_SCOPE("(global)", "ds_reserveDocid");
  if (!needClient(c) || !needSession(c)) return -1;
  dsrpc_reserve_args args = {};
  setSession(c, args.session);
  args.archiv_id = const_cast<char*>(c->archive.c_str());
  dsrpc_docid_res res = {};
  if (!call(c, false, WC_RESERVE, "reserving a document id", (xdrproc_t)xdr_dsrpc_reserve_args,
            &args, (xdrproc_t)xdr_dsrpc_docid_res, &res))
    return -1;
  bool ok = answered(c, res.st);
  if (ok && docid) *docid = str(res.docid);
  xdr_free((xdrproc_t)xdr_dsrpc_docid_res, (char*)&res);
  return ok ? 0 : -1;
}

int ds_listComps(DSCLIENT* c, const char* docid, std::vector<std::string>* names) {
  LOG_SCOPE("(global)", "ds_listComps");
  log.msg(__LINE__, 9, "par:(docid='%s')", logStr(docid));
  if (!needClient(c) || !needSession(c) || !fits(c, "document id", docid, DSRPC_MAX_NAME))
    return -1;
  dsrpc_doc_args args = {};
  setSession(c, args.session);
  args.docid = const_cast<char*>(str(docid));
  args.name = const_cast<char*>("");
  dsrpc_names_res res = {};
  if (!call(c, true, RC_LIST_COMPS, "listing components", (xdrproc_t)xdr_dsrpc_doc_args, &args,
            (xdrproc_t)xdr_dsrpc_names_res, &res))
    return -1;
  bool ok = answered(c, res.st);
  if (ok && names) {
    names->clear();
    for (u_int i = 0; i < res.names.names_len; ++i) names->push_back(str(res.names.names_val[i]));
  }
  xdr_free((xdrproc_t)xdr_dsrpc_names_res, (char*)&res);
  return ok ? 0 : -1;
}

// Only stores them: the next create or append takes them (takeAttrs), whether or not it succeeds.
int ds_setCompAttributes(DSCLIENT* c, const DsCompAttributes& attributes) {
  if (!needClient(c)) return -1;
  c->nextAttrs = attributes;
  return 0;
}

int ds_setAttribute(DSCLIENT* c, int descriptor, const char* name, const char* attribute,
                    const char* value, int value_len) {
  LOG_SCOPE("(global)", "ds_setAttribute");
  log.msg(__LINE__, 9, "par:(descriptor=%d,name='%s',attribute='%s')", descriptor, logStr(name),
          logStr(attribute));
  if (!needClient(c) || !needSession(c) || !fits(c, "component name", name, DSRPC_MAX_NAME) ||
      !fits(c, "attribute name", attribute, DSRPC_MAX_NAME))
    return -1;
  // The value is counted bytes and may hold any data; a null value is allowed only for length 0
  // and then goes as "".
  if (value_len < 0 || value_len > DSRPC_MAX_TEXT || (!value && value_len > 0))
    return fail(c, DSRPC_ERR_ARGUMENT, "bad attribute value length " + std::to_string(value_len));
  dsrpc_set_attribute_args args = {};
  setSession(c, args.session);
  args.descriptor = descriptor;
  args.name = const_cast<char*>(str(name));
  args.attribute = const_cast<char*>(str(attribute));
  args.value.value_len = static_cast<u_int>(value_len);
  args.value.value_val = const_cast<char*>(value ? value : "");
  dsrpc_status res = {};
  if (!call(c, false, WC_SET_ATTRIBUTE, "setting an attribute",
            (xdrproc_t)xdr_dsrpc_set_attribute_args, &args, (xdrproc_t)xdr_dsrpc_status, &res))
    return -1;
  bool ok = answered(c, res);
  xdr_free((xdrproc_t)xdr_dsrpc_status, (char*)&res);
  return ok ? 0 : -1;
}

// The size announced to the server comes from fstat, or is -1 if fstat fails. The descriptor is
// closed on every path after a successful open.
int dsn_compWrite(DSCLIENT* c, int descriptor, const char* name, const char* pool, const char* file,
                  const char* type, int mode) {
  LOG_SCOPE("(global)", "dsn_compWrite");
  log.msg(__LINE__, 9, "par:(descriptor=%d,name='%s',pool='%s',file='%s',type='%s',mode=%d)",
          descriptor, logStr(name), logStr(pool), logStr(file), logStr(type), mode);
  if (!needClient(c)) return -1;
  DsCompAttributes attrs = takeAttrs(c);
  int fd = openLocal(c, file);
  if (fd < 0) return -1;
  struct stat st;
  int64_t size = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  int handle = -1;
  int rc = compCreate(c, descriptor, name, pool, type, size, mode, attrs, &handle);
  if (rc == 0) rc = sendData(c, handle, fileReader(c, fd, str(file)));
  close(fd);
  return rc;
}

int ds_compWriteBuffer(DSCLIENT* c, int descriptor, const char* name, const char* pool,
                       const char* buffer, int len, const char* type, int mode) {
  LOG_SCOPE("(global)", "ds_compWriteBuffer");
  log.msg(__LINE__, 9, "par:(descriptor=%d,name='%s',pool='%s',len=%d,type='%s')", descriptor,
          logStr(name), logStr(pool), len, logStr(type));
  if (!needClient(c)) return -1;
  DsCompAttributes attrs = takeAttrs(c);
  // Checked after takeAttrs, so a bad length still uses up the pending attributes.
  if (len < 0 || (!buffer && len > 0))
    return fail(c, DSRPC_ERR_ARGUMENT, "bad buffer length " + std::to_string(len));
  int handle = -1;
  if (compCreate(c, descriptor, name, pool, type, len, mode, attrs, &handle) != 0) return -1;
  return sendData(c, handle, bufferReader(buffer, len));
}

// Begins a write sequence (one at a time per handle) with mode DS_CREAT. The hash starts empty,
// and ds_writeBlock and ds_compCloseW continue it.
int ds_compCreat(DSCLIENT* c, int descriptor, const char* name, const char* pool, const char* type,
                 int64_t size) {
  LOG_SCOPE("(global)", "ds_compCreat");
  if (!needClient(c)) return -1;
  DsCompAttributes attrs = takeAttrs(c);
  if (c->writeHandle >= 0)
    return fail(c, DSRPC_ERR_SEQUENCE, "a component is already being written");
  int handle = -1;
  if (compCreate(c, descriptor, name, pool, type, size, DS_CREAT, attrs, &handle) != 0) return -1;
  c->writeHandle = handle;
  c->writeSha.reset();
  return 0;
}

// A do-while loop, so len 0 still sends one empty write. For example, 2C+10 bytes at offset X go
// as C at X, C at X+C and 10 at X+2C. The digest covers the bytes in the order they are written,
// whatever their offsets.
int ds_writeBlock(DSCLIENT* c, const char* buffer, int len, int64_t offset) {
  LOG_SCOPE("(global)", "ds_writeBlock");
  if (!needClient(c) || !needSession(c)) return -1;
  if (c->writeHandle < 0) return fail(c, DSRPC_ERR_SEQUENCE, "no component is being written");
  if (len < 0 || (!buffer && len > 0))
    return fail(c, DSRPC_ERR_ARGUMENT, "bad buffer length " + std::to_string(len));
  // Blocks larger than one record go in pieces.
  int done = 0;
  do {
    int n = std::min(len - done, static_cast<int>(DSRPC_MAX_CHUNK));
    dsrpc_write_args args = {};
    setSession(c, args.session);
    args.handle = c->writeHandle;
    args.offset = offset + done;
    args.data.data_len = static_cast<u_int>(n);
    args.data.data_val = const_cast<char*>(buffer ? buffer + done : "");
    dsrpc_status res = {};
    if (!call(c, false, WC_WRITE, "writing component data", (xdrproc_t)xdr_dsrpc_write_args, &args,
              (xdrproc_t)xdr_dsrpc_status, &res))
      return -1;
    bool ok = answered(c, res);
    xdr_free((xdrproc_t)xdr_dsrpc_status, (char*)&res);
    if (!ok) return -1;
    // Hashes a piece only after the server has accepted it; for n == 0 it points at "" and adds
    // nothing.
    c->writeSha.update(args.data.data_val, static_cast<size_t>(n));
    done += n;
  } while (done < len);
  return 0;
}

// The handle is cleared before the close, so even a failed close ends the sequence, and a new
// ds_compCreat is allowed.
int ds_compCloseW(DSCLIENT* c) {
  LOG_SCOPE("(global)", "ds_compCloseW");
  if (!needClient(c) || !needSession(c)) return -1;
  if (c->writeHandle < 0) return fail(c, DSRPC_ERR_SEQUENCE, "no component is being written");
  int handle = c->writeHandle;
  c->writeHandle = -1;
  return closeHandle(c, handle, true, c->writeSha.finish()) ? 0 : -1;
}

// Like dsn_compWrite, but it opens an existing component for appending; no size is announced.
int dsn_appendFile(DSCLIENT* c, const char* docid, const char* name, const char* file, int fillup) {
  LOG_SCOPE("(global)", "dsn_appendFile");
  log.msg(__LINE__, 9, "par:(docid='%s',name='%s',file='%s',fillup=%d)", logStr(docid),
          logStr(name), logStr(file), fillup);
  if (!needClient(c)) return -1;
  DsCompAttributes attrs = takeAttrs(c);
  int fd = openLocal(c, file);
  if (fd < 0) return -1;
  int handle = -1;
  int rc = appendOpen(c, docid, name, fillup, attrs, &handle);
  if (rc == 0) rc = sendData(c, handle, fileReader(c, fd, str(file)));
  close(fd);
  return rc;
}

// Sends the buffer to an existing component after appendOpen.
int ds_appendBuffer(DSCLIENT* c, const char* docid, const char* name, const char* buffer, int len,
                    int fillup) {
  LOG_SCOPE("(global)", "ds_appendBuffer");
  log.msg(__LINE__, 9, "par:(docid='%s',name='%s',len=%d,fillup=%d)", logStr(docid), logStr(name),
          len, fillup);
  if (!needClient(c)) return -1;
  DsCompAttributes attrs = takeAttrs(c);
  if (len < 0 || (!buffer && len > 0))
    return fail(c, DSRPC_ERR_ARGUMENT, "bad buffer length " + std::to_string(len));
  int handle = -1;
  if (appendOpen(c, docid, name, fillup, attrs, &handle) != 0) return -1;
  return sendData(c, handle, bufferReader(buffer, len));
}

// Reads without any digest check; the size and digest it learns are thrown away.
int ds_compReadPart(DSCLIENT* c, const char* docid, const char* name, int version, int64_t offset,
                    int len, char* buffer, int* read) {
  LOG_SCOPE("(global)", "ds_compReadPart");
  log.msg(__LINE__, 9, "par:(docid='%s',name='%s',offset=%lld,len=%d)", logStr(docid), logStr(name),
          static_cast<long long>(offset), len);
  int64_t size = 0;
  std::string digest;
  return readPart(c, docid, name, version, offset, len, buffer, read, &size, &digest);
}

// Writes into a temporary file next to the target, hashing each chunk. It checks the digest from
// the first answer, then fsyncs and renames over the target, and finally fsyncs the directory. On
// any failure the temporary file is removed and the target is untouched.
int dsn_compRead(DSCLIENT* c, const char* docid, const char* name, const char* file) {
  LOG_SCOPE("(global)", "dsn_compRead");
  log.msg(__LINE__, 9, "par:(docid='%s',name='%s',file='%s')", logStr(docid), logStr(name),
          logStr(file));
  if (!needClient(c) || !needSession(c) || !fits(c, "document id", docid, DSRPC_MAX_NAME) ||
      !fits(c, "component name", name, DSRPC_MAX_NAME))
    return -1;
  if (!file || !*file) return fail(c, DSRPC_ERR_ARGUMENT, "no target file");
  // Into a file beside the target, renamed over it when complete, so that a
  // failed read leaves no partial file and an earlier file stays whole.
  std::string target = file;
  std::string temp = target + ".dsrpc-XXXXXX";
  // mkostemp fills in the XXXXXX in place and creates the file with mode 0600; fchmod then gives
  // 0644.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return fail(c, DSRPC_ERR_LOCAL_FILE,
                "cannot create a file beside '" + target + "': " + strerror(errno));
  fchmod(fd, 0644);
  std::vector<char> buffer(DSRPC_MAX_CHUNK);
  Sha256 sha;
  std::string stored;  // the digest the first answer names
  int64_t offset = 0;
  int rc = 0;
  for (;;) {
    int got = 0;
    int64_t size = 0;
    std::string digest;
    // Version -1, as in ds_compOpen.
    if (readChunk(c, docid, name, -1, offset, DSRPC_MAX_CHUNK, buffer.data(), &got, &size,
                  &digest) != 0) {
      rc = -1;
      break;
    }
    // Only the answer at offset 0 names the digest that the whole file is checked against.
    if (offset == 0) stored = digest;
    sha.update(buffer.data(), static_cast<size_t>(got));
    // In pieces: single writes of a megabyte are slower into the page cache.
    bool written = true;
    // Each chunk goes in pieces of kWritePiece bytes, and a short write counts as a failure.
    for (int at = 0; written && at < got; at += kWritePiece) {
      size_t n = static_cast<size_t>(std::min(kWritePiece, got - at));
      written = nfsWrite(fd, buffer.data() + at, n) == static_cast<ssize_t>(n);
    }
    if (!written) {
      rc = fail(c, DSRPC_ERR_LOCAL_FILE, "cannot write file '" + target + "': " + strerror(errno));
      break;
    }
    offset += got;
    // A short chunk marks the end. If the size is an exact multiple of the chunk, one more read
    // returns 0 bytes and ends the loop.
    if (got < static_cast<int>(DSRPC_MAX_CHUNK)) break;
  }
  // A component without a digest reads as before.
  if (rc == 0 && !stored.empty() && sha.finish() != stored)
    rc = digestMismatch(c, str(docid), str(name));
  // Syncing before the rename means the name never points at data that has not reached the disk.
  if (rc == 0 && fsync(fd) != 0)
    rc = fail(c, DSRPC_ERR_LOCAL_FILE, "cannot sync file '" + target + "': " + strerror(errno));
  close(fd);
  if (rc == 0 && rename(temp.c_str(), target.c_str()) != 0)
    rc = fail(c, DSRPC_ERR_LOCAL_FILE, "cannot rename to '" + target + "': " + strerror(errno));
  if (rc != 0) {
    unlink(temp.c_str());
    return rc;
  }
  // The directory holding the new name is synced as well. For example, "a/b/f" gives "a/b", "/f"
  // gives "/" and "f" gives "."; failures here are ignored.
  std::string dir = ".";
  size_t slash = target.find_last_of('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : target.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// A status call first confirms the component exists; then the read sequence starts fresh, with an
// empty hash, next offset 0 and no digest.
int ds_compOpen(DSCLIENT* c, const char* docid, const char* name) {
  LOG_SCOPE("(global)", "ds_compOpen");
  DsCompStatus status;
  if (ds_compGetStatus(c, docid, name, -1, "", &status) != 0) return -1;
  c->readOpen = true;
  c->readDocid = str(docid);
  c->readName = str(name);
  c->readSha.reset();
  c->readNext = 0;
  c->readDigest.clear();
  c->readChecked = false;
  return 0;
}

// The data is always returned. Digest bookkeeping happens only for blocks read in order from
// offset 0. For example, with a size of 10, blocks at 0 (4 bytes) and then at 4 (6 bytes) bring
// readNext to 10 and trigger the comparison. A first block at 6 sets readNext to -1, so nothing is
// checked until the next ds_compOpen.
int ds_readBlockFromComp(DSCLIENT* c, char* buffer, int64_t offset, int len, int* read) {
  LOG_SCOPE("(global)", "ds_readBlockFromComp");
  if (!needClient(c)) return -1;
  if (!c->readOpen) return fail(c, DSRPC_ERR_SEQUENCE, "no component is open for reading");
  int got = 0;
  int64_t size = -1;
  std::string digest;
  if (readPart(c, c->readDocid.c_str(), c->readName.c_str(), -1, offset, len, buffer, &got, &size,
               &digest) != 0)
    return -1;
  if (read) *read = got;
  if (c->readNext < 0 || offset != c->readNext) {
    c->readNext = -1;  // not read in order: nothing to check
    return 0;
  }
  // Only the read at offset 0 carries the digest that the component is checked against.
  if (offset == 0) c->readDigest = digest;
  c->readSha.update(buffer, static_cast<size_t>(got));
  c->readNext += got;
  // A further read at the end returns 0 bytes and leaves readNext equal to the size; readChecked
  // keeps it from comparing, and finishing the hash, a second time.
  if (c->readNext == size && !c->readChecked) {
    c->readChecked = true;
    if (!c->readDigest.empty() && c->readSha.finish() != c->readDigest)
      return digestMismatch(c, c->readDocid, c->readName);
  }
  return 0;
}

// Only ends the local read sequence; no call goes to the server.
int ds_compCloseR(DSCLIENT* c) {
  LOG_SCOPE("(global)", "ds_compCloseR");
  if (!needClient(c)) return -1;
  if (!c->readOpen) return fail(c, DSRPC_ERR_SEQUENCE, "no component is open for reading");
  c->readOpen = false;
  return 0;
}

int ds_delete(DSCLIENT* c, const char* docid, const char* name) {
  LOG_SCOPE("(global)", "ds_delete");
  log.msg(__LINE__, 9, "par:(docid='%s',name='%s')", logStr(docid), logStr(name));
  return docCall(c, false, WC_DELETE, "deleting", docid, name);
}

// The mode is passed through unchanged to WC_LOCK.
int ds_lock(DSCLIENT* c, const char* docid, int mode) {
  LOG_SCOPE("(global)", "ds_lock");
  log.msg(__LINE__, 9, "par:(docid='%s',mode=%d)", logStr(docid), mode);
  if (!needClient(c) || !needSession(c) || !fits(c, "document id", docid, DSRPC_MAX_NAME))
    return -1;
  dsrpc_lock_args args = {};
  setSession(c, args.session);
  args.docid = const_cast<char*>(str(docid));
  args.mode = mode;
  dsrpc_status res = {};
  if (!call(c, false, WC_LOCK, "locking a document", (xdrproc_t)xdr_dsrpc_lock_args, &args,
            (xdrproc_t)xdr_dsrpc_status, &res))
    return -1;
  bool ok = answered(c, res);
  xdr_free((xdrproc_t)xdr_dsrpc_status, (char*)&res);
  return ok ? 0 : -1;
}

// Goes to the read program, unlike ds_delete.
int ds_cache(DSCLIENT* c, const char* docid, const char* name) {
  LOG_SCOPE("(global)", "ds_cache");
  return docCall(c, true, RC_CACHE, "caching a component", docid, name);
}

// After the handle check it always fails with DSRPC_ERR_UNSUPPORTED; its arguments are not used.
int ds_attrSearch(DSCLIENT* c, const char* docid, const char* name, const char* attribute,
                  const char* value, std::string* result) {
  LOG_SCOPE("(global)", "ds_attrSearch");
  (void)docid, (void)name, (void)attribute, (void)value, (void)result;
  if (!needClient(c)) return -1;
  return fail(c, DSRPC_ERR_UNSUPPORTED, "attribute search is not offered by this document service");
}

// Gives the offset of the first hit as decimal text, or "" when there is none.
int ds_search(DSCLIENT* c, const char* docid, const char* name, const char* pattern,
              std::string* result) {
  LOG_SCOPE("(global)", "ds_search");
  std::vector<int64_t> offsets;
  if (search(c, docid, name, pattern, 0, -1, 1, &offsets) != 0) return -1;
  if (result) *result = offsets.empty() ? "" : std::to_string(offsets[0]);
  return 0;
}

// Copies the offsets out only on success and when `offsets` is not null.
int ds_freeSearch(DSCLIENT* c, const char* docid, const char* name, const char* pattern,
                  int64_t from, int64_t to, std::vector<int64_t>* offsets) {
  LOG_SCOPE("(global)", "ds_freeSearch");
  std::vector<int64_t> found;
  if (search(c, docid, name, pattern, from, to, 0, &found) != 0) return -1;
  if (offsets) *offsets = found;
  return 0;
}

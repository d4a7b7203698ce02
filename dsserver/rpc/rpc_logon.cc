// Logons (SCRAM-SHA-256), sessions and the throttle of failed logons of
// the RPC services (rpc_service.h).
#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "dsserver/front/log_text.h"
#include "dsserver/front/logon_throttle.h"
#include "dsserver/ops/metrics.h"
#include "dsserver/rpc/rpc_serve.h"
#include "dsserver/rpc/rpc_service.h"
#include "libdswire/scram.h"

using namespace rpcserve;

namespace {

// A session counts as live while fewer than or exactly 3600 seconds have passed since its last
// use; the check is a strict "greater than", so one last used at t still serves at t+3600 and is
// gone at t+3601. Both sweepLocked and session() apply it.
constexpr int kSessionIdleSeconds = 3600;
// A logon must be finished within this many seconds of its start, or logonFinish refuses it and
// the sweep drops it.
constexpr int kExchangeSeconds = 60;
// The caps on sessions and on logons in progress are checked only after a sweep has removed the
// expired ones.
constexpr size_t kMaxSessions = 1000;
constexpr size_t kMaxExchanges = 1000;
// With 8 per address, a ninth logon in progress from one address gets DSRPC_ERR_LIMIT while other
// addresses can still start logons.
constexpr size_t kMaxExchangesPerAddress = 8;

// Wall-clock seconds, so all ages here are whole seconds.
int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

// getrandom may return fewer bytes than asked, so this loops until all n are filled. An
// interrupted call is retried, and any other failure or zero return aborts.
std::string rpcserve::randomBytes(size_t n) {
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

// sweepLocked expects the caller to hold sessionsMutex_; this wrapper takes the lock for callers
// that do not.
void RpcService::sweep() {
  std::lock_guard<std::mutex> guard(sessionsMutex_);
  sweepLocked();
}

// erase returns the following element, so each branch advances the iterator exactly once.
void RpcService::sweepLocked() {
  int64_t t = now();
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = t - it->second->lastUsed > kSessionIdleSeconds ? sessions_.erase(it) : std::next(it);
  for (auto it = exchanges_.begin(); it != exchanges_.end();)
    it = t - it->second.started > kExchangeSeconds ? exchanges_.erase(it) : std::next(it);
}

void RpcService::dropExchange(const std::string& id) {
  std::lock_guard<std::mutex> guard(sessionsMutex_);
  exchanges_.erase(id);
}

void RpcService::endSession(const std::string& token) {
  std::lock_guard<std::mutex> guard(sessionsMutex_);
  sessions_.erase(token);
}

// The token is read as exactly DSRPC_SESSION_SIZE raw bytes, with no terminator. Each accepted
// lookup refreshes lastUsed, so the idle time counts from the last call. The role check runs after
// the lock is released, and the shared_ptr keeps the Session alive even if endSession erases it
// meanwhile.
RpcService::SessionRef RpcService::session(RpcCall* x, const char* token, Outcome* o) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    auto it = sessions_.find(std::string(token, DSRPC_SESSION_SIZE));
    // An expired session found here is erased at once rather than left for the next sweep.
    if (it == sessions_.end() || now() - it->second->lastUsed > kSessionIdleSeconds) {
      if (it != sessions_.end()) sessions_.erase(it);
      *o = Outcome::error(DSRPC_ERR_NOT_LOGGED_ON, "not logged on, or the session has expired");
      return SessionRef();
    }
    it->second->lastUsed = now();
    s = it->second;
  }
  // The connection is marked logged on as soon as the token is valid, even if the role check below
  // then refuses the call.
  if (x->peer) x->peer->loggedOn = true;
  if (!roleAllows(s->role, x->need)) {
    *o = Outcome::error(DSRPC_ERR_ROLE, "user '" + printable(s->user, 100) + "' (role " +
                                            roleName(s->role) + ") may not call " + x->method +
                                            "; it needs the role " + roleName(x->need));
    return SessionRef();
  }
  x->user = s->user;
  return SessionRef(std::move(s));
}

// The caller must hold sessionsMutex_. Both limits count exchanges from all connections, with the
// per-address limit checked first.
Outcome RpcService::exchangeRoom(const std::string& address) const {
  size_t mine = 0;
  for (const auto& e : exchanges_) mine += e.second.address == address;
  if (mine >= kMaxExchangesPerAddress)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many logons in progress from " + address);
  if (exchanges_.size() >= kMaxExchanges)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many logons in progress");
  return Outcome::ok();
}

Outcome RpcService::logonStart(RpcCall* x, const dsrpc_logon_start_args& a,
                               dsrpc_logon_start_res* r, Reply* reply) {
  RpcPeer* peer = x->peer;
  std::string address = peer ? peer->address : "";
  {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    sweepLocked();
    // One logon in progress per connection: a new start replaces the last.
    if (peer && !peer->exchange.empty()) {
      exchanges_.erase(peer->exchange);
      peer->exchange.clear();
    }
    // The room check under this first lock refuses early, before any SCRAM work is done.
    Outcome room = exchangeRoom(address);
    if (!room.good()) return room;
  }
  Exchange e;
  e.address = address;
  e.scram = std::make_unique<scram::ScramServer>(mockSecret_);
  e.started = now();
  std::string serverFirst, error;
  auto lookup = [this](const std::string& user, scram::Keys* keys) {
    Users::Entry entry;
    if (!users_.lookup(user, &entry)) return false;
    *keys = entry.keys;
    return true;
  };
  // SCRAM start runs outside the lock. A malformed client-first message is an argument error and
  // does not count as a failed logon.
  if (!e.scram->start(text(a.client_first), lookup, &serverFirst, &error))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "logon: " + error);
  // The throttle can only be asked after start, because the user name comes from the client-first
  // message.
  int64_t wait = LogonThrottle::process().waitSeconds(address, e.scram->user());
  if (wait > 0)
    return Outcome::error(
        DSRPC_ERR_LIMIT, "too many failed logons of '" + printable(e.scram->user(), 100) +
                             "' from " + address + "; try again in " + std::to_string(wait) + " s");
  // The id is drawn outside the lock, and the exchange is stored only if the second room check
  // passes.
  std::string id = randomBytes(DSRPC_EXCHANGE_SIZE);
  {
    // Checked again: other connections of the address may have started
    // logons meanwhile.
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    Outcome room = exchangeRoom(address);
    if (!room.good()) return room;
    exchanges_[id] = std::move(e);
  }
  // The exchange id goes back as fixed-size raw bytes, and the peer remembers it so that its next
  // start or finish clears it.
  memcpy(r->exchange, id.data(), DSRPC_EXCHANGE_SIZE);
  r->server_first = reply->keep(serverFirst);
  if (peer) peer->exchange = id;
  return Outcome::ok();
}

Outcome RpcService::logonFinish(RpcCall* x, const dsrpc_logon_finish_args& a,
                                dsrpc_logon_finish_res* r, Reply* reply) {
  std::unique_ptr<scram::ScramServer> scram;
  std::string address;
  {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    // The exchange is taken out under the lock before finishing, so an id can be finished only
    // once; a second finish gets DSRPC_ERR_SEQUENCE.
    auto it = exchanges_.find(std::string(a.exchange, DSRPC_EXCHANGE_SIZE));
    if (it == exchanges_.end() || now() - it->second.started > kExchangeSeconds) {
      if (it != exchanges_.end()) exchanges_.erase(it);
      return Outcome::error(DSRPC_ERR_SEQUENCE, "logon: no such logon in progress (or too late)");
    }
    scram = std::move(it->second.scram);
    address = it->second.address;
    exchanges_.erase(it);
  }
  RpcPeer* peer = x->peer;
  if (peer) peer->exchange.clear();
  std::string serverFinal, error;
  if (!scram->finish(text(a.client_final), &serverFinal, &error)) {
    // Each failure delays its answer; from the third on, the pair of
    // address and user must wait before it may try again.
    int count = LogonThrottle::process().failed(address, scram->user());
    x->delayMs = LogonThrottle::kFailureDelayMs;
    Metrics::process().countRefusedLogon("rpc");
    logLine(x, "logon of '" + printable(scram->user(), 100) + "' refused (" +
                   std::to_string(count) + " failed from this address): " + oneLine(error, 200));
    auditRefusedLogon(x, scram->user());
    return Outcome::error(DSRPC_ERR_LOGON, "logon refused: " + error);
  }
  LogonThrottle::process().succeeded(address, scram->user());
  Users::Entry entry;
  // The user is looked up again after a good proof, so a user removed since the start is still
  // refused.
  if (!users_.lookup(scram->user(), &entry))
    return Outcome::error(DSRPC_ERR_LOGON, "logon refused: wrong user or password");
  if (peer) peer->loggedOn = true;
  std::string token = randomBytes(DSRPC_SESSION_SIZE);
  auto s = std::make_shared<Session>();
  s->user = scram->user();
  s->role = entry.role;
  s->lastUsed = now();
  {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    sweepLocked();
    // If the session cap is reached, the proof has already been accepted and the throttle cleared,
    // but no token is issued.
    if (sessions_.size() >= kMaxSessions)
      return Outcome::error(DSRPC_ERR_LIMIT, "too many sessions");
    sessions_[token] = s;
  }
  memcpy(r->session, token.data(), DSRPC_SESSION_SIZE);
  r->server_final = reply->keep(serverFinal);
  // rc_port gives the client dsPort_ along with the session.
  r->rc_port = dsPort_;
  logLine(x, "logon of '" + printable(s->user, 100) + "' (role " + roleName(s->role) + ")");
  return Outcome::ok();
}

void RpcService::wcLogonStart(RpcCall* x) {
  serve<dsrpc_logon_start_args, dsrpc_logon_start_res>(
      x, (xdrproc_t)xdr_dsrpc_logon_start_args, (xdrproc_t)xdr_dsrpc_logon_start_res,
      [&](auto& a, auto* r, Reply* reply) {
        // server_first is preset to kEmpty so the result still encodes when logonStart fails
        // before setting it.
        r->server_first = kEmpty;
        setStatus(x, &r->st, reply, logonStart(x, a, r, reply));
      });
}

void RpcService::wcLogonFinish(RpcCall* x) {
  serve<dsrpc_logon_finish_args, dsrpc_logon_finish_res>(
      x, (xdrproc_t)xdr_dsrpc_logon_finish_args, (xdrproc_t)xdr_dsrpc_logon_finish_res,
      [&](auto& a, auto* r, Reply* reply) {
        r->server_final = kEmpty;
        setStatus(x, &r->st, reply, logonFinish(x, a, r, reply));
      });
}

void RpcService::wcLogoff(RpcCall* x) {
  serve<dsrpc_session_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_session_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        Outcome o;
        // The session ends only if session() accepted the token and the role; otherwise o carries
        // that error back.
        if (SessionRef s = session(x, a.session, &o))
          endSession(std::string(a.session, DSRPC_SESSION_SIZE));
        setStatus(x, r, reply, o);
      });
}

void RpcService::rcAttach(RpcCall* x) {
  serve<dsrpc_session_args, dsrpc_status>(x, (xdrproc_t)xdr_dsrpc_session_args,
                                          (xdrproc_t)xdr_dsrpc_status,
                                          [&](auto& a, auto* r, Reply* reply) {
                                            Outcome o;
                                            // Attaching only checks the token and role and
                                            // refreshes the session's lastUsed.
                                            session(x, a.session, &o);
                                            setStatus(x, r, reply, o);
                                          });
}

#include "dsserver/rpc/rpc_service.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>

#include "dsserver/front/log_text.h"
#include "dsserver/front/logon_throttle.h"
#include "dsserver/ops/metrics.h"
#include "dsserver/store/doc_listing.h"
#include "libdsrpc/dsrpc_prot.h"
#include "libdswire/digest.h"
#include "libdswire/digest_field.h"
#include "libdswire/meta_index.h"
#include "libdswire/rpc_codes.h"
#include "libdswire/scram.h"
#include "libdswire/wire.h"

namespace {

using metaindex::kDataName;
using metaindex::kIndexName;
const char kVersionText[] = "dsserver RPC document service 1.0 Protvers=1";
constexpr size_t kMaxIndexText = 4096;  // the index of a new meta document
constexpr int kSessionIdleSeconds = 3600;
constexpr int kExchangeSeconds = 60;
constexpr size_t kMaxSessions = 1000;
constexpr size_t kMaxExchanges = 1000;
constexpr size_t kMaxExchangesPerAddress = 8;
constexpr size_t kMaxOpenPerSession = 64;
constexpr int kMaxSearchHits = 10000;
constexpr int kMaxCharset = 64;
constexpr u_int kWritePiece = 256 * 1024;

char kEmpty[] = "";

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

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

// The error number of each refusal of the store.
int errOf(const StoreStatus& s) {
  switch (s.error) {
    case StoreError::kNone:
      return 0;
    case StoreError::kUnknownArchive:
      return DSRPC_ERR_UNKNOWN_ARCHIVE;
    case StoreError::kNoDocument:
    case StoreError::kNoComponent:
      return DSRPC_NOT_FOUND;
    case StoreError::kExists:
      return DSRPC_DOC_EXISTS;
    case StoreError::kMetaDocument:
    case StoreError::kNotMetaDocument:
    case StoreError::kOutOfSequence:
      return DSRPC_ERR_SEQUENCE;
    case StoreError::kLocked:
      return DSRPC_ERR_LOCKED;
    case StoreError::kRetention:
      return DSRPC_ERR_RETENTION;
    case StoreError::kBadRequest:
    case StoreError::kTooLarge:
      return DSRPC_ERR_ARGUMENT;
    case StoreError::kIo:
      break;
  }
  return DSRPC_ERR_IO;
}

// Not there: no such archive, document or component.
bool missing(const StoreStatus& s) {
  return s.error == StoreError::kUnknownArchive || s.error == StoreError::kNoDocument ||
         s.error == StoreError::kNoComponent;
}

void setStatus(dsrpc_status* st, Reply* reply, const Outcome& o) {
  rpcCallStatus() = std::to_string(o.err);
  st->err = o.err;
  st->text = reply->keep(o.text);
}

std::string text(const char* s) { return s ? s : ""; }

dsrpc_status* statusOf(dsrpc_status* r) { return r; }
template <class Res>
dsrpc_status* statusOf(Res* r) {
  return &r->st;
}

// Empty texts in a result that is refused before its procedure ran.
template <class Res>
void blank(Res*) {}
void blank(dsrpc_logon_start_res* r) { r->server_first = kEmpty; }
void blank(dsrpc_logon_finish_res* r) { r->server_final = kEmpty; }
void blank(dsrpc_doc_open_res* r) { r->docid = kEmpty; }
void blank(dsrpc_docid_res* r) { r->docid = kEmpty; }
void blank(dsrpc_comp_status_res* r) { r->type = kEmpty; }
void blank(dsrpc_comp_info_res* r) { r->type = kEmpty; }
void blank(dsrpc_doc_status_res* r) { r->type = kEmpty; }
void blank(dsrpc_adms_res* r) { r->answer = kEmpty; }
void blank(dsrpc_list_docs_res* r) { r->next = kEmpty; }

// Arguments without strings need no canonical check: the chunks of data
// would only be encoded and compared again for nothing.
template <class Args>
constexpr bool kHasStrings = true;
template <>
constexpr bool kHasStrings<dsrpc_write_args> = false;

// Serves one call: decodes the arguments (a malformed record gets the RPC
// decode error, a string with a NUL byte the argument error), runs `fn`,
// sends the result and frees the arguments.
template <class Args, class Res, class Fn>
void serve(RpcCall* x, xdrproc_t xargs, xdrproc_t xres, Fn fn) {
  Args args;
  memset(&args, 0, sizeof args);
  u_int start = xdr_getpos(&x->in);
  if (!callArgs(x, xargs, reinterpret_cast<caddr_t>(&args))) {
    callFreeArgs(x, xargs, reinterpret_cast<caddr_t>(&args));
    callDecodeError(x);
    return;
  }
  Res res;
  memset(&res, 0, sizeof res);
  Reply reply;
  if (kHasStrings<Args> && !canonical(x, xargs, &args, start)) {
    blank(&res);
    setStatus(statusOf(&res), &reply,
              Outcome::error(DSRPC_ERR_ARGUMENT, "malformed argument (a NUL byte in a string)"));
  } else {
    fn(args, &res, &reply);
  }
  callReply(x, xres, reinterpret_cast<caddr_t>(&res));
  callFreeArgs(x, xargs, reinterpret_cast<caddr_t>(&args));
}

bool_t xdrNothing(XDR*, ...) { return TRUE; }

// The attributes a component is stored with, as an HTTP upload gives them:
// those the client sent, else the session's user and "dsrpc". A retention
// period the store would refuse is refused before any data comes.
Outcome attrsOf(const dsrpc_comp_attrs* a, const std::string& user, CompMeta* meta) {
  *meta = CompMeta();
  meta->user = user;
  meta->application = "dsrpc";
  if (!a) return Outcome::ok();
  meta->appType = text(a->app_type);
  meta->timestamp = text(a->timestamp);
  meta->retention = text(a->retention);
  meta->storageTier = text(a->storage_tier);
  if (a->user && a->user[0]) meta->user = a->user;
  if (a->application && a->application[0]) meta->application = a->application;
  int64_t until = 0;
  if (!Store::retentionEnd(meta->retention, 0, &until))
    return Outcome::error(DSRPC_ERR_ARGUMENT,
                          "malformed retention period '" + meta->retention + "'");
  return Outcome::ok();
}

}  // namespace

// ---- the programs --------------------------------------------------------

Outcome Outcome::of(const StoreStatus& s) { return s.ok() ? ok() : error(errOf(s), s.text); }

RpcService::RpcService(Store* store, const Adms* adms, Users users, FILE* log)
    : store_(store),
      adms_(adms),
      users_(std::move(users)),
      log_(log),
      mockSecret_(randomBytes(32)) {}

// "<time> <peer> rpc: <line>"; names in `line` come through printable().
void RpcService::logLine(const std::string& line) {
  if (!log_) return;
  std::string peer = current && current->peer ? current->peer->name : "-";
  fprintf(log_, "%s %s dsserver rpc: %s\n", logTime().c_str(), peer.c_str(), line.c_str());
  fflush(log_);
}

void RpcService::sweep() {
  int64_t t = now();
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = t - it->second.lastUsed > kSessionIdleSeconds ? sessions_.erase(it) : std::next(it);
  for (auto it = exchanges_.begin(); it != exchanges_.end();)
    it = t - it->second.started > kExchangeSeconds ? exchanges_.erase(it) : std::next(it);
}

RpcService::Session* RpcService::session(const char* token, Outcome* o) {
  auto it = sessions_.find(std::string(token, DSRPC_SESSION_SIZE));
  if (it == sessions_.end() || now() - it->second.lastUsed > kSessionIdleSeconds) {
    if (it != sessions_.end()) sessions_.erase(it);
    *o = Outcome::error(DSRPC_ERR_NOT_LOGGED_ON, "not logged on, or the session has expired");
    return nullptr;
  }
  it->second.lastUsed = now();
  if (current && current->peer) current->peer->loggedOn = true;
  Role need = calling_ ? calling_->role : Role::kAdmin;
  if (!roleAllows(it->second.role, need)) {
    *o = Outcome::error(DSRPC_ERR_ROLE, "user '" + printable(it->second.user, 100) + "' (role " +
                                            roleName(it->second.role) + ") may not call " +
                                            (calling_ ? calling_->name : "this") +
                                            "; it needs the role " + roleName(need));
    return nullptr;
  }
  callUser_ = it->second.user;
  return &it->second;
}

Outcome RpcService::audited(Outcome o, const char* action, const std::string& aid,
                            const std::string& docid, const std::string& comp, int64_t size,
                            const std::string& sha256) {
  if (!o.good() || !audit) return o;
  AuditEvent e;
  e.user = callUser_;
  e.client = current && current->peer ? current->peer->name : "";
  e.transport = "rpc";
  e.action = action;
  e.archive = aid;
  e.document = docid;
  e.component = comp;
  e.size = size;
  e.sha256 = sha256;
  std::string error;
  if (audit->append(e, &error)) return o;
  logLine("audit record not written: " + oneLine(error, 200));
  return Outcome::error(DSRPC_ERR_IO, "the change was made but cannot be recorded: " + error);
}

void RpcService::auditRefusedLogon(const std::string& user) {
  std::string error;
  if (!::auditRefusedLogon(audit, user, current && current->peer ? current->peer->name : "", "rpc",
                           &error))
    logLine("audit record not written: " + oneLine(error, 200));
}

// The archive that holds document `docid` (not a meta document member,
// which is no document of its own).
Outcome RpcService::findDoc(const char* docid, std::string* aid) {
  std::string id = text(docid);
  if (!wire::isDocId(id))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "malformed document id '" + id + "'");
  for (const auto& a : store_->archives()) {
    if (store_->hasDocument(a.id, id)) {
      *aid = a.id;
      return Outcome::ok();
    }
  }
  return Outcome::error(DSRPC_NOT_FOUND, "document '" + id + "' not found");
}

Outcome RpcService::logonStart(const dsrpc_logon_start_args& a, dsrpc_logon_start_res* r,
                               Reply* reply) {
  sweep();
  RpcPeer* peer = current ? current->peer : nullptr;
  std::string address = peer ? peer->address : "";
  // One logon in progress per connection: a new start replaces the last.
  if (peer && !peer->exchange.empty()) {
    exchanges_.erase(peer->exchange);
    peer->exchange.clear();
  }
  size_t mine = 0;
  for (const auto& x : exchanges_) mine += x.second.address == address;
  if (mine >= kMaxExchangesPerAddress)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many logons in progress from " + address);
  if (exchanges_.size() >= kMaxExchanges)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many logons in progress");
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
  if (!e.scram->start(text(a.client_first), lookup, &serverFirst, &error))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "logon: " + error);
  int64_t wait = LogonThrottle::process().waitSeconds(address, e.scram->user());
  if (wait > 0)
    return Outcome::error(
        DSRPC_ERR_LIMIT, "too many failed logons of '" + printable(e.scram->user(), 100) +
                             "' from " + address + "; try again in " + std::to_string(wait) + " s");
  std::string id = randomBytes(DSRPC_EXCHANGE_SIZE);
  memcpy(r->exchange, id.data(), DSRPC_EXCHANGE_SIZE);
  r->server_first = reply->keep(serverFirst);
  exchanges_[id] = std::move(e);
  if (peer) peer->exchange = id;
  return Outcome::ok();
}

Outcome RpcService::logonFinish(const dsrpc_logon_finish_args& a, dsrpc_logon_finish_res* r,
                                Reply* reply) {
  auto it = exchanges_.find(std::string(a.exchange, DSRPC_EXCHANGE_SIZE));
  if (it == exchanges_.end() || now() - it->second.started > kExchangeSeconds) {
    if (it != exchanges_.end()) exchanges_.erase(it);
    return Outcome::error(DSRPC_ERR_SEQUENCE, "logon: no such logon in progress (or too late)");
  }
  std::unique_ptr<scram::ScramServer> scram = std::move(it->second.scram);
  std::string address = it->second.address;
  exchanges_.erase(it);
  RpcPeer* peer = current ? current->peer : nullptr;
  if (peer) peer->exchange.clear();
  std::string serverFinal, error;
  if (!scram->finish(text(a.client_final), &serverFinal, &error)) {
    // Each failure delays its answer; from the third on, the pair of
    // address and user must wait before it may try again.
    int count = LogonThrottle::process().failed(address, scram->user());
    if (current) current->delayMs = LogonThrottle::kFailureDelayMs;
    Metrics::process().countRefusedLogon("rpc");
    logLine("logon of '" + printable(scram->user(), 100) + "' refused (" + std::to_string(count) +
            " failed from this address): " + oneLine(error, 200));
    auditRefusedLogon(scram->user());
    return Outcome::error(DSRPC_ERR_LOGON, "logon refused: " + error);
  }
  LogonThrottle::process().succeeded(address, scram->user());
  Users::Entry entry;
  if (!users_.lookup(scram->user(), &entry))
    return Outcome::error(DSRPC_ERR_LOGON, "logon refused: wrong user or password");
  if (peer) peer->loggedOn = true;
  sweep();
  if (sessions_.size() >= kMaxSessions) return Outcome::error(DSRPC_ERR_LIMIT, "too many sessions");
  std::string token = randomBytes(DSRPC_SESSION_SIZE);
  Session& s = sessions_[token];
  s.user = scram->user();
  s.role = entry.role;
  s.lastUsed = now();
  memcpy(r->session, token.data(), DSRPC_SESSION_SIZE);
  r->server_final = reply->keep(serverFinal);
  r->rc_port = dsPort;
  logLine("logon of '" + printable(s.user, 100) + "' (role " + roleName(s.role) + ")");
  return Outcome::ok();
}

Outcome RpcService::docOpen(const dsrpc_doc_open_args& a, dsrpc_doc_open_res* r, Reply* reply) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  std::string aid = text(a.archiv_id), docid = text(a.docid);
  if (!wire::isArchiveId(aid) || !store_->hasArchive(aid))
    return Outcome::error(DSRPC_ERR_UNKNOWN_ARCHIVE, "unknown archive '" + aid + "'");
  if (a.mode != DS_CREAT && a.mode != DS_OPEN)
    return Outcome::error(DSRPC_ERR_ARGUMENT, "bad open mode " + std::to_string(a.mode));
  if (s->docs.size() >= kMaxOpenPerSession)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many open documents");
  OpenDoc doc;
  for (u_int i = 0; i < a.attributes.attributes_len; ++i)
    if (text(a.attributes.attributes_val[i].name) == "TYPE" &&
        text(a.attributes.attributes_val[i].value) == "MTA")
      doc.meta = true;
  if (a.mode == DS_CREAT) {
    StoreStatus st = store_->reserveDocId(aid, docid, &docid);
    if (!st.ok()) return Outcome::of(st);
    Outcome recorded = audited(Outcome::ok(), "reserve", aid, docid, "");
    if (!recorded.good()) return recorded;
    doc.created = true;
  } else {
    if (!wire::isDocId(docid))
      return Outcome::error(DSRPC_ERR_ARGUMENT, "malformed document id '" + docid + "'");
    if (!store_->hasDocument(aid, docid))
      return Outcome::error(DSRPC_NOT_FOUND,
                            "document '" + docid + "' not found in archive '" + aid + "'");
  }
  doc.aid = aid;
  doc.docid = docid;
  int descriptor = s->next++;
  s->docs[descriptor] = std::move(doc);
  r->descriptor = descriptor;
  r->docid = reply->keep(docid);
  return Outcome::ok();
}

Outcome RpcService::docClose(const dsrpc_descriptor_args& a, bool cleanup) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  auto it = s->docs.find(a.descriptor);
  if (it == s->docs.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE,
                          "document descriptor " + std::to_string(a.descriptor) + " is not open");
  OpenDoc doc = std::move(it->second);
  s->docs.erase(it);
  for (auto u = s->uploads.begin(); u != s->uploads.end();)
    u = u->second.descriptor == a.descriptor ? s->uploads.erase(u) : std::next(u);
  if (!cleanup) {
    if (doc.meta && doc.metaData)
      return Outcome::error(DSRPC_ERR_SEQUENCE, "meta document '" + doc.docid +
                                                    "' closed without its index; nothing stored");
    return Outcome::ok();
  }
  StoreStatus st;
  Outcome recorded;
  if (doc.created) {
    st = store_->deleteDoc(doc.aid, doc.docid);
    if (st.ok()) recorded = audited(Outcome::ok(), "delete", doc.aid, doc.docid, "");
  } else {
    for (const auto& name : doc.written) {
      st = store_->deleteComp(doc.aid, doc.docid, name);
      if (st.ok()) recorded = audited(Outcome::ok(), "delete", doc.aid, doc.docid, name);
      if (!recorded.good() || (!st.ok() && !missing(st))) break;
    }
  }
  if (!recorded.good()) return recorded;
  if (!st.ok() && !missing(st)) return Outcome::of(st);
  logLine("cleaned up document '" + printable(doc.docid, 100) + "'");
  return Outcome::ok();
}

Outcome RpcService::setAttribute(const dsrpc_set_attribute_args& a) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  auto it = s->docs.find(a.descriptor);
  if (it == s->docs.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE,
                          "document descriptor " + std::to_string(a.descriptor) + " is not open");
  std::string attribute = text(a.attribute), name = text(a.name);
  if (attribute != "charset")
    return Outcome::error(DSRPC_ERR_UNSUPPORTED, "attribute '" + attribute + "' is not kept");
  if (!wire::isCompName(name))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "malformed component name");
  std::string value(a.value.value_val, a.value.value_len);
  bool good = !value.empty() && value.size() <= kMaxCharset;
  for (char c : value)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':')
      good = false;
  if (!good) return Outcome::error(DSRPC_ERR_ARGUMENT, "malformed charset value");
  it->second.charset[name] = value;
  return Outcome::ok();
}

Outcome RpcService::compCreate(const dsrpc_comp_create_args& a, const dsrpc_comp_attrs* attrs,
                               int* handle) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  auto it = s->docs.find(a.descriptor);
  if (it == s->docs.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE,
                          "document descriptor " + std::to_string(a.descriptor) + " is not open");
  OpenDoc& doc = it->second;
  if (s->uploads.size() >= kMaxOpenPerSession)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many components being written");
  std::string name = text(a.name);
  if (!wire::isCompName(name))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "malformed component name '" + name + "'");
  if (a.mode != DS_CREAT && a.mode != DS_OPEN)
    return Outcome::error(DSRPC_ERR_ARGUMENT, "bad write mode " + std::to_string(a.mode));
  Upload u;
  u.descriptor = a.descriptor;
  u.aid = doc.aid;
  u.docid = doc.docid;
  u.name = name;
  u.type = text(a.type);
  auto cs = doc.charset.find(name);
  if (cs != doc.charset.end()) u.type += ";charset=" + cs->second;
  u.create = a.mode == DS_CREAT;
  u.expected = a.size;
  o = attrsOf(attrs, s->user, &u.attrs);
  if (!o.good()) return o;
  StoreStatus st;
  if (doc.meta) {
    if (name == kDataName && !doc.metaData)
      u.kind = Kind::kMetaData;
    else if (name == kIndexName && doc.metaData)
      u.kind = Kind::kMetaIndex;
    else
      return Outcome::error(DSRPC_ERR_SEQUENCE,
                            "a new meta document takes META_DOCUMENT, then "
                            "META_DOCUMENT_INDEX; not '" +
                                name + "'");
    // The index is read whole at its close; it needs no file.
    if (u.kind == Kind::kMetaData) st = store_->beginData(doc.aid, &u.file);
  } else {
    CompMeta meta = u.attrs;
    meta.type = u.type;
    st = store_->beginComponent(doc.aid, doc.docid, name, meta, !u.create, &u.file);
  }
  if (!st.ok()) return Outcome::of(st);
  *handle = s->next++;
  s->uploads[*handle] = std::move(u);
  return Outcome::ok();
}

Outcome RpcService::appendOpen(const dsrpc_append_open_args& a, const dsrpc_comp_attrs* attrs,
                               int* handle) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  if (s->uploads.size() >= kMaxOpenPerSession)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many components being written");
  if (a.fillup != 0) return Outcome::error(DSRPC_ERR_UNSUPPORTED, "fill-up is not offered");
  std::string aid, name = text(a.name);
  o = findDoc(a.docid, &aid);
  if (!o.good()) return o;
  if (!wire::isCompName(name))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "malformed component name '" + name + "'");
  DocInfo info;
  StoreStatus st = store_->docStatus(aid, text(a.docid), &info);
  if (!st.ok()) return Outcome::of(st);
  Upload u;
  u.kind = Kind::kAppend;
  if (info.type == "MTA") {
    if (name == kDataName)
      u.kind = Kind::kMemberData;
    else if (name == kIndexName)
      u.kind = Kind::kMemberIndex;
    else
      return Outcome::error(DSRPC_NOT_FOUND, "no component '" + name + "'");
  } else {
    bool found = false;
    for (const auto& c : info.comps) found = found || c.name == name;
    if (!found)
      return Outcome::error(DSRPC_NOT_FOUND,
                            "no component '" + name + "' in document '" + text(a.docid) + "'");
  }
  u.descriptor = 0;
  u.aid = aid;
  u.docid = text(a.docid);
  u.name = name;
  o = attrsOf(attrs, s->user, &u.attrs);
  if (!o.good()) return o;
  if (u.kind != Kind::kMemberIndex) {
    st = store_->beginData(aid, &u.file);
    if (!st.ok()) return Outcome::of(st);
  }
  *handle = s->next++;
  s->uploads[*handle] = std::move(u);
  return Outcome::ok();
}

Outcome RpcService::write(const dsrpc_write_args& a) {
  Outcome o;
  Session* s = session(a.session, &o);
  if (!s) return o;
  auto it = s->uploads.find(a.handle);
  if (it == s->uploads.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE,
                          "handle " + std::to_string(a.handle) + " is not open");
  Upload& u = it->second;
  if (a.offset != u.written) {
    Outcome gap = Outcome::error(DSRPC_ERR_SEQUENCE, "data at offset " + std::to_string(a.offset) +
                                                         ", expected " + std::to_string(u.written) +
                                                         "; the component is discarded");
    s->uploads.erase(it);
    return gap;
  }
  bool written = true;
  if (!u.file) {
    // An index: only its first bytes matter, the rest makes it too long.
    size_t room = kMaxIndexText + 1 - std::min(u.record.size(), kMaxIndexText + 1);
    u.record.append(a.data.data_val, std::min<size_t>(room, a.data.data_len));
  }
  // In pieces: large single writes are slower into the page cache.
  for (u_int at = 0; u.file && written && at < a.data.data_len; at += kWritePiece)
    written =
        u.file->write(a.data.data_val + at, std::min<u_int>(kWritePiece, a.data.data_len - at));
  if (!written) {
    std::string why = u.file->lastError();
    s->uploads.erase(it);
    return Outcome::error(DSRPC_ERR_IO, "cannot write the data: " + why);
  }
  // Every kind is hashed: appends and meta document members are checked
  // against the client's digest too.
  if (!u.sha) u.sha = std::make_unique<Sha256>();
  u.sha->update(a.data.data_val, a.data.data_len);
  u.written += a.data.data_len;
  return Outcome::ok();
}

Outcome RpcService::close(const char* token, int handle, int commitWanted,
                          const dsrpc_digest* claimed) {
  Outcome o;
  Session* s = session(token, &o);
  if (!s) return o;
  auto it = s->uploads.find(handle);
  if (it == s->uploads.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE, "handle " + std::to_string(handle) + " is not open");
  // From here on the upload goes; what it wrote is stored only by commit().
  Upload u = std::move(it->second);
  s->uploads.erase(it);
  if (!commitWanted) return Outcome::ok();
  std::string sent;
  if (claimed && !digestfield::toHex(claimed->dsrpc_digest_val, claimed->dsrpc_digest_len, &sent))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "the digest of component '" + u.name +
                                                  "' is not 32 bytes long; nothing stored");
  if (u.expected >= 0 && u.expected != u.written)
    return Outcome::error(DSRPC_ERR_SEQUENCE, "component '" + u.name + "' announced " +
                                                  std::to_string(u.expected) + " bytes but got " +
                                                  std::to_string(u.written) + "; nothing stored");
  u.received = u.sha ? u.sha->finish() : Sha256().finish();
  if (!sent.empty() && sent != u.received) {
    logLine("data of component '" + printable(u.name, 100) + "' of document '" +
            printable(u.docid, 100) + "' does not match its SHA-256; nothing stored");
    return Outcome::error(DSRPC_ERR_DIGEST, "the data received for component '" + u.name +
                                                "' does not match its SHA-256; nothing stored");
  }
  return commit(s, &u);
}

Outcome RpcService::commit(Session* s, Upload* u) {
  StoreStatus st;
  switch (u->kind) {
    case Kind::kComponent: {
      // The digest kept at rest, as for uploads over HTTP.
      st =
          store_->commitComponent(u->aid, u->docid, u->name, u->file.get(), u->received, u->create);
      if (st.ok()) {
        auto d = s->docs.find(u->descriptor);
        if (d != s->docs.end()) d->second.written.push_back(u->name);
      }
      return audited(Outcome::of(st), st.created ? "create" : "update", u->aid, u->docid, u->name,
                     u->written, u->received);
    }
    case Kind::kAppend:
      return audited(Outcome::of(store_->commitAppend(u->aid, u->docid, u->name, u->file.get())),
                     "append", u->aid, u->docid, u->name, u->written, u->received);
    case Kind::kMetaData: {
      auto d = s->docs.find(u->descriptor);
      if (d == s->docs.end()) return Outcome::error(DSRPC_ERR_SEQUENCE, "the document is closed");
      d->second.metaData = std::move(u->file);
      d->second.metaType = u->type;
      d->second.metaAttrs = u->attrs;
      return Outcome::ok();
    }
    case Kind::kMetaIndex: {
      auto d = s->docs.find(u->descriptor);
      if (d == s->docs.end() || !d->second.metaData)
        return Outcome::error(DSRPC_ERR_SEQUENCE, "META_DOCUMENT_INDEX without META_DOCUMENT");
      OpenDoc& doc = d->second;
      const std::string& indexText = u->record;
      const size_t header = metaindex::kHeaderLength;
      metaindex::Record first;
      if (indexText.size() > kMaxIndexText ||
          indexText.compare(0, header, metaindex::kHeader) != 0 || indexText.size() < header ||
          !metaindex::parseRecord(indexText.data() + header, indexText.size() - header, &first) ||
          first.index != 1 || first.offset != 0 || first.length != doc.metaData->size())
        return Outcome::error(DSRPC_ERR_PROTOCOL,
                              "the index of a new meta document must be the "
                              "header and the record of its first member");
      CompMeta meta = doc.metaAttrs;
      meta.type = doc.metaType;
      int64_t size = doc.metaData->size();
      st = store_->commitMember(doc.aid, doc.docid, 1, meta, doc.metaData.get());
      if (st.ok()) doc.metaData.reset();
      return audited(Outcome::of(st), "member", doc.aid, doc.docid, "1", size);
    }
    case Kind::kMemberData:
      s->pending[u->aid + "/" + u->docid] = PendingMember{std::move(u->file), u->attrs};
      return Outcome::ok();
    case Kind::kMemberIndex: {
      auto p = s->pending.find(u->aid + "/" + u->docid);
      if (p == s->pending.end())
        return Outcome::error(DSRPC_ERR_SEQUENCE, "an index record without member data");
      std::unique_ptr<UploadSink> data = std::move(p->second.data);
      CompMeta attrs = p->second.attrs;
      s->pending.erase(p);
      const std::string& rec = u->record;
      metaindex::Record r;
      if (!metaindex::parseRecord(rec.data(), rec.size(), &r) || r.length != data->size())
        return Outcome::error(DSRPC_ERR_PROTOCOL,
                              "malformed index record, or its length differs "
                              "from the member data");
      CompMeta meta;
      int64_t size = 0;
      st = store_->compStatus(u->aid, u->docid, kDataName, &meta, &size);
      if (!st.ok()) return Outcome::of(st);
      if (r.offset != size)
        return Outcome::error(DSRPC_ERR_SEQUENCE,
                              "index record at offset " + std::to_string(r.offset) + ", but " +
                                  kDataName + " holds " + std::to_string(size) + " bytes");
      return audited(
          Outcome::of(store_->commitMember(u->aid, u->docid, r.index, attrs, data.get())), "member",
          u->aid, u->docid, std::to_string(r.index), data->size());
    }
  }
  return Outcome::error(DSRPC_ERR_IO, "unknown upload");
}

Outcome RpcService::read(const dsrpc_read_args& a, int64_t* size, std::string* digest,
                         std::vector<char>* buffer) {
  std::string aid;
  Outcome o = sessionDoc(a.session, a.docid, &aid);
  if (!o.good()) return o;
  if (a.offset < 0 || a.length < 0 || a.length > DSRPC_MAX_CHUNK)
    return Outcome::error(DSRPC_ERR_ARGUMENT, "bad offset or length");
  std::unique_ptr<ComponentReader> h;
  StoreStatus st = store_->openRead(aid, text(a.docid), text(a.name), &h);
  if (!st.ok()) return Outcome::of(st);
  *size = h->length();
  *digest = h->digest();
  int64_t want = std::min<int64_t>(a.length, std::max<int64_t>(0, h->length() - a.offset));
  buffer->resize(static_cast<size_t>(want));
  if (want > 0 && !h->read(a.offset, buffer->data(), static_cast<size_t>(want)))
    return Outcome::error(DSRPC_ERR_IO,
                          "cannot read component '" + text(a.name) + "': " + h->lastError());
  return Outcome::ok();
}

Outcome RpcService::compInfo(const dsrpc_comp_status_args& a, CompMeta* meta, int64_t* size) {
  std::string aid;
  Outcome o = sessionDoc(a.session, a.docid, &aid);
  if (o.good()) o = Outcome::of(store_->compStatus(aid, text(a.docid), text(a.name), meta, size));
  return o;
}

// ---- the procedures ------------------------------------------------------

// Each procedure with the least role that may call it (checked by
// session()). The administration program answers before a logon, as the
// clients ask it for the archives first; it changes nothing.

const RpcService::Procedure RpcService::kWcProcedures[] = {
    {0, "NULL", Role::kAnyone, &RpcService::nullProc},
    {WC_LOGON_START, "WC_LOGON_START", Role::kAnyone, &RpcService::wcLogonStart},
    {WC_LOGON_FINISH, "WC_LOGON_FINISH", Role::kAnyone, &RpcService::wcLogonFinish},
    {WC_LOGOFF, "WC_LOGOFF", Role::kRead, &RpcService::wcLogoff},
    {WC_DOC_OPEN, "WC_DOC_OPEN", Role::kWrite, &RpcService::wcDocOpen},
    {WC_DOC_CLOSE, "WC_DOC_CLOSE", Role::kWrite, &RpcService::wcDocClose},
    {WC_DOC_CLEANUP, "WC_DOC_CLEANUP", Role::kWrite, &RpcService::wcDocCleanup},
    {WC_SET_ATTRIBUTE, "WC_SET_ATTRIBUTE", Role::kWrite, &RpcService::wcSetAttribute},
    {WC_COMP_CREATE, "WC_COMP_CREATE", Role::kWrite, &RpcService::wcCompCreate},
    {WC_APPEND_OPEN, "WC_APPEND_OPEN", Role::kWrite, &RpcService::wcAppendOpen},
    {WC_WRITE, "WC_WRITE", Role::kWrite, &RpcService::wcWrite},
    {WC_CLOSE, "WC_CLOSE", Role::kWrite, &RpcService::wcClose},
    {WC_RESERVE, "WC_RESERVE", Role::kWrite, &RpcService::wcReserve},
    {WC_DELETE, "WC_DELETE", Role::kAdmin, &RpcService::wcDelete},
    {WC_LOCK, "WC_LOCK", Role::kAdmin, &RpcService::wcLock},
    {WC_CLOSE_DIGEST, "WC_CLOSE_DIGEST", Role::kWrite, &RpcService::wcCloseDigest},
    {WC_COMP_CREATE_ATTRS, "WC_COMP_CREATE_ATTRS", Role::kWrite, &RpcService::wcCompCreateAttrs},
    {WC_APPEND_OPEN_ATTRS, "WC_APPEND_OPEN_ATTRS", Role::kWrite, &RpcService::wcAppendOpenAttrs},
};

const RpcService::Procedure RpcService::kRcProcedures[] = {
    {0, "NULL", Role::kAnyone, &RpcService::nullProc},
    {RC_VERSION, "RC_VERSION", Role::kAnyone, &RpcService::rcVersion},
    {RC_ATTACH, "RC_ATTACH", Role::kRead, &RpcService::rcAttach},
    {RC_READ, "RC_READ", Role::kRead, &RpcService::rcRead},
    {RC_COMP_STATUS, "RC_COMP_STATUS", Role::kRead, &RpcService::rcCompStatus},
    {RC_DOC_STATUS, "RC_DOC_STATUS", Role::kRead, &RpcService::rcDocStatus},
    {RC_LIST_COMPS, "RC_LIST_COMPS", Role::kRead, &RpcService::rcListComps},
    {RC_ATTRIBUTES, "RC_ATTRIBUTES", Role::kRead, &RpcService::rcAttributes},
    {RC_SEARCH, "RC_SEARCH", Role::kRead, &RpcService::rcSearch},
    {RC_CACHE, "RC_CACHE", Role::kRead, &RpcService::rcCache},
    {RC_COMP_INFO, "RC_COMP_INFO", Role::kRead, &RpcService::rcCompInfo},
    {RC_READ_DIGEST, "RC_READ_DIGEST", Role::kRead, &RpcService::rcReadDigest},
    {RC_LIST_DOCS, "RC_LIST_DOCS", Role::kRead, &RpcService::rcListDocs},
};

const RpcService::Procedure RpcService::kAdmsProcedures[] = {
    {0, "NULL", Role::kAnyone, &RpcService::nullProc},
    {ADMS_COMMAND, "ADMS_COMMAND", Role::kAnyone, &RpcService::admsCommand},
};

const RpcService::Procedure* RpcService::find(rpcprog_t program, rpcproc_t proc) {
  auto pick = [proc](const Procedure* table, size_t n) -> const Procedure* {
    for (size_t i = 0; i < n; ++i)
      if (table[i].proc == proc) return &table[i];
    return nullptr;
  };
  if (program == DSRPC_WC_PROGRAM) return pick(kWcProcedures, std::size(kWcProcedures));
  if (program == DSRPC_RC_PROGRAM) return pick(kRcProcedures, std::size(kRcProcedures));
  if (program == DSRPC_ADMS_PROGRAM) return pick(kAdmsProcedures, std::size(kAdmsProcedures));
  return nullptr;
}

std::string RpcService::procName(rpcprog_t program, rpcproc_t proc) {
  const Procedure* p = find(program, proc);
  return p ? p->name : "other";
}

void RpcService::call(rpcprog_t program, rpcproc_t proc, RpcCall* x) {
  callUser_.clear();
  const Procedure* p = find(program, proc);
  calling_ = p;
  if (p)
    (this->*p->handler)(x);
  else
    callNoProc(x);
  calling_ = nullptr;
}

Outcome RpcService::sessionDoc(const char* token, const char* docid, std::string* aid) {
  Outcome o;
  if (session(token, &o)) o = findDoc(docid, aid);
  return o;
}

void RpcService::nullProc(RpcCall* x) { callReply(x, (xdrproc_t)xdrNothing, nullptr); }

void RpcService::wcLogonStart(RpcCall* x) {
  serve<dsrpc_logon_start_args, dsrpc_logon_start_res>(
      x, (xdrproc_t)xdr_dsrpc_logon_start_args, (xdrproc_t)xdr_dsrpc_logon_start_res,
      [&](auto& a, auto* r, Reply* reply) {
        r->server_first = kEmpty;
        setStatus(&r->st, reply, logonStart(a, r, reply));
      });
}

void RpcService::wcLogonFinish(RpcCall* x) {
  serve<dsrpc_logon_finish_args, dsrpc_logon_finish_res>(
      x, (xdrproc_t)xdr_dsrpc_logon_finish_args, (xdrproc_t)xdr_dsrpc_logon_finish_res,
      [&](auto& a, auto* r, Reply* reply) {
        r->server_final = kEmpty;
        setStatus(&r->st, reply, logonFinish(a, r, reply));
      });
}

void RpcService::wcLogoff(RpcCall* x) {
  serve<dsrpc_session_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_session_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        Outcome o;
        if (session(a.session, &o)) sessions_.erase(std::string(a.session, DSRPC_SESSION_SIZE));
        setStatus(r, reply, o);
      });
}

void RpcService::wcDocOpen(RpcCall* x) {
  serve<dsrpc_doc_open_args, dsrpc_doc_open_res>(x, (xdrproc_t)xdr_dsrpc_doc_open_args,
                                                 (xdrproc_t)xdr_dsrpc_doc_open_res,
                                                 [&](auto& a, auto* r, Reply* reply) {
                                                   r->docid = kEmpty;
                                                   setStatus(&r->st, reply, docOpen(a, r, reply));
                                                 });
}

void RpcService::wcDocClose(RpcCall* x) { closeDocCall(x, false); }
void RpcService::wcDocCleanup(RpcCall* x) { closeDocCall(x, true); }

void RpcService::closeDocCall(RpcCall* x, bool cleanup) {
  serve<dsrpc_descriptor_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_descriptor_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) { setStatus(r, reply, docClose(a, cleanup)); });
}

void RpcService::wcSetAttribute(RpcCall* x) {
  serve<dsrpc_set_attribute_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_set_attribute_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) { setStatus(r, reply, setAttribute(a)); });
}

void RpcService::wcCompCreate(RpcCall* x) {
  serve<dsrpc_comp_create_args, dsrpc_handle_res>(
      x, (xdrproc_t)xdr_dsrpc_comp_create_args, (xdrproc_t)xdr_dsrpc_handle_res,
      [&](auto& a, auto* r, Reply* reply) {
        setStatus(&r->st, reply, compCreate(a, nullptr, &r->handle));
      });
}

void RpcService::wcCompCreateAttrs(RpcCall* x) {
  serve<dsrpc_comp_create_attrs_args, dsrpc_handle_res>(
      x, (xdrproc_t)xdr_dsrpc_comp_create_attrs_args, (xdrproc_t)xdr_dsrpc_handle_res,
      [&](auto& a, auto* r, Reply* reply) {
        setStatus(&r->st, reply, compCreate(a.create, &a.attrs, &r->handle));
      });
}

void RpcService::wcAppendOpen(RpcCall* x) {
  serve<dsrpc_append_open_args, dsrpc_handle_res>(
      x, (xdrproc_t)xdr_dsrpc_append_open_args, (xdrproc_t)xdr_dsrpc_handle_res,
      [&](auto& a, auto* r, Reply* reply) {
        setStatus(&r->st, reply, appendOpen(a, nullptr, &r->handle));
      });
}

void RpcService::wcAppendOpenAttrs(RpcCall* x) {
  serve<dsrpc_append_open_attrs_args, dsrpc_handle_res>(
      x, (xdrproc_t)xdr_dsrpc_append_open_attrs_args, (xdrproc_t)xdr_dsrpc_handle_res,
      [&](auto& a, auto* r, Reply* reply) {
        setStatus(&r->st, reply, appendOpen(a.open, &a.attrs, &r->handle));
      });
}

void RpcService::wcWrite(RpcCall* x) {
  serve<dsrpc_write_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_write_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) { setStatus(r, reply, write(a)); });
}

void RpcService::wcClose(RpcCall* x) {
  serve<dsrpc_close_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_close_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        setStatus(r, reply, close(a.session, a.handle, a.commit, nullptr));
      });
}

void RpcService::wcCloseDigest(RpcCall* x) {
  serve<dsrpc_close_digest_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_close_digest_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        setStatus(r, reply, close(a.session, a.handle, a.commit, &a.digest));
      });
}

void RpcService::wcReserve(RpcCall* x) {
  serve<dsrpc_reserve_args, dsrpc_docid_res>(
      x, (xdrproc_t)xdr_dsrpc_reserve_args, (xdrproc_t)xdr_dsrpc_docid_res,
      [&](auto& a, auto* r, Reply* reply) {
        r->docid = kEmpty;
        Outcome o;
        if (session(a.session, &o)) {
          std::string aid = text(a.archiv_id), id;
          if (aid.empty() && !store_->archives().empty()) aid = store_->archives().front().id;
          o = audited(Outcome::of(store_->reserveDocId(aid, "", &id)), "reserve", aid, id, "");
          if (o.good()) r->docid = reply->keep(id);
        }
        setStatus(&r->st, reply, o);
      });
}

void RpcService::wcDelete(RpcCall* x) {
  serve<dsrpc_doc_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_doc_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        std::string aid;
        Outcome o = sessionDoc(a.session, a.docid, &aid);
        if (o.good())
          o = audited(Outcome::of(text(a.name).empty()
                                      ? store_->deleteDoc(aid, text(a.docid))
                                      : store_->deleteComp(aid, text(a.docid), text(a.name))),
                      "delete", aid, text(a.docid), text(a.name));
        setStatus(r, reply, o);
      });
}

void RpcService::wcLock(RpcCall* x) {
  serve<dsrpc_lock_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_lock_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        std::string aid;
        Outcome o = sessionDoc(a.session, a.docid, &aid);
        if (o.good())
          o = audited(Outcome::of(store_->setLock(aid, text(a.docid), a.mode == 1)),
                      a.mode == 1 ? "lock" : "unlock", aid, text(a.docid), "");
        setStatus(r, reply, o);
      });
}

void RpcService::rcVersion(RpcCall* x) {
  if (!callArgs(x, (xdrproc_t)xdrNothing, nullptr)) {
    callDecodeError(x);
    return;
  }
  dsrpc_version_res res;
  memset(&res, 0, sizeof res);
  Reply reply;
  res.text_version = reply.keep(kVersionText);
  setStatus(&res.st, &reply, Outcome::ok());
  callReply(x, (xdrproc_t)xdr_dsrpc_version_res, reinterpret_cast<caddr_t>(&res));
}

void RpcService::rcAttach(RpcCall* x) {
  serve<dsrpc_session_args, dsrpc_status>(x, (xdrproc_t)xdr_dsrpc_session_args,
                                          (xdrproc_t)xdr_dsrpc_status,
                                          [&](auto& a, auto* r, Reply* reply) {
                                            Outcome o;
                                            session(a.session, &o);
                                            setStatus(r, reply, o);
                                          });
}

void RpcService::rcRead(RpcCall* x) {
  std::vector<char> buffer;
  serve<dsrpc_read_args, dsrpc_read_res>(x, (xdrproc_t)xdr_dsrpc_read_args,
                                         (xdrproc_t)xdr_dsrpc_read_res,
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
}

void RpcService::rcReadDigest(RpcCall* x) {
  std::vector<char> buffer;
  serve<dsrpc_read_args, dsrpc_read_digest_res>(
      x, (xdrproc_t)xdr_dsrpc_read_args, (xdrproc_t)xdr_dsrpc_read_digest_res,
      [&](auto& a, auto* r, Reply* reply) {
        int64_t size = 0;
        std::string digest;
        Outcome o = read(a, &size, &digest, &buffer);
        if (o.good()) {
          r->size = size;
          std::string bytes = digestfield::toBytes(digest);
          r->digest.dsrpc_digest_len = static_cast<u_int>(bytes.size());
          r->digest.dsrpc_digest_val = reply->keep(bytes);
          r->data.data_len = static_cast<u_int>(buffer.size());
          r->data.data_val = buffer.data();
        }
        setStatus(&r->st, reply, o);
      });
}

void RpcService::rcCompStatus(RpcCall* x) {
  serve<dsrpc_comp_status_args, dsrpc_comp_status_res>(x, (xdrproc_t)xdr_dsrpc_comp_status_args,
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
}

void RpcService::rcCompInfo(RpcCall* x) {
  serve<dsrpc_comp_status_args, dsrpc_comp_info_res>(
      x, (xdrproc_t)xdr_dsrpc_comp_status_args, (xdrproc_t)xdr_dsrpc_comp_info_res,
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
}

// RC_DOC_STATUS, RC_LIST_COMPS and RC_ATTRIBUTES all come from the
// document's status.
Outcome RpcService::docInfo(const dsrpc_doc_args& a, DocInfo* info) {
  std::string aid;
  Outcome o = sessionDoc(a.session, a.docid, &aid);
  if (o.good()) o = Outcome::of(store_->docStatus(aid, text(a.docid), info));
  return o;
}

void RpcService::rcDocStatus(RpcCall* x) {
  serve<dsrpc_doc_args, dsrpc_doc_status_res>(x, (xdrproc_t)xdr_dsrpc_doc_args,
                                              (xdrproc_t)xdr_dsrpc_doc_status_res,
                                              [&](auto& a, auto* r, Reply* reply) {
                                                r->type = kEmpty;
                                                DocInfo info;
                                                Outcome o = docInfo(a, &info);
                                                if (o.good()) {
                                                  r->flags = 0;
                                                  r->created = info.created;
                                                  r->type = reply->keep(info.type);
                                                }
                                                setStatus(&r->st, reply, o);
                                              });
}

void RpcService::rcListComps(RpcCall* x) {
  std::vector<char*> names;
  serve<dsrpc_doc_args, dsrpc_names_res>(x, (xdrproc_t)xdr_dsrpc_doc_args,
                                         (xdrproc_t)xdr_dsrpc_names_res,
                                         [&](auto& a, auto* r, Reply* reply) {
                                           DocInfo info;
                                           Outcome o = docInfo(a, &info);
                                           if (o.good()) {
                                             for (const auto& c : info.comps)
                                               names.push_back(reply->keep(c.name));
                                             r->names.names_len = static_cast<u_int>(names.size());
                                             r->names.names_val = names.data();
                                           }
                                           setStatus(&r->st, reply, o);
                                         });
}

void RpcService::rcAttributes(RpcCall* x) {
  std::vector<dsrpc_attribute> attrs;
  serve<dsrpc_doc_args, dsrpc_attributes_res>(
      x, (xdrproc_t)xdr_dsrpc_doc_args, (xdrproc_t)xdr_dsrpc_attributes_res,
      [&](auto& a, auto* r, Reply* reply) {
        DocInfo info;
        Outcome o = docInfo(a, &info);
        // With a component name: its retention end instead of the
        // document's.
        int64_t until = info.retainUntil;
        if (o.good() && a.name && a.name[0]) {
          std::string aid;
          CompMeta meta;
          int64_t size = 0;
          o = findDoc(a.docid, &aid);
          if (o.good())
            o = Outcome::of(store_->compStatus(aid, text(a.docid), text(a.name), &meta, &size));
          until = meta.retainUntil;
        }
        auto add = [&](const char* name, const std::string& value) {
          attrs.push_back({reply->keep(name), reply->keep(value)});
        };
        if (o.good()) {
          if (!info.type.empty()) add("TYPE", info.type);
          add("LOCKED", info.locked ? "1" : "0");
          add("RETAIN_UNTIL", std::to_string(until));
          r->attributes.attributes_len = static_cast<u_int>(attrs.size());
          r->attributes.attributes_val = attrs.data();
        }
        setStatus(&r->st, reply, o);
      });
}

void RpcService::rcListDocs(RpcCall* x) {
  std::vector<dsrpc_doc_entry> entries;
  serve<dsrpc_list_docs_args, dsrpc_list_docs_res>(
      x, (xdrproc_t)xdr_dsrpc_list_docs_args, (xdrproc_t)xdr_dsrpc_list_docs_res,
      [&](auto& a, auto* r, Reply* reply) {
        r->next = kEmpty;
        Outcome o;
        if (!session(a.session, &o)) {
          setStatus(&r->st, reply, o);
          return;
        }
        ListFilter filter;
        filter.after = text(a.after);
        filter.since = a.since;
        filter.until = a.until;
        filter.type = text(a.type);
        filter.limit = a.limit;
        std::vector<ListedDoc> docs;
        std::string next;
        o = Outcome::of(listDocumentPage(store_, text(a.archiv_id), filter, &docs, &next));
        if (o.good()) {
          for (const ListedDoc& d : docs) {
            dsrpc_doc_entry e;
            e.docid = reply->keep(d.id);
            e.created = d.created;
            e.type = reply->keep(d.type);
            e.flags = (d.reserved ? DSRPC_DOC_RESERVED : 0) | (d.locked ? DSRPC_DOC_LOCKED : 0);
            e.retain_until = d.retainUntil;
            entries.push_back(e);
          }
          r->docs.docs_len = static_cast<u_int>(entries.size());
          r->docs.docs_val = entries.data();
          r->next = reply->keep(next);
        }
        setStatus(&r->st, reply, o);
      });
}

void RpcService::rcSearch(RpcCall* x) {
  std::vector<int64_t> hits;
  serve<dsrpc_search_args, dsrpc_search_res>(
      x, (xdrproc_t)xdr_dsrpc_search_args, (xdrproc_t)xdr_dsrpc_search_res,
      [&](auto& a, auto* r, Reply* reply) {
        std::string aid;
        Outcome o = sessionDoc(a.session, a.docid, &aid);
        if (o.good()) {
          int max = a.max_hits <= 0 || a.max_hits > kMaxSearchHits ? kMaxSearchHits : a.max_hits;
          o = Outcome::of(store_->search(aid, text(a.docid), text(a.name), text(a.pattern), a.from,
                                         max, &hits));
          if (o.good() && a.to >= 0) {
            size_t keep = 0;
            while (keep < hits.size() && hits[keep] < a.to) ++keep;
            hits.resize(keep);
          }
          if (o.good()) {
            r->offsets.offsets_len = static_cast<u_int>(hits.size());
            r->offsets.offsets_val = reinterpret_cast<quad_t*>(hits.data());
          }
        }
        setStatus(&r->st, reply, o);
      });
}

void RpcService::rcCache(RpcCall* x) {
  serve<dsrpc_doc_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_doc_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        // Everything is on disk already; only the component's presence is
        // checked.
        std::string aid;
        Outcome o = sessionDoc(a.session, a.docid, &aid);
        if (o.good()) {
          CompMeta meta;
          int64_t size = 0;
          o = Outcome::of(store_->compStatus(aid, text(a.docid), text(a.name), &meta, &size));
        }
        setStatus(r, reply, o);
      });
}

void RpcService::admsCommand(RpcCall* x) {
  serve<dsrpc_adms_args, dsrpc_adms_res>(
      x, (xdrproc_t)xdr_dsrpc_adms_args, (xdrproc_t)xdr_dsrpc_adms_res,
      [&](auto& a, auto* r, Reply* reply) {
        int status = 0;
        std::string answer = adms_->answer(text(a.command), &status);
        if (answer.size() > DSRPC_MAX_ANSWER) {
          r->answer = kEmpty;
          setStatus(&r->st, reply, Outcome::error(DSRPC_ERR_LIMIT, "answer too long"));
          return;
        }
        r->status = status;
        r->answer = reply->keep(answer);
        setStatus(&r->st, reply, Outcome::ok());
      });
}

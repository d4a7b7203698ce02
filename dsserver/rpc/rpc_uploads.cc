// The changes of the RPC write component (rpc_service.h): documents opened
// and closed, components written in chunks and committed, appends, meta
// documents (their index records translated into members of the store),
// reservations, deletes and locks.
#include <algorithm>

#include "dsserver/front/log_text.h"
#include "dsserver/rpc/rpc_serve.h"
#include "dsserver/rpc/rpc_service.h"
#include "libdswire/digest.h"
#include "libdswire/digest_field.h"
#include "libdswire/dsrpc_prot.h"
#include "libdswire/meta_index.h"
#include "libdswire/wire.h"

using namespace rpcserve;

namespace {

using metaindex::kDataName;
using metaindex::kIndexName;
// write() keeps at most one byte more than this of an index, so commit can tell a text that fits
// from one that is too long.
constexpr size_t kMaxIndexText = 4096;  // the index of a new meta document
// Caps both the open documents and the uploads in progress of one session, each counted
// separately.
constexpr size_t kMaxOpenPerSession = 64;
constexpr int kMaxCharset = 64;
// Size of each piece a single write call is split into on its way to the file.
constexpr u_int kWritePiece = 256 * 1024;

// Not there: no such archive, document or component.
bool missing(const StoreStatus& s) {
  // Used where a component already gone counts as done, as in a cleanup.
  return s.error == StoreError::kUnknownArchive || s.error == StoreError::kNoDocument ||
         s.error == StoreError::kNoComponent;
}

// The attributes a component is stored with, as an HTTP upload gives them:
// those the client sent, else the session's user and "dsrpc". A retention
// period the store would refuse is refused before any data comes.
Outcome attrsOf(const dsrpc_comp_attrs* a, const std::string& user, CompMeta* meta) {
  *meta = CompMeta();
  // Defaults are set before `a` is looked at, so a call without attributes still stores a user and
  // an application.
  meta->user = user;
  meta->application = "dsrpc";
  if (!a) return Outcome::ok();
  meta->appType = text(a->app_type);
  meta->timestamp = text(a->timestamp);
  meta->retention = text(a->retention);
  meta->storageTier = text(a->storage_tier);
  // An empty user or application from the client does not override the default.
  if (a->user && a->user[0]) meta->user = a->user;
  if (a->application && a->application[0]) meta->application = a->application;
  // The start time 0 and `until` serve only to check that the period parses; neither is kept.
  int64_t until = 0;
  if (!Store::retentionEnd(meta->retention, 0, &until))
    return Outcome::error(DSRPC_ERR_ARGUMENT,
                          "malformed retention period '" + meta->retention + "'");
  return Outcome::ok();
}

}  // namespace

// The session is looked up first, then the archive, mode and per-session limit are checked, then
// the document is reserved or found. Descriptors come from the same s->next counter as upload
// handles, so within a session a descriptor and a handle are distinct numbers.
Outcome RpcService::docOpen(RpcCall* x, const dsrpc_doc_open_args& a, dsrpc_doc_open_res* r,
                            Reply* reply) {
  Outcome o;
  SessionRef s = session(x, a.session, &o);
  if (!s) return o;
  std::string aid = text(a.archiv_id), docid = text(a.docid);
  if (!wire::isArchiveId(aid) || !store_->hasArchive(aid))
    return Outcome::error(DSRPC_ERR_UNKNOWN_ARCHIVE, "unknown archive '" + aid + "'");
  if (a.mode != DS_CREAT && a.mode != DS_OPEN)
    return Outcome::error(DSRPC_ERR_ARGUMENT, "bad open mode " + std::to_string(a.mode));
  if (s->docs.size() >= kMaxOpenPerSession)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many open documents");
  OpenDoc doc;
  // Any attribute pair TYPE=MTA, matched case-sensitively, makes this a meta document, which
  // changes which components compCreate accepts.
  for (u_int i = 0; i < a.attributes.attributes_len; ++i)
    if (text(a.attributes.attributes_val[i].name) == "TYPE" &&
        text(a.attributes.attributes_val[i].value) == "MTA")
      doc.meta = true;
  if (a.mode == DS_CREAT) {
    // `docid` goes in as the client's wish and comes back as the id actually reserved.
    StoreStatus st = store_->reserveDocId(aid, docid, &docid);
    if (!st.ok()) return Outcome::of(st);
    Outcome recorded = audited(x, Outcome::ok(), "reserve", aid, docid, "");
    if (!recorded.good()) return recorded;
    // `created` makes a later cleanup delete the whole document instead of only the components
    // written through this descriptor.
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
  // The reply points at a string that reply->keep holds, not at `docid`, which ends with this
  // call.
  r->docid = reply->keep(docid);
  return Outcome::ok();
}

// Drops the descriptor and every upload opened under it. A plain close only checks that a meta
// document is not left with data but no index; a cleanup undoes what this descriptor stored.
Outcome RpcService::docClose(RpcCall* x, const dsrpc_descriptor_args& a, bool cleanup) {
  Outcome o;
  SessionRef s = session(x, a.session, &o);
  if (!s) return o;
  auto it = s->docs.find(a.descriptor);
  if (it == s->docs.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE,
                          "document descriptor " + std::to_string(a.descriptor) + " is not open");
  // Moved out before the erase, since the map entry goes with it.
  OpenDoc doc = std::move(it->second);
  s->docs.erase(it);
  for (auto u = s->uploads.begin(); u != s->uploads.end();)
    u = u->second.descriptor == a.descriptor ? s->uploads.erase(u) : std::next(u);
  if (!cleanup) {
    // metaData is cleared only when the index is committed, so it is still set only when the data
    // arrived without its index.
    if (doc.meta && doc.metaData)
      return Outcome::error(DSRPC_ERR_SEQUENCE, "meta document '" + doc.docid +
                                                    "' closed without its index; nothing stored");
    return Outcome::ok();
  }
  StoreStatus st;
  Outcome recorded;
  if (doc.created) {
    st = store_->deleteDoc(doc.aid, doc.docid);
    if (st.ok()) recorded = audited(x, Outcome::ok(), "delete", doc.aid, doc.docid, "");
  } else {
    // Only components committed through this descriptor are listed in `written`; others of the
    // same document are left alone.
    for (const auto& name : doc.written) {
      st = store_->deleteComp(doc.aid, doc.docid, name);
      if (st.ok()) recorded = audited(x, Outcome::ok(), "delete", doc.aid, doc.docid, name);
      // Stops at the first audit failure or real store error; a component already missing does not
      // stop the loop.
      if (!recorded.good() || (!st.ok() && !missing(st))) break;
    }
  }
  if (!recorded.good()) return recorded;
  if (!st.ok() && !missing(st)) return Outcome::of(st);
  logLine(x, "cleaned up document '" + printable(doc.docid, 100) + "'");
  return Outcome::ok();
}

Outcome RpcService::setAttribute(RpcCall* x, const dsrpc_set_attribute_args& a) {
  Outcome o;
  SessionRef s = session(x, a.session, &o);
  if (!s) return o;
  auto it = s->docs.find(a.descriptor);
  if (it == s->docs.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE,
                          "document descriptor " + std::to_string(a.descriptor) + " is not open");
  std::string attribute = text(a.attribute), name = text(a.name);
  // Only the charset is kept, per component name; compCreate appends it to that component's type.
  if (attribute != "charset")
    return Outcome::error(DSRPC_ERR_UNSUPPORTED, "attribute '" + attribute + "' is not kept");
  if (!wire::isCompName(name))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "malformed component name");
  std::string value(a.value.value_val, a.value.value_len);
  // Example: "utf-8" passes; "utf 8" fails on the space, and an empty value or one over 64
  // characters fails on length.
  bool good = !value.empty() && value.size() <= kMaxCharset;
  for (char c : value)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':')
      good = false;
  if (!good) return Outcome::error(DSRPC_ERR_ARGUMENT, "malformed charset value");
  it->second.charset[name] = value;
  return Outcome::ok();
}

// The upload is checked against its open document, the attributes are resolved, and a store sink
// is opened; the returned handle is then used by write and close. For a meta document only the
// data component and then the index are accepted, in that order.
Outcome RpcService::compCreate(RpcCall* x, const dsrpc_comp_create_args& a,
                               const dsrpc_comp_attrs* attrs, int* handle) {
  Outcome o;
  SessionRef s = session(x, a.session, &o);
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
  // Example: type "text/plain" with charset "utf-8" becomes "text/plain;charset=utf-8".
  if (cs != doc.charset.end()) u.type += ";charset=" + cs->second;
  u.create = a.mode == DS_CREAT;
  // close compares this with the bytes received only when it is not negative.
  u.expected = a.size;
  o = attrsOf(attrs, s->user, &u.attrs);
  if (!o.good()) return o;
  StoreStatus st;
  if (doc.meta) {
    // The data is accepted only while none is held, and the index only once the data is committed
    // into metaData, so a second data or an early index is refused.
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
    // The flag passed is true for DS_OPEN, that is, when writing over an existing component rather
    // than creating one.
    st = store_->beginComponent(doc.aid, doc.docid, name, meta, !u.create, &u.file);
  }
  if (!st.ok()) return Outcome::of(st);
  *handle = s->next++;
  s->uploads[*handle] = std::move(u);
  return Outcome::ok();
}

// Appends to a document found by id alone, without an open descriptor. For an MTA document the
// data and index names become member uploads; for any other document the component must already
// exist.
Outcome RpcService::appendOpen(RpcCall* x, const dsrpc_append_open_args& a,
                               const dsrpc_comp_attrs* attrs, int* handle) {
  Outcome o;
  SessionRef s = session(x, a.session, &o);
  if (!s) return o;
  if (s->uploads.size() >= kMaxOpenPerSession)
    return Outcome::error(DSRPC_ERR_LIMIT, "too many components being written");
  // Any nonzero fill-up is refused.
  if (a.fillup != 0) return Outcome::error(DSRPC_ERR_UNSUPPORTED, "fill-up is not offered");
  std::string aid, name = text(a.name);
  // findDoc resolves which archive holds the document and returns it in `aid`.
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
  // 0 ties the upload to no open document.
  u.descriptor = 0;
  u.aid = aid;
  u.docid = text(a.docid);
  u.name = name;
  o = attrsOf(attrs, s->user, &u.attrs);
  if (!o.good()) return o;
  // A member index gets no file; write gathers its text in u.record.
  if (u.kind != Kind::kMemberIndex) {
    st = store_->beginData(aid, &u.file);
    if (!st.ok()) return Outcome::of(st);
  }
  *handle = s->next++;
  s->uploads[*handle] = std::move(u);
  return Outcome::ok();
}

// Data must arrive in order: each offset must equal the bytes written so far. Example: after 1000
// bytes, offset 1000 is taken, while offset 500 discards the whole upload and the client must
// begin again.
Outcome RpcService::write(RpcCall* x, const dsrpc_write_args& a) {
  Outcome o;
  SessionRef s = session(x, a.session, &o);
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
    // The error is read before the erase, which destroys the upload and its file.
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

// The upload leaves the session before any check, so every outcome, including a failed check, ends
// it. Without a commit request it is simply discarded. With one, the claimed digest, announced
// size and actual SHA-256 are checked before commit stores anything.
Outcome RpcService::close(RpcCall* x, const char* token, int handle, int commitWanted,
                          const dsrpc_digest* claimed) {
  Outcome o;
  SessionRef s = session(x, token, &o);
  if (!s) return o;
  auto it = s->uploads.find(handle);
  if (it == s->uploads.end())
    return Outcome::error(DSRPC_ERR_SEQUENCE, "handle " + std::to_string(handle) + " is not open");
  // From here on the upload goes; what it wrote is stored only by commit().
  Upload u = std::move(it->second);
  s->uploads.erase(it);
  if (!commitWanted) return Outcome::ok();
  std::string sent;
  // toHex fails on a digest that is not 32 bytes long; a null `claimed` skips the digest check
  // altogether.
  if (claimed && !digestfield::toHex(claimed->dsrpc_digest_val, claimed->dsrpc_digest_len, &sent))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "the digest of component '" + u.name +
                                                  "' is not 32 bytes long; nothing stored");
  if (u.expected >= 0 && u.expected != u.written)
    return Outcome::error(DSRPC_ERR_SEQUENCE, "component '" + u.name + "' announced " +
                                                  std::to_string(u.expected) + " bytes but got " +
                                                  std::to_string(u.written) + "; nothing stored");
  u.received = u.sha ? u.sha->finish() : Sha256().finish();
  // The digests are compared as hex text; no digest sent means no comparison.
  if (!sent.empty() && sent != u.received) {
    logLine(x, "data of component '" + printable(u.name, 100) + "' of document '" +
                   printable(u.docid, 100) + "' does not match its SHA-256; nothing stored");
    return Outcome::error(DSRPC_ERR_DIGEST, "the data received for component '" + u.name +
                                                "' does not match its SHA-256; nothing stored");
  }
  return commit(x, s.get(), &u);
}

// Stores an upload that has passed close's checks, according to its kind. Meta document data and
// member data are only held in the session here; they reach the store when their index arrives.
Outcome RpcService::commit(RpcCall* x, Session* s, Upload* u) {
  StoreStatus st;
  switch (u->kind) {
    case Kind::kComponent: {
      // The digest kept at rest, as for uploads over HTTP.
      st =
          store_->commitComponent(u->aid, u->docid, u->name, u->file.get(), u->received, u->create);
      if (st.ok()) {
        auto d = s->docs.find(u->descriptor);
        // Recorded so that a later cleanup through this descriptor can delete what was written.
        if (d != s->docs.end()) d->second.written.push_back(u->name);
      }
      return audited(x, Outcome::of(st), st.created ? "create" : "update", u->aid, u->docid,
                     u->name, u->written, u->received);
    }
    case Kind::kAppend:
      return audited(x, Outcome::of(store_->commitAppend(u->aid, u->docid, u->name, u->file.get())),
                     "append", u->aid, u->docid, u->name, u->written, u->received);
    case Kind::kMetaData: {
      auto d = s->docs.find(u->descriptor);
      if (d == s->docs.end()) return Outcome::error(DSRPC_ERR_SEQUENCE, "the document is closed");
      // The data file moves into the open document and waits there for the index; nothing is
      // stored yet.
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
      // The size test comes first because write keeps up to one byte over the limit. The single
      // record must describe member 1 at offset 0 covering the whole of the held data.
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
      // Clearing metaData on success is what lets a plain close of this document pass.
      if (st.ok()) doc.metaData.reset();
      return audited(x, Outcome::of(st), "member", doc.aid, doc.docid, "1", size);
    }
    case Kind::kMemberData:
      // Keyed by archive and document; a second data upload for the same document before its index
      // replaces the first.
      s->pending[u->aid + "/" + u->docid] = PendingMember{std::move(u->file), u->attrs};
      return Outcome::ok();
    case Kind::kMemberIndex: {
      auto p = s->pending.find(u->aid + "/" + u->docid);
      if (p == s->pending.end())
        return Outcome::error(DSRPC_ERR_SEQUENCE, "an index record without member data");
      std::unique_ptr<UploadSink> data = std::move(p->second.data);
      CompMeta attrs = p->second.attrs;
      // The pending data is taken out before the record is checked, so a refused index also drops
      // the data.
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
      // The member must start where the data component ends. Example: if META_DOCUMENT holds 5000
      // bytes, the record's offset must be 5000.
      if (r.offset != size)
        return Outcome::error(DSRPC_ERR_SEQUENCE,
                              "index record at offset " + std::to_string(r.offset) + ", but " +
                                  kDataName + " holds " + std::to_string(size) + " bytes");
      return audited(
          x, Outcome::of(store_->commitMember(u->aid, u->docid, r.index, attrs, data.get())),
          "member", u->aid, u->docid, std::to_string(r.index), data->size());
    }
  }
  return Outcome::error(DSRPC_ERR_IO, "unknown upload");
}

void RpcService::wcDocOpen(RpcCall* x) {
  serve<dsrpc_doc_open_args, dsrpc_doc_open_res>(
      x, (xdrproc_t)xdr_dsrpc_doc_open_args, (xdrproc_t)xdr_dsrpc_doc_open_res,
      [&](auto& a, auto* r, Reply* reply) {
        // Set before the call so a refused open still has a string to encode in its reply.
        r->docid = kEmpty;
        setStatus(x, &r->st, reply, docOpen(x, a, r, reply));
      });
}

// A plain close keeps what was stored; the cleanup variant below undoes it.
void RpcService::wcDocClose(RpcCall* x) { closeDocCall(x, false); }
void RpcService::wcDocCleanup(RpcCall* x) { closeDocCall(x, true); }

void RpcService::closeDocCall(RpcCall* x, bool cleanup) {
  serve<dsrpc_descriptor_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_descriptor_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) { setStatus(x, r, reply, docClose(x, a, cleanup)); });
}

void RpcService::wcSetAttribute(RpcCall* x) {
  serve<dsrpc_set_attribute_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_set_attribute_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) { setStatus(x, r, reply, setAttribute(x, a)); });
}

void RpcService::wcCompCreate(RpcCall* x) {
  serve<dsrpc_comp_create_args, dsrpc_handle_res>(
      x, (xdrproc_t)xdr_dsrpc_comp_create_args, (xdrproc_t)xdr_dsrpc_handle_res,
      [&](auto& a, auto* r, Reply* reply) {
        // No attributes: compCreate falls back to the session's user and "dsrpc".
        setStatus(x, &r->st, reply, compCreate(x, a, nullptr, &r->handle));
      });
}

void RpcService::wcCompCreateAttrs(RpcCall* x) {
  serve<dsrpc_comp_create_attrs_args, dsrpc_handle_res>(
      x, (xdrproc_t)xdr_dsrpc_comp_create_attrs_args, (xdrproc_t)xdr_dsrpc_handle_res,
      [&](auto& a, auto* r, Reply* reply) {
        setStatus(x, &r->st, reply, compCreate(x, a.create, &a.attrs, &r->handle));
      });
}

void RpcService::wcAppendOpen(RpcCall* x) {
  serve<dsrpc_append_open_args, dsrpc_handle_res>(
      x, (xdrproc_t)xdr_dsrpc_append_open_args, (xdrproc_t)xdr_dsrpc_handle_res,
      [&](auto& a, auto* r, Reply* reply) {
        setStatus(x, &r->st, reply, appendOpen(x, a, nullptr, &r->handle));
      });
}

void RpcService::wcAppendOpenAttrs(RpcCall* x) {
  serve<dsrpc_append_open_attrs_args, dsrpc_handle_res>(
      x, (xdrproc_t)xdr_dsrpc_append_open_attrs_args, (xdrproc_t)xdr_dsrpc_handle_res,
      [&](auto& a, auto* r, Reply* reply) {
        setStatus(x, &r->st, reply, appendOpen(x, a.open, &a.attrs, &r->handle));
      });
}

void RpcService::wcWrite(RpcCall* x) {
  serve<dsrpc_write_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_write_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) { setStatus(x, r, reply, write(x, a)); });
}

void RpcService::wcClose(RpcCall* x) {
  serve<dsrpc_close_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_close_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        // This form carries no digest, so only the announced size is checked.
        setStatus(x, r, reply, close(x, a.session, a.handle, a.commit, nullptr));
      });
}

void RpcService::wcCloseDigest(RpcCall* x) {
  serve<dsrpc_close_digest_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_close_digest_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        setStatus(x, r, reply, close(x, a.session, a.handle, a.commit, &a.digest));
      });
}

void RpcService::wcReserve(RpcCall* x) {
  serve<dsrpc_reserve_args, dsrpc_docid_res>(
      x, (xdrproc_t)xdr_dsrpc_reserve_args, (xdrproc_t)xdr_dsrpc_docid_res,
      [&](auto& a, auto* r, Reply* reply) {
        r->docid = kEmpty;
        Outcome o;
        if (session(x, a.session, &o)) {
          std::string aid = text(a.archiv_id), id;
          // An empty archive id falls to the store's first archive; the empty id requested lets
          // the store choose one.
          if (aid.empty() && !store_->archives().empty()) aid = store_->archives().front().id;
          o = audited(x, Outcome::of(store_->reserveDocId(aid, "", &id)), "reserve", aid, id, "");
          // The id is put in the reply only when both the reservation and its audit record
          // succeeded.
          if (o.good()) r->docid = reply->keep(id);
        }
        setStatus(x, &r->st, reply, o);
      });
}

void RpcService::wcDelete(RpcCall* x) {
  serve<dsrpc_doc_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_doc_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        std::string aid;
        Outcome o = sessionDoc(x, a.session, a.docid, &aid);
        if (o.good())
          o = audited(x,
                      Outcome::of(text(a.name).empty()
                                      ? store_->deleteDoc(aid, text(a.docid))
                                      : store_->deleteComp(aid, text(a.docid), text(a.name))),
                      "delete", aid, text(a.docid), text(a.name));
        setStatus(x, r, reply, o);
      });
}

void RpcService::wcLock(RpcCall* x) {
  serve<dsrpc_lock_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_lock_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        std::string aid;
        Outcome o = sessionDoc(x, a.session, a.docid, &aid);
        if (o.good())
          o = audited(x, Outcome::of(store_->setLock(aid, text(a.docid), a.mode == 1)),
                      a.mode == 1 ? "lock" : "unlock", aid, text(a.docid), "");
        setStatus(x, r, reply, o);
      });
}

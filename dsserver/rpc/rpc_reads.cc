// The reads of the RPC read component (rpc_service.h): data in chunks,
// the status of components and documents, their lists and attributes,
// search and the paged list of an archive's documents.
#include <algorithm>

#include "dsserver/rpc/rpc_serve.h"
#include "dsserver/rpc/rpc_service.h"
#include "dsserver/store/doc_listing.h"
#include "libdswire/digest_field.h"
#include "libdswire/dsrpc_prot.h"
#include "libdswire/wire.h"

using namespace rpcserve;

namespace {

// Sent by rcVersion, which answers without asking for a session.
const char kVersionText[] = "dsserver RPC document service 1.0 Protvers=1";
// Upper bound on the hits one search returns, also used when a client asks for zero, a negative
// number or more.
constexpr int kMaxSearchHits = 10000;

}  // namespace

// The archive that holds document `docid` (not a meta document member,
// which is no document of its own).
Outcome RpcService::findDoc(const char* docid, std::string* aid) {
  std::string id = text(docid);
  // Checked before any archive is asked, so a malformed id is an argument error and never "not
  // found".
  if (!wire::isDocId(id))
    return Outcome::error(DSRPC_ERR_ARGUMENT, "malformed document id '" + id + "'");
  // Archives are tried in the order archives() gives them, and the first that holds the id is
  // chosen.
  for (const auto& a : store_->archives()) {
    if (store_->hasDocument(a.id, id)) {
      *aid = a.id;
      return Outcome::ok();
    }
  }
  return Outcome::error(DSRPC_NOT_FOUND, "document '" + id + "' not found");
}

Outcome RpcService::sessionDoc(RpcCall* x, const char* token, const char* docid, std::string* aid) {
  Outcome o;
  // session() reports through o, so a bad session comes before any error about the document id.
  // The document is only looked up for an accepted session.
  if (session(x, token, &o)) o = findDoc(docid, aid);
  return o;
}

// Serves one chunk: size and digest describe the whole component, while the buffer holds only the
// bytes from the offset on.
Outcome RpcService::read(RpcCall* x, const dsrpc_read_args& a, int64_t* size, std::string* digest,
                         std::vector<char>* buffer) {
  std::string aid;
  Outcome o = sessionDoc(x, a.session, a.docid, &aid);
  if (!o.good()) return o;
  // Checked only after the session and the document, so their errors take precedence.
  if (a.offset < 0 || a.length < 0 || a.length > DSRPC_MAX_CHUNK)
    return Outcome::error(DSRPC_ERR_ARGUMENT, "bad offset or length");
  std::unique_ptr<ComponentReader> h;
  StoreStatus st = store_->openRead(aid, text(a.docid), text(a.name), &h);
  if (!st.ok()) return Outcome::of(st);
  *size = h->length();
  *digest = h->digest();
  // Clamped to what is left past the offset. For example, length 4096 at offset 10000 of a
  // 12000-byte component gives 2000 bytes. An offset at or past the end gives 0 bytes, which is
  // still a good outcome.
  int64_t want = std::min<int64_t>(a.length, std::max<int64_t>(0, h->length() - a.offset));
  buffer->resize(static_cast<size_t>(want));
  // With nothing to read the reader is not called, so an empty result cannot fail here.
  if (want > 0 && !h->read(a.offset, buffer->data(), static_cast<size_t>(want)))
    return Outcome::error(DSRPC_ERR_IO,
                          "cannot read component '" + text(a.name) + "': " + h->lastError());
  return Outcome::ok();
}

// The session, document and component checks that rcCompStatus and rcCompInfo share, in that
// order.
Outcome RpcService::compInfo(RpcCall* x, const dsrpc_comp_status_args& a, CompMeta* meta,
                             int64_t* size) {
  std::string aid;
  Outcome o = sessionDoc(x, a.session, a.docid, &aid);
  if (o.good()) o = Outcome::of(store_->compStatus(aid, text(a.docid), text(a.name), meta, size));
  return o;
}

void RpcService::rcVersion(RpcCall* x) {
  // Takes no arguments; arguments that do not decode as none are answered through callDecodeError
  // instead.
  if (!callArgs(x, (xdrproc_t)xdrNothing, nullptr)) {
    callDecodeError(x);
    return;
  }
  dsrpc_version_res res;
  // Zeroed so that the fields not set below go out as zero.
  memset(&res, 0, sizeof res);
  // reply holds the text that res points into, and it stays alive until after callReply has sent
  // res.
  Reply reply;
  res.text_version = reply.keep(kVersionText);
  setStatus(x, &res.st, &reply, Outcome::ok());
  callReply(x, (xdrproc_t)xdr_dsrpc_version_res, reinterpret_cast<caddr_t>(&res));
}

void RpcService::rcRead(RpcCall* x) {
  // Declared outside the callback, so the result's data pointer into it stays valid for the rest
  // of rcRead, after the callback has returned.
  std::vector<char> buffer;
  serve<dsrpc_read_args, dsrpc_read_res>(x, (xdrproc_t)xdr_dsrpc_read_args,
                                         (xdrproc_t)xdr_dsrpc_read_res,
                                         [&](auto& a, auto* r, Reply* reply) {
                                           int64_t size = 0;
                                           std::string digest;
                                           Outcome o = read(x, a, &size, &digest, &buffer);
                                           // Size and data are filled only on success; a failure
                                           // carries just its status.
                                           if (o.good()) {
                                             r->size = size;
                                             r->data.data_len = static_cast<u_int>(buffer.size());
                                             r->data.data_val = buffer.data();
                                           }
                                           setStatus(x, &r->st, reply, o);
                                         });
}

// Like rcRead, but it also returns the whole component's digest, turned into bytes by
// digestfield::toBytes and kept by reply.
void RpcService::rcReadDigest(RpcCall* x) {
  std::vector<char> buffer;
  serve<dsrpc_read_args, dsrpc_read_digest_res>(
      x, (xdrproc_t)xdr_dsrpc_read_args, (xdrproc_t)xdr_dsrpc_read_digest_res,
      [&](auto& a, auto* r, Reply* reply) {
        int64_t size = 0;
        std::string digest;
        Outcome o = read(x, a, &size, &digest, &buffer);
        if (o.good()) {
          r->size = size;
          std::string bytes = digestfield::toBytes(digest);
          r->digest.dsrpc_digest_len = static_cast<u_int>(bytes.size());
          r->digest.dsrpc_digest_val = reply->keep(bytes);
          r->data.data_len = static_cast<u_int>(buffer.size());
          r->data.data_val = buffer.data();
        }
        setStatus(x, &r->st, reply, o);
      });
}

void RpcService::rcCompStatus(RpcCall* x) {
  serve<dsrpc_comp_status_args, dsrpc_comp_status_res>(x, (xdrproc_t)xdr_dsrpc_comp_status_args,
                                                       (xdrproc_t)xdr_dsrpc_comp_status_res,
                                                       [&](auto& a, auto* r, Reply* reply) {
                                                         // type gets kEmpty before anything can fail, so the
                                                         // string field is set even in a failure reply.
                                                         r->type = kEmpty;
                                                         CompMeta meta;
                                                         int64_t size = 0;
                                                         Outcome o = compInfo(x, a, &meta, &size);
                                                         if (o.good()) {
                                                           r->size = size;
                                                           r->type = reply->keep(meta.type);
                                                           r->created = meta.created;
                                                         }
                                                         setStatus(x, &r->st, reply, o);
                                                       });
}

void RpcService::rcCompInfo(RpcCall* x) {
  // Answers like rcCompStatus, plus the component's digest in byte form.
  serve<dsrpc_comp_status_args, dsrpc_comp_info_res>(
      x, (xdrproc_t)xdr_dsrpc_comp_status_args, (xdrproc_t)xdr_dsrpc_comp_info_res,
      [&](auto& a, auto* r, Reply* reply) {
        r->type = kEmpty;
        CompMeta meta;
        int64_t size = 0;
        Outcome o = compInfo(x, a, &meta, &size);
        if (o.good()) {
          r->size = size;
          r->type = reply->keep(meta.type);
          r->created = meta.created;
          std::string bytes = digestfield::toBytes(meta.digest);
          r->digest.dsrpc_digest_len = static_cast<u_int>(bytes.size());
          r->digest.dsrpc_digest_val = reply->keep(bytes);
        }
        setStatus(x, &r->st, reply, o);
      });
}

// RC_DOC_STATUS, RC_LIST_COMPS and RC_ATTRIBUTES all come from the
// document's status.
Outcome RpcService::docInfo(RpcCall* x, const dsrpc_doc_args& a, DocInfo* info) {
  std::string aid;
  Outcome o = sessionDoc(x, a.session, a.docid, &aid);
  if (o.good()) o = Outcome::of(store_->docStatus(aid, text(a.docid), info));
  return o;
}

void RpcService::rcDocStatus(RpcCall* x) {
  serve<dsrpc_doc_args, dsrpc_doc_status_res>(x, (xdrproc_t)xdr_dsrpc_doc_args,
                                              (xdrproc_t)xdr_dsrpc_doc_status_res,
                                              [&](auto& a, auto* r, Reply* reply) {
                                                r->type = kEmpty;
                                                DocInfo info;
                                                Outcome o = docInfo(x, a, &info);
                                                if (o.good()) {
                                                  // Always 0 here; the locked and reserved states are
                                                  // reported by rcAttributes and rcListDocs.
                                                  r->flags = 0;
                                                  r->created = info.created;
                                                  r->type = reply->keep(info.type);
                                                }
                                                setStatus(x, &r->st, reply, o);
                                              });
}

void RpcService::rcListComps(RpcCall* x) {
  // Holds pointers to names kept by reply, and lends its array to the result. The names keep the
  // order of info.comps.
  std::vector<char*> names;
  serve<dsrpc_doc_args, dsrpc_names_res>(x, (xdrproc_t)xdr_dsrpc_doc_args,
                                         (xdrproc_t)xdr_dsrpc_names_res,
                                         [&](auto& a, auto* r, Reply* reply) {
                                           DocInfo info;
                                           Outcome o = docInfo(x, a, &info);
                                           if (o.good()) {
                                             for (const auto& c : info.comps)
                                               names.push_back(reply->keep(c.name));
                                             r->names.names_len = static_cast<u_int>(names.size());
                                             r->names.names_val = names.data();
                                           }
                                           setStatus(x, &r->st, reply, o);
                                         });
}

void RpcService::rcAttributes(RpcCall* x) {
  std::vector<dsrpc_attribute> attrs;
  serve<dsrpc_doc_args, dsrpc_attributes_res>(
      x, (xdrproc_t)xdr_dsrpc_doc_args, (xdrproc_t)xdr_dsrpc_attributes_res,
      [&](auto& a, auto* r, Reply* reply) {
        DocInfo info;
        Outcome o = docInfo(x, a, &info);
        // With a component name: its retention end instead of the
        // document's.
        int64_t until = info.retainUntil;
        // With a non-empty component name, the document is looked up again and the component's
        // status is fetched. A failure there fails the whole call, even when the document's own
        // status was found.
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
          // TYPE is left out for a document without a type. LOCKED is always the document's own
          // state, even when a component is named. For example, an unlocked document with a
          // component retained until 0 gives LOCKED=0 and RETAIN_UNTIL=0.
          if (!info.type.empty()) add("TYPE", info.type);
          add("LOCKED", info.locked ? "1" : "0");
          add("RETAIN_UNTIL", std::to_string(until));
          // attrs is declared outside the callback, so this array stays valid after it returns.
          r->attributes.attributes_len = static_cast<u_int>(attrs.size());
          r->attributes.attributes_val = attrs.data();
        }
        setStatus(x, &r->st, reply, o);
      });
}

void RpcService::rcListDocs(RpcCall* x) {
  std::vector<dsrpc_doc_entry> entries;
  serve<dsrpc_list_docs_args, dsrpc_list_docs_res>(
      x, (xdrproc_t)xdr_dsrpc_list_docs_args, (xdrproc_t)xdr_dsrpc_list_docs_res,
      [&](auto& a, auto* r, Reply* reply) {
        // Set first so that a failure reply still has a value in next.
        r->next = kEmpty;
        Outcome o;
        // Only the session is checked: an archive id, not a document, names what is listed, so
        // findDoc does not apply.
        if (!session(x, a.session, &o)) {
          setStatus(x, &r->st, reply, o);
          return;
        }
        // Copied from the call as they come; paging and the next marker are worked out by
        // listDocumentPage.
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
            // The two states combine, e.g. a reserved, locked document gets DSRPC_DOC_RESERVED |
            // DSRPC_DOC_LOCKED, and a plain one gets 0.
            e.flags = (d.reserved ? DSRPC_DOC_RESERVED : 0) | (d.locked ? DSRPC_DOC_LOCKED : 0);
            e.retain_until = d.retainUntil;
            entries.push_back(e);
          }
          r->docs.docs_len = static_cast<u_int>(entries.size());
          r->docs.docs_val = entries.data();
          r->next = reply->keep(next);
        }
        setStatus(x, &r->st, reply, o);
      });
}

void RpcService::rcSearch(RpcCall* x) {
  std::vector<int64_t> hits;
  serve<dsrpc_search_args, dsrpc_search_res>(
      x, (xdrproc_t)xdr_dsrpc_search_args, (xdrproc_t)xdr_dsrpc_search_res,
      [&](auto& a, auto* r, Reply* reply) {
        std::string aid;
        Outcome o = sessionDoc(x, a.session, a.docid, &aid);
        if (o.good()) {
          // Zero, negative or too large requests become kMaxSearchHits, e.g. 0 gives 10000, 500
          // stays 500, and 20000 gives 10000.
          int max = a.max_hits <= 0 || a.max_hits > kMaxSearchHits ? kMaxSearchHits : a.max_hits;
          o = Outcome::of(store_->search(aid, text(a.docid), text(a.name), text(a.pattern), a.from,
                                         max, &hits));
          // A negative to means no upper bound. Otherwise only the leading hits below to are kept,
          // from the first one at or past it on, e.g. hits 5, 80, 300 with to 100 keep 5 and 80.
          // The cut comes after max, so fewer than max hits may be returned.
          if (o.good() && a.to >= 0) {
            size_t keep = 0;
            while (keep < hits.size() && hits[keep] < a.to) ++keep;
            hits.resize(keep);
          }
          if (o.good()) {
            // hits lives outside the callback, so the offsets array stays valid after the callback
            // returns.
            r->offsets.offsets_len = static_cast<u_int>(hits.size());
            r->offsets.offsets_val = reinterpret_cast<quad_t*>(hits.data());
          }
        }
        setStatus(x, &r->st, reply, o);
      });
}

void RpcService::rcCache(RpcCall* x) {
  serve<dsrpc_doc_args, dsrpc_status>(
      x, (xdrproc_t)xdr_dsrpc_doc_args, (xdrproc_t)xdr_dsrpc_status,
      [&](auto& a, auto* r, Reply* reply) {
        // Everything is on disk already; only the component's presence is
        // checked.
        std::string aid;
        // A reply of good status only tells that the session, the document and the named component
        // all exist.
        Outcome o = sessionDoc(x, a.session, a.docid, &aid);
        if (o.good()) {
          CompMeta meta;
          int64_t size = 0;
          o = Outcome::of(store_->compStatus(aid, text(a.docid), text(a.name), &meta, &size));
        }
        setStatus(x, r, reply, o);
      });
}

/*
 * Maps dsserver's HTTP requests onto the store. serve parses the target, takes the first kRoutes
 * entry whose method and path pattern fit, lets access_ authorize the route's role, and calls the
 * handler with a Call that bundles the request, body, response and parsed target. Uploads run
 * through planUpload, readBody and digestMatches before the store commits. Changes that succeed
 * are written to audit_ before the answer goes out, and a record that cannot be written turns the
 * answer into 500. Reads stream through the response's source callback instead of a buffered body.
 */
#include "dsserver/http/http_routes.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "dsserver/audit/audit_log.h"
#include "dsserver/front/log_text.h"
#include "dsserver/http/http_listener.h"
#include "dsserver/ops/metrics.h"
#include "dsserver/store/doc_listing.h"
#include "libdswire/digest.h"

namespace {

// Reads a request body: the first metaLength bytes are the metadata block,
// handed to onMeta once whole; the rest goes to onData. After a refusal the
// rest of the body is read and dropped, so the connection stays usable.
struct BodyResult {
  // True only when the read reported success, the metadata reached metaLength, and exactly
  // suffixLength bytes were held back.
  bool complete = false;  // the whole body arrived
  bool metaSeen = false;
  // Filled through the alias `tail` inside readBody.
  std::string suffix;  // the digest behind the data, when one was asked
};

// Splits the body into three parts in order: metadata, data and a held-back suffix. onMeta runs
// once, either before any byte when metaLength is 0 or when the block fills. A body too short for
// the block never calls onMeta and leaves metaSeen false. After a refusal the read callback
// returns false for every further piece.
BodyResult readBody(HttpBody& body, int64_t metaLength, size_t suffixLength,
                    const std::function<bool(const std::string&)>& onMeta,
                    const std::function<bool(const char*, size_t)>& onData) {
  BodyResult result;
  std::string meta;
  std::string& tail = result.suffix;  // held back from onData
  bool refused = false;
  // metaSeen is set even when onMeta refuses.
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
  // Runs onMeta before the first piece, so an error found by planUpload stops the body at once
  // instead of after the metadata.
  if (metaLength == 0) finishMeta();
  bool ok = body.read([&](const char* data, size_t length) {
    if (refused) return false;
    // A piece may straddle the end of the metadata. Only the missing bytes are taken, and the rest
    // of the same piece goes on as data.
    if (static_cast<int64_t>(meta.size()) < metaLength) {
      size_t take = std::min<size_t>(length, static_cast<size_t>(metaLength) - meta.size());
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
  result.complete =
      ok && static_cast<int64_t>(meta.size()) == metaLength && tail.size() == suffixLength;
  return result;
}

// Copies five fields of the metadata block. user and application are not read from the block; the
// caller fills them from request headers.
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

StoreStatus badRequest(const std::string& text) {
  return StoreStatus{StoreError::kBadRequest, text};
}

// What an upload asks for beyond its path.
struct UploadPlan {
  // 0 when the metadata-length header is absent.
  int64_t metaLength = 0;
  std::string mode;         // components: create or update
  int64_t index = 0;        // members
  std::string claimed;      // the client's digest from a header; "" = none
  // Either 0 or wire::kDigestSuffixLength, whenever the suffix header is present.
  size_t suffixLength = 0;  // the digest behind the data
};

// Reads the plan from the request. A refusal is answered only after the
// body was read, except for a bad metadata length (false).
bool planUpload(const HttpRequest& req, wire::Fields& query, bool isPut, bool isMember,
                bool archiveKnown, const std::string& aid, UploadPlan* plan, StoreStatus* st) {
  std::string ml = req.header(wire::kMetaLengthHeader);
  // An absent header keeps metaLength at 0. Negative values and values above kMaxMetaLength are
  // refused.
  if (!ml.empty() && (!wire::parseInt64(ml, &plan->metaLength) || plan->metaLength < 0 ||
                      plan->metaLength > wire::kMaxMetaLength))
    return false;
  // The mode defaults to update and is only checked for PUT, although it is read for every kind.
  plan->mode = query.count("mode") ? query["mode"] : "update";
  if (isPut && plan->mode != "create" && plan->mode != "update")
    *st = badRequest("mode is create or update");
  if (isMember &&
      (!queryInt(query, "index", 0, &plan->index) || plan->index < 1 || plan->index > 9999999))
    *st = badRequest("index must be 1 to 9999999");
  if (st->ok() && !archiveKnown)
    *st = StoreStatus{StoreError::kUnknownArchive, "unknown archive '" + aid + "'"};
  // The client's digest of the data: a Repr-Digest header, a trailer of
  // a chunked body, or the suffix behind the data (the form libdsh
  // sends, which needs no second pass over the file).
  std::string field = req.header(digest::kHeader);
  if (st->ok() && !field.empty() && !digest::fromField(field, &plan->claimed))
    *st = badRequest("malformed Repr-Digest field");
  std::string suffixKind = req.header(wire::kDigestSuffixHeader);
  // The held-back length is set for any suffix kind, including one refused just below, so readBody
  // keeps the same data boundary either way.
  if (!suffixKind.empty()) plan->suffixLength = static_cast<size_t>(wire::kDigestSuffixLength);
  if (st->ok() && !suffixKind.empty() && suffixKind != wire::kDigestSuffixKind)
    *st = badRequest("unknown digest suffix '" + suffixKind + "'");
  return true;
}

// Whether the data received is what the client sent; answers when not.
bool digestMatches(HttpBody& body, HttpResponse& res, std::string claimed, const UploadPlan& plan,
                   const std::string& suffix, const std::string& received) {
  std::string field = body.trailer(digest::kHeader);
  // The trailer is consulted only when no Repr-Digest header was sent.
  if (claimed.empty() && !field.empty() && !digest::fromField(field, &claimed)) {
    sendError(res, 400, "bad-request", "malformed Repr-Digest field");
    return false;
  }
  if (plan.suffixLength > 0 && !digest::isHex(suffix)) {
    sendError(res, 400, "bad-request", "malformed digest behind the data");
    return false;
  }
  // When both a claimed digest and a suffix are present, the data must match both.
  if ((!claimed.empty() && claimed != received) || (plan.suffixLength > 0 && suffix != received)) {
    Metrics::process().countDigestMismatch();
    sendError(res, 400, "digest-mismatch",
              "the data received does not match the digest sent with it");
    return false;
  }
  return true;
}

}  // namespace

// Every route with the least role that may use it.
const DsRoutes::Route DsRoutes::kRoutes[] = {
    {"GET", "ping", Role::kAnyone, &DsRoutes::ping},
    {"GET", "archives/*", Role::kRead, &DsRoutes::archive},
    {"POST", "archives/*/docids", Role::kWrite, &DsRoutes::reserve},
    {"DELETE", "archives/*/docids/*", Role::kWrite, &DsRoutes::release},
    {"PUT", "archives/*/docs/*/comps/*", Role::kWrite, &DsRoutes::putComponent},
    {"POST", "archives/*/docs/*/comps/*/append", Role::kWrite, &DsRoutes::appendComponent},
    {"POST", "archives/*/docs/*/mta", Role::kWrite, &DsRoutes::addMember},
    {"GET", "archives/*/docs/*/comps/*", Role::kRead, &DsRoutes::readComponent},
    {"GET", "archives/*/docs/*/comps/*/status", Role::kRead, &DsRoutes::componentStatus},
    {"GET", "archives/*/docs/*/comps/*/search", Role::kRead, &DsRoutes::search},
    {"GET", "archives/*/docs", Role::kRead, &DsRoutes::listDocuments},
    {"GET", "archives/*/docs/*", Role::kRead, &DsRoutes::documentStatus},
    {"DELETE", "archives/*/docs/*", Role::kAdmin, &DsRoutes::deleteDocument},
    {"DELETE", "archives/*/docs/*/comps/*", Role::kAdmin, &DsRoutes::deleteComponent},
    {"POST", "archives/*/docs/*/lock", Role::kAdmin, &DsRoutes::lock},
    {"POST", "archives/*/docs/*/unlock", Role::kAdmin, &DsRoutes::unlock},
};

bool DsRoutes::matches(const Route& route, const std::string& method,
                       const std::vector<std::string>& segments) {
  if (method != route.method) return false;
  std::vector<std::string> parts;
  std::string path = route.path;
  for (size_t at = 0;;) {
    size_t slash = path.find('/', at);
    // When no slash is left, slash - at with npos makes substr take the rest of the path.
    parts.push_back(path.substr(at, slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (parts.size() != segments.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i] != "*" && parts[i] != segments[i]) return false;
  return true;
}

void DsRoutes::serve(const HttpRequest& req, HttpBody& body, HttpResponse& res) {
  Call c{req,
         body,
         res,
         Target(),
         headerText(req, wire::kUserHeader),
         headerText(req, wire::kApplicationHeader),
         std::string()};
  // A malformed target is answered before authorization.
  if (!parseTarget(req.target, &c.target)) {
    sendError(res, 400, "bad-request", "malformed request target");
    return;
  }
  const Route* route = nullptr;
  // The first matching entry of kRoutes wins; later matches are skipped.
  for (const Route& r : kRoutes)
    if (!route && matches(r, req.method, c.target.segments)) route = &r;
  // Who is not logged on learns nothing, not even which requests exist.
  if (access_ && !access_->authorize(req, route ? route->role : Role::kRead, res, &c.logonUser))
    return;
  if (route)
    (this->*route->handler)(c);
  else
    sendError(res, 404, "no-such-request",
              "no request " + req.method + " " + printable(req.target, 200));
}

// Returns true when there is no audit_ or when the record was written. Otherwise it has already
// answered 500, and the caller must return without touching res again. The archive is always taken
// from segment 1 of the path.
bool DsRoutes::audited(Call& c, const char* action, const std::string& docid,
                       const std::string& comp, int64_t size, const std::string& sha256) {
  if (!audit_) return true;
  AuditEvent e;
  e.user = c.logonUser;
  e.client = c.req.remoteAddr + ":" + std::to_string(c.req.remotePort);
  e.transport = "http";
  e.action = action;
  e.archive = c.at(1);
  e.document = docid;
  e.component = comp;
  e.size = size;
  e.sha256 = sha256;
  std::string error;
  if (audit_->append(e, &error)) return true;
  sendError(c.res, 500, "audit-failed", "the change was made but cannot be recorded: " + error);
  return false;
}

void DsRoutes::ping(Call& c) {
  // Tells clients which digest suffix kind uploads accept.
  c.res.setHeader(wire::kDigestSuffixHeader, wire::kDigestSuffixKind);
  sendText(c.res, 200, std::string(kHttpVersionText) + "\n");
}

void DsRoutes::archive(Call& c) {
  const std::string& aid = c.at(1);
  if (!wire::isArchiveId(aid))
    sendError(c.res, 400, "bad-request", "malformed archive id");
  else if (!store_->hasArchive(aid))
    sendError(c.res, 404, "unknown-archive", "unknown archive '" + aid + "'");
  else
    sendText(c.res, 200, "archive=" + aid + "\n");
}

void DsRoutes::reserve(Call& c) {
  std::string id;
  auto it = c.target.query.find("docid");
  // The docid query value is optional and is passed as "" when missing.
  StoreStatus st = store_->reserveDocId(c.at(1), it == c.target.query.end() ? "" : it->second, &id);
  // The reservation is recorded before the 201, and a failed record leaves the 500 from audited as
  // the answer.
  if (st.ok() && !audited(c, "reserve", id, "")) return;
  if (st.ok())
    sendText(c.res, 201, id);
  else
    sendError(c.res, st);
}

// Gives up a reservation that was never used. Whoever may reserve may do
// this: a document that holds a component, a type or a lock is no unused
// reservation and is left alone (409), so no data can go this way.
void DsRoutes::release(Call& c) {
  const std::string& aid = c.at(1);
  const std::string& docid = c.at(3);
  DocInfo info;
  StoreStatus st = store_->docStatus(aid, docid, &info);
  // Any component, type, lock, membership or retention date makes the document count as in use. If
  // docStatus fails, its error is the answer.
  if (st.ok() && (info.member || !info.comps.empty() || !info.type.empty() || info.locked ||
                  info.retainUntil != 0)) {
    sendError(c.res, 409, "exists", "document '" + docid + "' is in use, not a bare reservation");
    return;
  }
  if (st.ok()) st = store_->deleteDoc(aid, docid);
  if (st.ok() && !audited(c, "delete", docid, "")) return;
  if (st.ok())
    sendText(c.res, 200, "ok\n");
  else
    sendError(c.res, st);
}

void DsRoutes::putComponent(Call& c) { upload(c, UploadKind::kComponent); }
void DsRoutes::appendComponent(Call& c) { upload(c, UploadKind::kAppend); }
void DsRoutes::addMember(Call& c) { upload(c, UploadKind::kMember); }

// Plans from the headers, streams the body into a sink the store hands out, then checks the
// digest, commits by kind, records the change and answers. Each failure answers once and returns.
void DsRoutes::upload(Call& c, UploadKind kind) {
  bool isPut = kind == UploadKind::kComponent;
  bool isMember = kind == UploadKind::kMember;
  const std::string& aid = c.at(1);
  const std::string& docid = c.at(3);
  // The member route has only four segments, so segment 5 exists only for component routes.
  std::string name = isMember ? "" : c.at(5);
  UploadPlan plan;
  StoreStatus st;
  if (!planUpload(c.req, c.target.query, isPut, isMember, store_->hasArchive(aid), aid, &plan,
                  &st)) {
    sendError(c.res, 400, "bad-request", "bad metadata length");
    return;
  }
  Sha256 sha;
  std::unique_ptr<UploadSink> file;
  CompMeta meta;
  meta.user = c.user;
  meta.application = c.application;
  // Refuses at once when the plan already failed, so that refusal is answered after the body. PUT
  // opens a component in update or create mode, while append and member open plain data for the
  // archive.
  auto onMeta = [&](const std::string& text) {
    if (!st.ok()) return false;
    if (!metaFromText(text, &meta)) {
      st = badRequest("malformed metadata block");
      return false;
    }
    st = isPut ? store_->beginComponent(aid, docid, name, meta, plan.mode == "update", &file)
               : store_->beginData(aid, &file);
    return st.ok();
  };
  int64_t bytes = 0;
  // Hashes and counts only the bytes passed on, which excludes the held-back digest suffix.
  auto onData = [&](const char* data, size_t length) {
    sha.update(data, length);
    bytes += static_cast<int64_t>(length);
    // `file` was set by the begin call in onMeta. readBody passes data only after onMeta accepted,
    // and it stops on a refusal.
    if (!file->write(data, length)) {
      st = StoreStatus{StoreError::kIo, "cannot write the data"};
      return false;
    }
    return true;
  };
  BodyResult received = readBody(c.body, plan.metaLength, plan.suffixLength, onMeta, onData);
  // An incomplete body is reported ahead of any refusal held in st.
  if (!received.complete) {
    sendError(c.res, 400, "bad-request", "incomplete request body");
    return;
  }
  if (!st.ok()) {
    sendError(c.res, st);
    return;
  }
  std::string receivedDigest = sha.finish();
  // Nothing is stored on a mismatch: the upload goes with `file`.
  if (!digestMatches(c.body, c.res, plan.claimed, plan, received.suffix, receivedDigest)) return;
  if (isPut)
    st = store_->commitComponent(aid, docid, name, file.get(), receivedDigest,
                                 plan.mode == "create");
  else if (isMember)
    st = store_->commitMember(aid, docid, static_cast<int>(plan.index), meta, file.get());
  else
    st = store_->commitAppend(aid, docid, name, file.get());
  // For PUT, st.created after the commit decides between create and update.
  const char* action = isMember ? "member" : !isPut ? "append" : st.created ? "create" : "update";
  // Member uploads are recorded with their index as the component.
  if (st.ok() && !audited(c, action, docid, isMember ? std::to_string(plan.index) : name, bytes,
                          receivedDigest))
    return;
  if (st.ok())
    sendText(c.res, st.created ? 201 : 200, "ok\n");
  else
    sendError(c.res, st);
}

// Clamps offset and length to the component. With total 100, offset 90 and length 50, the answer
// is bytes 90 to 99 (n 10). An offset of 200 gives start 100 and an empty body. A length of -1
// means up to the end.
void DsRoutes::readComponent(Call& c) {
  std::unique_ptr<ComponentReader> reader;
  StoreStatus st = store_->openRead(c.at(1), c.at(3), c.at(5), &reader);
  int64_t offset = 0, length = 0;
  if (st.ok() && (!queryInt(c.target.query, "offset", 0, &offset) ||
                  !queryInt(c.target.query, "length", -1, &length) || offset < 0 || length < -1))
    st = badRequest("bad offset or length");
  if (!st.ok()) {
    sendError(c.res, st);
    return;
  }
  // Moved into a shared_ptr because the std::function below must be copyable, and a lambda holding
  // a unique_ptr is not.
  std::shared_ptr<ComponentReader> handle = std::move(reader);
  int64_t total = handle->length();
  int64_t start = std::min(offset, total);
  int64_t n = length < 0 ? total - start : std::min(length, total - start);
  HttpResponse& res = c.res;
  res.status = 200;
  res.setHeader(wire::kSizeHeader, std::to_string(total));
  res.setHeader("Content-Type", "application/octet-stream");
  res.sourceLength = n;
  // The digest of the whole component, on ranged reads too.
  if (!handle->digest().empty()) res.setHeader(digest::kHeader, digest::toField(handle->digest()));
  // Offsets from the sender count from the start of the range, so start is added to each one.
  res.source = [handle, start](int64_t off, char* buffer, size_t len) {
    return handle->read(start + off, buffer, len);
  };
}

void DsRoutes::componentStatus(Call& c) {
  CompMeta meta;
  int64_t size = 0;
  StoreStatus st = store_->compStatus(c.at(1), c.at(3), c.at(5), &meta, &size);
  if (!st.ok()) {
    sendError(c.res, st);
    return;
  }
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
  f["digest"] = meta.digest;
  sendText(c.res, 200, wire::formatFields(f));
}

void DsRoutes::search(Call& c) {
  std::vector<int64_t> hits;
  int64_t from = 0, max = 0;
  StoreStatus st;
  // max must lie between 0 and 100000, while offset is passed on without a range check here.
  if (!queryInt(c.target.query, "offset", 0, &from) || !queryInt(c.target.query, "max", 0, &max) ||
      max < 0 || max > 100000)
    st = badRequest("bad offset or max");
  else
    st = store_->search(c.at(1), c.at(3), c.at(5), c.target.query["pattern"], from,
                        static_cast<int>(max), &hits);
  if (!st.ok()) {
    sendError(c.res, st);
    return;
  }
  std::string text;
  for (int64_t h : hits) text += std::to_string(h) + "\n";
  sendText(c.res, 200, text);
}

void DsRoutes::documentStatus(Call& c) {
  DocInfo info;
  StoreStatus st = store_->docStatus(c.at(1), c.at(3), &info);
  if (!st.ok()) {
    sendError(c.res, st);
    return;
  }
  wire::Fields f;
  f["status"] = "ONLINE";
  f["type"] = info.type;
  f["created"] = std::to_string(info.created);
  f["retainUntil"] = std::to_string(info.retainUntil);
  f["locked"] = info.locked ? "1" : "0";
  f["member"] = info.member ? "1" : "0";
  f["components"] = std::to_string(info.comps.size());
  std::string text = wire::formatFields(f);
  // Each component line is encoded as a whole: name, size and type, separated by TABs.
  for (const auto& comp : info.comps)
    text +=
        "comp=" + wire::encode(comp.name + "\t" + std::to_string(comp.size) + "\t" + comp.type) +
        "\n";
  // Digests on lines of their own, which clients that do not know them
  // pass over.
  for (const auto& comp : info.comps)
    if (!comp.digest.empty())
      text += "digest=" + wire::encode(comp.name + "\t" + comp.digest) + "\n";
  sendText(c.res, 200, text);
}

void DsRoutes::listDocuments(Call& c) {
  ListFilter filter;
  wire::Fields& q = c.target.query;
  int64_t limit = 0;
  StoreStatus st;
  // since and until default to 0 and limit to 100. The limit must lie between 1 and kMaxListLimit.
  if (!queryInt(q, "since", 0, &filter.since) || !queryInt(q, "until", 0, &filter.until) ||
      !queryInt(q, "limit", 100, &limit) || limit < 1 || limit > kMaxListLimit)
    st = badRequest("bad since, until or limit");
  // The filter is filled even after a bad value, but it is only used when st is ok.
  filter.limit = static_cast<int>(limit);
  filter.after = q["after"];
  filter.type = q["type"];
  std::vector<ListedDoc> docs;
  std::string next;
  if (st.ok()) st = listDocumentPage(store_, c.at(1), filter, &docs, &next);
  if (!st.ok()) {
    sendError(c.res, st);
    return;
  }
  std::string text;
  // The continuation mark comes first and only when the store returned one.
  if (!next.empty()) text += "next=" + wire::encode(next) + "\n";
  // Id and type encoded on their own first, so that no byte of them can
  // pass for the TAB between the fields.
  for (const ListedDoc& d : docs)
    text += "doc=" +
            wire::encode(wire::encode(d.id) + "\t" + std::to_string(d.created) + "\t" +
                         wire::encode(d.type) + "\t" + (d.reserved ? "reserved" : "stored") + "\t" +
                         (d.locked ? "1" : "0") + "\t" + std::to_string(d.retainUntil)) +
            "\n";
  sendText(c.res, 200, text);
}

void DsRoutes::deleteDocument(Call& c) {
  // Unlike release, there is no in-use check here; the route needs kAdmin.
  StoreStatus st = store_->deleteDoc(c.at(1), c.at(3));
  if (st.ok() && !audited(c, "delete", c.at(3), "")) return;
  if (st.ok())
    sendText(c.res, 200, "ok\n");
  else
    sendError(c.res, st);
}

void DsRoutes::deleteComponent(Call& c) {
  StoreStatus st = store_->deleteComp(c.at(1), c.at(3), c.at(5));
  if (st.ok() && !audited(c, "delete", c.at(3), c.at(5))) return;
  if (st.ok())
    sendText(c.res, 200, "ok\n");
  else
    sendError(c.res, st);
}

void DsRoutes::lock(Call& c) { setLock(c, true); }
void DsRoutes::unlock(Call& c) { setLock(c, false); }

// lock and unlock share this path and differ only in the flag and the action recorded.
void DsRoutes::setLock(Call& c, bool locked) {
  StoreStatus st = store_->setLock(c.at(1), c.at(3), locked);
  if (st.ok() && !audited(c, locked ? "lock" : "unlock", c.at(3), "")) return;
  if (st.ok())
    sendText(c.res, 200, "ok\n");
  else
    sendError(c.res, st);
}

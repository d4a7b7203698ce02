// The console's pages of one archive and of one document.
#include <time.h>

#include <fstream>
#include <memory>

#include "dsserver/audit/audit_log.h"
#include "dsserver/console/console.h"
#include "dsserver/console/html.h"
#include "dsserver/http/http_answer.h"
#include "libdswire/member_id.h"

namespace {

// Caps the audit table: auditRecords stops reading the trail file once this many matching records
// are shown, so only the first 200 in file order appear.
constexpr size_t kMaxAuditRecords = 200;
// members() probes member numbers 1 up to this bound and no further.
constexpr int kMaxMembers = 200;
// verdict() reruns the chain check only when its cached result is at least this many seconds old.
constexpr int64_t kVerdictSeconds = 60;  // a verification is reused this long

// A missing key and an empty value both come back as "", so callers cannot tell them apart.
std::string field(const wire::Fields& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? "" : it->second;
}

// A file name a browser may save the download as: ASCII letters, digits
// and ".-_" only.
std::string safeFileName(const std::string& name) {
  std::string out;
  for (char c : name)
    out += isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ? c : '_';
  // A name left empty, or starting with '.', gets "component" in front: ".pdf" gives
  // "component.pdf" and "" gives "component". Each byte outside ASCII becomes its own '_'.
  return out.empty() || out[0] == '.' ? "component" + out : out;
}

}  // namespace

// An "open" parameter takes precedence over paging: with it set, the page either redirects to that
// document or fails with 404, and no filter is read.
void Console::archive(const Who& who, const std::string& aid, const wire::Fields& q,
                      HttpResponse& res) {
  std::string open = field(q, "open");
  std::string base = "/console/archive/" + html::url(aid);
  if (!open.empty()) {
    DocInfo info;
    if ((wire::isDocId(open) || wire::isMemberDocId(open)) &&
        store_->docStatus(aid, open, &info).ok()) {
      // 303 makes the browser fetch the document page with GET.
      res.status = 303;
      res.setHeader("Location", base + "/doc/" + wire::encode(open));
      return;
    }
    // Both a malformed id and any failing docStatus end here as 404.
    fail(who, 404, "no-document", "archive " + aid + " holds no document '" + open + "'", res);
    return;
  }
  PageQuery pq;
  pq.now = static_cast<int64_t>(time(nullptr));
  pq.cursor = field(q, "cursor");
  pq.newer = field(q, "dir") == "newer";
  pq.type = field(q, "type");
  pq.retained = field(q, "retained") == "1";
  std::string from = field(q, "from"), to = field(q, "to");
  // The page size defaults to 50; queryInt fills n or rejects the request together with bad dates.
  int64_t n = 50;
  if ((!from.empty() && !html::parseDate(from, &pq.from)) ||
      (!to.empty() && !html::parseDate(to, &pq.to)) || !queryInt(q, "n", 50, &n)) {
    fail(who, 400, "bad-request", "dates are YYYY-MM-DD; n is a number", res);
    return;
  }
  // Runs only when pq.to is above 0, which is taken to mean a To date was given; adding one day of
  // seconds makes that day inclusive.
  if (pq.to > 0) pq.to += 86400;  // up to the end of that day
  pq.limit = static_cast<int>(n);
  Page p;
  std::string error;
  // The index's own error text is shown to the user with status 400.
  if (!index_->page(aid, pq, &p, &error)) {
    fail(who, 400, "bad-request", error, res);
    return;
  }
  // Carries the active filters onto the pager links, so Newer and Older keep them; n appears only
  // when it differs from 50. It is built with raw '&' and escaped at each use, which turns each
  // '&' into '&amp;' inside the href.
  std::string filter = (from.empty() ? "" : "&from=" + html::url(from)) +
                       (to.empty() ? "" : "&to=" + html::url(to)) +
                       (pq.type.empty() ? "" : "&type=" + html::url(pq.type)) +
                       (pq.retained ? "&retained=1" : "") +
                       (n != 50 ? "&n=" + std::to_string(n) : "");
  std::string rows;
  for (const IndexedDoc& d : p.docs)
    rows += "<tr><td class=\"id\"><a href=\"" + base + "/doc/" + html::url(d.id) + "\">" +
            html::escape(d.id) + "</a></td><td>" + html::isoTime(d.created) + "</td><td>" +
            html::escape(d.type) + "</td><td class=\"num\">" + std::to_string(d.components) +
            "</td><td class=\"num\">" + html::bytes(d.bytes) + "</td><td>" +
            html::retention(d.retainUntil) + "</td><td>" +
            (d.reserved ? "reserved"
             : d.locked ? "locked"
                        : "stored") +
            "</td></tr>";
  // colspan 7 matches the seven header columns below.
  if (rows.empty()) rows = "<tr><td colspan=\"7\" class=\"muted\">no documents</td></tr>";
  ArchiveTotals totals = index_->totals(aid);
  // Newest links to the bare archive page, dropping the cursor and every filter.
  std::string pager = "<nav class=\"pager\"><a href=\"" + base + "\">Newest</a>";
  // The prev cursor is paired with dir=newer, which sets pq.newer on the next request; the Older
  // link omits dir and so pages towards older documents.
  if (!p.prev.empty())
    pager += "<a rel=\"prev\" href=\"" + base + "?cursor=" + html::url(p.prev) + "&amp;dir=newer" +
             html::escape(filter) + "\">Newer</a>";
  if (!p.next.empty())
    pager += "<a rel=\"next\" href=\"" + base + "?cursor=" + html::url(p.next) +
             html::escape(filter) + "\">Older</a>";
  pager += "</nav>";
  std::string body =
      "<section><form method=\"get\" action=\"" + base +
      "\"><label>Open document<input name=\"open\" maxlength=\"60\" required></label>"
      "<button>Open</button></form><form method=\"get\" action=\"" +
      base + "\"><label>From<input type=\"date\" name=\"from\" value=\"" + html::escape(from) +
      "\"></label><label>To<input type=\"date\" name=\"to\" value=\"" + html::escape(to) +
      "\"></label><label>Type<input name=\"type\" maxlength=\"100\" value=\"" +
      html::escape(pq.type) +
      "\"></label><label class=\"check\"><input type=\"checkbox\" name=\"retained\" "
      "value=\"1\"" +
      (pq.retained ? " checked" : "") +
      ">under retention</label><button>Filter</button></form><p id=\"summary\">" +
      std::to_string(totals.documents) + " documents, " + std::to_string(totals.components) +
      " components, " + html::bytes(totals.bytes) +
      (index_->ready() ? "" : " (index being built)") + "</p>" +
      (p.cut ? "<p class=\"muted\">Many documents looked at; the page ends early, go "
               "on with Older.</p>"
             : "") +
      pager +
      "<div class=\"scroll\"><table id=\"docs\"><tr><th>Document</th><th>Created</th>"
      "<th>Type</th><th class=\"num\">Comp.</th><th class=\"num\">Size</th><th>Retention</th>"
      "<th>State</th></tr>" +
      rows + "</table></div>" + pager + "</section>";
  page(who, 200, "Archive " + aid, body, res);
}

// Each row joins the document's component entry with the store's compStatus; when that call fails
// the row is still drawn, with the entry's size and "?" for stored time and retention.
std::string Console::components(const std::string& aid, const std::string& docid,
                                const DocInfo& info) {
  std::string base = "/console/archive/" + html::url(aid) + "/doc/" + html::url(docid) + "/comp/";
  std::string rows;
  for (const CompEntry& c : info.comps) {
    CompMeta meta;
    // Starts from the entry's size; compStatus receives &size and may replace it.
    int64_t size = c.size;
    bool known = store_->compStatus(aid, docid, c.name, &meta, &size).ok();
    // The entry's digest is preferred; the stored metadata's digest is used only when the entry
    // has none and compStatus succeeded.
    std::string digest = c.digest.empty() ? (known ? meta.digest : "") : c.digest;
    rows += "<tr><td class=\"id\">" + html::escape(c.name) + "</td><td>" + html::escape(c.type) +
            "</td><td class=\"num\">" + std::to_string(size) + "</td><td>" +
            (known ? html::isoTime(meta.created) : "?") + "</td><td>" +
            (known && !meta.timestamp.empty()
                 ? "yes (" + std::to_string(meta.timestamp.size()) + " bytes)"
                 : "none") +
            "</td><td class=\"hash\">" +
            (digest.empty() ? "<span class=\"bad\">no digest</span>"
                            : "sha-256:" + html::escape(digest)) +
            "</td><td>" + (known ? html::retention(meta.retainUntil) : "?") +
            "</td><td><a href=\"" + base + html::url(c.name) + "\" download>download</a></td></tr>";
  }
  // colspan 8 matches the eight header columns, the last being the download link.
  if (rows.empty()) rows = "<tr><td colspan=\"8\" class=\"muted\">no components</td></tr>";
  return "<section><h2>Components</h2><div class=\"scroll\"><table id=\"components\"><tr>"
         "<th>Name</th><th>Type</th><th class=\"num\">Bytes</th><th>Stored</th>"
         "<th>Time stamp</th><th>SHA-256</th><th>Retention end</th><th></th></tr>" +
         rows + "</table></div></section>";
}

// Runs only for a plain document id, not a member's; it probes member numbers 1, 2, ... through
// memberid::format and stops at the first one docStatus does not find, so a gap ends the list.
std::string Console::members(const std::string& aid, const std::string& docid) {
  if (!wire::isDocId(docid) || wire::isMemberDocId(docid)) return "";
  std::string items;
  int i = 1;
  // On leaving the loop, i is either the first missing number or kMaxMembers + 1. With members 1
  // to 3 present, i is 4 and no notice shows; with 200 present, i is 201 and the notice shows even
  // if no 201st exists.
  for (; i <= kMaxMembers; ++i) {
    std::string id = memberid::format(docid, i);
    DocInfo info;
    if (!store_->docStatus(aid, id, &info).ok()) break;
    int64_t bytes = 0;
    // The size is summed from the DocInfo entries, without the per-component compStatus call that
    // components() makes.
    for (const CompEntry& c : info.comps) bytes += c.size;
    items += "<li><a href=\"/console/archive/" + html::url(aid) + "/doc/" + html::url(id) + "\">" +
             html::escape(id) + "</a> " + html::escape(info.type) + ", " + html::bytes(bytes) +
             "</li>";
  }
  // With no member found, the whole section is left out.
  if (items.empty()) return "";
  return "<section><h2>Meta document members</h2><ul id=\"members\">" + items + "</ul>" +
         (i > kMaxMembers
              ? "<p class=\"muted\">the first " + std::to_string(kMaxMembers) + " shown</p>"
              : "") +
         "</section>";
}

// The mutex makes concurrent page views share one verification. A change to the trail file shows
// here at most 60 seconds later.
AuditVerdict Console::verdict() {
  std::lock_guard<std::mutex> guard(verdictMutex_);
  int64_t t = static_cast<int64_t>(time(nullptr));
  if (verdictTime_ < 0 || t - verdictTime_ >= kVerdictSeconds) {
    verdict_ = verifyAudit(info_.auditPath);
    verdictTime_ = t;
  }
  return verdict_;
}

std::string Console::auditRecords(const Who& who, const std::string& aid,
                                  const std::string& docid) {
  // Without a trail file there is nothing to read, so only this notice is shown.
  if (info_.auditPath.empty())
    return "<section><h2>Audit trail</h2><p class=\"muted\">The records of this server's trail "
           "are shown for a trail in a file; see dsserver audit.</p></section>";
  AuditVerdict v = verdict();
  std::string state =
      v.whole
          ? "<span class=\"ok\">chain verified</span>, " + std::to_string(v.records) + " records"
          : "<span class=\"bad\">chain broken</span>: " + html::escape(v.problem);
  // The live file is read from its start on each page view. Lines that fail to parse, or that
  // belong to another archive, are skipped.
  std::ifstream in(info_.auditPath);
  std::string line, rows;
  size_t shown = 0;
  // Only admin sees the client address; the header and the rows both depend on the same flag, so
  // their columns agree.
  bool admin = who.role == Role::kAdmin;
  // Records whose doc field begins with docid followed by "MTA" are listed as well, next to the
  // document's own records.
  std::string memberPrefix = docid + "MTA";
  while (shown < kMaxAuditRecords && std::getline(in, line)) {
    audit::Record r;
    if (!audit::parseRecord(line, &r) || r.field("archive") != aid) continue;
    std::string doc = r.field("doc");
    if (doc != docid && doc.compare(0, memberPrefix.size(), memberPrefix) != 0) continue;
    ++shown;
    rows += "<tr><td class=\"num\">" + std::to_string(r.number) + "</td><td>" +
            html::escape(r.field("time")) + "</td><td>" + html::escape(r.field("action")) +
            "</td><td>" + html::escape(r.field("user")) + "</td>" +
            (admin ? "<td>" + html::escape(r.field("client")) + "</td>" : "") + "<td>" +
            html::escape(r.field("comp")) + "</td><td class=\"num\">" +
            html::escape(r.field("size")) + "</td><td>" + html::escape(r.field("result")) +
            "</td></tr>";
  }
  if (rows.empty())
    rows = "<tr><td colspan=\"8\" class=\"muted\">no record in the live trail file</td></tr>";
  return "<section><h2>Audit trail</h2><p id=\"chain\">" + state +
         "</p><div class=\"scroll\"><table id=\"audit\"><tr><th class=\"num\">No.</th>"
         "<th>Time</th><th>Action</th><th>User</th>" +
         (admin ? "<th>Client</th>" : "") +
         "<th>Component</th><th class=\"num\">Bytes</th><th>Result</th></tr>" + rows +
         "</table></div></section>";
}

// A malformed id is turned into kBadRequest and, like kNoDocument, answered with 404; any other
// store error gives 500.
void Console::document(const Who& who, const std::string& aid, const std::string& docid,
                       HttpResponse& res) {
  DocInfo info;
  StoreStatus st = (wire::isDocId(docid) || wire::isMemberDocId(docid))
                       ? store_->docStatus(aid, docid, &info)
                       : StoreStatus{StoreError::kBadRequest, "malformed document id"};
  if (!st.ok()) {
    bool missing = st.error == StoreError::kNoDocument || st.error == StoreError::kBadRequest;
    fail(who, missing ? 404 : 500, missing ? "no-document" : "store",
         "document '" + docid + "' of archive " + aid + ": " + st.text, res);
    return;
  }
  // indexedDoc yields the same reserved flag, byte total and component count that the archive
  // page's rows show.
  IndexedDoc d = indexedDoc(docid, info);
  // A member is labelled as such even when it would also count as reserved.
  std::string status = info.member  ? "meta document member"
                       : d.reserved ? "reservation (holds nothing yet)"
                                    : "stored";
  std::string body =
      "<section><dl id=\"facts\"><dt>Archive</dt><dd><a href=\"/console/archive/" + html::url(aid) +
      "\">" + html::escape(aid) + "</a></dd><dt>Status</dt><dd>" + status +
      "</dd><dt>Type</dt><dd>" + html::escape(info.type.empty() ? "-" : info.type) +
      "</dd><dt>Created</dt><dd>" + html::isoTime(info.created) + "</dd><dt>Lock</dt><dd>" +
      (info.locked ? "locked" : "unlocked") + "</dd><dt>Retention</dt><dd>" +
      html::retention(info.retainUntil) + (d.retained(time(nullptr)) ? " (running)" : "") +
      "</dd><dt>Size</dt><dd>" + html::bytes(d.bytes) + " in " + std::to_string(d.components) +
      " components</dd></dl></section>" + components(aid, docid, info) + members(aid, docid) +
      auditRecords(who, aid, docid);
  page(who, 200, "Document " + docid, body, res);
}

// An invalid document id or component name is reported as kNoComponent, and sendError turns every
// failing status into the response.
void Console::download(const std::string& aid, const std::string& docid, const std::string& name,
                       HttpResponse& res) {
  std::unique_ptr<ComponentReader> reader;
  StoreStatus st = (wire::isDocId(docid) || wire::isMemberDocId(docid)) && wire::isCompName(name)
                       ? store_->openRead(aid, docid, name, &reader)
                       : StoreStatus{StoreError::kNoComponent, "no such component"};
  if (!st.ok()) {
    sendError(res, st);
    return;
  }
  // The reader is moved into a shared_ptr so that the copyable source lambda can hold it; the
  // reader then lives as long as res.source, because reads happen after download returns.
  std::shared_ptr<ComponentReader> r(std::move(reader));
  res.status = 200;
  res.setHeader("Content-Type", "application/octet-stream");
  // The ASCII filename from safeFileName serves clients that ignore filename*, which carries the
  // full name encoded with the UTF-8 charset.
  res.setHeader("Content-Disposition", "attachment; filename=\"" + safeFileName(name) +
                                           "\"; filename*=UTF-8''" + wire::encode(name));
  // The header is set only when the reader reports a digest.
  if (!r->digest().empty()) res.setHeader("X-Content-SHA256", r->digest());
  res.sourceLength = r->length();
  // Each call reads length bytes at offset into buffer and passes the reader's result straight
  // through.
  res.source = [r](int64_t offset, char* buffer, size_t length) {
    return r->read(offset, buffer, length);
  };
}

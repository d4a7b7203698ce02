/*
 * Serves the read-only web console under /console to GET requests only. serve sets the security
 * headers first and then routes by path segments to the overview, health, style, icon or archive
 * pages, or to a failure page. page wraps every HTML body in the common header, navigation and
 * footer; fail adds the error word in wire::kErrorHeader and shows a failure page. countAnswer
 * records each HTTP answer in the process Series, which feeds the charts and the failures list
 * that overview shows.
 */
#include "dsserver/console/console.h"

#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>

#include "dsserver/console/html.h"
#include "dsserver/console/scrub_record.h"
#include "dsserver/console/series.h"
#include "dsserver/front/log_text.h"
#include "dsserver/http/http_answer.h"

// The console needs no scripts, plugins or frames, and its stylesheet and icon are served from
// itself, so 'self' is enough for them; forms may submit only to the same origin.
const char Console::kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

namespace {

// Phone first: one column, tables scroll sideways on their own.
const char kStyle[] = R"(*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;color:#1d2329;background:#f4f6f8}
header{background:#1f3a5a;color:#fff;padding:.5rem 1rem;display:flex;flex-wrap:wrap;gap:.4rem 1rem;align-items:baseline}
header a{color:#fff;text-decoration:none;font-weight:600}
header .who{margin-left:auto;font-size:.85rem;opacity:.85}
main{max-width:68rem;margin:0 auto;padding:1rem}
h1{font-size:1.35rem;margin:.2rem 0 .8rem;overflow-wrap:anywhere}
h2{font-size:1.1rem;margin:1.4rem 0 .5rem}
section{background:#fff;border:1px solid #d8dee4;border-radius:6px;padding:.8rem;margin:0 0 1rem}
section>h2:first-child{margin-top:0}
@media (max-width:40rem){main{padding:.5rem}th,td{padding:.25rem .35rem}}
.scroll{overflow-x:auto}
table{border-collapse:collapse;width:100%;font-size:.9rem}
th,td{text-align:left;padding:.3rem .5rem;border-bottom:1px solid #e4e8ec;vertical-align:top}
td.num,th.num{text-align:right;white-space:nowrap}
td.hash,td.id{font-family:ui-monospace,monospace;word-break:break-all;font-size:.82rem}
#components,#audit{min-width:46rem}td.hash{min-width:22rem}#docs{min-width:36rem}
dl{display:grid;grid-template-columns:max-content 1fr;gap:.2rem 1rem;margin:0}
dt{font-weight:600}dd{margin:0;overflow-wrap:anywhere}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(17rem,1fr));gap:1rem}
figure.chart{margin:0}figure.chart svg{width:100%;height:auto;display:block}
figcaption{font-size:.85rem;margin-bottom:.2rem;min-height:2.9em}
rect.docs{fill:#2f7d4f}rect.reqs{fill:#3569a8}rect.errs{fill:#c0392b}
line.axis{stroke:#888}svg text{font-size:11px;fill:#555}svg text.end{text-anchor:end}
form{display:flex;flex-wrap:wrap;gap:.5rem;align-items:end;margin:0 0 .6rem}
label{display:flex;flex-direction:column;font-size:.8rem}
label.check{flex-direction:row;gap:.3rem;align-items:center}
input,button{font:inherit;padding:.3rem .4rem}
.ok{color:#2f7d4f;font-weight:600}.bad{color:#c0392b;font-weight:600}.muted{color:#66707a}
nav.pager{display:flex;gap:1rem;margin:.6rem 0}
footer{text-align:center;font-size:.8rem;color:#66707a;padding:1rem}
)";

// A box with a lid, so the browser asks for no /favicon.ico.
const char kIcon[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\"><rect x=\"1\" y=\"5\" "
    "width=\"14\" height=\"10\" fill=\"#1f3a5a\"/><rect x=\"0\" y=\"2\" width=\"16\" "
    "height=\"3\" fill=\"#3569a8\"/></svg>\n";

// Called before routing, so failure pages carry these headers too; no-store keeps pages with
// archive contents out of caches.
void securityHeaders(HttpResponse& res) {
  res.setHeader("Content-Security-Policy", Console::kContentSecurityPolicy);
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Referrer-Policy", "no-referrer");
  res.setHeader("Cross-Origin-Resource-Policy", "same-origin");
  res.setHeader("Cache-Control", "no-store");
}

// Seconds since the epoch, the unit of the Series and scrub times used here.
int64_t now() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

void countAnswer(const HttpRequest& req, const HttpResponse& res) {
  Series::Failure f;
  f.client = req.remoteAddr;
  // The query is cut off the target, so "/console/archive/a?page=2" is recorded as
  // "/console/archive/a"; method, target and reason pass through printable with the bounds 16, 200
  // and 100.
  f.method = printable(req.method, 16);
  f.target = printable(req.target.substr(0, req.target.find('?')), 200);
  for (const auto& [name, value] : res.headers)
    if (name == wire::kErrorHeader) f.reason = printable(value, 100);
  // The service's error answers are "<word>: <text>": the text says why.
  if (!res.source && res.body.compare(0, f.reason.size() + 2, f.reason + ": ") == 0)
    f.reason =
        res.body.substr(0, std::min<size_t>(res.body.find('\n'), 300));  // escaped when shown
  // An aborted answer counts as 499, whatever status had been set.
  f.status = res.abort ? 499 : res.status;
  // A 401 to a request without credentials is a client asking for the
  // challenge, not a failure; one with wrong credentials is.
  bool failed = f.status >= 400 && (f.status != 401 || req.hasHeader("Authorization"));
  // For example a 404 counts as failed, and so does a 401 to a request that sent an Authorization
  // header.
  Series::process().countRequest(failed, f);
}

Console::Console(Store* store, DocIndex* index, ConsoleInfo info)
    : store_(store), index_(index), info_(std::move(info)) {}

void Console::serve(const HttpRequest& req, const std::string& user, Role role, HttpResponse& res) {
  // The role decides what is shown, for example whether the failures list appears.
  Who who{user.empty() ? "(no logon)" : user, role};
  securityHeaders(res);
  if (req.method != "GET") {
    res.setHeader("Allow", "GET");
    fail(who, 405, "method-not-allowed", "the console only shows; it takes GET requests only", res);
    return;
  }
  Target t;
  // Only targets whose first segment is "console" reach the pages; parseTarget also supplies the
  // query for the archive page.
  if (!parseTarget(req.target, &t) || t.segments.empty() || t.segments[0] != "console") {
    fail(who, 400, "bad-request", "malformed request target", res);
    return;
  }
  const auto& s = t.segments;
  // Both "/console" and "/console/" show the overview.
  if (s.size() == 1 || (s.size() == 2 && s[1].empty())) {
    overview(who, res);
  } else if (s.size() == 2 && s[1] == "style.css") {
    res.status = 200;
    res.setHeader("Content-Type", "text/css; charset=utf-8");
    res.setHeader("Cache-Control", "no-cache");
    res.body = kStyle;
  } else if (s.size() == 2 && s[1] == "icon.svg") {
    res.status = 200;
    res.setHeader("Content-Type", "image/svg+xml");
    res.setHeader("Cache-Control", "no-cache");
    res.body = kIcon;
  } else if (s.size() == 2 && s[1] == "health") {
    health(who, res);
  } else if (s.size() >= 3 && s[1] == "archive" && !index_->hasArchive(s[2])) {
    fail(who, 404, "no-archive", "no archive '" + s[2] + "'", res);
  } else if (s.size() == 3 && s[1] == "archive") {
    archive(who, s[2], t.query, res);
  } else if (s.size() == 5 && s[1] == "archive" && s[3] == "doc") {
    document(who, s[2], s[4], res);
  } else if (s.size() == 7 && s[1] == "archive" && s[3] == "doc" && s[5] == "comp") {
    download(s[2], s[4], s[6], res);
  } else {
    fail(who, 404, "no-such-page", "no console page " + req.target, res);
  }
}

// `body` is inserted as it stands, so callers pass HTML whose texts are already escaped; the title
// and user are escaped here.
void Console::page(const Who& who, int status, const std::string& title, const std::string& body,
                   HttpResponse& res) {
  // Every page links each configured archive, so the navigation follows the store's archive list.
  std::string nav = "<a href=\"/console\">Overview</a><a href=\"/console/health\">Health</a>";
  for (const ArchiveConfig& a : store_->archives())
    nav += "<a href=\"/console/archive/" + html::url(a.id) + "\">" + html::escape(a.id) + "</a>";
  res.status = status;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      html::escape(title) +
      " · dsserver</title><link rel=\"stylesheet\" href=\"/console/style.css\">"
      "<link rel=\"icon\" href=\"/console/icon.svg\" type=\"image/svg+xml\">"
      "</head><body><header>" +
      nav + "<span class=\"who\">" + html::escape(who.user) + " (" + roleName(who.role) +
      ")</span></header><main><h1>" + html::escape(title) + "</h1>" + body +
      "</main><footer>dsserver " + html::escape(info_.version) +
      " · read-only console</footer></body></html>\n";
}

void Console::fail(const Who& who, int status, const std::string& word, const std::string& text,
                   HttpResponse& res) {
  // countAnswer takes this word as the failure's reason.
  res.setHeader(wire::kErrorHeader, word);
  page(who, status, "Not shown",
       "<section><p class=\"bad\">" + html::escape(text) + "</p></section>", res);
}

std::string Console::archiveRows(int64_t t) {
  std::string rows;
  for (const ArchiveConfig& a : store_->archives()) {
    ArchiveTotals n = index_->totals(a.id);
    ScrubRecord scrub;
    std::string last = "<span class=\"muted\">none recorded</span>";
    // A scrub record is read only when a root is known; for a clean scrub the cell reads "ok, 120
    // components, … ago", otherwise "2 mismatches, 0 unreadable, 120 components, … ago".
    if (!info_.root.empty() && readScrubRecord(info_.root, a.id, &scrub)) {
      bool clean = scrub.mismatches == 0 && scrub.unreadable == 0;
      last = std::string(clean ? "<span class=\"ok\">ok</span>" : "<span class=\"bad\">") +
             (clean ? ""
                    : std::to_string(scrub.mismatches) + " mismatches, " +
                          std::to_string(scrub.unreadable) + " unreadable</span>") +
             ", " + std::to_string(scrub.components) + " components, " + html::age(t - scrub.time) +
             " ago";
    }
    rows += "<tr><td><a href=\"/console/archive/" + html::url(a.id) + "\">" + html::escape(a.id) +
            "</a></td><td class=\"num\">" + std::to_string(n.documents) +
            "</td><td class=\"num\">" + std::to_string(n.components) + "</td><td class=\"num\">" +
            html::bytes(n.bytes) + "</td><td>" + last + "</td></tr>";
  }
  return "<section><h2>Archives</h2><div class=\"scroll\"><table id=\"archives\"><tr>"
         "<th>Archive</th><th class=\"num\">Documents</th><th class=\"num\">Components</th>"
         "<th class=\"num\">Bytes</th><th>Last scrub</th></tr>" +
         rows + "</table></div></section>";
}

std::string Console::serverFacts(int64_t t) {
  // Space is measured only when a root is known; available blocks times the fragment size over all
  // blocks, e.g. 1000 blocks of 4096 bytes show as 4096000 bytes.
  std::string space = "not measured on this engine";
  struct statvfs fs;
  if (!info_.root.empty() && statvfs(info_.root.c_str(), &fs) == 0)
    space = html::bytes(static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize)) +
            " of " +
            html::bytes(static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize));
  // While the index is still being built, the count of documents scanned so far is shown; any
  // problem it reports is added in brackets.
  std::string index =
      index_->ready() ? "complete"
                      : "being built, " + std::to_string(index_->scanned()) + " documents so far";
  std::string problem = index_->problem();
  if (!problem.empty()) index += " (" + problem + ")";
  auto yes = [](bool on) {
    return on ? "<span class=\"ok\">on</span>" : "<span class=\"bad\">off</span>";
  };
  return "<section><h2>Server</h2><dl id=\"server\"><dt>Version</dt><dd>" +
         html::escape(info_.version) + "</dd><dt>Up</dt><dd>" + html::age(t - info_.started) +
         " (since " + html::isoTime(info_.started) + ")</dd><dt>Engine</dt><dd>" +
         html::escape(info_.engine) + ", " + html::escape(info_.where) +
         "</dd><dt>Space left</dt><dd>" + space + "</dd><dt>Authentication</dt><dd>" +
         yes(info_.auth) + "</dd><dt>TLS</dt><dd>" + yes(info_.tls) +
         "</dd><dt>Document index</dt><dd>" + html::escape(index) + "</dd></dl></section>";
}

std::string Console::failures(const Who& who) {
  // Failed requests name clients and targets, so other roles see only the note.
  if (who.role != Role::kAdmin)
    return "<section><h2>Last failed requests</h2><p class=\"muted\">Shown to administrators."
           "</p></section>";
  std::string rows;
  for (const Series::Failure& f : Series::process().lastFailures())
    rows += "<tr><td>" + html::isoTime(f.time) + "</td><td>" + html::escape(f.client) +
            "</td><td>" + html::escape(f.method) + "</td><td class=\"id\">" +
            html::escape(f.target) + "</td><td class=\"num\">" + std::to_string(f.status) +
            "</td><td>" + html::escape(f.reason) + "</td></tr>";
  // Spans the table's six columns.
  if (rows.empty()) rows = "<tr><td colspan=\"6\" class=\"muted\">none since the start</td></tr>";
  return "<section><h2>Last failed requests</h2><div class=\"scroll\"><table id=\"failures\">"
         "<tr><th>Time</th><th>Client</th><th>Method</th><th>Target</th><th class=\"num\">"
         "Status</th><th>Reason</th></tr>" +
         rows + "</table></div></section>";
}

void Console::overview(const Who& who, HttpResponse& res) {
  // One time for all sections, so chart windows and ages agree.
  int64_t t = now();
  Series& s = Series::process();
  std::string charts = "<section><h2>Activity</h2><div class=\"charts\">" +
                       html::barChart("Documents stored per hour, last 24 hours",
                                      s.documentsPerHour(t), "-24 h", "now", "docs") +
                       html::barChart("Requests per minute, last hour", s.requestsPerMinute(t),
                                      "-60 min", "now", "reqs") +
                       html::barChart("Errors per minute, last hour", s.errorsPerMinute(t),
                                      "-60 min", "now", "errs") +
                       "</div></section>";
  page(who, 200, "Overview", archiveRows(t) + charts + failures(who) + serverFacts(t), res);
}

void Console::health(const Who& who, HttpResponse& res) {
  int64_t t = now();
  std::string body;
  for (const ArchiveConfig& a : store_->archives()) {
    // A document reserved at t - 4000 counts as orphaned, one reserved at t - 3000 does not; the
    // headings show the counts select reports through its last argument, the lists what it returns
    // with 50 as the bound.
    int64_t orphans = 0, undigested = 0;
    // A reservation older than an hour is taken for one its client left.
    auto old = index_->select(
        a.id, [t](const IndexedDoc& d) { return d.reserved && d.created < t - 3600; }, 50,
        &orphans);
    auto bare = index_->select(
        a.id, [](const IndexedDoc& d) { return d.withoutDigest > 0; }, 50, &undigested);
    // Links in both lists lead to the document page of this archive.
    std::string base = "/console/archive/" + html::url(a.id) + "/doc/";
    std::string list;
    for (const IndexedDoc& d : old)
      list += "<li><a href=\"" + base + html::url(d.id) + "\">" + html::escape(d.id) +
              "</a>, reserved " + html::age(t - d.created) + " ago</li>";
    body += "<section><h2>Archive " + html::escape(a.id) +
            "</h2><h3>Orphaned reservations (older than 1 hour): " + std::to_string(orphans) +
            "</h3><ul class=\"orphans\">" + list + "</ul>";
    list.clear();
    for (const IndexedDoc& d : bare)
      list += "<li><a href=\"" + base + html::url(d.id) + "\">" + html::escape(d.id) +
              "</a>: " + std::to_string(d.withoutDigest) + " of " + std::to_string(d.components) +
              "</li>";
    body += "<h3>Documents with components without a digest: " + std::to_string(undigested) +
            "</h3><ul class=\"undigested\">" + list + "</ul>";
    ScrubRecord scrub;
    // Both paths close the archive's section: this one here, the scrub path after its findings.
    if (info_.root.empty() || !readScrubRecord(info_.root, a.id, &scrub)) {
      body += "<h3>Scrub</h3><p class=\"muted\">no whole-archive scrub recorded</p></section>";
      continue;
    }
    list.clear();
    // Each scrub finding is escaped and listed under the heading with that scrub's totals.
    for (const std::string& f : scrub.findings) list += "<li>" + html::escape(f) + "</li>";
    body += "<h3>Scrub of " + html::isoTime(scrub.time) + " (" + html::age(t - scrub.time) +
            " ago): " + std::to_string(scrub.mismatches) + " mismatches, " +
            std::to_string(scrub.unreadable) + " unreadable</h3><ul class=\"scrub\">" + list +
            "</ul></section>";
  }
  page(who, 200, "Health", body, res);
}

// The operator's console: read-only HTML pages on the administration port
// below /console, for users with the role read or above.
//
//   GET /console                          overview: archives, charts, server
//   GET /console/health                   reservations, missing digests, scrub
//   GET /console/archive/AID              documents, newest first, paged
//   GET /console/archive/AID/doc/DOCID    one document, its audit records
//   GET /console/archive/AID/doc/DOCID/comp/NAME   a component's bytes
//   GET /console/style.css
//
// Every page is drawn on the server; the browser runs no script. The
// caller has checked the request's source (Host, no Origin) and the logon;
// the console answers any method other than GET with 405, so nothing in
// it changes anything. Who sees what: every role sees archives,
// documents, health and the charts; only admin sees the last failed
// requests and the client addresses in audit records.
#ifndef STOWAGE_DSSERVER_CONSOLE_CONSOLE_H_
#define STOWAGE_DSSERVER_CONSOLE_CONSOLE_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "dsserver/audit/audit_verify.h"
#include "dsserver/console/doc_index.h"
#include "dsserver/front/users.h"
#include "dsserver/http/http_message.h"
#include "dsserver/store/store.h"
#include "libdswire/wire.h"

struct ConsoleInfo {
  std::string version;
  std::string engine;     // "file" or "rados"
  std::string where;      // "root /srv/archive", "RADOS pool p"
  std::string root;       // the file engine's root; "" on RADOS
  std::string auditPath;  // the live file of a file audit trail; "" = none
  bool auth = true;
  bool tls = false;
  int64_t started = 0;  // seconds since the epoch
};

class Console {
 public:
  // The headers every page carries.
  static const char kContentSecurityPolicy[];

  // `store` and `index` must outlive this.
  Console(Store* store, DocIndex* index, ConsoleInfo info);
  // Answers a request whose first path segment is "console", of `user`
  // logged on with `role` (the caller checked both).
  void serve(const HttpRequest& req, const std::string& user, Role role, HttpResponse& res);

 private:
  struct Who {
    std::string user;
    Role role;
  };
  void overview(const Who& who, HttpResponse& res);
  void health(const Who& who, HttpResponse& res);
  void archive(const Who& who, const std::string& aid, const wire::Fields& query,
               HttpResponse& res);
  void document(const Who& who, const std::string& aid, const std::string& docid,
                HttpResponse& res);
  void download(const std::string& aid, const std::string& docid, const std::string& name,
                HttpResponse& res);
  std::string archiveRows(int64_t now);
  std::string serverFacts(int64_t now);
  std::string failures(const Who& who);
  std::string components(const std::string& aid, const std::string& docid, const DocInfo& info);
  std::string members(const std::string& aid, const std::string& docid);
  std::string auditRecords(const Who& who, const std::string& aid, const std::string& docid);
  // The page around `body`, with its headers.
  void page(const Who& who, int status, const std::string& title, const std::string& body,
            HttpResponse& res);
  void fail(const Who& who, int status, const std::string& word, const std::string& text,
            HttpResponse& res);
  AuditVerdict verdict();

  Store* store_;
  DocIndex* index_;
  ConsoleInfo info_;
  std::mutex verdictMutex_;
  AuditVerdict verdict_;
  int64_t verdictTime_ = -1;
};

// What the console's charts and failure list learn of each answered request
// of both HTTP ports.
void countAnswer(const HttpRequest& req, const HttpResponse& res);

#endif  // STOWAGE_DSSERVER_CONSOLE_CONSOLE_H_

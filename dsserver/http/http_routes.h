// The requests of dsserver's HTTP document service (protocol:
// docs/archive-http.md): one handler per route, found in a table by method
// and path, each doing its work on the store.
#ifndef STOWAGE_DSSERVER_DS_ROUTES_H_
#define STOWAGE_DSSERVER_DS_ROUTES_H_

#include <string>

#include "dsserver/front/users.h"
#include "dsserver/http/http_access.h"
#include "dsserver/http/http_answer.h"
#include "dsserver/store/store.h"

class AuditLog;
class HttpBody;

class DsRoutes {
 public:
  // `access` (null: everyone may do everything) checks the logon and role
  // of each request against its route; `audit`: where every change is
  // recorded before it is answered (null: nowhere).
  DsRoutes(Store* store, HttpAccess* access, AuditLog* audit = nullptr)
      : store_(store), access_(access), audit_(audit) {}
  // Answers one request. A body that a handler leaves unread is read and
  // dropped by the listener after it, before the answer.
  void serve(const HttpRequest& req, HttpBody& body, HttpResponse& res);

 private:
  // The request in hand.
  struct Call {
    const HttpRequest& req;
    HttpBody& body;
    HttpResponse& res;
    Target target;
    std::string user, application;  // as the client states them
    // The logged-on user, for the audit trail: every audit record of a
    // request takes its user from here. Empty under --no-auth.
    std::string logonUser;
    // Path segment i.
    const std::string& at(size_t i) const { return target.segments[i]; }
  };
  enum class UploadKind { kComponent, kAppend, kMember };
  using Handler = void (DsRoutes::*)(Call& c);
  struct Route {
    const char* method;
    const char* path;  // segments; "*" stands for any one
    Role role;         // the least role that may use it
    Handler handler;
  };
  static const Route kRoutes[];
  static bool matches(const Route& route, const std::string& method,
                      const std::vector<std::string>& segments);

  void ping(Call& c);
  void archive(Call& c);
  void reserve(Call& c);
  void release(Call& c);
  void putComponent(Call& c);
  void appendComponent(Call& c);
  void addMember(Call& c);
  void readComponent(Call& c);
  void componentStatus(Call& c);
  void search(Call& c);
  void listDocuments(Call& c);
  void documentStatus(Call& c);
  void deleteDocument(Call& c);
  void deleteComponent(Call& c);
  void lock(Call& c);
  void unlock(Call& c);

  // Uploads: receives the metadata block, the data and its digest, then
  // commits what arrived whole and unchanged.
  void upload(Call& c, UploadKind kind);
  void setLock(Call& c, bool locked);
  // Records a change the store made; false when the record cannot be
  // written, and then the answer is a 500.
  bool audited(Call& c, const char* action, const std::string& docid, const std::string& comp,
               int64_t size = -1, const std::string& sha256 = "");

  Store* store_;
  HttpAccess* access_;
  AuditLog* audit_;
};

#endif  // STOWAGE_DSSERVER_DS_ROUTES_H_

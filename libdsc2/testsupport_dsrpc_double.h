// A scripted stand-in for the archive RPC client: an in-memory document
// service and administration service that answer as the real servers do,
// record every call and fail on request. Linked into the tests only.
#ifndef STOWAGE_LIBDSC2_TESTSUPPORT_DSRPC_DOUBLE_H_
#define STOWAGE_LIBDSC2_TESTSUPPORT_DSRPC_DOUBLE_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libdsrpc/dsrpc.h"

namespace rpcdouble {

struct Comp {
  std::string type;
  std::string data;
  std::string pool;
  // ds_setCompAttributes before the create, and before each append.
  DsCompAttributes attributes;
  std::vector<DsCompAttributes> appendAttributes;
};

struct Doc {
  std::vector<std::string> order;  // component names in creation order
  std::map<std::string, Comp> comps;
  std::vector<DsAttribute> attributes;
  // Component name -> attribute -> value (ds_setAttribute).
  std::map<std::string, std::map<std::string, std::string>> compAttributes;
  int flags = 0;
  int64_t created = 0;
  int locked = 0;
};

struct Server {
  std::map<std::string, Doc> docs;
  int nextId = 1;
  // Logon accepts exactly these.
  std::string user = "archuser";
  std::string passwd = "secret";
  int rcPort = 4021;
  std::string version = "DS 9.6 Protvers=1";
  // Administration service: the answer to a command (status, text). The
  // default answers "cf_get_server_info" with `admsInfo` and
  // "cf_get_archive_list1" with `archiveList`; other commands get status 1.
  std::string admsInfo = "ADMS {server} 3";
  std::string archiveList;
  std::function<int(const std::string& command, int* status, std::string* answer)> adms;
  // Operation name -> error numbers of its next calls (each failing once).
  std::map<std::string, std::deque<int>> faults;
  // Every call, "op(arguments)" in order.
  std::vector<std::string> calls;
  int clientsOpen = 0;  // handles not yet released
};

Server& server();
// Empties the server and the call record.
void reset();
// Makes the next `times` calls of `op` fail with error number `errNo`.
void failNext(const std::string& op, int errNo = 1, int times = 1);
// Calls whose text begins with `prefix`.
std::vector<std::string> callsOf(const std::string& prefix);
int countCalls(const std::string& prefix);

}  // namespace rpcdouble

#endif  // STOWAGE_LIBDSC2_TESTSUPPORT_DSRPC_DOUBLE_H_

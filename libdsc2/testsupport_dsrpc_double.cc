// The scripted RPC double (see testsupport_dsrpc_double.h).
#include "libdsc2/testsupport_dsrpc_double.h"

#include <string.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

// Per-handle state of the double: connection flags, logon, last error, open descriptors, the block
// read/write target and pending component attributes.
struct DSCLIENT {
  std::string host;
  std::string errText;
  int errNo = 0;
  bool wc = false;
  bool rc = false;
  bool loggedOn = false;
  // Descriptors come from nextDescriptor, count up from 1 per handle and are never reused.
  std::map<int, std::string> open;  // descriptor -> docid
  // Read by ds_docCleanup to decide whether cleaning up should also remove the document.
  std::map<int, bool> created;      // descriptor -> created by this open
  int nextDescriptor = 1;
  // Block writing and reading.
  std::string blockDoc, blockComp;
  // ds_setCompAttributes, for the next create or append (not recorded as a
  // call of its own).
  DsCompAttributes nextAttrs;
};

// Carries only the text of the last injected adms_command failure.
struct ADMSCLIENT {
  std::string errText;
};

namespace rpcdouble {

namespace {
// Heap-allocated so reset() can drop every document, fault and recorded call by replacing it.
Server* theServer = new Server();
// Handles not yet released; reset() frees those a test left behind.
std::set<DSCLIENT*> liveClients;
}  // namespace

// Error text for calls that fail without a handle, such as getDSCLIENT, and returned for a null
// handle.
std::string globalError = "no error";

Server& server() { return *theServer; }

// Deletes handles a test left open, then replaces the server and restores the global error text,
// so each test starts from an empty server.
void reset() {
  for (DSCLIENT* c : liveClients) delete c;
  liveClients.clear();
  delete theServer;
  theServer = new Server();
  globalError = "no error";
}

// Queues `times` copies of errNo for `op`; the next that many calls of `op` fail with it in order,
// and later calls succeed again.
void failNext(const std::string& op, int errNo, int times) {
  for (int i = 0; i < times; i++) server().faults[op].push_back(errNo);
}

// Matches on the start of each recorded call text, so "ds_docOpen" also matches "ds_docOpen2(...)"
// entries.
std::vector<std::string> callsOf(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& c : server().calls)
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

int countCalls(const std::string& prefix) { return static_cast<int>(callsOf(prefix).size()); }

}  // namespace rpcdouble

using rpcdouble::Comp;
using rpcdouble::Doc;
using rpcdouble::server;

namespace {

// Appends the call's text to the server log that callsOf and countCalls search.
void record(const std::string& call) { server().calls.push_back(call); }

// Stores the failure on the handle when there is one, otherwise in the global text, and always
// returns -1 so callers can return its result directly.
int fail(DSCLIENT* c, int errNo, const std::string& text) {
  if (c) {
    c->errNo = errNo;
    c->errText = text;
  } else {
    rpcdouble::globalError = text;
  }
  return -1;
}

// An injected fault for `op`, if one is due.
bool injected(DSCLIENT* c, const char* op, int* result) {
  // Faults are consumed one per call from the front of the queue, so a queue of {5, 7} fails two
  // calls, first with 5 and then with 7.
  auto it = server().faults.find(op);
  if (it == server().faults.end() || it->second.empty()) return false;
  int errNo = it->second.front();
  it->second.pop_front();
  *result =
      fail(c, errNo, std::string("injected failure of ") + op + " (" + std::to_string(errNo) + ")");
  return true;
}

// Each operation records its call before this check, so calls that fail by injection still appear
// in the call log.
#define FAULT(c, op)                     \
  do {                                   \
    int r_;                              \
    if (injected(c, op, &r_)) return r_; \
  } while (0)

// Reads the file in binary mode so component data round-trips byte for byte.
bool readFile(const char* file, std::string* data) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  data->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// A null docid is looked up as the empty id, and a missing document fails with DSRPC_NOT_FOUND on
// the handle.
Doc* findDoc(DSCLIENT* c, const char* docid) {
  auto it = server().docs.find(docid ? docid : "");
  if (it == server().docs.end()) {
    fail(c, DSRPC_NOT_FOUND, std::string("document '") + (docid ? docid : "") + "' not found");
    return nullptr;
  }
  return &it->second;
}

// A missing document fails in findDoc before the component is looked up, so the error text names
// whichever was missing first.
Comp* findComp(DSCLIENT* c, const char* docid, const char* name) {
  Doc* d = findDoc(c, docid);
  if (!d) return nullptr;
  auto it = d->comps.find(name ? name : "");
  if (it == d->comps.end()) {
    fail(c, DSRPC_NOT_FOUND, std::string("component '") + (name ? name : "") + "' not found");
    return nullptr;
  }
  return &it->second;
}

// Maps a descriptor to its document; a descriptor not open on this handle fails with 3001.
Doc* openDoc(DSCLIENT* c, int descriptor) {
  auto it = c->open.find(descriptor);
  if (it == c->open.end()) {
    fail(c, 3001, "document descriptor not open");
    return nullptr;
  }
  return findDoc(c, it->second.c_str());
}

// Shared by every whole-component write and by ds_compCreat; a component name may exist only once
// per document.
int storeComp(DSCLIENT* c, int descriptor, const char* name, const char* pool,
              const std::string& data, const char* type) {
  Doc* d = openDoc(c, descriptor);
  if (!d) return -1;
  // The pending attributes are taken and cleared before the duplicate check, so a write that fails
  // as existing still uses them up; a descriptor that is not open leaves them pending.
  DsCompAttributes attrs = std::move(c->nextAttrs);
  c->nextAttrs = DsCompAttributes();
  if (d->comps.count(name)) return fail(c, DSRPC_DOC_EXISTS, "component exists");
  Comp& comp = d->comps[name];
  comp.attributes = attrs;
  comp.type = type ? type : "";
  comp.pool = pool ? pool : "";
  comp.data = data;
  // Keeps insertion order for ds_listComps, separately from the keyed component map.
  d->order.push_back(name);
  return 0;
}

std::string newId() {
  char id[32];
  // Generated ids are "D" plus a counter padded to six digits, e.g. counter 7 gives "D000007".
  snprintf(id, sizeof id, "D%06d", server().nextId++);
  return id;
}

int docOpen(const char* op, DSCLIENT* c, const char* docid, const char* archiv_id, int mode,
            const std::vector<DsAttribute>& attributes, int* descriptor, std::string* new_docid) {
  std::string id = docid ? docid : "";
  record(std::string(op) + "(" + id + "," + (archiv_id ? archiv_id : "") +
         ",mode=" + std::to_string(mode) + ")");
  FAULT(c, op);
  bool created = false;
  // With DS_CREAT an empty id is generated and an existing id fails with DSRPC_DOC_EXISTS; any
  // other mode only opens a document that already exists.
  if (mode == DS_CREAT) {
    if (id.empty()) id = newId();
    if (server().docs.count(id)) return fail(c, DSRPC_DOC_EXISTS, "document exists");
    Doc d;
    d.attributes = attributes;
    d.created = 1700000000;
    server().docs[id] = d;
    created = true;
  } else if (!server().docs.count(id)) {
    return fail(c, DSRPC_NOT_FOUND, "document '" + id + "' not found");
  }
  *descriptor = c->nextDescriptor++;
  c->open[*descriptor] = id;
  c->created[*descriptor] = created;
  if (new_docid) *new_docid = id;
  return 0;
}

}  // namespace

const char* dsrpcErrorText(const DSCLIENT* client) {
  return client ? client->errText.c_str() : rpcdouble::globalError.c_str();
}

// A null handle gives -1; the global error keeps only text, no number.
int dsrpcErrorNo(const DSCLIENT* client) { return client ? client->errNo : -1; }

// The double keeps no digests.
const char* dsrpcLastDigest(const DSCLIENT*) { return ""; }

int getDSCLIENT(DSCLIENT** client, const char* host) {
  record(std::string("getDSCLIENT(") + host + ")");
  *client = nullptr;
  // The handle pointer stays null on an injected failure, whose text goes to the global error.
  FAULT(nullptr, "getDSCLIENT");
  *client = new DSCLIENT();
  (*client)->host = host;
  rpcdouble::liveClients.insert(*client);
  server().clientsOpen++;
  return 0;
}

// The handle is released and the open-client count lowered before any injected fault is checked,
// so an injected close failure still frees the handle.
int closeDSCLIENT(DSCLIENT* client) {
  record("closeDSCLIENT(" + (client ? client->host : std::string()) + ")");
  server().clientsOpen--;
  rpcdouble::liveClients.erase(client);
  delete client;
  FAULT(nullptr, "closeDSCLIENT");
  return 0;
}

int connectToServer(DSCLIENT* client, int program, int port) {
  const char* name = program == WCSERVER ? "WCSERVER" : "RCSERVER";
  record("connectToServer(" + client->host + "," + name + "," + std::to_string(port) + ")");
  // Faults are keyed separately for the two programs; any program other than WCSERVER counts as
  // RCSERVER.
  FAULT(client, program == WCSERVER ? "connectToServer:WC" : "connectToServer:RC");
  (program == WCSERVER ? client->wc : client->rc) = true;
  return 0;
}

int disconnectFromServer(DSCLIENT* client, int program) {
  record(std::string("disconnectFromServer(") + client->host + "," +
         (program == WCSERVER ? "WCSERVER" : "RCSERVER") + ")");
  FAULT(client, "disconnectFromServer");
  (program == WCSERVER ? client->wc : client->rc) = false;
  return 0;
}

int ds_logon(DSCLIENT* client, const char* user, const char* passwd, int* rc_port) {
  record("ds_logon(" + client->host + ")");
  FAULT(client, "ds_logon");
  // Credentials are checked against those set on the server; a mismatch fails with 1009 and leaves
  // the handle logged off.
  if (server().user != user || server().passwd != passwd)
    return fail(client, 1009, "logon refused: wrong user or password");
  client->loggedOn = true;
  *rc_port = server().rcPort;
  return 0;
}

int ds_logoff(DSCLIENT* client) {
  record("ds_logoff(" + client->host + ")");
  FAULT(client, "ds_logoff");
  client->loggedOn = false;
  return 0;
}

int ds_versionR(DSCLIENT* client, std::string* version) {
  record("ds_versionR(" + client->host + ")");
  FAULT(client, "ds_versionR");
  *version = server().version;
  return 0;
}

int ds_docOpen(DSCLIENT* client, const char* docid, const char* archiv_id, int mode,
               const std::vector<DsAttribute>& attributes, int* descriptor,
               std::string* new_docid) {
  return docOpen("ds_docOpen", client, docid, archiv_id, mode, attributes, descriptor, new_docid);
}

int ds_docOpen2(DSCLIENT* client, const char* docid, const char* archiv_id, int mode,
                const std::vector<DsAttribute>& attributes, int* descriptor,
                std::string* new_docid) {
  return docOpen("ds_docOpen2", client, docid, archiv_id, mode, attributes, descriptor, new_docid);
}

int ds_docClose(DSCLIENT* client, int descriptor, const char* comment) {
  record("ds_docClose(" + std::to_string(descriptor) + ")");
  (void)comment;
  FAULT(client, "ds_docClose");
  // Closing forgets the descriptor and keeps the document; an unknown descriptor fails with 3001.
  if (!client->open.erase(descriptor)) return fail(client, 3001, "not open");
  return 0;
}

int ds_docCleanup(DSCLIENT* client, int descriptor) {
  record("ds_docCleanup(" + std::to_string(descriptor) + ")");
  FAULT(client, "ds_docCleanup");
  auto it = client->open.find(descriptor);
  if (it == client->open.end()) return fail(client, 3001, "not open");
  // Only a document this descriptor created is removed, so cleaning up after opening an existing
  // document leaves it in place.
  if (client->created[descriptor]) server().docs.erase(it->second);
  client->open.erase(it);
  return 0;
}

int ds_compGetStatus(DSCLIENT* client, const char* docid, const char* name, int version,
                     const char* options, DsCompStatus* status) {
  record(std::string("ds_compGetStatus(") + docid + "," + name + ")");
  (void)version;
  (void)options;
  FAULT(client, "ds_compGetStatus");
  Comp* comp = findComp(client, docid, name);
  if (!comp) return -1;
  // Size and type come from the stored data; the creation time is a fixed value and not the
  // document's own.
  status->size = static_cast<int64_t>(comp->data.size());
  status->type = comp->type;
  status->created = 1700000000;
  return 0;
}

int ds_docGetStatus(DSCLIENT* client, const char* docid, DsDocStatus* status) {
  record(std::string("ds_docGetStatus(") + docid + ")");
  FAULT(client, "ds_docGetStatus");
  Doc* d = findDoc(client, docid);
  if (!d) return -1;
  status->flags = d->flags;
  status->created = d->created;
  return 0;
}

int ds_getAttributes(DSCLIENT* client, const char* docid, std::vector<DsAttribute>* attributes) {
  record(std::string("ds_getAttributes(") + docid + ")");
  FAULT(client, "ds_getAttributes");
  Doc* d = findDoc(client, docid);
  if (!d) return -1;
  *attributes = d->attributes;
  return 0;
}

int ds_getCompAttributes(DSCLIENT* client, const char* docid, const char*,
                         std::vector<DsAttribute>* attributes) {
  // The component name is ignored; document attributes are returned for any component.
  return ds_getAttributes(client, docid, attributes);
}

// The transport's listing is tested against the real server only.
int ds_listDocs(DSCLIENT*, const char*, const char*, int64_t, int64_t, const char*, int,
                std::vector<DsListedDoc>*, std::string*) {
  return -1;
}

int ds_reserveDocid(DSCLIENT* client, std::string* docid) {
  record("ds_reserveDocid()");
  FAULT(client, "ds_reserveDocid");
  *docid = newId();
  return 0;
}

int ds_listComps(DSCLIENT* client, const char* docid, std::vector<std::string>* names) {
  record(std::string("ds_listComps(") + docid + ")");
  FAULT(client, "ds_listComps");
  Doc* d = findDoc(client, docid);
  if (!d) return -1;
  *names = d->order;
  return 0;
}

int ds_setAttribute(DSCLIENT* client, int descriptor, const char* name, const char* attribute,
                    const char* value, int value_len) {
  record(std::string("ds_setAttribute(") + name + "," + attribute + "," +
         std::string(value, static_cast<size_t>(value_len)) + ")");
  FAULT(client, "ds_setAttribute");
  Doc* d = openDoc(client, descriptor);
  if (!d) return -1;
  // Stored per component name and attribute on the open document; a later call with the same pair
  // overwrites the value.
  d->compAttributes[name][attribute] = std::string(value, static_cast<size_t>(value_len));
  return 0;
}

int ds_setCompAttributes(DSCLIENT* client, const DsCompAttributes& attributes) {
  // Not recorded and never injected; the attributes wait for the next storeComp or append on this
  // handle.
  client->nextAttrs = attributes;
  return 0;
}

int dsn_compWrite(DSCLIENT* client, int descriptor, const char* name, const char* pool,
                  const char* file, const char* type, int mode) {
  record(std::string("dsn_compWrite(") + name + "," + pool + "," + type + ")");
  (void)mode;
  FAULT(client, "dsn_compWrite");
  std::string data;
  // A file that cannot be read fails with error number 2 before anything is stored.
  if (!readFile(file, &data)) return fail(client, 2, "cannot read file");
  return storeComp(client, descriptor, name, pool, data, type);
}

int ds_compWriteBuffer(DSCLIENT* client, int descriptor, const char* name, const char* pool,
                       const char* buffer, int len, const char* type, int mode) {
  record(std::string("ds_compWriteBuffer(") + name + "," + pool + "," + type + ")");
  (void)mode;
  FAULT(client, "ds_compWriteBuffer");
  // A null buffer is read as an empty string, so `len` must be 0 in that case.
  return storeComp(client, descriptor, name, pool,
                   std::string(buffer ? buffer : "", static_cast<size_t>(len)), type);
}

int ds_compCreat(DSCLIENT* client, int descriptor, const char* name, const char* pool,
                 const char* type, int64_t size) {
  record(std::string("ds_compCreat(") + name + ")");
  (void)size;
  FAULT(client, "ds_compCreat");
  // Creates an empty component; ds_writeBlock then targets it through blockDoc and blockComp until
  // the next ds_compCreat or ds_compOpen.
  if (storeComp(client, descriptor, name, pool, "", type) != 0) return -1;
  client->blockDoc = client->open[descriptor];
  client->blockComp = name;
  return 0;
}

int ds_writeBlock(DSCLIENT* client, const char* buffer, int len, int64_t offset) {
  record("ds_writeBlock(" + std::to_string(len) + ")");
  FAULT(client, "ds_writeBlock");
  Comp* comp = findComp(client, client->blockDoc.c_str(), client->blockComp.c_str());
  if (!comp) return -1;
  // Writing past the end grows the data and fills any gap with zero bytes, e.g. 4 bytes held,
  // offset 6 and len 2 give 8 bytes with bytes 4 and 5 zero.
  size_t end = static_cast<size_t>(offset) + static_cast<size_t>(len);
  if (comp->data.size() < end) comp->data.resize(end);
  memcpy(&comp->data[static_cast<size_t>(offset)], buffer, static_cast<size_t>(len));
  return 0;
}

int ds_compCloseW(DSCLIENT* client) {
  record("ds_compCloseW()");
  FAULT(client, "ds_compCloseW");
  // Only the component name is cleared; the data written so far stays in the component.
  client->blockComp.clear();
  return 0;
}

int dsn_appendFile(DSCLIENT* client, const char* docid, const char* name, const char* file,
                   int fillup) {
  record(std::string("dsn_appendFile(") + docid + "," + name + ")");
  (void)fillup;
  FAULT(client, "dsn_appendFile");
  Comp* comp = findComp(client, docid, name);
  if (!comp) return -1;
  std::string data;
  if (!readFile(file, &data)) return fail(client, 2, "cannot read file");
  comp->data += data;
  // Each append records the pending attributes, even when none were set, so appendAttributes holds
  // one entry per append.
  comp->appendAttributes.push_back(client->nextAttrs);
  client->nextAttrs = DsCompAttributes();
  return 0;
}

int ds_appendBuffer(DSCLIENT* client, const char* docid, const char* name, const char* buffer,
                    int len, int fillup) {
  record(std::string("ds_appendBuffer(") + docid + "," + name + ")");
  (void)fillup;
  FAULT(client, "ds_appendBuffer");
  Comp* comp = findComp(client, docid, name);
  if (!comp) return -1;
  // A null buffer is read as an empty string, like ds_compWriteBuffer.
  comp->data.append(buffer ? buffer : "", static_cast<size_t>(len));
  comp->appendAttributes.push_back(client->nextAttrs);
  client->nextAttrs = DsCompAttributes();
  return 0;
}

int ds_compReadPart(DSCLIENT* client, const char* docid, const char* name, int version,
                    int64_t offset, int len, char* buffer, int* read) {
  record(std::string("ds_compReadPart(") + docid + "," + name + "," + std::to_string(offset) + "," +
         std::to_string(len) + ")");
  (void)version;
  FAULT(client, "ds_compReadPart");
  Comp* comp = findComp(client, docid, name);
  if (!comp) return -1;
  *read = 0;
  // A negative offset fails with 3002; an offset at or past the end succeeds with zero bytes read.
  if (offset < 0) return fail(client, 3002, "bad offset");
  if (static_cast<size_t>(offset) >= comp->data.size()) return 0;
  // Reads are cut at the end of the data, e.g. 10 bytes held, offset 8 and len 5 read 2.
  size_t n = std::min(static_cast<size_t>(len), comp->data.size() - static_cast<size_t>(offset));
  memcpy(buffer, comp->data.data() + offset, n);
  *read = static_cast<int>(n);
  return 0;
}

int dsn_compRead(DSCLIENT* client, const char* docid, const char* name, const char* file) {
  record(std::string("dsn_compRead(") + docid + "," + name + ")");
  FAULT(client, "dsn_compRead");
  Comp* comp = findComp(client, docid, name);
  if (!comp) return -1;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(comp->data.data(), static_cast<std::streamsize>(comp->data.size()));
  // Failure is checked after writing, so a file that cannot be opened or written gives error 2.
  if (!out) return fail(client, 2, "cannot write file");
  return 0;
}

int ds_compOpen(DSCLIENT* client, const char* docid, const char* name) {
  record(std::string("ds_compOpen(") + docid + "," + name + ")");
  FAULT(client, "ds_compOpen");
  if (!findComp(client, docid, name)) return -1;
  // Sets the target that ds_readBlockFromComp reads until the next ds_compOpen or ds_compCreat.
  client->blockDoc = docid;
  client->blockComp = name;
  return 0;
}

int ds_readBlockFromComp(DSCLIENT* client, char* buffer, int64_t offset, int len, int* read) {
  // Logged as a ds_compReadPart call and faulted under that name, not under its own.
  return ds_compReadPart(client, client->blockDoc.c_str(), client->blockComp.c_str(), -1, offset,
                         len, buffer, read);
}

int ds_compCloseR(DSCLIENT* client) {
  record("ds_compCloseR()");
  FAULT(client, "ds_compCloseR");
  return 0;
}

int ds_delete(DSCLIENT* client, const char* docid, const char* name) {
  record(std::string("ds_delete(") + docid + "," + name + ")");
  FAULT(client, "ds_delete");
  Doc* d = findDoc(client, docid);
  if (!d) return -1;
  if (d->locked) return fail(client, 3020, "document is locked");
  // An empty component name deletes the whole document; a locked document refuses either kind of
  // delete with 3020.
  if (!name[0]) {
    server().docs.erase(docid);
    return 0;
  }
  if (!d->comps.erase(name)) return fail(client, DSRPC_NOT_FOUND, "component not found");
  // Removes the name from the write order as well, so ds_listComps no longer reports it.
  for (auto it = d->order.begin(); it != d->order.end(); ++it)
    if (*it == name) {
      d->order.erase(it);
      break;
    }
  return 0;
}

int ds_lock(DSCLIENT* client, const char* docid, int mode) {
  record(std::string("ds_lock(") + docid + "," + std::to_string(mode) + ")");
  FAULT(client, "ds_lock");
  Doc* d = findDoc(client, docid);
  if (!d) return -1;
  // Any nonzero mode locks the document against ds_delete; mode 0 unlocks it.
  d->locked = mode;
  return 0;
}

int ds_cache(DSCLIENT* client, const char* docid, const char* name) {
  record(std::string("ds_cache(") + docid + "," + name + ")");
  FAULT(client, "ds_cache");
  return 0;
}

int ds_attrSearch(DSCLIENT* client, const char* docid, const char* name, const char* attribute,
                  const char* value, std::string* result) {
  record(std::string("ds_attrSearch(") + docid + "," + name + ")");
  FAULT(client, "ds_attrSearch");
  Comp* comp = findComp(client, docid, name);
  if (!comp) return -1;
  *result = std::string(attribute) + "=" + value;
  return 0;
}

int ds_search(DSCLIENT* client, const char* docid, const char* name, const char* pattern,
              std::string* result) {
  record(std::string("ds_search(") + docid + "," + name + ")");
  FAULT(client, "ds_search");
  Comp* comp = findComp(client, docid, name);
  if (!comp) return -1;
  // The answer is the first match's offset as decimal text, or empty when the pattern does not
  // occur.
  size_t at = comp->data.find(pattern);
  *result = at == std::string::npos ? "" : std::to_string(at);
  return 0;
}

int ds_freeSearch(DSCLIENT* client, const char* docid, const char* name, const char* pattern,
                  int64_t from, int64_t to, std::vector<int64_t>* offsets) {
  record(std::string("ds_freeSearch(") + docid + "," + name + ")");
  FAULT(client, "ds_freeSearch");
  Comp* comp = findComp(client, docid, name);
  if (!comp) return -1;
  offsets->clear();
  std::string p = pattern;
  if (p.empty()) return 0;
  // A negative `from` starts at 0 and a negative `to` sets no upper limit; an empty pattern gives
  // no offsets.
  size_t at = static_cast<size_t>(from < 0 ? 0 : from);
  while ((at = comp->data.find(p, at)) != std::string::npos) {
    // Only the match's start is compared with `to`, so a match that starts before `to` but runs
    // past it is kept.
    if (to >= 0 && static_cast<int64_t>(at) >= to) break;
    offsets->push_back(static_cast<int64_t>(at));
    // Advancing by one finds overlapping matches, e.g. "aa" in "aaa" gives 0 and 1.
    at++;
  }
  return 0;
}

int adms_connect(const char* host, int port, ADMSCLIENT** adms) {
  record(std::string("adms_connect(") + host + "," + std::to_string(port) + ")");
  *adms = nullptr;
  int r;
  // Faulted by hand rather than with FAULT, because there is no handle yet and the text must go to
  // the global error.
  if (injected(nullptr, "adms_connect", &r)) return r;
  *adms = new ADMSCLIENT();
  return 0;
}

int adms_command(ADMSCLIENT* adms, const char* command, int* status, std::string* answer) {
  record(std::string("adms_command(") + command + ")");
  *status = 0;
  answer->clear();
  // An injected fault returns its queued number as the status and sets only the handle's text.
  auto it = server().faults.find("adms_command");
  if (it != server().faults.end() && !it->second.empty()) {
    int e = it->second.front();
    it->second.pop_front();
    adms->errText = "injected failure of adms_command";
    *status = e;
    return -1;
  }
  // A handler installed on the server answers every command and replaces the two built-in answers
  // below.
  if (server().adms) return server().adms(command, status, answer);
  std::string c = command;
  // Without a handler, only the server-info and archive-list commands are answered; any other
  // command returns 0 with status 1.
  if (c == "cf_get_server_info") {
    *answer = server().admsInfo;
  } else if (c == "cf_get_archive_list1") {
    *answer = server().archiveList;
  } else {
    *status = 1;
    *answer = "unknown command";
  }
  return 0;
}

int adms_disconnect(ADMSCLIENT* adms) {
  record("adms_disconnect()");
  // Deleting the handle is the whole disconnect; there is no fault hook here.
  delete adms;
  return 0;
}

const char* adms_errorText(const ADMSCLIENT* adms) {
  // A null handle falls back to the global error, where adms_connect failures are stored.
  return adms ? adms->errText.c_str() : rpcdouble::globalError.c_str();
}

// The archive RPC client and the remote file access layer, as the archive
// client uses them.
//
// Every ds_… and adms_… operation returns 0 for success. Otherwise it leaves
// an error text and an error number on its connection (dsrpcErrorText,
// dsrpcErrorNo), among them DSRPC_DOC_EXISTS and DSRPC_NOT_FOUND. Output
// texts are plain std::string values.
#ifndef STOWAGE_LIBDSRPC_DSRPC_H_
#define STOWAGE_LIBDSRPC_DSRPC_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Error numbers of the document service (DSRPC_DOC_EXISTS,
// DSRPC_NOT_FOUND, ...) and the open modes DS_CREAT and DS_OPEN.
#include "libdswire/rpc_codes.h"

// The two programs of the document service.
enum {
  WCSERVER = 300669,  // write component
  RCSERVER = 310166,  // read component
};

// A connection handle to one DS host (write and read component).
struct DSCLIENT;

// Last error of `client`; for a null client the last error of getDSCLIENT.
const char* dsrpcErrorText(const DSCLIENT* client);
int dsrpcErrorNo(const DSCLIENT* client);
// SHA-256 (64 hex digits) of the data of the last component written or
// appended through `client`, as it was sent; "" when that failed.
const char* dsrpcLastDigest(const DSCLIENT* client);

// On failure `*client` stays null.
int getDSCLIENT(DSCLIENT** client, const char* host);
// Releases the handle in every case; a failure's text is then that of the
// null client.
int closeDSCLIENT(DSCLIENT* client);
// `program`: WCSERVER or RCSERVER.
int connectToServer(DSCLIENT* client, int program, int port);
int disconnectFromServer(DSCLIENT* client, int program);

int ds_logon(DSCLIENT* client, const char* user, const char* passwd, int* rc_port);
int ds_logoff(DSCLIENT* client);
int ds_versionR(DSCLIENT* client, std::string* version);

struct DsAttribute {
  std::string name;
  std::string value;
};

// Opens or creates (DS_CREAT) a document. An empty `docid` asks the server
// for a new one, returned in `new_docid`. ds_docOpen2 is the form of
// protocol version 1 and later.
int ds_docOpen(DSCLIENT* client, const char* docid, const char* archiv_id, int mode,
               const std::vector<DsAttribute>& attributes, int* descriptor, std::string* new_docid);
int ds_docOpen2(DSCLIENT* client, const char* docid, const char* archiv_id, int mode,
                const std::vector<DsAttribute>& attributes, int* descriptor,
                std::string* new_docid);
int ds_docClose(DSCLIENT* client, int descriptor, const char* comment);
// Removes a document opened for creation, with everything written so far.
int ds_docCleanup(DSCLIENT* client, int descriptor);

struct DsCompStatus {
  int64_t size = 0;
  std::string type;
  int64_t created = 0;  // seconds since the epoch
  std::string digest;   // SHA-256 as 64 hex digits; "" = none kept
};
struct DsDocStatus {
  int flags = 0;  // 0x20 prepared, 0x100 offline
  int64_t created = 0;
  std::string type;
};
// `version` -1 = the latest.
int ds_compGetStatus(DSCLIENT* client, const char* docid, const char* name, int version,
                     const char* options, DsCompStatus* status);
int ds_docGetStatus(DSCLIENT* client, const char* docid, DsDocStatus* status);
int ds_getAttributes(DSCLIENT* client, const char* docid, std::vector<DsAttribute>* attributes);
// The same with a component `name`: its RETAIN_UNTIL instead of the
// document's (besides TYPE, LOCKED).
int ds_getCompAttributes(DSCLIENT* client, const char* docid, const char* name,
                         std::vector<DsAttribute>* attributes);
// One entry of a document listing.
struct DsListedDoc {
  std::string docid;
  int64_t created = 0;
  std::string type;
  bool reserved = false;  // reserved, no component ever stored
  bool locked = false;
  int64_t retainUntil = 0;
};
// One page of the documents of `archiv_id` after `after` (RC_LIST_DOCS);
// `next` receives the id to continue after, "" when done.
int ds_listDocs(DSCLIENT* client, const char* archiv_id, const char* after, int64_t since,
                int64_t until, const char* type, int limit, std::vector<DsListedDoc>* docs,
                std::string* next);
int ds_reserveDocid(DSCLIENT* client, std::string* docid);
int ds_listComps(DSCLIENT* client, const char* docid, std::vector<std::string>* names);
// Sets an attribute of component `name` of the open document.
int ds_setAttribute(DSCLIENT* client, int descriptor, const char* name, const char* attribute,
                    const char* value, int value_len);

// What a component is stored with beyond its type, as over HTTP; empty
// fields are not set.
struct DsCompAttributes {
  std::string appType;
  std::string timestamp;  // at most 16384 bytes
  std::string retention;  // days, "infinite", "event", "none"
  std::string storageTier;
  std::string user;         // "" = the server records the user logged on
  std::string application;  // "" = the server records its own
};
// The attributes of the next component that `client` creates (dsn_compWrite,
// ds_compWriteBuffer, ds_compCreat) or the next meta document member it
// appends (dsn_appendFile, ds_appendBuffer); that call uses them up, whether
// it succeeds or not. A server from before attributes (PROC_UNAVAIL) cannot
// take them: a component with an app type, time stamp, retention period or
// storage tier then fails with DSRPC_ERR_UNSUPPORTED and nothing is stored;
// one with only a user or application is stored with those the server
// records itself (logged once per connection).
int ds_setCompAttributes(DSCLIENT* client, const DsCompAttributes& attributes);

// Component writing into the open document (mode DS_CREAT), and appending
// below: the SHA-256 of the data goes with the close, and a server that
// received other bytes stores nothing (DSRPC_ERR_DIGEST, dsrpc_errors.h).
int dsn_compWrite(DSCLIENT* client, int descriptor, const char* name, const char* pool,
                  const char* file, const char* type, int mode);
int ds_compWriteBuffer(DSCLIENT* client, int descriptor, const char* name, const char* pool,
                       const char* buffer, int len, const char* type, int mode);
int ds_compCreat(DSCLIENT* client, int descriptor, const char* name, const char* pool,
                 const char* type, int64_t size);
int ds_writeBlock(DSCLIENT* client, const char* buffer, int len, int64_t offset);
int ds_compCloseW(DSCLIENT* client);

// Appending to a component of a closed document.
int dsn_appendFile(DSCLIENT* client, const char* docid, const char* name, const char* file,
                   int fillup);
int ds_appendBuffer(DSCLIENT* client, const char* docid, const char* name, const char* buffer,
                    int len, int fillup);

// Reading. ds_compReadPart reads at most `len` bytes from `offset` on into
// `buffer` and stores the count in `*read`. Whole reads are checked against
// the SHA-256 the archive keeps (DSRPC_ERR_DIGEST on a mismatch): a
// dsn_compRead leaves no file then, and ds_readBlockFromComp fails on the
// block that reaches the end of a component read in order from its start.
int ds_compReadPart(DSCLIENT* client, const char* docid, const char* name, int version,
                    int64_t offset, int len, char* buffer, int* read);
int dsn_compRead(DSCLIENT* client, const char* docid, const char* name, const char* file);
int ds_compOpen(DSCLIENT* client, const char* docid, const char* name);
int ds_readBlockFromComp(DSCLIENT* client, char* buffer, int64_t offset, int len, int* read);
int ds_compCloseR(DSCLIENT* client);

// An empty `name` deletes the whole document.
int ds_delete(DSCLIENT* client, const char* docid, const char* name);
// `mode` 1 locks, 0 unlocks.
int ds_lock(DSCLIENT* client, const char* docid, int mode);
int ds_cache(DSCLIENT* client, const char* docid, const char* name);
int ds_attrSearch(DSCLIENT* client, const char* docid, const char* name, const char* attribute,
                  const char* value, std::string* result);
int ds_search(DSCLIENT* client, const char* docid, const char* name, const char* pattern,
              std::string* result);
int ds_freeSearch(DSCLIENT* client, const char* docid, const char* name, const char* pattern,
                  int64_t from, int64_t to, std::vector<int64_t>* offsets);

// The administration service.
struct ADMSCLIENT;
int adms_connect(const char* host, int port, ADMSCLIENT** adms);
// Sends one command; `*status` receives the service's status (0 = done),
// `answer` its text. Returns 0 when the command was answered.
int adms_command(ADMSCLIENT* adms, const char* command, int* status, std::string* answer);
int adms_disconnect(ADMSCLIENT* adms);
const char* adms_errorText(const ADMSCLIENT* adms);

// File access: every name is a local path, served by the operating system
// (no remote host syntax is recognised).
// nfsStat gives the size; nfsOpen takes open(2) flags and mode and returns a
// descriptor or -1; nfsWrite and nfsClose work like write(2) and close(2).
// Failures set errno.
int nfsStat(const char* path, int64_t* size);
int nfsOpen(const char* path, int flags, int mode);
ssize_t nfsWrite(int fd, const void* buffer, size_t len);
int nfsClose(int fd);

#endif  // STOWAGE_LIBDSRPC_DSRPC_H_

// The archive RPC client of this build: every operation reports that the
// RPC transport is not available, so that programs link and fail cleanly.
#include "libdsrpc/dsrpc.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {
// The one message returned by both dsrpcErrorText and adms_errorText, for any handle.
const char kText[] = "the RPC transport to the document service is not available in this build";
}  // namespace

// The handle is not read, so a null handle also gets the message. Callers that print the error
// text after a failed call still get an explanation.
const char* dsrpcErrorText(const DSCLIENT* client) {
  return kText;
}

// Gives -1 for any handle, including null.
int dsrpcErrorNo(const DSCLIENT* client) {
  return -1;
}

// *client is never written, so the caller's pointer keeps whatever value it had. Callers must
// check the -1 before using it.
int getDSCLIENT(DSCLIENT** client, const char* host) {
  return -1;
}

// Returns -1 for any handle, including null.
int closeDSCLIENT(DSCLIENT* client) {
  return -1;
}

int connectToServer(DSCLIENT* client, int program, int port) {
  return -1;
}

int disconnectFromServer(DSCLIENT* client, int program) {
  return -1;
}

// rc_port is not written.
int ds_logon(DSCLIENT* client, const char* user, const char* passwd,
             int* rc_port) {
  return -1;
}

int ds_logoff(DSCLIENT* client) {
  return -1;
}

int ds_versionR(DSCLIENT* client, std::string* version) {
  return -1;
}

// Neither *descriptor nor *new_docid is written. A descriptor the caller set to -1 stays -1.
int ds_docOpen(DSCLIENT* client, const char* docid, const char* archiv_id,
               int mode, const std::vector<DsAttribute>& attributes,
               int* descriptor, std::string* new_docid) {
  return -1;
}

int ds_docOpen2(DSCLIENT* client, const char* docid, const char* archiv_id,
                int mode, const std::vector<DsAttribute>& attributes,
                int* descriptor, std::string* new_docid) {
  return -1;
}

int ds_docClose(DSCLIENT* client, int descriptor, const char* comment) {
  return -1;
}

int ds_docCleanup(DSCLIENT* client, int descriptor) {
  return -1;
}

int ds_compGetStatus(DSCLIENT* client, const char* docid, const char* name,
                     int version, const char* options, DsCompStatus* status) {
  return -1;
}

int ds_docGetStatus(DSCLIENT* client, const char* docid, DsDocStatus* status) {
  return -1;
}

int ds_getAttributes(DSCLIENT* client, const char* docid,
                     std::vector<DsAttribute>* attributes) {
  return -1;
}

int ds_reserveDocid(DSCLIENT* client, std::string* docid) {
  return -1;
}

int ds_listComps(DSCLIENT* client, const char* docid,
                 std::vector<std::string>* names) {
  return -1;
}

int ds_setAttribute(DSCLIENT* client, int descriptor, const char* name,
                    const char* attribute, const char* value, int value_len) {
  return -1;
}

// Neither the named file nor the buffer is read, so no data leaves the process.
int dsn_compWrite(DSCLIENT* client, int descriptor, const char* name,
                  const char* pool, const char* file, const char* type,
                  int mode) {
  return -1;
}

int ds_compWriteBuffer(DSCLIENT* client, int descriptor, const char* name,
                       const char* pool, const char* buffer, int len,
                       const char* type, int mode) {
  return -1;
}

int ds_compCreat(DSCLIENT* client, int descriptor, const char* name,
                 const char* pool, const char* type, int64_t size) {
  return -1;
}

int ds_writeBlock(DSCLIENT* client, const char* buffer, int len,
                  int64_t offset) {
  return -1;
}

int ds_compCloseW(DSCLIENT* client) {
  return -1;
}

int dsn_appendFile(DSCLIENT* client, const char* docid, const char* name,
                   const char* file, int fillup) {
  return -1;
}

int ds_appendBuffer(DSCLIENT* client, const char* docid, const char* name,
                    const char* buffer, int len, int fillup) {
  return -1;
}

// *read is not written, so a byte count is meaningful only after a 0 return.
int ds_compReadPart(DSCLIENT* client, const char* docid, const char* name,
                    int version, int64_t offset, int len, char* buffer,
                    int* read) {
  return -1;
}

int dsn_compRead(DSCLIENT* client, const char* docid, const char* name,
                 const char* file) {
  return -1;
}

int ds_compOpen(DSCLIENT* client, const char* docid, const char* name) {
  return -1;
}

int ds_readBlockFromComp(DSCLIENT* client, char* buffer, int64_t offset,
                         int len, int* read) {
  return -1;
}

int ds_compCloseR(DSCLIENT* client) {
  return -1;
}

int ds_delete(DSCLIENT* client, const char* docid, const char* name) {
  return -1;
}

int ds_lock(DSCLIENT* client, const char* docid, int mode) {
  return -1;
}

int ds_cache(DSCLIENT* client, const char* docid, const char* name) {
  return -1;
}

int ds_attrSearch(DSCLIENT* client, const char* docid, const char* name,
                  const char* attribute, const char* value,
                  std::string* result) {
  return -1;
}

int ds_search(DSCLIENT* client, const char* docid, const char* name,
              const char* pattern, std::string* result) {
  return -1;
}

// *offsets is left as the caller passed it.
int ds_freeSearch(DSCLIENT* client, const char* docid, const char* name,
                  const char* pattern, int64_t from, int64_t to,
                  std::vector<int64_t>* offsets) {
  return -1;
}

// *adms is not written. adms_errorText(nullptr) still gives kText, so a failed connect can be
// explained without a handle.
int adms_connect(const char* host, int port, ADMSCLIENT** adms) {
  return -1;
}

// *status and *answer are not written. Unlike a working client, there is no command status to tell
// apart from the -1.
int adms_command(ADMSCLIENT* adms, const char* command, int* status,
                 std::string* answer) {
  return -1;
}

int adms_disconnect(ADMSCLIENT* adms) {
  return -1;
}

// Like dsrpcErrorText, the handle is not read.
const char* adms_errorText(const ADMSCLIENT* adms) {
  return kText;
}

// The archive over ONC RPC (see rpc_transport.h): session, documents,
// components, status and searches. Meta documents: rpc_transport_meta.cc.
#include "libdsc2/rpc_transport.h"

#include <stdlib.h>
#include <string.h>

#include "libdsc2/state.h"
#include "libdsrpc/dsrpc_errors.h"

// Like isArchive, but returns a bool so it fits into the && chains of the callers.
bool RpcTransport::open(Log& log, const char* archiv_id) {
  if (dsOpen(archiv_id)) return true;
  log.msg(__LINE__, 5, "dsOpen('%s') failed", archiv_id);
  return false;
}

bool RpcTransport::haveOpenDoc(Log& log) {
  // Component writes need both a current host and a live connection; the document descriptor comes
  // from openDoc.
  if (current && current->connected) return true;
  DSC_ERROR("no document is open; call dscOpenDoc() first");
  return false;
}

namespace {

// The component type without a ";charset=" part, and the charset.
void splitCharset(const char* type, std::string* bare, std::string* charset) {
  std::string t = type ? type : "";
  // For "text/plain;charset=utf-8", bare is "text/plain" and charset is "utf-8"; 9 is the length
  // of ";charset=". A null type gives two empty strings.
  size_t at = t.find(";charset=");
  charset->clear();
  if (at == std::string::npos) {
    *bare = t;
    return;
  }
  *bare = t.substr(0, at);
  *charset = t.substr(at + 9);
}

}  // namespace

// Pool and charset attribute before a component write into the open
// document; fills `pool` and `bare`.
int RpcTransport::prepareComp(Log& log, const CompWrite& w, bool buffer, char* pool,
                              std::string* bare) {
  // An explicit pool wins and is copied with a 101-byte bound; otherwise dsGetPool picks it from
  // the archive and app type. The buffer flag changes only the log wording.
  if (w.pool && w.pool[0]) {
    dscCopy(pool, 101, w.pool);
  } else if (!dsGetPool(w.archiveId, w.appType, pool)) {
    if (buffer)
      log.msg(__LINE__, 5, "dsGetPool(archiv_id='%s',type='%s',&ca_pool) failed", str(w.archiveId),
              str(w.appType));
    else
      log.msg(__LINE__, 5, "dsGetPool(archiv_id='%s',app_type='%s',&ca_pool) failed",
              str(w.archiveId), str(w.appType));
    return 0;
  }
  std::string charset;
  splitCharset(w.type, bare, &charset);
  // The charset attribute is set on the named component of the open descriptor before the data is
  // written, and only when the type carries ";charset=". A failure closes the host.
  if (w.type && strstr(w.type, ";charset=")) {
    DsHost* h = current;
    if (ds_setAttribute(h->handle, h->descriptor, w.name, "charset", charset.c_str(),
                        static_cast<int>(charset.size())) != 0) {
      DSC_ERROR(
          "can't set attribute, the call of function "
          "ds_setAttribute(<%s>,docid='%s',name='%s',attribute=charset,"
          "value='%s',value_len=%d) failed:'%s'",
          h->name, h->docid, str(w.name), charset.c_str(), static_cast<int>(charset.size()),
          dsErr());
      dsClose();
      return 0;
    }
  }
  return 1;
}

// Opens a document on the current host (create when it does not exist).
int RpcTransport::openOrCreate(Log& log, const char* docid, const char* archiv_id) {
  DsHost* h = current;
  DsDocStatus st;
  // Any status failure, not only "not found", is taken as a missing document and leads to
  // creation.
  int mode = ds_docGetStatus(h->handle, docid, &st) == 0 ? DS_OPEN : DS_CREAT;
  std::string newId;
  std::vector<DsAttribute> none;
  // Hosts with protocol version 1 or higher use ds_docOpen2; older ones use ds_docOpen.
  int rc = h->protVersion >= 1
               ? ds_docOpen2(h->handle, docid, archiv_id, mode, none, &h->descriptor, &newId)
               : ds_docOpen(h->handle, docid, archiv_id, mode, none, &h->descriptor, &newId);
  if (rc != 0) {
    DSC_ERROR(
        "can't open document for writing; the call of function "
        "dsDocOpen(<%s>,docid='%s',archiv_id='%s',mode=%d,<type='%s'>,%d,"
        "NULL,0) failed:'%s'",
        h->name, docid, archiv_id, mode, "", 0, dsErr());
    dsClose();
    return 0;
  }
  // The docid is stored on the host so that openDocid can report it later.
  dscCopy(h->docid, sizeof h->docid, docid);
  return 1;
}

int RpcTransport::closeDescriptor(Log& log) {
  DsHost* h = current;
  if (ds_docClose(h->handle, h->descriptor, "") == 0) return 1;
  DSC_ERROR(
      "can't close document; calling function "
      "ds_docClose(<%s>,doc_descriptor=%d,'') failed:'%s'",
      h->name, h->descriptor, dsErr());
  dsClose();
  return 0;
}

// Shared by addComp and appendComp. It always picks the pool through dsGetPool, sets only the app
// type attribute, and closes the descriptor after a successful write.
int RpcTransport::writeBufferAndClose(Log& log, const char* archiv_id, const char* name,
                                      const char* type, const char* buffer, int length,
                                      const char* app_type) {
  DsHost* h = current;
  char pool[101];
  if (!dsGetPool(archiv_id, app_type, pool)) return 0;
  setAttributes(app_type, "", "", "");
  if (ds_compWriteBuffer(h->handle, h->descriptor, name, pool, buffer, length, str(type),
                         DS_CREAT) != 0) {
    DSC_ERROR(
        "can't write data to component; the call of function "
        "ds_compWriteBuffer(<%s>,doc_descriptor=%d,name='%s',pool='%s',"
        "buffer,len=%d,comp_type='%s',DS_CREAT) failed:'%s'",
        h->name, h->descriptor, name, pool, length, str(type), dsErr());
    dsClose();
    return 0;
  }
  return closeDescriptor(log);
}

namespace {

// Marks a failure as reported: there is nothing more to try over RPC.
bool reported(TransportError* error) {
  *error = TransportError();
  error->reported = true;
  error->text = dscErrorText;
  return false;
}

}  // namespace

// ---- session ----

int RpcTransport::setRefreshInterval(int) { return 0; }
// Kept on the transport and attached to every later setAttributes call, as is the application
// below.
void RpcTransport::setUser(const char* user) { user_ = str(user); }
void RpcTransport::setApplication(const char* application) { application_ = str(application); }

// Builds the attribute set, including the stored user and application, and gives it to the current
// handle just before each write. Without a current host it does nothing.
void RpcTransport::setAttributes(const char* appType, const char* timestamp, const char* retention,
                                 const char* storageTier) {
  DsCompAttributes a;
  a.appType = str(appType);
  a.timestamp = str(timestamp);
  a.retention = str(retention);
  a.storageTier = str(storageTier);
  a.user = user_;
  a.application = application_;
  if (current) ds_setCompAttributes(current->handle, a);
}
int RpcTransport::user(std::string*) { return -1; }
int RpcTransport::application(std::string*) { return -1; }
int RpcTransport::offers(Log&, const char*) { return 1; }
int RpcTransport::prepareArchive(Log&, const char* archiv_id) { return dsOpen(archiv_id); }

// ---- administration service ----

int RpcTransport::admsCommand(Log& log, const char* command, int* status, std::string* answer,
                              std::string* errText) {
  // Connects and disconnects on each call. Returns -1 when the connection fails, after setting
  // openErrNo for noteFailure; 1 when the command fails; 0 on success.
  log.msg(__LINE__, 8, "before calling adms_connect('%s',%d)", dsc.host, dsc.admPort);
  ADMSCLIENT* adms = nullptr;
  if (adms_connect(dsc.host, dsc.admPort, &adms) != 0) {
    openErrNo = DSRPC_ERR_CONNECT;
    *errText = adms_errorText(adms);
    if (adms) adms_disconnect(adms);
    return -1;
  }
  int rc = adms_command(adms, command, status, answer);
  if (rc != 0) {
    *errText = adms_errorText(adms);
    // Makes a failed command visible through status even when the service reported status 0,
    // because callers such as command() check status.
    if (*status == 0) *status = rc;
  }
  adms_disconnect(adms);
  return rc != 0 ? 1 : 0;
}

int RpcTransport::r3ConfigRows(Log& log, StringArray* rows) { return r3RowsFromAdms(log, rows); }

// ---- documents ----

int RpcTransport::openDoc(Log& log, char* docid, const char* archiv_id, const char* type) {
  if (!dsOpen(archiv_id)) {
    log.msg(__LINE__, 5, "dsOpen(archiv_id='%s') failed", archiv_id);
    return 0;
  }
  DsHost* h = current;
  // Without a type a given document is opened; a new one (empty id) is
  // created all the same, since there is nothing to open.
  int mode = (type && type[0]) || !docid[0] ? DS_CREAT : DS_OPEN;
  std::vector<DsAttribute> attrs;
  if (mode == DS_CREAT) attrs.push_back({"TYPE", type});
  std::string newId;
  int rc;
  // At most two attempts: if creating fails with DSRPC_DOC_EXISTS, the second attempt opens the
  // existing document instead.
  for (int attempt = 0;; attempt++) {
    newId.clear();
    rc = h->protVersion >= 1
             ? ds_docOpen2(h->handle, docid, archiv_id, mode, attrs, &h->descriptor, &newId)
             : ds_docOpen(h->handle, docid, archiv_id, mode, attrs, &h->descriptor, &newId);
    if (rc == 0 || attempt > 0 || dsErrNo() != DSRPC_DOC_EXISTS) break;
    mode = DS_OPEN;
  }
  if (rc != 0) {
    DSC_ERROR(
        "can't open document for writing; the call of function "
        "dsDocOpen(<%s>,docid='%s',archiv_id='%s',mode=%d,<type='%s'>,%d,"
        "NULL,0) failed:'%s'",
        h->name, docid, archiv_id, mode, str(type), static_cast<int>(attrs.size()), dsErr());
    dsClose();
    return 0;
  }
  // The server-issued id is copied only when the caller passed an empty docid. The buffer must
  // hold 41 bytes.
  if (!docid[0]) {
    dscCopy(docid, 41, newId.c_str());
    log.msg(__LINE__, 9, "get new docid from DS = '%s'", docid);
  }
  dscCopy(h->docid, sizeof h->docid, docid);
  return 1;
}

const char* RpcTransport::openDocid() { return current ? current->docid : ""; }

// Without a connected host there is no descriptor to close, and this counts as success.
int RpcTransport::closeDoc(Log& log) {
  DsHost* h = current;
  if (!h || !h->connected) {
    log.msg(__LINE__, 9, "we are not connected to DS => nothing to do");
    return 1;
  }
  return closeDescriptor(log);
}

int RpcTransport::removeDoc(Log& log) {
  DsHost* h = current;
  if (!h || !h->connected) {
    log.msg(__LINE__, 9, "we are not connected to DS => nothing to do");
    return 1;
  }
  // A cleanup failure is logged and reported, but, unlike the other calls, the host stays open.
  if (ds_docCleanup(h->handle, h->descriptor) != 0) {
    dscSetErrorText("ds_docCleanup() failed:'%s'", dsErr());
    log.msg(__LINE__, 5, "%s", dscErrorText);
    return 0;
  }
  return 1;
}

int RpcTransport::reserveDocid(Log& log, char* docid, const char* archiv_id) {
  if (!dsOpen(archiv_id)) {
    log.msg(__LINE__, 5, "dsOpen('%s') failed", str(archiv_id));
    return 0;
  }
  DsHost* h = current;
  std::string id;
  if (ds_reserveDocid(h->handle, &id) != 0) {
    DSC_ERROR(
        "can't reserve a document-id number from archive; the call of "
        "function ds_reserveDocid(<%s>,char **docName) failed:'%s'",
        h->name, dsErr());
    dsClose();
    return 0;
  }
  // Copies at most 40 characters plus the terminator into docid.
  dscCopy(docid, 41, id.c_str());
  return 1;
}

int RpcTransport::isArchive(Log& log, const char* archiv_id) {
  if (dsOpen(archiv_id)) return 1;
  log.msg(__LINE__, 5, "dsOpen('%s') failed, unknown archive-id", archiv_id);
  return 0;
}

// ---- components ----

bool RpcTransport::createFile(Log& log, const CompWrite& w, const char* file,
                              TransportError* error) {
  // Order of steps: an open document, then pool and charset, then attributes, then the write with
  // the bare type. Every failure returns false with the error marked as reported.
  if (!haveOpenDoc(log)) return reported(error);
  char pool[101];
  std::string bare;
  if (!prepareComp(log, w, false, pool, &bare)) return reported(error);
  DsHost* h = current;
  setAttributes(w.appType, w.timestamp, w.retentionPeriod, w.storageTier);
  if (dsn_compWrite(h->handle, h->descriptor, w.name, pool, file, bare.c_str(), DS_CREAT) != 0) {
    DSC_ERROR(
        "can't copy file as component to DS; the call of function "
        "dsn_compWrite(<%s>,doc_descriptor=%d,name='%s',pool='%s',file='%s',"
        "comp_type='%s',DS_CREAT) failed:'%s'",
        h->name, h->descriptor, w.name, pool, file, bare.c_str(), dsErr());
    dsClose();
    return reported(error);
  }
  return true;
}

bool RpcTransport::updateFile(Log& log, const CompWrite& w, const char* file,
                              TransportError* error) {
  // An update is the same DS_CREAT write as a create.
  return createFile(log, w, file, error);
}

bool RpcTransport::createBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                                TransportError* error) {
  if (!haveOpenDoc(log)) return reported(error);
  char pool[101];
  std::string bare;
  if (!prepareComp(log, w, true, pool, &bare)) return reported(error);
  DsHost* h = current;
  setAttributes(w.appType, w.timestamp, w.retentionPeriod, w.storageTier);
  if (ds_compWriteBuffer(h->handle, h->descriptor, w.name, pool, buffer, length, bare.c_str(),
                         DS_CREAT) != 0) {
    DSC_ERROR(
        "can't write data to component; the call of function "
        "ds_compWriteBuffer(<%s>,doc_descriptor=%d,name='%s',pool='%s',"
        "buffer,len=%d,comp_type='%s',DS_CREAT) failed:'%s'",
        h->name, h->descriptor, w.name, pool, length, bare.c_str(), dsErr());
    dsClose();
    return reported(error);
  }
  return true;
}

bool RpcTransport::updateBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                                TransportError* error) {
  return createBuffer(log, w, buffer, length, error);
}

const char* RpcTransport::lastDigest() {
  return current ? dsrpcLastDigest(current->handle) : nullptr;
}

bool RpcTransport::compState(Log&, const char*, const char* docid, const char* name,
                             CompState* state, TransportError* error) {
  *state = CompState();
  DsHost* h = current;
  DsCompStatus st;
  // An unconnected host gives the text "not connected". notFound is set only for DSRPC_NOT_FOUND,
  // and a failure here does not close the host. The archive argument is not used.
  if (!h || !h->connected || ds_compGetStatus(h->handle, docid, name, -1, "", &st) != 0) {
    *error = TransportError();
    error->number = dsErrNo();
    error->text = h ? dsErr() : "not connected";
    error->notFound = error->number == DSRPC_NOT_FOUND;
    return false;
  }
  state->exists = true;
  return true;
}

int RpcTransport::addComp(Log& log, const char* docid, const char* archiv_id, const char* name,
                          const char* type, const char* buffer, int length, const char* app_type) {
  // Opens or creates the document, then writes the buffer as a new component and closes the
  // descriptor.
  if (!open(log, archiv_id) || !openOrCreate(log, docid, archiv_id)) return 0;
  return writeBufferAndClose(log, archiv_id, name, type, buffer, length, app_type);
}

int RpcTransport::appendComp(Log& log, const char* docid, const char* archiv_id, const char* name,
                             const char* type, const char* buffer, int length, const char* app_type,
                             int create_flag) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  // Appends directly by document and component name. Only a missing component combined with
  // create_flag falls through to creating it; any other failure closes the host.
  if (ds_appendBuffer(h->handle, docid, name, buffer, length, 0) == 0) return 1;
  if (!create_flag || dsErrNo() != DSRPC_NOT_FOUND) {
    DSC_ERROR(
        "can't append buffer to component; the call of function "
        "ds_appendBuffer(<%s>,docName='%s',compName='%s',buffer,length=%d,"
        "fillup=0) failed:'%s'",
        h->name, docid, name, length, dsErr());
    dsClose();
    return 0;
  }
  if (!openOrCreate(log, docid, archiv_id)) return 0;
  return writeBufferAndClose(log, archiv_id, name, type, buffer, length, app_type);
}

// Returns 1 when found, 2 when not found and 0 on error. If the list fails for a meta document id,
// the result is 2 and the host stays open.
int RpcTransport::isComp(Log& log, const char* docid, const char* archiv_id, const char* name) {
  if (!dsOpen(archiv_id)) {
    log.msg(__LINE__, 5, "dsOpen('%s') failed, unknown archivId", archiv_id);
    return 0;
  }
  DsHost* h = current;
  std::vector<std::string> names;
  if (ds_listComps(h->handle, docid, &names) != 0) {
    if (mtaIs(docid)) {
      log.msg(__LINE__, 8,
              "component '%s' not found in document '%s'; we can't get list "
              "of components for specified document; the call of function "
              "ds_listComps(<%s>,docid='%s',&list,&len) failed:'%s'",
              name, docid, h->name, docid, dsErr());
      return 2;
    }
    DSC_ERROR(
        "can't get list of components for specified document; the call of "
        "function ds_listComps(<%s>,docid='%s',&list,&len) failed:'%s'",
        h->name, docid, dsErr());
    dsClose();
    return 0;
  }
  for (const std::string& n : names) {
    if (n == name) {
      log.msg(__LINE__, 9, "component '%s' found in document '%s'", name, docid);
      return 1;
    }
  }
  log.msg(__LINE__, 9, "component '%s' not found in document '%s'", name, docid);
  return 2;
}

int RpcTransport::compSize(Log& log, const char* docid, const char* archiv_id, const char* name,
                           int64_t* size) {
  if (!dsOpen(archiv_id)) {
    log.msg(__LINE__, 5, "dsOpen('%s') failed", archiv_id);
    return 0;
  }
  // For a meta member without its own component, the size is the member's length taken from the
  // meta index; any other id uses the component status.
  if (mtaIs(docid) && dscIsComp(docid, archiv_id, name) == 2) {
    int64_t offset = 0;
    if (!mtaGetOffsetLength(docid, &offset, size)) {
      log.msg(__LINE__, 5,
              "can't get MTA-offset and MTA-length for document '%s'; the "
              "call of function mtaGetOffsetLength('%s',...) failed",
              docid, docid);
      return 0;
    }
    return 1;
  }
  DsHost* h = current;
  DsCompStatus st;
  if (ds_compGetStatus(h->handle, docid, name, -1, "", &st) != 0) {
    DSC_ERROR(
        "can't get information of component from archive; the call of "
        "function ds_compGetStatus(<%s>,docid='%s',name='%s',..) "
        "failed:'%s'",
        h->name, docid, name, dsErr());
    dsClose();
    return 0;
  }
  *size = st.size;
  return 1;
}

int RpcTransport::remove(Log& log, const char* docid, const char* archiv_id, const char* name) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  if (ds_delete(h->handle, docid, name ? name : "") != 0) {
    DSC_ERROR(
        "can't delete; the call of function ds_delete(<%s>,docid='%s',"
        "name='%s') failed:'%s'",
        h->name, docid, str(name), dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

// ---- block access ----

int RpcTransport::createForBlocks(Log& log, const CompWrite& w, int64_t size) {
  // Uses the same pool rule as prepareComp but sets no charset. The size is given up front to
  // ds_compCreat before the blocks are written.
  DsHost* h = current;
  if (!h || !h->connected) {
    DSC_ERROR("no document is open; call dscOpenDoc() first");
    return 0;
  }
  char pool[101];
  if (w.pool && w.pool[0])
    dscCopy(pool, sizeof pool, w.pool);
  else if (!dsGetPool(w.archiveId, w.appType, pool))
    return 0;
  setAttributes(w.appType, w.timestamp, w.retentionPeriod, w.storageTier);
  if (ds_compCreat(h->handle, h->descriptor, w.name, pool, str(w.type), size) != 0) {
    DSC_ERROR(
        "can't create component; the call of function ds_compCreat(<%s>,"
        "doc_descriptor=%d,name='%s',pool='%s',type='%s',size=%lld) "
        "failed:'%s'",
        h->name, h->descriptor, w.name, pool, str(w.type), static_cast<long long>(size), dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

int RpcTransport::writeBlock(Log& log, const Block&, const char* buf, int len, int64_t offset) {
  DsHost* h = current;
  // Writes at an absolute offset into the component created by createForBlocks; the Block argument
  // is not used.
  if (!h || !h->connected || ds_writeBlock(h->handle, buf, len, offset) != 0) {
    DSC_ERROR(
        "can't write block; the call of function ds_writeBlock(<%s>,"
        "buffer,len=%d,offset=%lld) failed:'%s'",
        dsHostName(), len, static_cast<long long>(offset), h ? dsErr() : "not connected");
    dsClose();
    return 0;
  }
  return 1;
}

int RpcTransport::closeWrite(Log& log) {
  DsHost* h = current;
  if (!h || !h->connected || ds_compCloseW(h->handle) != 0) {
    DSC_ERROR(
        "can't close component; the call of function "
        "ds_compCloseW(<%s>) failed:'%s'",
        dsHostName(), h ? dsErr() : "not connected");
    dsClose();
    return 0;
  }
  return 1;
}

int RpcTransport::openRead(Log& log, const char* docid, const char* archiv_id, const char* name) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  if (ds_compOpen(h->handle, docid, name) != 0) {
    DSC_ERROR(
        "can't open component for reading; the call of function "
        "ds_compOpen(<%s>,docid='%s',name='%s') failed:'%s'",
        h->name, docid, name, dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

int RpcTransport::readBlock(Log& log, const Block&, char* buf, int64_t offset, int len) {
  DsHost* h = current;
  int got = 0;
  // Returns the number of bytes read, or -1. A count outside 0..len is treated as a failure and
  // closes the host.
  if (!h || !h->connected || ds_readBlockFromComp(h->handle, buf, offset, len, &got) != 0 ||
      got < 0 || got > len) {
    DSC_ERROR(
        "can't read block; the call of function "
        "ds_readBlockFromComp(<%s>,buffer,offset=%lld,len=%d) "
        "failed:'%s'",
        dsHostName(), static_cast<long long>(offset), len, h ? dsErr() : "not connected");
    dsClose();
    return -1;
  }
  return got;
}

int RpcTransport::closeRead(Log& log) {
  DsHost* h = current;
  if (!h || !h->connected || ds_compCloseR(h->handle) != 0) {
    DSC_ERROR(
        "can't close component; the call of function "
        "ds_compCloseR(<%s>) failed:'%s'",
        dsHostName(), h ? dsErr() : "not connected");
    dsClose();
    return 0;
  }
  return 1;
}

// ---- reading ----

// A meta document member without a component of that name is a range of
// META_DOCUMENT of its meta document.
int RpcTransport::locate(Log& log, const char* docid, const char* archiv_id, const char* name,
                         Place* place) {
  *place = Place();
  place->docid = docid;
  place->name = name;
  if (!open(log, archiv_id)) return 0;
  if (!mtaIs(docid) || dscIsComp(docid, archiv_id, name) != 2) return 1;
  char base[41];
  if (!mtaGetOffsetLength(docid, &place->offset, &place->length) || !mtaGetBaseDocid(docid, base))
    return 0;
  place->docid = base;
  place->name = "META_DOCUMENT";
  return 1;
}

int RpcTransport::readFile(Log& log, const char* docid, const char* archiv_id, const char* name,
                           const char* file) {
  // Uses the current host without opening it, so the archive must already be open, as locate does.
  // A missing component returns 2 and keeps the host open.
  DsHost* h = current;
  if (dsn_compRead(h->handle, docid, name, file) != 0) {
    if (dsErrNo() == DSRPC_NOT_FOUND) {
      DSC_ERROR("component '%s' of document '%s' of archive '%s' not found", name, docid,
                archiv_id);
      return 2;
    }
    DSC_ERROR(
        "can't read component; the call of function "
        "dsn_compRead(<%s>,docid='%s',name='%s',file='%s') failed:'%s'",
        h->name, docid, name, file, dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

int RpcTransport::readPart(Log& log, const char* docid, const char*, const char* name,
                           int64_t offset, int64_t want, char* buf) {
  DsHost* h = current;
  int n = 0;
  // want is narrowed to int. A read shorter than want counts as a failure, and the error then
  // reads "short read".
  if (ds_compReadPart(h->handle, docid, name, -1, offset, static_cast<int>(want), buf, &n) == 0 &&
      n == want)
    return 1;
  DSC_ERROR(
      "can't read a part from component; the call of function "
      "ds_compReadPart(<%s>,docid='%s','%s',-1,%lld,%d,buffer,&res) "
      "failed:'%s'",
      h->name, docid, name, static_cast<long long>(offset), static_cast<int>(want),
      n != want ? "short read" : dsErr());
  dsClose();
  return 0;
}

// ---- status, lists, lock, searches ----

int RpcTransport::docStatus(Log& log, const char* docid, const char* archiv_id, char* status,
                            char* type, char* date, char* time, int utc_flag) {
  if (!open(log, archiv_id)) {
    if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
    return 0;
  }
  DsHost* h = current;
  DsDocStatus st;
  if (ds_docGetStatus(h->handle, docid, &st) != 0) {
    // For a missing document, a meta id takes its status from the meta index; any other id returns
    // 1 with the outputs left unchanged.
    if (dsErrNo() == DSRPC_NOT_FOUND) {
      if (mtaIs(docid)) return mtaGetStatus(docid, status, type, date, time, utc_flag);
      return 1;
    }
    DSC_ERROR(
        "can't get status information for document from archive; the "
        "call of function ds_docGetStatus(<%s>,docid='%s',&doc_status) "
        "failed:'%s'",
        h->name, docid, dsErr());
    if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
    dsClose();
    return 0;
  }
  std::vector<DsAttribute> attrs;
  if (ds_getAttributes(h->handle, docid, &attrs) != 0) {
    DSC_ERROR(
        "can't get attributes of document; the call of function "
        "ds_getAttributes(<%s>,docid='%s') failed:'%s'",
        h->name, docid, dsErr());
    if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
    dsClose();
    return 0;
  }
  for (const DsAttribute& a : attrs)
    if (a.name == "TYPE" && type) dscCopy(type, DSC_TYPE_SIZE, a.value.c_str());
  // The PREPARED bit is checked before the OFFLINE bit; a document with neither is ONLINE.
  const char* s = (st.flags & 0x20) ? "PREPARED" : (st.flags & 0x100) ? "OFFLINE" : "ONLINE";
  if (status) dscCopy(status, DSC_STATUS_SIZE, s);
  dscFormatDateTime(st.created, utc_flag, date, time);
  return 1;
}

int RpcTransport::compInfo(Log& log, const char* docid, const char* archiv_id, const char* name,
                           char* type, int64_t* size, char* date, char* time, int utc_flag) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  DsCompStatus st;
  if (ds_compGetStatus(h->handle, docid, name, -1, "", &st) != 0) {
    DSC_ERROR(
        "can't get information of component from archive; the call of "
        "function ds_compGetStatus(<%s>,docid='%s',name='%s',..) "
        "failed:'%s'",
        h->name, docid, name, dsErr());
    dsClose();
    return 0;
  }
  if (type) dscCopy(type, DSC_TYPE_SIZE, st.type.c_str());
  if (size) *size = st.size;
  dscFormatDateTime(st.created, utc_flag, date, time);
  return 1;
}

int RpcTransport::compDigest(Log& log, const char* docid, const char* archiv_id, const char* name,
                             char* digest) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  DsCompStatus st;
  if (ds_compGetStatus(h->handle, docid, name, -1, "", &st) != 0) {
    DSC_ERROR(
        "can't get the digest of component from archive; the call of "
        "function ds_compGetStatus(<%s>,docid='%s',name='%s',..) "
        "failed:'%s'",
        h->name, docid, name, dsErr());
    dsClose();
    return 0;
  }
  dscCopy(digest, DSC_DIGEST_SIZE, st.digest.c_str());
  return 1;
}

int RpcTransport::listComps(Log& log, const char* docid, const char* archiv_id,
                            std::vector<std::string>* names, std::vector<std::string>* types) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  if (ds_listComps(h->handle, docid, names) != 0) {
    DSC_ERROR(
        "can't get list of components for specified document; the call "
        "of function ds_listComps(<%s>,docid='%s',&list,&len) "
        "failed:'%s'",
        h->name, docid, dsErr());
    dsClose();
    return 0;
  }
  // Types are optional. Each name costs one status call, and the first failure aborts with names
  // already filled and types partly appended. Neither vector is cleared first.
  if (!types) return 1;
  for (const std::string& n : *names) {
    DsCompStatus st;
    if (ds_compGetStatus(h->handle, docid, n.c_str(), -1, "", &st) != 0) {
      DSC_ERROR(
          "can't get information of component from archive; the call "
          "of function ds_compGetStatus(<%s>,docid='%s',name='%s',..) "
          "failed:'%s'",
          h->name, docid, n.c_str(), dsErr());
      dsClose();
      return 0;
    }
    types->push_back(st.type);
  }
  return 1;
}

int RpcTransport::lock(Log& log, const char* docid, const char* archiv_id, int mode) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  // Any nonzero mode locks, and zero unlocks.
  if (ds_lock(h->handle, docid, mode ? 1 : 0) != 0) {
    DSC_ERROR(
        "can't %s document; the call of function ds_lock(<%s>,"
        "docid='%s',mode=%d) failed:'%s'",
        mode ? "lock" : "unlock", h->name, docid, mode ? 1 : 0, dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

int RpcTransport::cache(Log& log, const char* docid, const char* archiv_id, const char* name) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  DsDocStatus st;
  // The status check comes first, so a missing document fails before ds_cache is called.
  if (ds_docGetStatus(h->handle, docid, &st) != 0 ||
      ds_cache(h->handle, docid, name ? name : "") != 0) {
    DSC_ERROR(
        "can't cache document; the call of function ds_cache(<%s>,"
        "docid='%s',name='%s') failed:'%s'",
        h->name, docid, str(name), dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

int RpcTransport::attrSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                             const char* attribute, const char* value, std::string* answer) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  if (ds_attrSearch(h->handle, docid, name, str(attribute), str(value), answer) != 0) {
    DSC_ERROR(
        "can't search; the call of function ds_attrSearch(<%s>,"
        "docid='%s',name='%s') failed:'%s'",
        h->name, docid, name, dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

int RpcTransport::indexSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                              const char* pattern, std::string* answer) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  if (ds_search(h->handle, docid, name, str(pattern), answer) != 0) {
    DSC_ERROR(
        "can't search; the call of function ds_search(<%s>,docid='%s',"
        "name='%s') failed:'%s'",
        h->name, docid, name, dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

int RpcTransport::freeSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                             const char* pattern, int64_t from, int64_t to, int,
                             std::vector<int64_t>* found) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  // The unnamed int parameter is not passed on; from and to go to the server unchanged.
  if (ds_freeSearch(h->handle, docid, name, pattern, from, to, found) != 0) {
    DSC_ERROR(
        "can't search; the call of function ds_freeSearch(<%s>,"
        "docid='%s',name='%s') failed:'%s'",
        h->name, docid, name, dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

// ---- operators' views ----

int RpcTransport::listDocs(Log& log, const char* archiv_id, const char* after,
                           const DscListFilter& filter, int limit, std::vector<DscListedDoc>* docs,
                           std::string* next) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  std::vector<DsListedDoc> page;
  // A failure here leaves the host open. docs is cleared only after a successful call, so on error
  // it keeps its previous contents.
  if (ds_listDocs(h->handle, archiv_id, after, filter.since, filter.until, filter.type.c_str(),
                  limit, &page, next) != 0) {
    DSC_ERROR(
        "cannot list the documents of archive '%s'; the call of function "
        "ds_listDocs(<%s>,archiv_id='%s') failed:'%s'",
        archiv_id, h->name, archiv_id, dsErr());
    return 0;
  }
  docs->clear();
  for (const DsListedDoc& p : page) {
    DscListedDoc d;
    d.docid = p.docid;
    d.created = p.created;
    d.type = p.type;
    d.reserved = p.reserved;
    d.locked = p.locked;
    d.retainUntil = p.retainUntil;
    docs->push_back(std::move(d));
  }
  return 1;
}

int RpcTransport::retentionLock(Log& log, const char* docid, const char* archiv_id,
                                const char* name, int64_t* retain_until, int* locked) {
  if (!open(log, archiv_id)) return 0;
  DsHost* h = current;
  std::vector<DsAttribute> attrs;
  if (ds_getCompAttributes(h->handle, docid, name, &attrs) != 0) {
    DSC_ERROR(
        "cannot get retention and lock of component '%s' of document '%s'; the call of "
        "function ds_getAttributes(<%s>,docid='%s') failed:'%s'",
        name, docid, h->name, docid, dsErr());
    return 0;
  }
  // Both attributes are required. LOCKED counts as locked only for "1", and RETAIN_UNTIL is parsed
  // as decimal, where non-numeric text gives 0. On failure one output may already have been
  // written.
  bool haveLock = false, haveRetention = false;
  for (const DsAttribute& a : attrs) {
    if (a.name == "LOCKED") {
      *locked = a.value == "1";
      haveLock = true;
    } else if (a.name == "RETAIN_UNTIL") {
      *retain_until = strtoll(a.value.c_str(), nullptr, 10);
      haveRetention = true;
    }
  }
  if (!haveLock || !haveRetention) {
    DSC_ERROR("the document service (DS) on <%s> does not tell retention and lock", h->name);
    return 0;
  }
  return 1;
}

void RpcTransport::noteFailure() {
  // An openErrNo from a failed ADMS connect takes precedence and is consumed here; otherwise the
  // handle's error number is used. A number of 0 or any unlisted number maps to DSC_FAIL_OTHER.
  int n = openErrNo ? openErrNo : current && current->handle ? dsrpcErrorNo(current->handle) : 0;
  openErrNo = 0;
  if (n == DSRPC_ERR_RPC || n == DSRPC_ERR_NOT_CONNECTED || n == DSRPC_ERR_CONNECT)
    failureKind_ = DSC_FAIL_UNREACHABLE;
  else if (n == DSRPC_NOT_FOUND || n == DSRPC_ERR_UNKNOWN_ARCHIVE)
    failureKind_ = DSC_FAIL_NOT_FOUND;
  else if (n == DSRPC_ERR_LOGON || n == DSRPC_ERR_ROLE || n == DSRPC_ERR_LOCKED ||
           n == DSRPC_ERR_RETENTION || n == DSRPC_ERR_NOT_LOGGED_ON)
    failureKind_ = DSC_FAIL_REFUSED;
  else
    failureKind_ = DSC_FAIL_OTHER;
}

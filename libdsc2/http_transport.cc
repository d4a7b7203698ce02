// The archive over HTTP (see http_transport.h).
#include "libdsc2/http_transport.h"

#include <stdlib.h>
#include <string.h>

#include "libdsc2/http_create_retry.h"
#include "libdsc2/state.h"
#include "libdswire/wire.h"
#include "libio/io.h"

namespace {

// Logs that the named call has no HTTP counterpart and returns 0, so each unsupported entry point
// can hand that value straight back as its failure result.
int notOnHttp(Log& log, const char* function) {
  DSC_ERROR("the function call %s() is not supported for HTTP protocol", function);
  return 0;
}

}  // namespace

HttpTransport::~HttpTransport() { close(); }

// Clearing handle_ after dshClose keeps later calls on this object from reaching the closed
// handle, and lets open() call close() before it reconnects.
void HttpTransport::close() {
  dshClose(handle_);
  handle_ = nullptr;
}

// Copies the library's last error into a std::string before releasing the library buffer with
// dshFree; when the library has no text, "NULL" is returned so log messages still show something.
std::string HttpTransport::errorText() {
  char* text = dshGetLastError(handle_);
  std::string out = text ? text : "NULL";
  dshFree(text);
  return out;
}

// Resets *error and fills it from the handle's last errno and text, with notFound set only for
// DSH_ERR_NOT_FOUND; it always returns false, so the write methods can end with "return
// failed(error)".
bool HttpTransport::failed(TransportError* error) {
  *error = TransportError();
  error->number = dshGetLastErrno(handle_);
  error->text = errorText();
  error->notFound = error->number == DSH_ERR_NOT_FOUND;
  return false;
}

// Later environment keys override earlier ones: with ALPORT=9000 and DSC_HTTP_DS_PORT=8443 the
// data server port becomes 8443, and with none set it stays 8080. atoi turns a non-numeric value
// into 0.
int HttpTransport::open(Log& log, const char* adm_host) {
  dsc.dsPort = 8080;
  for (const char* key : {"ALPORT", "DSC_DS_PORT", "DSC_HTTP_DS_PORT"}) {
    if (const char* v = getenv(key)) dsc.dsPort = atoi(v);
  }
  dsc.admPort = 4060;
  if (const char* v = getenv("DSC_ADMS_PORT")) dsc.admPort = atoi(v);
  // With DSC_RETRY_DSH_OPEN set to 0 or less, the loop below never runs, handle_ stays nullptr
  // after close(), and open() reports failure without trying to connect.
  int retries = 1;
  if (const char* v = getenv("DSC_RETRY_DSH_OPEN")) retries = atoi(v);
  const char* mode = getenv("DSC_HTTP_MODE");
  if (!mode) mode = "http";
  const char* secondary = getenv("DSC_HTTP_SECONDARY_HOST");
  log.msg(__LINE__, 8,
          "HTTP port of DS                             (DSC_HTTP_DS_PORT)    "
          "        = %d",
          dsc.dsPort);
  log.msg(__LINE__, 8,
          "HTTP or RPC port of ADMS                    (DSC_HTTP_ADMS_PORT)  "
          "        = %d",
          dsc.admPort);
  log.msg(__LINE__, 8,
          "nr. of retries to init libdsh (sleep 5 sec) (DSC_RETRY_DSH_OPEN)  "
          "        = %d",
          retries);
  log.msg(__LINE__, 8,
          "mode of HTTP connection ('http','https')    (DSC_HTTP_MODE)       "
          "        = '%s'",
          mode);
  log.msg(__LINE__, 8,
          "secondary host (no primary host accessable) "
          "(DSC_HTTP_SECONDARY_HOST)     = '%s'",
          str(secondary));
  // The previous handle is released before the loop overwrites handle_.
  close();
  // Every failed attempt sleeps 5 seconds, the last one included, so three failing attempts wait
  // 15 seconds before the error is reported.
  for (int i = 0; i < retries; i++) {
    handle_ = dshOpen(adm_host, secondary, dsc.admPort, dsc.dsPort, mode, 0, "libdsc2");
    if (handle_) break;
    log.msg(__LINE__, 9,
            "dshOpen(primary_host='%s', secondary_host='%s') failed, we will "
            "sleep 5 seconds and try it again",
            adm_host, str(secondary));
    dscSleep(5);
  }
  // No handle exists here, so the library's global error state is queried with nullptr;
  // dsc.unreachable records whether the server could not be reached at all.
  if (!handle_) {
    dsc.unreachable = dshServerUnreachable(nullptr) != 0;
    char* why = dshGetLastError(nullptr);
    DSC_ERROR(
        "we can't initialize HTTP library 'libdsh'; the call of function "
        "dshOpen(primary_host='%s', secondary_host='%s') failed: '%s'",
        adm_host, str(secondary), str(why));
    dshFree(why);
    return 0;
  }
  // The same logon as over RPC, as Basic credentials of every request.
  char user[100];
  char passwd[100];
  // Both values are decrypted into fixed 100-byte stack buffers.
  dscDecryptCredential(dsc.user, user, sizeof user);
  dscDecryptCredential(dsc.passwd, passwd, sizeof passwd);
  // An empty decrypted user leaves the handle without Basic credentials.
  if (user[0]) dshSetCredentials(handle_, user, passwd);
  // The plaintext credentials are wiped from the stack buffers as soon as they have been handed to
  // the handle.
  io::wipe(user, sizeof user);
  io::wipe(passwd, sizeof passwd);
  // Each new handle receives the current outage settings before open() reports success.
  applyOutageWait();
  return 1;
}

// Passes the wait time, hook and hook user held in dsc to the handle; open() calls this after
// every successful dshOpen.
void HttpTransport::applyOutageWait() {
  dshSetOutageWait(handle_, dsc.outageWait, dsc.outageHook, dsc.outageUser);
}

// ---- session ----

int HttpTransport::setRefreshInterval(int seconds) {
  // Always reports success; the library call's result is not checked.
  dshSetAidRefreshInterval(handle_, seconds);
  return 1;
}

void HttpTransport::setUser(const char* user) { dshSetUser(handle_, user); }

void HttpTransport::setApplication(const char* application) {
  dshSetApplication(handle_, application);
}

// Returns 0 and leaves *user untouched when the library has no user; otherwise it copies the text
// and frees the library's buffer.
int HttpTransport::user(std::string* user) {
  char* text = dshGetUser(handle_);
  if (!text) return 0;
  *user = text;
  dshFree(text);
  return 1;
}

int HttpTransport::application(std::string* application) {
  char* text = dshGetApplication(handle_);
  if (!text) return 0;
  *application = text;
  dshFree(text);
  return 1;
}

int HttpTransport::offers(Log& log, const char* function) { return notOnHttp(log, function); }

// Over HTTP, preparing an archive only refreshes the archive-id list; the log and the archive name
// are not used.
int HttpTransport::prepareArchive(Log&, const char*) { return updateAidList(0); }

// ---- administration service ----

int HttpTransport::admsCommand(Log&, const char* command, int* status, std::string* answer,
                               std::string* errText) {
  // Unlike most methods here, this one returns 0 on success and 1 on failure, and *status is
  // written in both cases.
  int st = 0;
  char* text = dshAdmsCommand(handle_, command, 0, 0, &st);
  *status = st;
  if (!text) {
    *errText = errorText();
    return 1;
  }
  *answer = text;
  dshFree(text);
  return 0;
}

int HttpTransport::r3ConfigRows(Log& log, StringArray* rows) {
  int status = 0;
  char* text = dshAdmsGetR3Config(handle_, &status);
  // A non-zero status counts as failure even when text came back, so that text is freed without
  // being split.
  if (!text || status != 0) {
    DSC_ERROR(
        "cannot read the R/3 configuration; the call of function "
        "dshAdmsGetR3Config() failed: '%s'",
        errorText().c_str());
    dshFree(text);
    return 0;
  }
  *rows = dscSplitLines(text);
  dshFree(text);
  return 1;
}

// ---- documents ----

int HttpTransport::openDoc(Log& log, char* docid, const char* archiv_id, const char*) {
  // reservedHere_ is true only when the caller passed an empty docid, that is, when this call
  // reserves the id. openDocid_ is cleared first, so a failed reservation leaves removeDoc nothing
  // to release.
  reservedHere_ = !docid[0];
  openDocid_[0] = '\0';
  if (!docid[0]) {
    char* id = dshDsReserveDocId(handle_, archiv_id, docid);
    if (!id) {
      DSC_ERROR(
          "cannot reserve a document id; the call of function "
          "dshDsReserveDocId() failed: '%s'\n",
          errorText().c_str());
      docid[0] = '\0';
      return 0;
    }
    // The reserved id is copied into at most 41 bytes of docid, so the caller's buffer needs room
    // for that.
    dscCopy(docid, 41, id);
    dshFree(id);
  }
  log.msg(__LINE__, 8, "docid='%s'", docid);
  // The archive and id are kept for removeDoc, which releases exactly this document.
  dscCopy(openArchiveId_, sizeof openArchiveId_, archiv_id);
  dscCopy(openDocid_, sizeof openDocid_, docid);
  log.msg(__LINE__, 9, "docid = '%s'", docid);
  return 1;
}

// Only a reservation of openDoc's own is given up, and the server removes
// it only while it holds nothing: a document given by its id, or one that
// a component reached, stays as it is.
int HttpTransport::removeDoc(Log& log) {
  // Documents the caller named by id, and a failed reservation, are never released here.
  if (!reservedHere_ || !openDocid_[0]) {
    log.msg(__LINE__, 8,
            "no cleanup of document '%s': it was not reserved by this client's dscOpenDoc",
            openDocid_);
    return 0;
  }
  // The flag is cleared before the release attempt, so a second removeDoc for the same document
  // does nothing even if this release fails.
  reservedHere_ = false;
  if (dshDsReleaseDocId(handle_, openArchiveId_, openDocid_)) {
    log.msg(__LINE__, 8, "the unused reservation of document '%s' of archive '%s' is given up",
            openDocid_, openArchiveId_);
    return 1;
  }
  // DSH_ERR_EXISTS (the document already holds data) is logged at level 8; any other error is
  // logged at level 5.
  log.msg(__LINE__, dshGetLastErrno(handle_) == DSH_ERR_EXISTS ? 8 : 5,
          "document '%s' of archive '%s' stays in the archive: '%s'", openDocid_, openArchiveId_,
          errorText().c_str());
  return 0;
}

// Always asks for a fresh id and leaves openDocid_ and reservedHere_ unchanged, so removeDoc never
// releases an id obtained this way.
int HttpTransport::reserveDocid(Log& log, char* docid, const char* archiv_id) {
  char* id = dshDsReserveDocId(handle_, archiv_id, "");
  if (!id) {
    DSC_ERROR(
        "cannot get a new document id; the call of function "
        "dshDsReserveDocId() failed: '%s'\n",
        errorText().c_str());
    docid[0] = '\0';
    return 0;
  }
  dscCopy(docid, 41, id);
  dshFree(id);
  return 1;
}

int HttpTransport::isArchive(Log& log, const char* archiv_id) {
  // Result 0 means the check itself failed and 2 means the archive is unknown; any other value is
  // treated as the archive existing.
  int rc = dshIsArchive(handle_, archiv_id);
  if (rc == 0) {
    DSC_ERROR(
        "cannot verify if archive '%s' exist; the call of function "
        "isArchive() failed: '%s'",
        archiv_id, errorText().c_str());
    return 0;
  }
  if (rc == 2) {
    // An unknown archive sets dscErrorText and is logged at level 5 instead of going through
    // DSC_ERROR.
    dscSetErrorText("unknown archive-id '%s'", archiv_id);
    log.msg(__LINE__, 5, "%s", dscErrorText);
    return 0;
  }
  return 1;
}

// ---- components ----

bool HttpTransport::createFile(Log&, const CompWrite& w, const char* file, TransportError* error) {
  // Only a result of exactly 1 counts as success here and in updateFile; the buffer variants below
  // accept any non-zero result.
  if (dshDsCreateFile3(handle_, w.archiveId, w.docid, w.name, w.type, file, w.appType, w.timestamp,
                       w.retentionPeriod, "", w.storageTier) == 1)
    return true;
  return failed(error);
}

bool HttpTransport::updateFile(Log&, const CompWrite& w, const char* file, TransportError* error) {
  if (dshDsUpdateFile3(handle_, w.archiveId, w.docid, w.name, w.type, file, w.appType, w.timestamp,
                       w.storageTier) == 1)
    return true;
  return failed(error);
}

bool HttpTransport::createBuffer(Log&, const CompWrite& w, const char* buffer, int length,
                                 TransportError* error) {
  if (dshDsCreate(handle_, w.archiveId, w.docid, w.name, w.type, buffer, length, w.appType))
    return true;
  return failed(error);
}

bool HttpTransport::updateBuffer(Log&, const CompWrite& w, const char* buffer, int length,
                                 TransportError* error) {
  if (dshDsUpdate(handle_, w.archiveId, w.docid, w.name, w.type, buffer, length, w.appType))
    return true;
  return failed(error);
}

// Returns the library's pointer as given, without copying it.
const char* HttpTransport::lastDigest() { return dshGetLastDigest(handle_); }

void HttpTransport::wantCrc32(bool on) { dshSetUploadCrc32(handle_, on ? 1 : 0); }

// True only when the library reports 1, in which case *crc holds the value.
bool HttpTransport::lastCrc32(uint32_t* crc) { return dshGetLastCrc32(handle_, crc) == 1; }

bool HttpTransport::compState(Log&, const char* archiv_id, const char* docid, const char* name,
                              CompState* state, TransportError* error) {
  DshCompStatus st;
  if (!dshGetCompStatus(handle_, archiv_id, docid, name, &st, 1)) return failed(error);
  // Only the status "ONLINE" counts as existing; any other status still returns true, with exists
  // set to false.
  state->exists = strcmp(st.status, "ONLINE") == 0;
  state->retentionPeriod = st.retentionPeriod;
  return true;
}

int HttpTransport::addComp(Log& log, const char* docid, const char* archiv_id, const char* name,
                           const char* type, const char* buffer, int length, const char* app_type) {
  DshCompStatus st;
  // A failing status call counts as "absent", so creation is tried. Any status other than
  // "UNKNOWN" selects the update path, which is looser than compState's "ONLINE" test.
  int exists = dshGetCompStatus(handle_, archiv_id, docid, name, &st, 0) &&
               strcmp(st.status, "UNKNOWN") != 0;
  int ok = exists ? dshDsUpdate(handle_, archiv_id, docid, name, type, buffer, length, app_type)
                  : dshDsCreate(handle_, archiv_id, docid, name, type, buffer, length, app_type);
  if (ok) return 1;
  DSC_ERROR(
      "cannot add component '%s' to document '%s' of archive '%s'; the "
      "call of function %s() failed: '%s'",
      name, docid, archiv_id, exists ? "dshDsUpdate" : "dshDsCreate", errorText().c_str());
  return 0;
}

int HttpTransport::appendComp(Log& log, const char* docid, const char* archiv_id, const char* name,
                              const char* type, const char* buffer, int length,
                              const char* app_type, int create_flag) {
  // Appending is tried first. Creating the component from this buffer happens only when
  // create_flag is set and the append failed with DSH_ERR_NOT_FOUND.
  if (dshDsAppendData(handle_, archiv_id, docid, name, buffer, length)) return 1;
  if (create_flag && dshGetLastErrno(handle_) == DSH_ERR_NOT_FOUND &&
      dshDsCreate(handle_, archiv_id, docid, name, type, buffer, length, app_type))
    return 1;
  // The message names dshDsAppendData even when the fallback dshDsCreate was the call that failed.
  DSC_ERROR(
      "cannot append to component '%s' of document '%s' of archive '%s'; "
      "the call of function dshDsAppendData() failed: '%s'",
      name, docid, archiv_id, errorText().c_str());
  return 0;
}

int HttpTransport::isComp(Log& log, const char* docid, const char* archiv_id, const char* name) {
  // Returns the library code unchanged. Only 0 is logged; openRead reads 2 as "no such component".
  int rc = dshIsComp(handle_, archiv_id, docid, name);
  if (rc == 0)
    DSC_ERROR(
        "cannot verify if component '%s' of document '%s' of archive '%s' "
        "exists; the call of function dshIsComp() failed: '%s'",
        name, docid, archiv_id, errorText().c_str());
  return rc;
}

int HttpTransport::compSize(Log& log, const char* docid, const char* archiv_id, const char* name,
                            int64_t* size) {
  char* text = dshGetCompSize(handle_, archiv_id, docid, name);
  if (!text) {
    DSC_ERROR(
        "cannot get size of component '%s' of document '%s' of archive "
        "'%s'; the call of function getCompSize() failed: '%s'",
        name, docid, archiv_id, errorText().c_str());
    return 0;
  }
  int64_t v = 0;
  // The size arrives as text and must parse as a number; *size is written only after a successful
  // parse.
  if (!dscParseSize(text, &v)) {
    DSC_ERROR(
        "cannot get size of component '%s' of document '%s' of archive "
        "'%s'; the size '%s' given by getCompSize() is not a number",
        name, docid, archiv_id, text);
    dshFree(text);
    return 0;
  }
  dshFree(text);
  *size = v;
  return 1;
}

int HttpTransport::remove(Log& log, const char* docid, const char* archiv_id, const char* name) {
  if (dshDsDelete(handle_, archiv_id, docid, name)) return 1;
  // The message calls the target a document when name is null or empty, and a component otherwise;
  // str() keeps a null name printable.
  DSC_ERROR(
      "cannot delete %s '%s' of document '%s' of archive '%s'; the call of "
      "function dshDsDelete() failed: '%s'",
      name && name[0] ? "component" : "document", str(name), docid, archiv_id, errorText().c_str());
  return 0;
}

// ---- block access ----

int HttpTransport::createForBlocks(Log& log, const CompWrite& w, int64_t) {
  // The component is first created with no data. If that fails for a reason other than a refused
  // request, it is updated with no data instead, so an existing component can also be used. The
  // size argument is ignored.
  if (!dshDsCreate(handle_, w.archiveId, w.docid, w.name, w.type, nullptr, 0, w.appType) &&
      (dshRefusedRequest(dshGetLastErrno(handle_)) ||
       !dshDsUpdate(handle_, w.archiveId, w.docid, w.name, w.type, nullptr, 0, w.appType))) {
    DSC_ERROR(
        "cannot create component '%s' of document '%s' of archive '%s'; "
        "the call of function dshDsCreate() and dshDsUpdate() failed: '%s'",
        w.name, w.docid, w.archiveId, errorText().c_str());
    return 0;
  }
  return 1;
}

int HttpTransport::writeBlock(Log& log, const Block& b, const char* buf, int len, int64_t offset) {
  // Writes can only append: with b.written at 4096, offset 4096 is appended and offset 0 is
  // rejected. b is const, so the caller must advance b.written after each successful block.
  if (offset != b.written) {
    DSC_ERROR(
        "cannot write at offset %lld of component '%s'; over HTTP a "
        "component can only be appended to (it holds %lld bytes)",
        static_cast<long long>(offset), b.name.c_str(), static_cast<long long>(b.written));
    return 0;
  }
  if (!dshDsAppendData(handle_, b.archiveId.c_str(), b.docid.c_str(), b.name.c_str(), buf, len)) {
    DSC_ERROR(
        "cannot write to component '%s'; the call of function "
        "dshDsAppendData() failed: '%s'",
        b.name.c_str(), errorText().c_str());
    return 0;
  }
  return 1;
}

int HttpTransport::openRead(Log& log, const char* docid, const char* archiv_id, const char* name) {
  int rc = dshIsComp(handle_, archiv_id, docid, name);
  // Only 1 opens the component. For 2, the message says the component does not exist and leaves
  // the error text empty.
  if (rc == 1) return 1;
  DSC_ERROR(
      "cannot open component '%s' of document '%s' of archive '%s' for "
      "reading; %s: '%s'",
      name, docid, archiv_id,
      rc == 2 ? "there is no such component" : "the call of function dshIsComp() failed",
      rc == 2 ? "" : errorText().c_str());
  return 0;
}

int HttpTransport::readBlock(Log& log, const Block& b, char* buf, int64_t offset, int len) {
  int64_t got = 0;
  // A reported length outside 0..len is treated as a failure, so the value returned always fits in
  // the caller's buffer. A shorter read is returned as is.
  if (!dshDsGetPart2(handle_, b.archiveId.c_str(), b.docid.c_str(), b.name.c_str(), offset, len,
                     buf, &got) ||
      got < 0 || got > len) {
    DSC_ERROR(
        "cannot read component '%s'; the call of function "
        "dshDsGetPart2() failed: '%s'",
        b.name.c_str(), errorText().c_str());
    return -1;
  }
  return static_cast<int>(got);
}

// ---- reading ----

int HttpTransport::locate(Log&, const char* docid, const char*, const char* name, Place* place) {
  *place = Place();
  // No lookup takes place: the place holds only the docid and name given, and the archive id is
  // ignored.
  place->docid = docid;
  place->name = name;
  return 1;
}

int HttpTransport::readFile(Log& log, const char* docid, const char* archiv_id, const char* name,
                            const char* file) {
  if (dshDsGetFile(handle_, archiv_id, docid, name, file)) return 1;
  // The error text is taken before the status query, because that query may replace the handle's
  // last error.
  std::string why = errorText();
  DshCompStatus st;
  // Returns 2 only when the server positively reports the component as "UNKNOWN"; any other
  // failure returns 0 with the original dshDsGetFile error.
  if (dshGetCompStatus(handle_, archiv_id, docid, name, &st, 0) &&
      strcmp(st.status, "UNKNOWN") == 0) {
    DSC_ERROR("component '%s' of document '%s' of archive '%s' not found", name, docid, archiv_id);
    return 2;
  }
  DSC_ERROR(
      "cannot read component '%s' of document '%s' of archive '%s' into "
      "file '%s'; the call of function dshDsGetFile() failed: '%s'",
      name, docid, archiv_id, file, why.c_str());
  return 0;
}

int HttpTransport::readPart(Log& log, const char* docid, const char* archiv_id, const char* name,
                            int64_t offset, int64_t want, char* buf) {
  int64_t got = 0;
  // Succeeds only when exactly want bytes arrive; with want=100 and got=60, the call fails and the
  // message says "short read".
  if (dshDsGetPart2(handle_, archiv_id, docid, name, offset, want, buf, &got) && got == want)
    return 1;
  DSC_ERROR(
      "cannot read %lld bytes at offset %lld of component '%s' of "
      "document '%s' of archive '%s'; the call of function "
      "dshDsGetPart2() failed: '%s'",
      static_cast<long long>(want), static_cast<long long>(offset), name, docid, archiv_id,
      got != want && got >= 0 ? "short read" : errorText().c_str());
  return 0;
}

// ---- status, lists, lock, searches ----

int HttpTransport::docStatus(Log& log, const char* docid, const char* archiv_id, char* status,
                             char* type, char* date, char* time, int utc_flag) {
  DshDocStatus st;
  // On failure, status is set to "ERROR". Every output pointer may be null and is then skipped,
  // and each copy is bounded by its DSC_*_SIZE constant.
  if (!dshGetDocStatus(handle_, archiv_id, docid, &st, utc_flag)) {
    DSC_ERROR(
        "cannot get status of document '%s' of archive '%s'; the "
        "call of function dshGetDocStatus() failed: '%s'",
        docid, archiv_id, errorText().c_str());
    if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
    return 0;
  }
  if (status) dscCopy(status, DSC_STATUS_SIZE, st.status);
  if (type) dscCopy(type, DSC_TYPE_SIZE, st.type);
  if (date) dscCopy(date, DSC_DATE_SIZE, st.date);
  if (time) dscCopy(time, DSC_TIME_SIZE, st.time);
  return 1;
}

int HttpTransport::compInfo(Log& log, const char* docid, const char* archiv_id, const char* name,
                            char* type, int64_t* size, char* date, char* time, int utc_flag) {
  DshCompStatus st;
  // A status of "UNKNOWN" is a failure here, reported as "no such component" rather than as a
  // library error.
  if (!dshGetCompStatus(handle_, archiv_id, docid, name, &st, utc_flag) ||
      strcmp(st.status, "UNKNOWN") == 0) {
    DSC_ERROR(
        "cannot get information of component '%s' of document '%s' "
        "of archive '%s'; the call of function dshGetCompStatus() "
        "failed: '%s'",
        name, docid, archiv_id,
        strcmp(st.status, "UNKNOWN") == 0 ? "no such component" : errorText().c_str());
    return 0;
  }
  if (type) dscCopy(type, DSC_TYPE_SIZE, st.compType);
  if (size) *size = st.size;
  if (date) dscCopy(date, DSC_DATE_SIZE, st.date);
  if (time) dscCopy(time, DSC_TIME_SIZE, st.time);
  return 1;
}

int HttpTransport::compDigest(Log& log, const char* docid, const char* archiv_id, const char* name,
                              char* digest) {
  DshCompStatus st;
  if (!dshGetCompStatus(handle_, archiv_id, docid, name, &st, 0) ||
      strcmp(st.status, "UNKNOWN") == 0) {
    DSC_ERROR(
        "cannot get the digest of component '%s' of document '%s' of "
        "archive '%s'; the call of function dshGetCompStatus() failed: "
        "'%s'",
        name, docid, archiv_id,
        strcmp(st.status, "UNKNOWN") == 0 ? "no such component" : errorText().c_str());
    return 0;
  }
  // digest must not be null and needs DSC_DIGEST_SIZE bytes.
  dscCopy(digest, DSC_DIGEST_SIZE, st.digest);
  return 1;
}

int HttpTransport::listComps(Log& log, const char* docid, const char* archiv_id,
                             std::vector<std::string>* names, std::vector<std::string>* types) {
  char* info = dshDsInfo(handle_, archiv_id, docid);
  if (!info) {
    DSC_ERROR(
        "cannot get list of components of document '%s' of archive "
        "'%s'; the call of function dshDsInfo() failed: '%s'",
        docid, archiv_id, errorText().c_str());
    return 0;
  }
  // Entries are read by index until dshCompInfoStatus returns 2 at the end of the list; any other
  // result besides 1 aborts. Names are appended to what the vectors already hold, and entries
  // added before a failure stay there.
  for (int i = 0;; i++) {
    DshCompInfo entry;
    int rc = dshCompInfoStatus(handle_, info, i, &entry);
    if (rc == 2) break;
    if (rc != 1) {
      DSC_ERROR(
          "cannot read the list of components of document '%s'; the "
          "call of function dshCompInfoStatus() failed",
          docid);
      dshFree(info);
      return 0;
    }
    names->push_back(entry.name);
    // types is optional; without it, only names are collected.
    if (types) types->push_back(entry.type);
  }
  dshFree(info);
  return 1;
}

int HttpTransport::lock(Log& log, const char* docid, const char* archiv_id, int mode) {
  // A non-zero mode locks the document and zero unlocks it.
  int ok = mode ? dshDsLock(handle_, archiv_id, docid) : dshDsUnlock(handle_, archiv_id, docid);
  if (ok) return 1;
  DSC_ERROR(
      "cannot %s document '%s' of archive '%s'; the call of function "
      "%s() failed: '%s'",
      mode ? "lock" : "unlock", docid, archiv_id, mode ? "dshDsLock" : "dshDsUnlock",
      errorText().c_str());
  return 0;
}

int HttpTransport::attrSearch(Log& log, const char*, const char*, const char*, const char*,
                              const char*, std::string*) {
  // The message names the public entry point, not this method.
  return notOnHttp(log, "dscAttrSearchR3");
}

int HttpTransport::indexSearch(Log& log, const char*, const char*, const char*, const char*,
                               std::string*) {
  return notOnHttp(log, "dscSearchR3Index");
}

int HttpTransport::freeSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                              const char* pattern, int64_t from, int64_t, int max,
                              std::vector<int64_t>* found) {
  // A max of 0 or less is sent as 1, and the end offset argument is ignored.
  char* text = dshDsSearch(handle_, archiv_id, docid, name, pattern, from, max > 0 ? max : 1);
  if (!text) {
    DSC_ERROR(
        "cannot search in component '%s' of document '%s'; the call "
        "of function dshDsSearch() failed: '%s'",
        name, docid, errorText().c_str());
    return 0;
  }
  // The answer is read as decimal offsets separated by newlines, carriage returns or spaces:
  // "12\n40\n" yields 12 and 40. Parsing stops at the first text that is not a number, and results
  // are appended to found.
  for (char* p = text; *p;) {
    char* end = nullptr;
    long long v = strtoll(p, &end, 10);
    if (end == p) break;
    found->push_back(v);
    p = end;
    while (*p == '\n' || *p == '\r' || *p == ' ') p++;
  }
  dshFree(text);
  return 1;
}

// ---- meta documents: the library composes them ----

int HttpTransport::mtaOpen(Log& log, char* docid, const char* archiv_id, const char* type) {
  // The handle keeps the opened meta document. The write, append and close calls below take no
  // document id and act on it, so mtaOpen must come first.
  if (dshMtaOpenDoc(handle_, archiv_id, docid, type)) return 1;
  DSC_ERROR(
      "cannot open MTA document of archive '%s'; the call of function "
      "mtaOpenDoc() failed: '%s'\n",
      archiv_id, errorText().c_str());
  docid[0] = '\0';
  return 0;
}

int HttpTransport::mtaWriteFile(Log& log, const CompWrite& w, const char* file) {
  // The archive id appears only in the error message; the member goes to the meta document the
  // handle has open. On success, the digest is logged at level 3.
  if (dshMtaWriteDoc2(handle_, file, w.appType, w.retentionPeriod, "")) {
    log.msg(__LINE__, 3, "meta document member from file '%s' stored, SHA-256 %s", file,
            dshGetLastDigest(handle_));
    return 1;
  }
  DSC_ERROR(
      "cannot write to MTA document of archive '%s'; the call of function "
      "dshMtaWriteDoc2(file='%s',app_type='%s',retention_period='%s') "
      "failed': '%s'",
      str(w.archiveId), file, str(w.appType), str(w.retentionPeriod), errorText().c_str());
  return 0;
}

int HttpTransport::mtaClose(Log& log) {
  if (dshMtaCloseDoc(handle_)) return 1;
  DSC_ERROR(
      "cannot close MTA document; the call of function mtaCloseDoc() "
      "failed': '%s'",
      errorText().c_str());
  return 0;
}

int HttpTransport::mtaBeginAppend(Log& log, const CompWrite& w) {
  // Begin, any number of mtaAppend calls, then mtaEndAppend form one appended member of the open
  // meta document.
  if (dshMtaBeginAppend(handle_, w.appType)) return 1;
  DSC_ERROR(
      "cannot append to MTA document; the call of function "
      "dshMtaBeginAppend(app_type='%s') failed: '%s'",
      str(w.appType), errorText().c_str());
  return 0;
}

int HttpTransport::mtaAppend(Log& log, const char* buffer, int length) {
  if (dshMtaAppendDoc(handle_, buffer, length)) return 1;
  DSC_ERROR(
      "cannot append buffer to MTA document; the call of function "
      "dshMtaAppendDoc(buffer,length=%d) failed: '%s'",
      length, errorText().c_str());
  return 0;
}

int HttpTransport::mtaEndAppend(Log& log) {
  if (dshMtaEndAppend(handle_)) return 1;
  DSC_ERROR(
      "cannot append document to MTA document; the call of function "
      "mtaEndAppend() failed': '%s'",
      errorText().c_str());
  return 0;
}

// ---- operators' views ----

int HttpTransport::listDocs(Log& log, const char* archiv_id, const char* after,
                            const DscListFilter& filter, int limit, std::vector<DscListedDoc>* docs,
                            std::string* next) {
  // filter.since and filter.until are passed as they are; limit caps the number of documents in
  // one answer.
  char* text = dshDsListDocs(handle_, archiv_id, after, filter.since, filter.until,
                             filter.type.c_str(), limit);
  if (!text) {
    DSC_ERROR(
        "cannot list the documents of archive '%s'; the call of function dshDsListDocs() "
        "failed: '%s'",
        archiv_id, errorText().c_str());
    return 0;
  }
  std::string answer = text;
  dshFree(text);
  wire::Fields f;
  std::vector<std::string> lines;
  // docs is emptied first; if a later line is malformed, the entries parsed before it remain and 0
  // is returned.
  docs->clear();
  bool ok = wire::parseFields(answer, &f) && wire::parseMulti(answer, "doc", &lines);
  for (size_t i = 0; ok && i < lines.size(); ++i) {
    std::vector<std::string> part;
    // Splits a line at tabs; the last piece runs to the end of the line, so a trailing tab yields
    // an empty final field.
    for (size_t at = 0;;) {
      size_t tab = lines[i].find('\t', at);
      part.push_back(lines[i].substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    DscListedDoc d;
    // Field order: docid, created, type, reservation state, lock flag, retain-until. The line
    // "d1\t100\tpdf\treserved\t0\t500" gives reserved=true, locked=false and retainUntil=500.
    // Fewer than six fields makes the answer malformed.
    ok = part.size() >= 6 && wire::decode(part[0], &d.docid) &&
         wire::parseInt64(part[1], &d.created) && wire::decode(part[2], &d.type) &&
         wire::parseInt64(part[5], &d.retainUntil);
    if (!ok) break;
    d.reserved = part[3] == "reserved";
    d.locked = part[4] == "1";
    docs->push_back(std::move(d));
  }
  if (!ok) {
    DSC_ERROR("cannot list the documents of archive '%s': malformed answer", archiv_id);
    return 0;
  }
  *next = f["next"];
  return 1;
}

int HttpTransport::retentionLock(Log& log, const char* docid, const char* archiv_id,
                                 const char* name, int64_t* retain_until, int* locked) {
  DshCompStatus comp;
  DshDocStatus doc;
  // what names the call that failed, for the message below; the document status is read only after
  // the component status succeeds.
  const char* what = "dshGetCompStatus";
  bool ok = dshGetCompStatus(handle_, archiv_id, docid, name, &comp, 0) &&
            strcmp(comp.status, "UNKNOWN") != 0;
  if (ok) {
    what = "dshGetDocStatus";
    ok = dshGetDocStatus(handle_, archiv_id, docid, &doc, 0) && strcmp(doc.status, "UNKNOWN") != 0;
  }
  if (!ok) {
    DSC_ERROR(
        "cannot get retention and lock of component '%s' of document '%s' of archive '%s'; the "
        "call of function %s() failed: '%s'",
        name, docid, archiv_id, what, errorText().c_str());
    return 0;
  }
  *retain_until = comp.retainUntil;
  *locked = doc.locked;
  return 1;
}

void HttpTransport::noteFailure() {
  // Without a handle, the failure is counted as a connection error. Connection, timeout,
  // unavailable and TLS errors mean the server is unreachable; unauthorized, forbidden and locked
  // mean the request was refused; not-found has its own kind; everything else is DSC_FAIL_OTHER.
  int n = handle_ ? dshGetLastErrno(handle_) : DSH_ERR_CONNECTION;
  if (n == DSH_ERR_CONNECTION || n == DSH_ERR_TIMEOUT || n == DSH_ERR_UNAVAILABLE ||
      n == DSH_ERR_TLS)
    failureKind_ = DSC_FAIL_UNREACHABLE;
  else if (n == DSH_ERR_NOT_FOUND)
    failureKind_ = DSC_FAIL_NOT_FOUND;
  else if (n == DSH_ERR_UNAUTHORIZED || n == DSH_ERR_FORBIDDEN || n == DSH_ERR_LOCKED)
    failureKind_ = DSC_FAIL_REFUSED;
  else
    failureKind_ = DSC_FAIL_OTHER;
}

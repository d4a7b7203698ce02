// The create-then-update policy of the HTTP transport (see
// http_create_retry.h).
#include "libdsc2/http_create_retry.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "libdsc2/state.h"
#include "libdsh/dsh.h"

bool dshRefusedRequest(int number) {
  if (number == DSH_ERR_PARAMETER) return true;
  return number >= DSH_ERR_HTTP_BASE + 400 && number < DSH_ERR_HTTP_BASE + 500 &&
         number != DSH_ERR_EXISTS;
}

namespace {

int readTimeout() {
  const char* v = getenv("DSH_READ_TIMEOUT");
  int w = v ? atoi(v) : 120;
  return w < 0 ? 0 : w;
}

// The text of a failed create for the caller's buffer.
void describeCreate(char* out, const CompWrite& w, bool twice, const std::string& why) {
  snprintf(out, DSC_ERROR_TEXT_SIZE,
           twice ? "Cannot create (2 attempts) component '%s' of document '%s' "
                   "of archive '%s' of type '%s' of app_type='%s' of "
                   "timestamp='%s' of retention_period='%s' of "
                   "storage_tier='%s':       The call of function "
                   "dshDsCreateFile3() failed:       '%s'."
                 : "Cannot create component '%s' of document '%s' of archive "
                   "'%s' of type '%s' of app_type='%s' of timestamp='%s' of "
                   "retention_period='%s' of storage_tier='%s':       The "
                   "call of function dshDsCreateFile3() failed: '%s'.",
           w.name, w.docid, str(w.archiveId), str(w.type), str(w.appType), str(w.timestamp),
           str(w.retentionPeriod), str(w.storageTier), why.c_str());
}

}  // namespace

// A create with a retention period failed, though not refused. An update
// cannot carry the period, so what follows depends on what the archive
// holds: no component - it is created once more; the component under the
// period asked for (a timed-out create stored it, or a re-run sends the same
// bytes again) - it is updated as usual; the component without that period
// - it is left as it is and the call fails, since an update would keep the
// weaker protection. Returns 1 stored, 0 failed, -1 go on with the update.
int HttpCreateRetry::createOrUpdateRetained(Log& log, const CompWrite& w, const char* file) {
  CompState st;
  TransportError error;
  if (!compState(log, w.archiveId, w.docid, w.name, &st, &error)) {
    DSC_ERROR(
        "cannot make sure that component '%s' of document '%s' of archive "
        "'%s' gets the retention period '%s'; the call of function "
        "dshGetCompStatus() failed: '%s'",
        w.name, w.docid, str(w.archiveId), w.retentionPeriod, error.text.c_str());
    return 0;
  }
  if (st.exists) {
    if (st.retentionPeriod == w.retentionPeriod) {
      log.msg(__LINE__, 9,
              "component '%s' is in the archive with the retention period "
              "'%s'; doing the update",
              w.name, w.retentionPeriod);
      return -1;
    }
    DSC_ERROR(
        "component '%s' of document '%s' of archive '%s' is in the archive "
        "with the retention period '%s', not with '%s' as asked; an update "
        "cannot change that, so the component is left as it is",
        w.name, w.docid, str(w.archiveId), st.retentionPeriod.c_str(), w.retentionPeriod);
    return 0;
  }
  log.msg(__LINE__, 9,
          "component '%s' is not in the archive; creating it once more, since "
          "an update would store it without its retention period",
          w.name);
  if (createFile(log, w, file, &error)) return 1;
  DSC_ERROR(
      "component '%s' of document '%s' of archive '%s' is not in the archive "
      "and cannot be created with the retention period '%s' (an update would "
      "store it without); the call of function dshDsCreateFile3() failed: "
      "'%s'",
      w.name, w.docid, str(w.archiveId), w.retentionPeriod, error.text.c_str());
  return 0;
}

// After a timeout or a lost connection the server may still be busy with
// the create: wait for it before the next attempt.
void HttpCreateRetry::waitAfter(Log& log, int number) {
  bool timeout = number == DSH_ERR_TIMEOUT;
  if (!timeout && number != DSH_ERR_CONNECTION) return;
  int w = readTimeout();
  if (timeout)
    log.msg(__LINE__, 9,
            "dshDsCreateFile3 went into a client timeout. waiting %d "
            "seconds (set by DSH_READ_TIMEOUT, default %d) for an update.",
            w, 120);
  else
    log.msg(__LINE__, 9,
            "dshDsCreateFile3 went into a connection problem. waiting %d "
            "seconds (set by DSH_READ_TIMEOUT, default %d) for last try "
            "of create.",
            w, 120);
  if (w > 0) dscSleep(w);
  log.msg(__LINE__, 9, "waiting time of %d seconds ends. %s now.", w,
          timeout ? "doing an update" : "doing last attempt of creation");
}

int HttpCreateRetry::storeFile(Log& log, const CompWrite& w, const char* file, char* first,
                               char* second) {
  TransportError e;
  if (createFile(log, w, file, &e)) return 1;
  if (e.reported) return 0;
  log.msg(__LINE__, 9, "last error no: %d", e.number);
  if (first) {
    describeCreate(first, w, false, e.text);
    log.msg(__LINE__, 9, "%s Will try anew create or an update now.", first);
  }
  if (dshRefusedRequest(e.number)) {
    DSC_ERROR(
        "Cannot create component '%s' of document '%s' of archive '%s' of "
        "type '%s' of app_type='%s' of timestamp='%s' of "
        "retention_period='%s' of storage_tier='%s': the server refused "
        "the call of function dshDsCreateFile3(), so no update is tried: "
        "'%s'",
        w.name, w.docid, str(w.archiveId), str(w.type), str(w.appType), str(w.timestamp),
        str(w.retentionPeriod), str(w.storageTier), e.text.c_str());
    return 0;
  }
  waitAfter(log, e.number);
  TransportError last = e;
  if (e.number == DSH_ERR_CONNECTION) {
    if (createFile(log, w, file, &last)) return 1;
    log.msg(__LINE__, 9, "last error no: %d", last.number);
    if (second) {
      describeCreate(second, w, true, last.text);
      log.msg(__LINE__, 9, "%s Will try an update now.", second);
    }
  }
  if (w.retentionPeriod && w.retentionPeriod[0]) {
    int done = createOrUpdateRetained(log, w, file);
    if (done >= 0) return done;
  }
  if (updateFile(log, w, file, &last)) return 1;
  DSC_ERROR(
      "Cannot update component '%s' of document '%s' of archive '%s' of "
      "type '%s' of app_type='%s' of timestamp='%s' of "
      "retention_period='%s' of storage_tier='%s': the call of function "
      "dshDsCreateFile3() and dshDsUpdateFile3() failed: '%s'",
      w.name, w.docid, str(w.archiveId), str(w.type), str(w.appType), str(w.timestamp),
      str(w.retentionPeriod), str(w.storageTier), last.text.c_str());
  return 0;
}

int HttpCreateRetry::storeBuffer(Log& log, const CompWrite& w, const char* buffer, int length) {
  TransportError error;
  if (createBuffer(log, w, buffer, length, &error)) return 1;
  if (error.reported) return 0;
  if (!dshRefusedRequest(error.number) && updateBuffer(log, w, buffer, length, &error)) return 1;
  DSC_ERROR(
      "cannot create component '%s' of document '%s' of archive '%s' of "
      "type '%s' of app_type='%s': the call of function dshDsCreate() and "
      "dshDsUpdate() failed: '%s'",
      w.name, w.docid, str(w.archiveId), str(w.type), str(w.appType), error.text.c_str());
  return 0;
}

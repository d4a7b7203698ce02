// Documents and components: open, copy, size, close.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libdsc2/state.h"

namespace {

// The component's write as the transports take it.
CompWrite compWrite(const char* archiv_id, const char* pool, const char* name, const char* type,
                    const char* app_type, const char* timestamp, const char* retention_period,
                    const char* storage_tier) {
  return CompWrite{archiv_id, pool,      transport().openDocid(), name,        type,
                   app_type,  timestamp, retention_period,        storage_tier};
}

// A create with a retention period failed, though not refused. An update
// cannot carry the period, so what follows depends on what the archive
// holds: no component - it is created once more; the component under the
// period asked for (a timed-out create stored it, or a re-run sends the same
// bytes again) - it is updated as usual; the component without that period
// - it is left as it is and the call fails, since an update would keep the
// weaker protection. Returns 1 stored, 0 failed, -1 go on with the update.
int createOrUpdateRetained(Log& log, const CompWrite& w, const char* file) {
  Transport& t = transport();
  CompState st;
  if (!t.compState(log, w.archiveId, w.docid, w.name, &st)) {
    DSC_ERROR(
        "cannot make sure that component '%s' of document '%s' of archive "
        "'%s' gets the retention period '%s'; the call of function "
        "dshGetCompStatus() failed: '%s'",
        w.name, w.docid, str(w.archiveId), w.retentionPeriod, t.lastError().text.c_str());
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
  if (t.createFile(log, w, file) == 1) return 1;
  DSC_ERROR(
      "component '%s' of document '%s' of archive '%s' is not in the archive "
      "and cannot be created with the retention period '%s' (an update would "
      "store it without); the call of function dshDsCreateFile3() failed: "
      "'%s'",
      w.name, w.docid, str(w.archiveId), w.retentionPeriod, t.lastError().text.c_str());
  return 0;
}

// The trail of what was sent: the SHA-256 of every component stored.
int stored(Log& log, const char* name) {
  const char* digest = transport().lastDigest();
  if (digest)
    log.msg(__LINE__, 3, "component '%s' of document '%s' stored, SHA-256 %s", name,
            transport().openDocid(), digest);
  return 1;
}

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

// After a timeout or a lost connection the server may still be busy with
// the create: wait for it before the next attempt.
void waitAfter(Log& log, const TransportError& e) {
  if (!e.timeout && !e.connection) return;
  int w = readTimeout();
  if (e.timeout)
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
          e.timeout ? "doing an update" : "doing last attempt of creation");
}

// A create that failed for any reason but a refusal is followed by an
// update; a lost connection first gets one more create, a retention period
// a look at what the archive holds.
int createThenUpdate(Log& log, const CompWrite& w, const char* file, char* first, char* second) {
  Transport& t = transport();
  if (t.createFile(log, w, file) == 1) return stored(log, w.name);
  TransportError e = t.lastError();
  if (e.reported) return 0;
  log.msg(__LINE__, 9, "last error no: %d", e.number);
  if (first) {
    describeCreate(first, w, false, e.text);
    log.msg(__LINE__, 9, "%s Will try anew create or an update now.", first);
  }
  if (e.refused) {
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
  waitAfter(log, e);
  if (e.connection) {
    if (t.createFile(log, w, file) == 1) return stored(log, w.name);
    log.msg(__LINE__, 9, "last error no: %d", t.lastError().number);
    if (second) {
      describeCreate(second, w, true, t.lastError().text);
      log.msg(__LINE__, 9, "%s Will try an update now.", second);
    }
  }
  if (w.retentionPeriod && w.retentionPeriod[0]) {
    int done = createOrUpdateRetained(log, w, file);
    if (done >= 0) return done == 1 ? stored(log, w.name) : done;
  }
  if (t.updateFile(log, w, file) == 1) return stored(log, w.name);
  DSC_ERROR(
      "Cannot update component '%s' of document '%s' of archive '%s' of "
      "type '%s' of app_type='%s' of timestamp='%s' of "
      "retention_period='%s' of storage_tier='%s': the call of function "
      "dshDsCreateFile3() and dshDsUpdateFile3() failed: '%s'",
      w.name, w.docid, str(w.archiveId), str(w.type), str(w.appType), str(w.timestamp),
      str(w.retentionPeriod), str(w.storageTier), t.lastError().text.c_str());
  return 0;
}

}  // namespace

int dscParseSize(const char* text, int64_t* size) {
  if (!text) return 0;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 0);
  if (end == text || errno != 0) return 0;
  *size = v;
  return 1;
}

int dscOpenDoc(char* docid, const char* archiv_id, const char* type) {
  LOG_SCOPE("dsc", "dscOpenDoc");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',type='%s')", str(docid), str(archiv_id),
          str(type));
  if (!docid || !archiv_id) {
    DSC_ERROR("wrong function parameter: docid='%s' archiv_id='%s'", str(docid), str(archiv_id));
    return 0;
  }
  return transport().openDoc(log, docid, archiv_id, type);
}

int dscCpComp3(const char* archiv_id, const char* pool, const char* name, const char* type,
               const char* file, const char* app_type, const char* timestamp,
               const char* retention_period, const char* storage_tier, char** first_error,
               char** second_error) {
  LOG_SCOPE("dsc", "dscCpComp3");
  log.msg(__LINE__, 9,
          "par:(archiv_id='%s',pool='%s',name='%s',type='%s',file='%s',"
          "app_type='%s',timestamp='%s',retention_period='%s',"
          "storage_tier='%s')",
          str(archiv_id), str(pool), str(name), str(type), str(file), str(app_type), str(timestamp),
          str(retention_period), str(storage_tier));
  char* first = first_error ? *first_error : nullptr;
  char* second = second_error ? *second_error : nullptr;
  if (first) first[0] = '\0';
  if (second) second[0] = '\0';
  if (!name || !file) {
    DSC_ERROR("wrong function parameter: name='%s' file='%s'", str(name), str(file));
    return 0;
  }
  CompWrite w =
      compWrite(archiv_id, pool, name, type, app_type, timestamp, retention_period, storage_tier);
  return createThenUpdate(log, w, file, first, second);
}

int dscCpComp2(const char* archiv_id, const char* pool, const char* name, const char* type,
               const char* file, const char* app_type, const char* timestamp,
               const char* retention_period) {
  return dscCpComp3(archiv_id, pool, name, type, file, app_type, timestamp, retention_period, "",
                    nullptr, nullptr);
}

int dscCpComp(const char* archiv_id, const char* pool, const char* name, const char* type,
              const char* file, const char* app_type) {
  return dscCpComp2(archiv_id, pool, name, type, file, app_type, "", "");
}

int dscCpStringComp(const char* archiv_id, const char* pool, const char* name, const char* type,
                    const char* buffer, int len, const char* app_type) {
  LOG_SCOPE("dsc", "dscCpStringComp");
  log.msg(__LINE__, 9,
          "par:(archiv_id='%s',pool='%s',name='%s',type='%s',len=%d,"
          "app_type='%s')",
          str(archiv_id), str(pool), str(name), str(type), len, str(app_type));
  if (!name || len < 0 || (!buffer && len > 0)) {
    DSC_ERROR("wrong function parameter: name='%s' len=%d", str(name), len);
    return 0;
  }
  Transport& t = transport();
  CompWrite w = compWrite(archiv_id, pool, name, type, app_type, "", "", "");
  if (t.createBuffer(log, w, buffer, len)) return 1;
  if (t.lastError().reported) return 0;
  if (!t.lastError().refused && t.updateBuffer(log, w, buffer, len)) return 1;
  DSC_ERROR(
      "cannot create component '%s' of document '%s' of archive '%s' of "
      "type '%s' of app_type='%s': the call of function dshDsCreate() and "
      "dshDsUpdate() failed: '%s'",
      name, w.docid, str(archiv_id), str(type), str(app_type), t.lastError().text.c_str());
  return 0;
}

int dscCloseDoc() {
  LOG_SCOPE("dsc", "dscCloseDoc");
  return transport().closeDoc(log);
}

int dscRmDoc() {
  LOG_SCOPE("dsc", "dscRmDoc");
  return transport().removeDoc(log);
}

int dscGetCompSize(const char* docid, const char* archiv_id, const char* name, int64_t* size) {
  LOG_SCOPE("dsc", "dscGetCompSize");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid), str(archiv_id),
          str(name));
  if (!docid || !archiv_id || !name || !size) {
    DSC_ERROR("wrong function parameter: docid='%s' archiv_id='%s' name='%s'", str(docid),
              str(archiv_id), str(name));
    return 0;
  }
  if (!transport().compSize(log, docid, archiv_id, name, size)) return 0;
  log.msg(__LINE__, 8, "length of component '%s' of document '%s' is %lld", name, docid,
          static_cast<long long>(*size));
  return 1;
}

int dscGetDocid(char* docid, const char* archiv_id) {
  LOG_SCOPE("dsc", "dscGetDocid");
  log.msg(__LINE__, 9, "par:(archiv_id='%s')", str(archiv_id));
  if (!docid) {
    DSC_ERROR("wrong function parameter; the parameter 'docid' is  a NULL-Pointer !!");
    return 0;
  }
  if (!transport().reserveDocid(log, docid, archiv_id)) return 0;
  log.msg(__LINE__, 8, "docid='%s'", docid);
  return 1;
}

int dscIsArchivId(const char* archiv_id) {
  LOG_SCOPE("dsc", "dscIsArchivId");
  log.msg(__LINE__, 9, "par:(archiv_id='%s')", str(archiv_id));
  if (!archiv_id) {
    DSC_ERROR("wrong function parameter: archiv_id='NULL'");
    return 0;
  }
  if (!transport().isArchive(log, archiv_id)) return 0;
  log.msg(__LINE__, 9, "archive-id '%s' exist", archiv_id);
  return 1;
}

int dscIsComp(const char* docid, const char* archiv_id, const char* name) {
  LOG_SCOPE("dsc", "dscIsComp");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid), str(archiv_id),
          str(name));
  if (!docid || !archiv_id || !name) {
    DSC_ERROR("wrong function parameter: docid='%s' archiv_id='%s' name='%s'", str(docid),
              str(archiv_id), str(name));
    return 0;
  }
  return transport().isComp(log, docid, archiv_id, name);
}

// Documents and components: open, copy, size, close.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libdsc2/state.h"

namespace {

// The component type without a ";charset=" part, and the charset.
void splitCharset(const char* type, std::string* bare, std::string* charset) {
  std::string t = type ? type : "";
  size_t at = t.find(";charset=");
  charset->clear();
  if (at == std::string::npos) {
    *bare = t;
    return;
  }
  *bare = t.substr(0, at);
  *charset = t.substr(at + 9);
}

bool haveOpenRpcDoc(Log& log) {
  if (dsc.current && dsc.current->connected) return true;
  DSC_ERROR("no document is open; call dscOpenDoc() first");
  return false;
}

// Pool and charset attribute before an RPC component write; fills `pool`
// and `bare`.
int rpcPrepareComp(Log& log, const char* archiv_id, const char* pool_in,
                   const char* name, const char* type, const char* app_type,
                   bool buffer, char* pool, std::string* bare) {
  if (pool_in && pool_in[0]) {
    dscCopy(pool, 101, pool_in);
  } else if (!dsGetPool(archiv_id, app_type, pool)) {
    if (buffer)
      log.msg(__LINE__, 5, "dsGetPool(archiv_id='%s',type='%s',&ca_pool) failed",
              str(archiv_id), str(app_type));
    else
      log.msg(__LINE__, 5,
              "dsGetPool(archiv_id='%s',app_type='%s',&ca_pool) failed",
              str(archiv_id), str(app_type));
    return 0;
  }
  std::string charset;
  splitCharset(type, bare, &charset);
  if (type && strstr(type, ";charset=")) {
    DsHost* h = dsc.current;
    if (ds_setAttribute(h->handle, h->descriptor, name, "charset",
                        charset.c_str(), static_cast<int>(charset.size())) != 0) {
      DSC_ERROR(
          "can't set attribute, the call of function "
          "ds_setAttribute(<%s>,docid='%s',name='%s',attribute=charset,"
          "value='%s',value_len=%d) failed:'%s'",
          h->name, h->docid, str(name), charset.c_str(),
          static_cast<int>(charset.size()), dsErr());
      dsClose();
      return 0;
    }
  }
  return 1;
}

// A create with a retention period failed, though not refused. An update
// cannot carry the period, so what follows depends on what the archive
// holds: no component - it is created once more; the component under the
// period asked for (a timed-out create stored it, or a re-run sends the same
// bytes again) - it is updated as usual; the component without that period
// - it is left as it is and the call fails, since an update would keep the
// weaker protection. Returns 1 stored, 0 failed, -1 go on with the update.
int createOrUpdateRetained(Log& log, const char* archiv_id, const char* docid,
                           const char* name, const char* type,
                           const char* file, const char* app_type,
                           const char* timestamp, const char* retention_period,
                           const char* storage_tier) {
  DshCompStatus st;
  if (!dshGetCompStatus(dsc.handle, archiv_id, docid, name, &st, 1)) {
    DSC_ERROR(
        "cannot make sure that component '%s' of document '%s' of archive "
        "'%s' gets the retention period '%s'; the call of function "
        "dshGetCompStatus() failed: '%s'",
        name, docid, str(archiv_id), retention_period, dshError().c_str());
    return 0;
  }
  if (strcmp(st.status, "ONLINE") == 0) {
    if (strcmp(st.retentionPeriod, retention_period) == 0) {
      log.msg(__LINE__, 9,
              "component '%s' is in the archive with the retention period "
              "'%s'; doing the update",
              name, retention_period);
      return -1;
    }
    DSC_ERROR(
        "component '%s' of document '%s' of archive '%s' is in the archive "
        "with the retention period '%s', not with '%s' as asked; an update "
        "cannot change that, so the component is left as it is",
        name, docid, str(archiv_id), st.retentionPeriod, retention_period);
    return 0;
  }
  log.msg(__LINE__, 9,
          "component '%s' is not in the archive; creating it once more, since "
          "an update would store it without its retention period",
          name);
  if (dshDsCreateFile3(dsc.handle, archiv_id, docid, name, type, file,
                       app_type, timestamp, retention_period, "",
                       storage_tier) == 1)
    return 1;
  DSC_ERROR(
      "component '%s' of document '%s' of archive '%s' is not in the archive "
      "and cannot be created with the retention period '%s' (an update would "
      "store it without); the call of function dshDsCreateFile3() failed: "
      "'%s'",
      name, docid, str(archiv_id), retention_period, dshError().c_str());
  return 0;
}

// The trail of what was sent: the SHA-256 of every component stored.
int stored(Log& log, const char* name) {
  if (dsc.http)
    log.msg(__LINE__, 3, "component '%s' of document '%s' stored, SHA-256 %s",
            name, dsc.openDocid, dshGetLastDigest(dsc.handle));
  else
    log.msg(__LINE__, 3, "component '%s' of document '%s' stored, SHA-256 %s",
            name, dsc.current->docid, dsrpcLastDigest(dsc.current->handle));
  return 1;
}

int readTimeout() {
  const char* v = getenv("DSH_READ_TIMEOUT");
  int w = v ? atoi(v) : 120;
  return w < 0 ? 0 : w;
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
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',type='%s')", str(docid),
          str(archiv_id), str(type));
  if (!docid || !archiv_id) {
    DSC_ERROR("wrong function parameter: docid='%s' archiv_id='%s'",
              str(docid), str(archiv_id));
    return 0;
  }
  if (dsc.http) {
    if (!docid[0]) {
      char* id = dshDsReserveDocId(dsc.handle, archiv_id, docid);
      if (!id) {
        DSC_ERROR(
            "cannot reserve a document id; the call of function "
            "dshDsReserveDocId() failed: '%s'\n",
            dshError().c_str());
        docid[0] = '\0';
        return 0;
      }
      dscCopy(docid, 41, id);
      dshFree(id);
    }
    log.msg(__LINE__, 8, "docid='%s'", docid);
    dscCopy(dsc.openArchiveId, sizeof dsc.openArchiveId, archiv_id);
    dscCopy(dsc.openDocid, sizeof dsc.openDocid, docid);
    log.msg(__LINE__, 9, "docid = '%s'", docid);
    return 1;
  }
  if (!dsOpen(archiv_id)) {
    log.msg(__LINE__, 5, "dsOpen(archiv_id='%s') failed", archiv_id);
    return 0;
  }
  DsHost* h = dsc.current;
  // Without a type a given document is opened; a new one (empty id) is
  // created all the same, since there is nothing to open.
  int mode = (type && type[0]) || !docid[0] ? DS_CREAT : DS_OPEN;
  std::vector<DsAttribute> attrs;
  if (mode == DS_CREAT) attrs.push_back({"TYPE", type});
  std::string newId;
  int rc;
  for (int attempt = 0;; attempt++) {
    newId.clear();
    rc = h->protVersion >= 1
             ? ds_docOpen2(h->handle, docid, archiv_id, mode, attrs,
                           &h->descriptor, &newId)
             : ds_docOpen(h->handle, docid, archiv_id, mode, attrs,
                          &h->descriptor, &newId);
    if (rc == 0 || attempt > 0 || dsErrNo() != DSRPC_DOC_EXISTS) break;
    mode = DS_OPEN;
  }
  if (rc != 0) {
    DSC_ERROR(
        "can't open document for writing; the call of function "
        "dsDocOpen(<%s>,docid='%s',archiv_id='%s',mode=%d,<type='%s'>,%d,"
        "NULL,0) failed:'%s'",
        h->name, docid, archiv_id, mode, str(type), static_cast<int>(attrs.size()),
        dsErr());
    dsClose();
    return 0;
  }
  if (!docid[0]) {
    dscCopy(docid, 41, newId.c_str());
    log.msg(__LINE__, 9, "get new docid from DS = '%s'", docid);
  }
  dscCopy(h->docid, sizeof h->docid, docid);
  return 1;
}

int dscCpComp3(const char* archiv_id, const char* pool, const char* name,
               const char* type, const char* file, const char* app_type,
               const char* timestamp, const char* retention_period,
               const char* storage_tier, char** first_error,
               char** second_error) {
  LOG_SCOPE("dsc", "dscCpComp3");
  log.msg(__LINE__, 9,
          "par:(archiv_id='%s',pool='%s',name='%s',type='%s',file='%s',"
          "app_type='%s',timestamp='%s',retention_period='%s',"
          "storage_tier='%s')",
          str(archiv_id), str(pool), str(name), str(type), str(file),
          str(app_type), str(timestamp), str(retention_period),
          str(storage_tier));
  char* first = first_error ? *first_error : nullptr;
  char* second = second_error ? *second_error : nullptr;
  if (first) first[0] = '\0';
  if (second) second[0] = '\0';
  if (!name || !file) {
    DSC_ERROR("wrong function parameter: name='%s' file='%s'", str(name),
              str(file));
    return 0;
  }
  if (dsc.http) {
    const char* docid = dsc.openDocid;
    if (dshDsCreateFile3(dsc.handle, archiv_id, docid, name, type, file,
                         app_type, timestamp, retention_period, "",
                         storage_tier) == 1)
      return stored(log, name);
    int err = dshGetLastErrno(dsc.handle);
    log.msg(__LINE__, 9, "last error no: %d", err);
    if (first) {
      snprintf(first, DSC_ERROR_TEXT_SIZE,
               "Cannot create component '%s' of document '%s' of archive '%s' "
               "of type '%s' of app_type='%s' of timestamp='%s' of "
               "retention_period='%s' of storage_tier='%s':       The call of "
               "function dshDsCreateFile3() failed: '%s'.",
               name, docid, str(archiv_id), str(type), str(app_type),
               str(timestamp), str(retention_period), str(storage_tier),
               dshError().c_str());
      log.msg(__LINE__, 9, "%s Will try anew create or an update now.", first);
    }
    if (dshRefusedRequest(err)) {
      DSC_ERROR(
          "Cannot create component '%s' of document '%s' of archive '%s' of "
          "type '%s' of app_type='%s' of timestamp='%s' of "
          "retention_period='%s' of storage_tier='%s': the server refused "
          "the call of function dshDsCreateFile3(), so no update is tried: "
          "'%s'",
          name, docid, str(archiv_id), str(type), str(app_type),
          str(timestamp), str(retention_period), str(storage_tier),
          dshError().c_str());
      return 0;
    }
    if (err == DSH_ERR_TIMEOUT || err == DSH_ERR_CONNECTION) {
      int w = readTimeout();
      if (err == DSH_ERR_TIMEOUT)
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
              err == DSH_ERR_TIMEOUT ? "doing an update"
                                     : "doing last attempt of creation");
    }
    if (err == DSH_ERR_CONNECTION) {
      if (dshDsCreateFile3(dsc.handle, archiv_id, docid, name, type, file,
                           app_type, timestamp, retention_period, "",
                           storage_tier) == 1)
        return stored(log, name);
      log.msg(__LINE__, 9, "last error no: %d", dshGetLastErrno(dsc.handle));
      if (second) {
        snprintf(second, DSC_ERROR_TEXT_SIZE,
                 "Cannot create (2 attempts) component '%s' of document '%s' "
                 "of archive '%s' of type '%s' of app_type='%s' of "
                 "timestamp='%s' of retention_period='%s' of "
                 "storage_tier='%s':       The call of function "
                 "dshDsCreateFile3() failed:       '%s'.",
                 name, docid, str(archiv_id), str(type), str(app_type),
                 str(timestamp), str(retention_period), str(storage_tier),
                 dshError().c_str());
        log.msg(__LINE__, 9, "%s Will try an update now.", second);
      }
    }
    if (retention_period && retention_period[0]) {
      int done = createOrUpdateRetained(log, archiv_id, docid, name, type,
                                          file, app_type, timestamp,
                                          retention_period, storage_tier);
      if (done >= 0) return done == 1 ? stored(log, name) : done;
    }
    if (dshDsUpdateFile3(dsc.handle, archiv_id, docid, name, type, file,
                         app_type, timestamp, storage_tier) == 1)
      return stored(log, name);
    DSC_ERROR(
        "Cannot update component '%s' of document '%s' of archive '%s' of "
        "type '%s' of app_type='%s' of timestamp='%s' of "
        "retention_period='%s' of storage_tier='%s': the call of function "
        "dshDsCreateFile3() and dshDsUpdateFile3() failed: '%s'",
        name, docid, str(archiv_id), str(type), str(app_type), str(timestamp),
        str(retention_period), str(storage_tier), dshError().c_str());
    return 0;
  }
  if (!haveOpenRpcDoc(log)) return 0;
  char ca_pool[101];
  std::string bare;
  if (!rpcPrepareComp(log, archiv_id, pool, name, type, app_type, false,
                      ca_pool, &bare))
    return 0;
  DsHost* h = dsc.current;
  if (dsn_compWrite(h->handle, h->descriptor, name, ca_pool, file,
                    bare.c_str(), DS_CREAT) != 0) {
    DSC_ERROR(
        "can't copy file as component to DS; the call of function "
        "dsn_compWrite(<%s>,doc_descriptor=%d,name='%s',pool='%s',file='%s',"
        "comp_type='%s',DS_CREAT) failed:'%s'",
        h->name, h->descriptor, name, ca_pool, file, bare.c_str(), dsErr());
    dsClose();
    return 0;
  }
  return stored(log, name);
}

int dscCpComp2(const char* archiv_id, const char* pool, const char* name,
               const char* type, const char* file, const char* app_type,
               const char* timestamp, const char* retention_period) {
  return dscCpComp3(archiv_id, pool, name, type, file, app_type, timestamp,
                    retention_period, "", nullptr, nullptr);
}

int dscCpComp(const char* archiv_id, const char* pool, const char* name,
              const char* type, const char* file, const char* app_type) {
  return dscCpComp2(archiv_id, pool, name, type, file, app_type, "", "");
}

int dscCpStringComp(const char* archiv_id, const char* pool, const char* name,
                    const char* type, const char* buffer, int len,
                    const char* app_type) {
  LOG_SCOPE("dsc", "dscCpStringComp");
  log.msg(__LINE__, 9,
          "par:(archiv_id='%s',pool='%s',name='%s',type='%s',len=%d,"
          "app_type='%s')",
          str(archiv_id), str(pool), str(name), str(type), len, str(app_type));
  if (!name || len < 0 || (!buffer && len > 0)) {
    DSC_ERROR("wrong function parameter: name='%s' len=%d", str(name), len);
    return 0;
  }
  if (dsc.http) {
    const char* docid = dsc.openDocid;
    if (dshDsCreate(dsc.handle, archiv_id, docid, name, type, buffer, len,
                    app_type) ||
        (!dshRefusedRequest(dshGetLastErrno(dsc.handle)) &&
         dshDsUpdate(dsc.handle, archiv_id, docid, name, type, buffer, len,
                     app_type)))
      return 1;
    DSC_ERROR(
        "cannot create component '%s' of document '%s' of archive '%s' of "
        "type '%s' of app_type='%s': the call of function dshDsCreate() and "
        "dshDsUpdate() failed: '%s'",
        name, docid, str(archiv_id), str(type), str(app_type),
        dshError().c_str());
    return 0;
  }
  if (!haveOpenRpcDoc(log)) return 0;
  char ca_pool[101];
  std::string bare;
  if (!rpcPrepareComp(log, archiv_id, pool, name, type, app_type, true,
                      ca_pool, &bare))
    return 0;
  DsHost* h = dsc.current;
  if (ds_compWriteBuffer(h->handle, h->descriptor, name, ca_pool, buffer, len,
                         bare.c_str(), DS_CREAT) != 0) {
    DSC_ERROR(
        "can't write data to component; the call of function "
        "ds_compWriteBuffer(<%s>,doc_descriptor=%d,name='%s',pool='%s',"
        "buffer,len=%d,comp_type='%s',DS_CREAT) failed:'%s'",
        h->name, h->descriptor, name, ca_pool, len, bare.c_str(), dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

int dscCloseDoc() {
  LOG_SCOPE("dsc", "dscCloseDoc");
  if (dsc.http) return 1;
  DsHost* h = dsc.current;
  if (!h || !h->connected) {
    log.msg(__LINE__, 9, "we are not connected to DS => nothing to do");
    return 1;
  }
  if (ds_docClose(h->handle, h->descriptor, "") != 0) {
    DSC_ERROR(
        "can't close document; calling function "
        "ds_docClose(<%s>,doc_descriptor=%d,'') failed:'%s'",
        h->name, h->descriptor, dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

int dscRmDoc() {
  LOG_SCOPE("dsc", "dscRmDoc");
  if (dsc.http) {
    log.msg(__LINE__, 8,
            "we can't do a cleanup for current opened document; the function "
            "dscRmDoc() failed, because it's not implemented for HTTP "
            "communication!");
    return 0;
  }
  DsHost* h = dsc.current;
  if (!h || !h->connected) {
    log.msg(__LINE__, 9, "we are not connected to DS => nothing to do");
    return 1;
  }
  if (ds_docCleanup(h->handle, h->descriptor) != 0) {
    dscSetErrorText("ds_docCleanup() failed:'%s'", dsErr());
    log.msg(__LINE__, 5, "%s", dscErrorText);
    return 0;
  }
  return 1;
}

int dscGetCompSize(const char* docid, const char* archiv_id, const char* name,
                   int64_t* size) {
  LOG_SCOPE("dsc", "dscGetCompSize");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid),
          str(archiv_id), str(name));
  if (!docid || !archiv_id || !name || !size) {
    DSC_ERROR("wrong function parameter: docid='%s' archiv_id='%s' name='%s'",
              str(docid), str(archiv_id), str(name));
    return 0;
  }
  if (dsc.http) {
    char* text = dshGetCompSize(dsc.handle, archiv_id, docid, name);
    if (!text) {
      DSC_ERROR(
          "cannot get size of component '%s' of document '%s' of archive "
          "'%s'; the call of function getCompSize() failed: '%s'",
          name, docid, archiv_id, dshError().c_str());
      return 0;
    }
    int64_t v = 0;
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
    log.msg(__LINE__, 8, "length of component '%s' of document '%s' is %lld",
            name, docid, static_cast<long long>(v));
    return 1;
  }
  if (!dsOpen(archiv_id)) {
    log.msg(__LINE__, 5, "dsOpen('%s') failed", archiv_id);
    return 0;
  }
  if (mtaIs(docid) && dscIsComp(docid, archiv_id, name) == 2) {
    int64_t offset = 0;
    if (!mtaGetOffsetLength(docid, &offset, size)) {
      log.msg(__LINE__, 5,
              "can't get MTA-offset and MTA-length for document '%s'; the "
              "call of function mtaGetOffsetLength('%s',...) failed",
              docid, docid);
      return 0;
    }
  } else {
    DsHost* h = dsc.current;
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
  }
  log.msg(__LINE__, 8, "length of component '%s' of document '%s' is %lld",
          name, docid, static_cast<long long>(*size));
  return 1;
}

int dscGetDocid(char* docid, const char* archiv_id) {
  LOG_SCOPE("dsc", "dscGetDocid");
  log.msg(__LINE__, 9, "par:(archiv_id='%s')", str(archiv_id));
  if (!docid) {
    DSC_ERROR("wrong function parameter; the parameter 'docid' is  a NULL-Pointer !!");
    return 0;
  }
  if (dsc.http) {
    char* id = dshDsReserveDocId(dsc.handle, archiv_id, "");
    if (!id) {
      DSC_ERROR(
          "cannot get a new document id; the call of function "
          "dshDsReserveDocId() failed: '%s'\n",
          dshError().c_str());
      docid[0] = '\0';
      return 0;
    }
    dscCopy(docid, 41, id);
    dshFree(id);
  } else {
    if (!dsOpen(archiv_id)) {
      log.msg(__LINE__, 5, "dsOpen('%s') failed", str(archiv_id));
      return 0;
    }
    DsHost* h = dsc.current;
    std::string id;
    if (ds_reserveDocid(h->handle, &id) != 0) {
      DSC_ERROR(
          "can't reserve a document-id number from archive; the call of "
          "function ds_reserveDocid(<%s>,char **docName) failed:'%s'",
          h->name, dsErr());
      dsClose();
      return 0;
    }
    dscCopy(docid, 41, id.c_str());
  }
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
  if (dsc.http) {
    int rc = dshIsArchive(dsc.handle, archiv_id);
    if (rc == 0) {
      DSC_ERROR(
          "cannot verify if archive '%s' exist; the call of function "
          "isArchive() failed: '%s'",
          archiv_id, dshError().c_str());
      return 0;
    }
    if (rc == 2) {
      dscSetErrorText("unknown archive-id '%s'", archiv_id);
      log.msg(__LINE__, 5, "%s", dscErrorText);
      return 0;
    }
  } else if (!dsOpen(archiv_id)) {
    log.msg(__LINE__, 5, "dsOpen('%s') failed, unknown archive-id", archiv_id);
    return 0;
  }
  log.msg(__LINE__, 9, "archive-id '%s' exist", archiv_id);
  return 1;
}

int dscIsComp(const char* docid, const char* archiv_id, const char* name) {
  LOG_SCOPE("dsc", "dscIsComp");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid),
          str(archiv_id), str(name));
  if (!docid || !archiv_id || !name) {
    DSC_ERROR("wrong function parameter: docid='%s' archiv_id='%s' name='%s'",
              str(docid), str(archiv_id), str(name));
    return 0;
  }
  if (dsc.http) {
    int rc = dshIsComp(dsc.handle, archiv_id, docid, name);
    if (rc == 0)
      DSC_ERROR(
          "cannot verify if component '%s' of document '%s' of archive '%s' "
          "exists; the call of function dshIsComp() failed: '%s'",
          name, docid, archiv_id, dshError().c_str());
    return rc;
  }
  if (!dsOpen(archiv_id)) {
    log.msg(__LINE__, 5, "dsOpen('%s') failed, unknown archivId", archiv_id);
    return 0;
  }
  DsHost* h = dsc.current;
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

// Meta documents: many small documents (members) in one archive document.
#include "libdsc2/state.h"

// Rejects a docid that is null or not empty, or a null archive or type. The buffer is then passed
// to transport().mtaOpen.
int dscMtaOpenDoc(char* docid, const char* archiv_id, const char* type) {
  LOG_SCOPE("dsc", "dscMtaOpenDoc");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',type='%s')", str(docid), str(archiv_id),
          str(type));
  if (!docid || docid[0] || !archiv_id || !type) {
    DSC_ERROR("wrong function parameter: docid='%s' archiv_id='%s' type='%s'", str(docid),
              str(archiv_id), str(type));
    return 0;
  }
  return transport().mtaOpen(log, docid, archiv_id, type);
}

int dscMtaCpComp2(const char* archiv_id, const char* pool, const char* name, const char* type,
                  const char* file, const char* app_type, const char* retention_period) {
  LOG_SCOPE("dsc", "dscMtaCpComp2");
  log.msg(__LINE__, 9,
          "par:(archiv_id='%s',pool='%s',name='%s',type='%s',file='%s',"
          "app_type='%s',retention_period='%s')",
          str(archiv_id), str(pool), str(name), str(type), str(file), str(app_type),
          str(retention_period));
  // Like dscMtaAppendBuffer, it calls transport().mtaGiveUp() before returning 0 on a bad
  // argument.
  if (!file) {
    DSC_ERROR("wrong function parameter: file='NULL'");
    transport().mtaGiveUp();
    return 0;
  }
  CompWrite w{archiv_id, pool, "", name, type, app_type, "", retention_period, ""};
  return transport().mtaWriteFile(log, w, file);
}

// Same as dscMtaCpComp2 with an empty retention period.
int dscMtaCpComp(const char* archiv_id, const char* pool, const char* name, const char* type,
                 const char* file, const char* app_type) {
  return dscMtaCpComp2(archiv_id, pool, name, type, file, app_type, "");
}

int dscMtaCloseDoc() {
  LOG_SCOPE("dsc", "dscMtaCloseDoc");
  return transport().mtaClose(log);
}

// Starts an append in the transport that dscMtaAppendBuffer and dscMtaEndAppendBuffer continue.
// The unused CompWrite fields stay empty strings.
int dscMtaBeginAppendBuffer(const char* archiv_id, const char* pool, const char* type,
                            const char* app_type) {
  LOG_SCOPE("dsc", "dscMtaBeginAppendBuffer");
  log.msg(__LINE__, 9, "par:(archiv_id='%s',pool='%s',type='%s',app_type='%s')", str(archiv_id),
          str(pool), str(type), str(app_type));
  CompWrite w{archiv_id, pool, "", "", type, app_type, "", "", ""};
  return transport().mtaBeginAppend(log, w);
}

int dscMtaAppendBuffer(const char* buffer, int length) {
  LOG_SCOPE("dsc", "dscMtaAppendBuffer");
  log.msg(__LINE__, 9, "par:(length=%d)", length);
  // A null buffer is accepted only with length 0. A negative length is always rejected.
  if ((!buffer && length > 0) || length < 0) {
    DSC_ERROR("wrong function parameter: length=%d", length);
    transport().mtaGiveUp();
    return 0;
  }
  return transport().mtaAppend(log, buffer, length);
}

int dscMtaEndAppendBuffer() {
  LOG_SCOPE("dsc", "dscMtaEndAppendBuffer");
  return transport().mtaEndAppend(log);
}

// Documents and components: open, copy, size, close.
#include <errno.h>
#include <stdlib.h>

#include "libdsc2/state.h"

namespace {

// The component's write as the transports take it.
CompWrite compWrite(const char* archiv_id, const char* pool, const char* name, const char* type,
                    const char* app_type, const char* timestamp, const char* retention_period,
                    const char* storage_tier) {
  // The document id comes from the transport's open document, not from the caller. The braces fill
  // CompWrite's fields in declaration order, so the argument order here must follow that
  // declaration.
  return CompWrite{archiv_id, pool,      transport().openDocid(), name,        type,
                   app_type,  timestamp, retention_period,        storage_tier};
}

// The trail of what was sent: the SHA-256 of every component stored.
int stored(Log& log, const char* name) {
  // The digest line is written at level 3 only when the transport reports a digest. The result is
  // 1 either way, so a missing digest never fails a store that succeeded.
  const char* digest = transport().lastDigest();
  if (digest)
    log.msg(__LINE__, 3, "component '%s' of document '%s' stored, SHA-256 %s", name,
            transport().openDocid(), digest);
  return 1;
}

}  // namespace

// Base 0 lets strtoll take decimal, 0x-prefixed hex and 0-prefixed octal, e.g. "0x10" gives 16.
// Text after the digits is ignored, so "12kb" gives 12. On failure *size is left as it was.
int dscParseSize(const char* text, int64_t* size) {
  if (!text) return 0;
  char* end = nullptr;
  // strtoll sets errno only on error, so a stale value would otherwise fail a good parse; overflow
  // sets ERANGE and returns 0 here.
  errno = 0;
  long long v = strtoll(text, &end, 0);
  // end == text means no digits were read, as with "" or "abc".
  if (end == text || errno != 0) return 0;
  *size = v;
  return 1;
}

int dscOpenDoc(char* docid, const char* archiv_id, const char* type) {
  LOG_SCOPE("dsc", "dscOpenDoc");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',type='%s')", str(docid), str(archiv_id),
          str(type));
  // Only the output buffer and archive id are required; type may be null and is passed on. The
  // transport writes the new document's id into docid.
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
  // first_error and second_error point to caller buffers, and either pointer level may be null.
  // Both buffers are emptied before the argument check, so even a rejected call leaves "" rather
  // than an old text.
  char* first = first_error ? *first_error : nullptr;
  char* second = second_error ? *second_error : nullptr;
  if (first) first[0] = '\0';
  if (second) second[0] = '\0';
  // Only name and file are required; the other strings go to the transport as given, possibly
  // null.
  if (!name || !file) {
    DSC_ERROR("wrong function parameter: name='%s' file='%s'", str(name), str(file));
    return 0;
  }
  CompWrite w =
      compWrite(archiv_id, pool, name, type, app_type, timestamp, retention_period, storage_tier);
  if (!transport().storeFile(log, w, file, first, second)) return 0;
  // A failed store has already returned 0, so no digest is logged for it.
  return stored(log, w.name);
}

int dscCpComp2(const char* archiv_id, const char* pool, const char* name, const char* type,
               const char* file, const char* app_type, const char* timestamp,
               const char* retention_period) {
  // The storage tier becomes "" and no error texts are handed back.
  return dscCpComp3(archiv_id, pool, name, type, file, app_type, timestamp, retention_period, "",
                    nullptr, nullptr);
}

int dscCpComp(const char* archiv_id, const char* pool, const char* name, const char* type,
              const char* file, const char* app_type) {
  // The timestamp and retention period become "".
  return dscCpComp2(archiv_id, pool, name, type, file, app_type, "", "");
}

int dscCpStringComp(const char* archiv_id, const char* pool, const char* name, const char* type,
                    const char* buffer, int len, const char* app_type) {
  LOG_SCOPE("dsc", "dscCpStringComp");
  log.msg(__LINE__, 9,
          "par:(archiv_id='%s',pool='%s',name='%s',type='%s',len=%d,"
          "app_type='%s')",
          str(archiv_id), str(pool), str(name), str(type), len, str(app_type));
  // A null buffer is accepted only with len 0, and a negative len is refused.
  if (!name || len < 0 || (!buffer && len > 0)) {
    DSC_ERROR("wrong function parameter: name='%s' len=%d", str(name), len);
    return 0;
  }
  CompWrite w = compWrite(archiv_id, pool, name, type, app_type, "", "", "");
  // Buffer stores return the transport's result directly and log no digest.
  return transport().storeBuffer(log, w, buffer, len);
}

int dscCloseDoc() {
  LOG_SCOPE("dsc", "dscCloseDoc");
  // Acts on whichever document the transport holds open; nothing is checked here.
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
  // Only the transport writes *size; the length is logged at level 8 after it succeeds.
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
  // archiv_id may be null here and is passed on unchecked.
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
  // The transport's answer is returned as it is, with no logging of the outcome.
  return transport().isComp(log, docid, archiv_id, name);
}

// Meta documents: many small documents (members) in one archive document.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "libdsc2/state.h"
#include "libdswire/member_id.h"

namespace {

// Member indexes must fit seven digits.
constexpr int kMaxMemberIndex = 9999999;

void memberId(char* docid, const char* base, int index) {
  dscCopy(docid, 51, memberid::format(base, index).c_str());
}

// The member index and base id from the host's current docid; sets
// `written`. Failures set the new-meta-document flag.
int currentMember(Log& log, int* index, char* base) {
  const char* current = dsc.current ? dsc.current->docid : "";
  int n = mtaGetIndex(current);
  if (n <= 0) {
    DSC_ERROR(
        "cannot get index from docid '%s'; the call of function "
        "mtaGetIndex('%s') failed'",
        current, current);
    dsc.newMta = 1;
    return 0;
  }
  dsc.mta.written = n;
  if (!mtaGetBaseDocid(current, base)) {
    DSC_ERROR(
        "cannot get base docid (left part) from docid '%s'; the call of "
        "function mtaGetBaseDocid('%s',..) failed'",
        current, current);
    dsc.newMta = 1;
    return 0;
  }
  *index = n;
  return 1;
}

int closeCreatedDoc(Log& log) {
  DsHost* h = dsc.current;
  if (!h || !h->connected) {
    dsc.newMta = 1;
    DSC_ERROR("we are not connected to DS; the meta document cannot be closed");
    return 0;
  }
  if (ds_docClose(h->handle, h->descriptor, "") != 0) {
    DSC_ERROR(
        "can't close document; calling function "
        "ds_docClose(<%s>,doc_descriptor=%d,'') failed:'%s'",
        h->name, h->descriptor, dsErr());
    dsc.newMta = 1;
    dsClose();
    return 0;
  }
  dsc.mta.docOpen = 0;
  return 1;
}

}  // namespace

int dscMtaOpenDoc(char* docid, const char* archiv_id, const char* type) {
  LOG_SCOPE("dsc", "dscMtaOpenDoc");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',type='%s')", str(docid),
          str(archiv_id), str(type));
  if (!docid || docid[0] || !archiv_id || !type) {
    DSC_ERROR("wrong function parameter: docid='%s' archiv_id='%s' type='%s'",
              str(docid), str(archiv_id), str(type));
    return 0;
  }
  if (dsc.http) {
    if (dshMtaOpenDoc(dsc.handle, archiv_id, docid, type)) return 1;
    DSC_ERROR(
        "cannot open MTA document of archive '%s'; the call of function "
        "mtaOpenDoc() failed: '%s'\n",
        archiv_id, dshError().c_str());
    docid[0] = '\0';
    return 0;
  }
  if (!dsOpen(archiv_id)) {
    log.msg(__LINE__, 5, "dsOpen(archiv_id='%s') failed", archiv_id);
    dsc.newMta = 1;
    return 0;
  }
  MtaState& m = dsc.mta;
  DsHost* h = dsc.current;
  int64_t now = dscNow();
  if (m.open && m.index < dsc.maxMtaIndex && m.index < kMaxMemberIndex && now - m.openedAt <= dsc.maxMtaTime &&
      !dsc.newMta && m.written == m.index && m.size <= dsc.maxMtaSize &&
      m.type == type && m.archiveId == archiv_id) {
    m.index++;
    memberId(docid, m.baseId, m.index);
    dscCopy(h->docid, sizeof h->docid, docid);
    return 1;
  }
  m = MtaState();
  m.open = 1;
  dsc.newMta = 0;
  m.index = 1;
  m.openedAt = now;
  std::vector<DsAttribute> attrs{{"TYPE", "MTA"}};
  std::string base;
  int rc = h->protVersion >= 1
               ? ds_docOpen2(h->handle, "", archiv_id, DS_CREAT, attrs,
                             &h->descriptor, &base)
               : ds_docOpen(h->handle, "", archiv_id, DS_CREAT, attrs,
                            &h->descriptor, &base);
  if (rc != 0 || base.empty() || base.size() > 40) {
    DSC_ERROR(
        "can't open document for writing; the call of function "
        "dsDocOpen(<%s>,docid='%s',archiv_id='%s',mode=DS_CREAT,<type='%s'>,"
        "%d,NULL,0) failed:'%s'",
        h->name, "", archiv_id, "MTA", 1,
        rc != 0 ? dsErr() : "the server gave no usable document id");
    dsClose();
    m.open = 0;
    dsc.newMta = 1;
    return 0;
  }
  m.docOpen = 1;
  m.type = type;
  m.archiveId = archiv_id;
  dscCopy(m.baseId, sizeof m.baseId, base.c_str());
  memberId(docid, m.baseId, 1);
  dscCopy(h->docid, sizeof h->docid, docid);
  return 1;
}

int dscMtaCpComp2(const char* archiv_id, const char* pool, const char* name,
                  const char* type, const char* file, const char* app_type,
                  const char* retention_period) {
  LOG_SCOPE("dsc", "dscMtaCpComp2");
  log.msg(__LINE__, 9,
          "par:(archiv_id='%s',pool='%s',name='%s',type='%s',file='%s',"
          "app_type='%s',retention_period='%s')",
          str(archiv_id), str(pool), str(name), str(type), str(file),
          str(app_type), str(retention_period));
  if (!file) {
    DSC_ERROR("wrong function parameter: file='NULL'");
    if (!dsc.http) dsc.newMta = 1;
    return 0;
  }
  if (dsc.http) {
    if (dshMtaWriteDoc2(dsc.handle, file, app_type, retention_period, "")) {
      log.msg(__LINE__, 3,
              "meta document member from file '%s' stored, SHA-256 %s", file,
              dshGetLastDigest(dsc.handle));
      return 1;
    }
    DSC_ERROR(
        "cannot write to MTA document of archive '%s'; the call of function "
        "dshMtaWriteDoc2(file='%s',app_type='%s',retention_period='%s') "
        "failed': '%s'",
        str(archiv_id), file, str(app_type), str(retention_period),
        dshError().c_str());
    return 0;
  }
  int64_t size = 0;
  if (nfsStat(file, &size) != 0) {
    DSC_ERROR(
        "cannot get status of file '%s'; the call of function "
        "nfsStat('%s',..) failed:'%s'",
        file, file, strerror(errno));
    dsc.newMta = 1;
    return 0;
  }
  int n = 0;
  char base[41];
  if (!currentMember(log, &n, base)) return 0;
  MtaState& m = dsc.mta;
  if (n == 1) {
    if (!dscCpComp(archiv_id, pool, "META_DOCUMENT", type, file, app_type)) {
      log.msg(__LINE__, 5,
              "dscCpComp(archiv_id='%s',pool='%s',name='META_DOCUMENT',"
              "type='%s',file='%s',app_type='%s') failed",
              str(archiv_id), str(pool), str(type), file, str(app_type));
      dsc.newMta = 1;
      return 0;
    }
    std::string index = mtaIndexHeader() + mtaIndexRecord(1, 0, size);
    if (!dscCpStringComp(archiv_id, pool, "META_DOCUMENT_INDEX", "IDX",
                         index.data(), static_cast<int>(index.size()),
                         app_type)) {
      log.msg(__LINE__, 5,
              "dscCpCompString(archiv_id='%s',pool='%s',"
              "name='META_DOCUMENT_INDEX',type='IDX',buffer,length=%d,"
              "app_type='%s') failed",
              str(archiv_id), str(pool), static_cast<int>(index.size()),
              str(app_type));
      dsc.newMta = 1;
      return 0;
    }
    m.size += size;
    if (!closeCreatedDoc(log)) return 0;
    return 1;
  }
  DsHost* h = dsc.current;
  if (!h || !h->connected) {
    DSC_ERROR("we are not connected to DS; member %d cannot be appended", n);
    dsc.newMta = 1;
    return 0;
  }
  log.msg(__LINE__, 8,
          "calling dsn_appendFile(handle,docid='%s',comp='META_DOCUMENT',"
          "file='%s',0)",
          base, file);
  if (dsn_appendFile(h->handle, base, "META_DOCUMENT", file, 0) != 0) {
    dscSetErrorText(
        "can't append file '%s' to component META_DOCUMENT; the call of "
        "function dsn_appendFile(<%s>,docName='%s',compName='META_DOCUMENT',"
        "file='%s',fillup=0) failed:'%s'",
        file, h->name, base, file, dsErr());
    log.msg(__LINE__, 8, "%s", dscErrorText);
    dsc.newMta = 1;
    return -1;
  }
  std::string record = mtaIndexRecord(n, m.size, size);
  int len = static_cast<int>(record.size());
  log.msg(__LINE__, 8,
          "calling ds_appendBuffer(handle,docid='%s',"
          "comp='META_DOCUMENT_INDEX',buffer='%s',length=%d)",
          base, record.c_str(), len);
  if (ds_appendBuffer(h->handle, base, "META_DOCUMENT_INDEX", record.data(),
                      len, 0) != 0) {
    dscSetErrorText(
        "can't append buffer to component META_DOCUMENT_INDEX; the call of "
        "function ds_appendBuffer(<%s>,docName='%s',"
        "compName='META_DOCUMENT_INDEX',buffer='%s',length=%d,fillup=0) "
        "failed:'%s'",
        h->name, base, record.c_str(), len, dsErr());
    log.msg(__LINE__, 8, "%s", dscErrorText);
    dsc.newMta = 1;
    return -1;
  }
  m.size += size;
  return 1;
}

int dscMtaCpComp(const char* archiv_id, const char* pool, const char* name,
                 const char* type, const char* file, const char* app_type) {
  return dscMtaCpComp2(archiv_id, pool, name, type, file, app_type, "");
}

int dscMtaCloseDoc() {
  LOG_SCOPE("dsc", "dscMtaCloseDoc");
  if (dsc.http) {
    if (dshMtaCloseDoc(dsc.handle)) return 1;
    DSC_ERROR(
        "cannot close MTA document; the call of function mtaCloseDoc() "
        "failed': '%s'",
        dshError().c_str());
    return 0;
  }
  if (!dsc.mta.docOpen) return 1;
  dsc.mta.docOpen = 0;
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
    dsc.newMta = 1;
    dsClose();
    return 0;
  }
  return 1;
}

int dscMtaBeginAppendBuffer(const char* archiv_id, const char* pool,
                            const char* type, const char* app_type) {
  LOG_SCOPE("dsc", "dscMtaBeginAppendBuffer");
  log.msg(__LINE__, 9,
          "par:(archiv_id='%s',pool='%s',type='%s',app_type='%s')",
          str(archiv_id), str(pool), str(type), str(app_type));
  if (dsc.http) {
    if (dshMtaBeginAppend(dsc.handle, app_type)) return 1;
    DSC_ERROR(
        "cannot append to MTA document; the call of function "
        "dshMtaBeginAppend(app_type='%s') failed: '%s'",
        str(app_type), dshError().c_str());
    return 0;
  }
  int n = 0;
  char base[41];
  if (!currentMember(log, &n, base)) return 0;
  MtaState& m = dsc.mta;
  m.appendStart = m.size;
  m.appendLength = 0;
  if (n == 1) {
    if (!dscCompCreate(archiv_id, pool, "META_DOCUMENT", type, 0, app_type)) {
      log.msg(__LINE__, 5,
              "dscCompCreate(archiv_id='%s',pool='%s',name='META_DOCUMENT',"
              "type='%s',size=0,app_type='%s') failed",
              str(archiv_id), str(pool), str(type), str(app_type));
      dsc.newMta = 1;
      return 0;
    }
    if (!dscCompClose()) {
      log.msg(__LINE__, 5,
              "dscCompClose() failed: archiv_id='%s',pool='%s',"
              "name='META_DOCUMENT',type='%s',size=0,app_type='%s' ",
              str(archiv_id), str(pool), str(type), str(app_type));
      dsc.newMta = 1;
      return 0;
    }
    std::string header = mtaIndexHeader();
    if (!dscCpStringComp(archiv_id, pool, "META_DOCUMENT_INDEX", "IDX",
                         header.data(), static_cast<int>(header.size()),
                         app_type)) {
      log.msg(__LINE__, 5,
              "dscCpCompString(archiv_id='%s',pool='%s',"
              "name='META_DOCUMENT_INDEX',type='IDX',buffer,length=%d,"
              "app_type='%s') failed",
              str(archiv_id), str(pool), static_cast<int>(header.size()),
              str(app_type));
      dsc.newMta = 1;
      return 0;
    }
    if (!closeCreatedDoc(log)) return 0;
  }
  return 1;
}

int dscMtaAppendBuffer(const char* buffer, int length) {
  LOG_SCOPE("dsc", "dscMtaAppendBuffer");
  log.msg(__LINE__, 9, "par:(length=%d)", length);
  if ((!buffer && length > 0) || length < 0) {
    DSC_ERROR("wrong function parameter: length=%d", length);
    if (!dsc.http) dsc.newMta = 1;
    return 0;
  }
  if (dsc.http) {
    if (dshMtaAppendDoc(dsc.handle, buffer, length)) return 1;
    DSC_ERROR(
        "cannot append buffer to MTA document; the call of function "
        "dshMtaAppendDoc(buffer,length=%d) failed: '%s'",
        length, dshError().c_str());
    return 0;
  }
  DsHost* h = dsc.current;
  char base[41];
  if (!h || !h->connected || !mtaGetBaseDocid(h->docid, base)) {
    DSC_ERROR("no meta document member is being appended");
    dsc.newMta = 1;
    return 0;
  }
  if (ds_appendBuffer(h->handle, base, "META_DOCUMENT", buffer, length, 0) != 0) {
    DSC_ERROR(
        "can't append buffer to component META_DOCUMENT; the call of "
        "function ds_appendBuffer(<%s>,docName='%s',compName='META_DOCUMENT',"
        "buffer,length=%d,fillup=0) failed:'%s'",
        h->name, base, length, dsErr());
    dsc.newMta = 1;
    return -1;
  }
  dsc.mta.size += length;
  dsc.mta.appendLength += length;
  return 1;
}

int dscMtaEndAppendBuffer() {
  LOG_SCOPE("dsc", "dscMtaEndAppendBuffer");
  if (dsc.http) {
    if (dshMtaEndAppend(dsc.handle)) return 1;
    DSC_ERROR(
        "cannot append document to MTA document; the call of function "
        "mtaEndAppend() failed': '%s'",
        dshError().c_str());
    return 0;
  }
  DsHost* h = dsc.current;
  char base[41];
  int n = h ? mtaGetIndex(h->docid) : 0;
  if (!h || !h->connected || n <= 0 || !mtaGetBaseDocid(h->docid, base)) {
    DSC_ERROR("no meta document member is being appended");
    dsc.newMta = 1;
    return 0;
  }
  MtaState& m = dsc.mta;
  std::string record = mtaIndexRecord(n, m.appendStart, m.appendLength);
  if (ds_appendBuffer(h->handle, base, "META_DOCUMENT_INDEX", record.data(),
                      static_cast<int>(record.size()), 0) != 0) {
    DSC_ERROR(
        "can't append buffer to component META_DOCUMENT_INDEX; the call of "
        "function ds_appendBuffer(<%s>,docName='%s',"
        "compName='META_DOCUMENT_INDEX',buffer='%s',length=%d,fillup=0) "
        "failed:'%s'",
        h->name, base, record.c_str(), static_cast<int>(record.size()),
        dsErr());
    dsc.newMta = 1;
    return -1;
  }
  m.appendLength = 0;
  return 1;
}

// Meta documents over RPC: the client composes them itself. A member's bytes
// are appended to META_DOCUMENT of the meta document being filled and its
// index record to META_DOCUMENT_INDEX; the first member creates both.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "libdsc2/rpc_transport.h"
#include "libdsc2/state.h"

// The member index and base id from the host's current docid; sets
// `written`. Failures set the new-meta-document flag.
int RpcTransport::currentMember(Log& log, int* index, char* base) {
  // Without a host the id is empty, mtaGetIndex fails, and the next meta document is started anew.
  const char* id = current ? current->docid : "";
  int n = mtaGetIndex(id);
  if (n <= 0) {
    DSC_ERROR(
        "cannot get index from docid '%s'; the call of function "
        "mtaGetIndex('%s') failed'",
        id, id);
    newMta = 1;
    return 0;
  }
  // written is recorded as soon as the index is known, before the base part is checked.
  mta.written = n;
  if (!mtaGetBaseDocid(id, base)) {
    DSC_ERROR(
        "cannot get base docid (left part) from docid '%s'; the call of "
        "function mtaGetBaseDocid('%s',..) failed'",
        id, id);
    newMta = 1;
    return 0;
  }
  *index = n;
  return 1;
}

// Closes the document that mtaOpen created. Only the first member does this, and later members are
// appended to the closed document by base id. Any failure sets newMta; a failed close also drops
// the connection.
int RpcTransport::closeCreatedDoc(Log& log) {
  DsHost* h = current;
  if (!h || !h->connected) {
    newMta = 1;
    DSC_ERROR("we are not connected to DS; the meta document cannot be closed");
    return 0;
  }
  if (ds_docClose(h->handle, h->descriptor, "") != 0) {
    DSC_ERROR(
        "can't close document; calling function "
        "ds_docClose(<%s>,doc_descriptor=%d,'') failed:'%s'",
        h->name, h->descriptor, dsErr());
    newMta = 1;
    dsClose();
    return 0;
  }
  // Clearing docOpen makes a later mtaClose do nothing for this document.
  mta.docOpen = 0;
  return 1;
}

// Writes META_DOCUMENT_INDEX with `index` as its whole content.
int RpcTransport::writeIndex(Log& log, const CompWrite& w, const std::string& index) {
  // The whole index is written as one IDX component. A non-zero result from dscCpStringComp is
  // success.
  if (dscCpStringComp(w.archiveId, w.pool, "META_DOCUMENT_INDEX", "IDX", index.data(),
                      static_cast<int>(index.size()), w.appType))
    return 1;
  log.msg(__LINE__, 5,
          "dscCpCompString(archiv_id='%s',pool='%s',"
          "name='META_DOCUMENT_INDEX',type='IDX',buffer,length=%d,"
          "app_type='%s') failed",
          str(w.archiveId), str(w.pool), static_cast<int>(index.size()), str(w.appType));
  // newMta makes the next mtaOpen create a fresh meta document instead of continuing this one.
  newMta = 1;
  return 0;
}

// Hands out the next member id. mtaContinues decides, from the state, newMta, archive, type and
// clock, whether the open meta document takes another member. The tests show it stops for the
// index count, 300 seconds, a type or archive change, the size limit, and any failure. Otherwise a
// new document is created with attribute TYPE=MTA. The id goes into h->docid, which the write
// calls later read back through currentMember.
int RpcTransport::mtaOpen(Log& log, char* docid, const char* archiv_id, const char* type) {
  if (!dsOpen(archiv_id)) {
    log.msg(__LINE__, 5, "dsOpen(archiv_id='%s') failed", archiv_id);
    newMta = 1;
    return 0;
  }
  MtaState& m = mta;
  DsHost* h = current;
  int64_t now = dscNow();
  if (mtaContinues(mta, newMta, archiv_id, type, now)) {
    // Continuing needs no server call: the index grows by one and the id becomes base + "MTA" +
    // index, for example ...MTA0000002.
    m.index++;
    mtaMemberId(docid, m.baseId, m.index);
    dscCopy(h->docid, sizeof h->docid, docid);
    return 1;
  }
  // The whole state is reset, so size, offsets and the open time start over for the new document.
  m = MtaState();
  m.open = 1;
  newMta = 0;
  m.index = 1;
  m.openedAt = now;
  std::vector<DsAttribute> attrs{{"TYPE", "MTA"}};
  std::string base;
  // The protocol version chosen by the host picks between the two open calls. DS_CREAT lets the
  // server assign the id.
  int rc = h->protVersion >= 1
               ? ds_docOpen2(h->handle, "", archiv_id, DS_CREAT, attrs, &h->descriptor, &base)
               : ds_docOpen(h->handle, "", archiv_id, DS_CREAT, attrs, &h->descriptor, &base);
  // An id longer than 40 characters is refused because the member code copies the base into
  // 41-byte buffers.
  if (rc != 0 || base.empty() || base.size() > 40) {
    DSC_ERROR(
        "can't open document for writing; the call of function "
        "dsDocOpen(<%s>,docid='%s',archiv_id='%s',mode=DS_CREAT,<type='%s'>,"
        "%d,NULL,0) failed:'%s'",
        h->name, "", archiv_id, "MTA", 1,
        rc != 0 ? dsErr() : "the server gave no usable document id");
    dsClose();
    // open is cleared and newMta set, so the next call tries to create again rather than continue.
    m.open = 0;
    newMta = 1;
    return 0;
  }
  m.docOpen = 1;
  m.type = type;
  m.archiveId = archiv_id;
  dscCopy(m.baseId, sizeof m.baseId, base.c_str());
  mtaMemberId(docid, m.baseId, 1);
  dscCopy(h->docid, sizeof h->docid, docid);
  return 1;
}

// The file is stat'ed first for its size, which becomes the member's length in the index. Member 1
// creates the components, and any later member is appended.
int RpcTransport::mtaWriteFile(Log& log, const CompWrite& w, const char* file) {
  int64_t size = 0;
  if (nfsStat(file, &size) != 0) {
    DSC_ERROR(
        "cannot get status of file '%s'; the call of function "
        "nfsStat('%s',..) failed:'%s'",
        file, file, strerror(errno));
    newMta = 1;
    return 0;
  }
  int n = 0;
  char base[41];
  if (!currentMember(log, &n, base)) return 0;
  // Index 1 means mtaOpen just created the document and it is still open for component writes.
  if (n == 1) return mtaWriteFirst(log, w, file, size);
  return mtaAppendMember(log, w, n, base, file, size);
}

// The first member creates META_DOCUMENT from the file and the index with
// its record, and closes the new document.
int RpcTransport::mtaWriteFirst(Log& log, const CompWrite& w, const char* file, int64_t size) {
  // The file becomes META_DOCUMENT with the caller's type; the test expects type T there and IDX
  // for the index.
  if (!dscCpComp2(w.archiveId, w.pool, "META_DOCUMENT", w.type, file, w.appType, "",
                  w.retentionPeriod)) {
    log.msg(__LINE__, 5,
            "dscCpComp2(archiv_id='%s',pool='%s',name='META_DOCUMENT',"
            "type='%s',file='%s',app_type='%s',timestamp='',retention_period='%s') failed",
            str(w.archiveId), str(w.pool), str(w.type), file, str(w.appType),
            str(w.retentionPeriod));
    newMta = 1;
    return 0;
  }
  // Example: a 5-byte first member gives "LENGTH\t32\n" followed by
  // "0000001\t00000000000\t00000000005\n".
  if (!writeIndex(log, w, mtaIndexHeader() + mtaIndexRecord(1, 0, size))) return 0;
  // mta.size is the running byte count of META_DOCUMENT and becomes the offset of the next member.
  mta.size += size;
  return closeCreatedDoc(log);
}

// A later member is appended: its bytes, then its index record.
int RpcTransport::mtaAppendMember(Log& log, const CompWrite& w, int n, const char* base,
                                  const char* file, int64_t size) {
  MtaState& m = mta;
  DsHost* h = current;
  // Appending needs the connection that mtaOpen made; h->handle is used directly below.
  if (!h || !h->connected) {
    DSC_ERROR("we are not connected to DS; member %d cannot be appended", n);
    newMta = 1;
    return 0;
  }
  log.msg(__LINE__, 8,
          "calling dsn_appendFile(handle,docid='%s',comp='META_DOCUMENT',"
          "file='%s',0)",
          base, file);
  // Attributes are set before the append so the server gets them with the member's bytes.
  setAttributes(w.appType, "", w.retentionPeriod, "");
  if (dsn_appendFile(h->handle, base, "META_DOCUMENT", file, 0) != 0) {
    dscSetErrorText(
        "can't append file '%s' to component META_DOCUMENT; the call of "
        "function dsn_appendFile(<%s>,docName='%s',compName='META_DOCUMENT',"
        "file='%s',fillup=0) failed:'%s'",
        file, h->name, base, file, dsErr());
    log.msg(__LINE__, 8, "%s", dscErrorText);
    newMta = 1;
    // A server that cannot take the member's attributes got none of it.
    return dsErrNo() == DSRPC_ERR_UNSUPPORTED ? 0 : -1;
  }
  // The offset is the size before this member. Example: after 5 and 7 bytes, member 3 of 9 bytes
  // gets offset 12 and length 9.
  std::string record = mtaIndexRecord(n, m.size, size);
  int len = static_cast<int>(record.size());
  log.msg(__LINE__, 8,
          "calling ds_appendBuffer(handle,docid='%s',"
          "comp='META_DOCUMENT_INDEX',buffer='%s',length=%d)",
          base, record.c_str(), len);
  if (ds_appendBuffer(h->handle, base, "META_DOCUMENT_INDEX", record.data(), len, 0) != 0) {
    dscSetErrorText(
        "can't append buffer to component META_DOCUMENT_INDEX; the call of "
        "function ds_appendBuffer(<%s>,docName='%s',"
        "compName='META_DOCUMENT_INDEX',buffer='%s',length=%d,fillup=0) "
        "failed:'%s'",
        h->name, base, record.c_str(), len, dsErr());
    log.msg(__LINE__, 8, "%s", dscErrorText);
    newMta = 1;
    // -1 marks a member whose bytes are in META_DOCUMENT without an index record; the test expects
    // -1 for both append faults.
    return -1;
  }
  // The size advances only after both appends succeed. After a failure newMta makes mtaOpen reset
  // the state anyway.
  m.size += size;
  return 1;
}

// Closes the created document if it is still open, as when a member id was handed out but never
// written. docOpen is cleared first, so a failed close is not tried again.
int RpcTransport::mtaClose(Log& log) {
  if (!mta.docOpen) return 1;
  mta.docOpen = 0;
  DsHost* h = current;
  if (!h || !h->connected) {
    log.msg(__LINE__, 9, "we are not connected to DS => nothing to do");
    return 1;
  }
  if (ds_docClose(h->handle, h->descriptor, "") != 0) {
    DSC_ERROR(
        "can't close document; calling function "
        "ds_docClose(<%s>,doc_descriptor=%d,'') failed:'%s'",
        h->name, h->descriptor, dsErr());
    newMta = 1;
    dsClose();
    return 0;
  }
  return 1;
}

int RpcTransport::mtaBeginAppend(Log& log, const CompWrite& w) {
  int n = 0;
  char base[41];
  if (!currentMember(log, &n, base)) return 0;
  MtaState& m = mta;
  // The member's offset is fixed here; mtaAppend then counts its length.
  m.appendStart = m.size;
  m.appendLength = 0;
  // The app type is kept because mtaAppend gets no CompWrite and still has to set attributes.
  appendAppType_ = str(w.appType);
  // Only member 1 has components to create; later members append to the existing ones.
  if (n != 1) return 1;
  // An empty META_DOCUMENT is created so that every buffer, the first member's included, goes
  // through ds_appendBuffer.
  if (!dscCompCreate(w.archiveId, w.pool, "META_DOCUMENT", w.type, 0, w.appType)) {
    log.msg(__LINE__, 5,
            "dscCompCreate(archiv_id='%s',pool='%s',name='META_DOCUMENT',"
            "type='%s',size=0,app_type='%s') failed",
            str(w.archiveId), str(w.pool), str(w.type), str(w.appType));
    newMta = 1;
    return 0;
  }
  if (!dscCompClose()) {
    log.msg(__LINE__, 5,
            "dscCompClose() failed: archiv_id='%s',pool='%s',"
            "name='META_DOCUMENT',type='%s',size=0,app_type='%s' ",
            str(w.archiveId), str(w.pool), str(w.type), str(w.appType));
    newMta = 1;
    return 0;
  }
  // The index holds only its header here; mtaEndAppend appends the member's record.
  if (!writeIndex(log, w, mtaIndexHeader())) return 0;
  return closeCreatedDoc(log);
}

int RpcTransport::mtaAppend(Log& log, const char* buffer, int length) {
  DsHost* h = current;
  char base[41];
  // The base is taken from the member id in h->docid, so mtaOpen must have run.
  if (!h || !h->connected || !mtaGetBaseDocid(h->docid, base)) {
    DSC_ERROR("no meta document member is being appended");
    newMta = 1;
    return 0;
  }
  setAttributes(appendAppType_.c_str(), "", "", "");
  if (ds_appendBuffer(h->handle, base, "META_DOCUMENT", buffer, length, 0) != 0) {
    DSC_ERROR(
        "can't append buffer to component META_DOCUMENT; the call of "
        "function ds_appendBuffer(<%s>,docName='%s',compName='META_DOCUMENT',"
        "buffer,length=%d,fillup=0) failed:'%s'",
        h->name, base, length, dsErr());
    newMta = 1;
    return -1;
  }
  // Example: "ab" then "cde" make appendLength 5 for a member starting at 0. The next member then
  // starts at 5.
  mta.size += length;
  mta.appendLength += length;
  return 1;
}

int RpcTransport::mtaEndAppend(Log& log) {
  DsHost* h = current;
  char base[41];
  // The member index is read again from the current id, because no state holds it across the
  // append calls.
  int n = h ? mtaGetIndex(h->docid) : 0;
  if (!h || !h->connected || n <= 0 || !mtaGetBaseDocid(h->docid, base)) {
    DSC_ERROR("no meta document member is being appended");
    newMta = 1;
    return 0;
  }
  MtaState& m = mta;
  // Example: a second member of "fg" after 5 bytes gives record (2, 5, 2).
  std::string record = mtaIndexRecord(n, m.appendStart, m.appendLength);
  if (ds_appendBuffer(h->handle, base, "META_DOCUMENT_INDEX", record.data(),
                      static_cast<int>(record.size()), 0) != 0) {
    DSC_ERROR(
        "can't append buffer to component META_DOCUMENT_INDEX; the call of "
        "function ds_appendBuffer(<%s>,docName='%s',"
        "compName='META_DOCUMENT_INDEX',buffer='%s',length=%d,fillup=0) "
        "failed:'%s'",
        h->name, base, record.c_str(), static_cast<int>(record.size()), dsErr());
    newMta = 1;
    return -1;
  }
  // Only the length is cleared; mtaBeginAppend sets a new start for the next member.
  m.appendLength = 0;
  return 1;
}

// Forces the next mtaOpen to start a new meta document.
void RpcTransport::mtaGiveUp() { newMta = 1; }

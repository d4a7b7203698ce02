// Reading meta document members over RPC: the index record of a member and
// its status.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "libdsc2/rpc_transport.h"
#include "libdsc2/state.h"

namespace {

// Only this many bytes of the index head are read, so the header line, newline included, has to
// end within the first 100 bytes or the "no newline" error follows.
constexpr int kHeadBytes = 100;

// Finds member n's record; 1 found, 0 error (dscErrorText set, dsClose
// called), 2 no record for n (out of range; error text set, still
// connected).
}  // namespace

// Finds the record in four steps. The component size comes from the status call. The header gives
// the record and header lengths. The record's position is computed from n, and that one record is
// read and parsed. Example: header "LENGTH\t32\n" is 10 bytes and each record is 32 bytes, so
// member 2 begins at 10 + 1*32 = 42. Only out-of-range returns 2 without dsClose; each other
// failure closes the connection.
int RpcTransport::findRecord(Log& log, const char* docid, const char* base, int n, int64_t* offset,
                             int64_t* length) {
  DsHost* h = current;
  DsCompStatus st;
  if (ds_compGetStatus(h->handle, base, "META_DOCUMENT_INDEX", -1, "", &st) != 0) {
    DSC_ERROR(
        "can't get status information for document from archive; the call "
        "of function ds_docGetStatus(<%s>,docid='%s',&doc_status) failed:'%s'",
        h->name, base, dsErr());
    dsClose();
    return 0;
  }
  char head[kHeadBytes + 1];
  int got = 0;
  if (ds_compReadPart(h->handle, base, "META_DOCUMENT_INDEX", -1, 0, kHeadBytes, head, &got) != 0) {
    DSC_ERROR(
        "can't read a part from component META_DOCUMENT_INDEX; the call of "
        "function ds_compReadPart(<%s>,docid='%s','META_DOCUMENT_INDEX',-1,"
        "0L,%d,buffer,&res) failed:'%s'",
        h->name, base, kHeadBytes, dsErr());
    dsClose();
    return 0;
  }
  // Keeps got inside 0..kHeadBytes, so the terminator written next stays in the 101-byte buffer
  // even if the call reports a count outside that range.
  if (got < 0 || got > kHeadBytes) got = 0;
  head[got] = '\0';
  // This only checks that a line end exists; the header itself is judged by mtaParseHeader. An
  // empty component gives got 0 and fails here, as the test's "" case shows.
  if (!memchr(head, '\n', static_cast<size_t>(got))) {
    DSC_ERROR("no newline character found in component META_DOCUMENT_INDEX");
    dsClose();
    return 0;
  }
  int recordLength = 0, headerLength = 0;
  if (!mtaParseHeader(head, static_cast<size_t>(got), &recordLength, &headerLength)) {
    DSC_ERROR(
        "wrong header in component META_DOCUMENT_INDEX of document '%s'; "
        "the record length is missing or not a positive number",
        base);
    dsClose();
    return 0;
  }
  log.msg(__LINE__, 9, "record length of META_DOCUMENT_INDEX =%d", recordLength);
  // Records are numbered from 1. Example: header 10, record 32, n 4 gives pos 10 + 3*32 = 106.
  int64_t pos = headerLength + static_cast<int64_t>(n - 1) * recordLength;
  // Counts whole records after the header and needs at least n of them. Example: size 106, header
  // 10, record 32 gives 96/32 = 3, which is less than 4, so member 4 is out of range. recordLength
  // is a divisor here and is only non-zero because the header check before refused it otherwise.
  if (st.size < headerLength || (st.size - headerLength) / recordLength < n) {
    DSC_ERROR(
        "index %d (should begin at pos. %lld) is pointing out of range in "
        "component META_DOCUMENT_INDEX (filesize=%lld)",
        n, static_cast<long long>(pos), static_cast<long long>(st.size));
    // The connection is left open so each caller decides: mtaGetOffsetLength closes it, while
    // mtaGetStatus reports UNKNOWN.
    return 2;
  }
  // The buffer is sized to exactly one record, so a short read is treated as a failure rather than
  // parsed.
  std::string record(static_cast<size_t>(recordLength), '\0');
  got = 0;
  if (ds_compReadPart(h->handle, base, "META_DOCUMENT_INDEX", -1, pos, recordLength, record.data(),
                      &got) != 0 ||
      got != recordLength) {
    DSC_ERROR(
        "can't read index information in component META_DOCUMENT_INDEX for "
        "document '%s'; the call of function ds_compReadPart(<%s>,docid='%s',"
        "'META_DOCUMENT_INDEX',-1,doc_offset=%lld,record_length=%d,buffer,"
        "&res) failed:'%s'",
        docid, h->name, base, static_cast<long long>(pos), recordLength,
        got != recordLength ? "short read" : dsErr());
    dsClose();
    return 0;
  }
  int index = 0;
  // The parsed index must equal n, so a record lying in the wrong slot is refused, as are negative
  // offsets or lengths.
  if (!mtaParseRecord(record.data(), record.size(), &index, offset, length) || index != n ||
      *offset < 0 || *length < 0) {
    DSC_ERROR(
        "wrong index line for document '%s' in component "
        "META_DOCUMENT_INDEX at pos. %lld",
        docid, static_cast<long long>(pos));
    dsClose();
    return 0;
  }
  log.msg(__LINE__, 9,
          "get index line of document '%s' in META_DOCUMENT_INDEX: index=%d "
          "offset=%lld length=%lld",
          docid, index, static_cast<long long>(*offset), static_cast<long long>(*length));
  return 1;
}

namespace {

// Each output pointer may be null and is then skipped; the status becomes UNKNOWN and the other
// fields empty strings.
void setUnknown(char* status, char* type, char* date, char* time) {
  if (status) dscCopy(status, DSC_STATUS_SIZE, "UNKNOWN");
  if (type) type[0] = '\0';
  if (date) date[0] = '\0';
  if (time) time[0] = '\0';
}

}  // namespace

// Returns 1 with the member's offset and length inside META_DOCUMENT, or 0. An id without a member
// index or base part, a missing connection, and a missing record are all errors here.
int RpcTransport::mtaGetOffsetLength(const char* docid, int64_t* offset, int64_t* length) {
  LOG_SCOPE("(global)", "mtaGetOffsetLength");
  log.msg(__LINE__, 9, "par:(docid='%s')", str(docid));
  char base[41];
  int n = mtaGetIndex(docid);
  if (n <= 0 || !mtaGetBaseDocid(docid, base)) {
    DSC_ERROR("'%s' is not the id of a meta document member", str(docid));
    return 0;
  }
  if (!current || !current->connected) {
    DSC_ERROR("we are not connected to DS");
    return 0;
  }
  int found = findRecord(log, docid, base, n, offset, length);
  // An out-of-range member closes the connection too, so every failure of this call leaves the
  // caller to reconnect.
  if (found == 2) dsClose();
  return found == 1 ? 1 : 0;
}

int RpcTransport::mtaGetStatus(const char* docid, char* status, char* type, char* date, char* time,
                               int utc_flag) {
  LOG_SCOPE("(global)", "mtaGetStatus");
  log.msg(__LINE__, 9, "par:(docid='%s',utc_flag=%d)", str(docid), utc_flag);
  // Defaults are written first, so each early return of 1 below leaves UNKNOWN and empty fields.
  setUnknown(status, type, date, time);
  char base[41];
  int n = mtaGetIndex(docid);
  if (n <= 0 || !mtaGetBaseDocid(docid, base)) {
    log.msg(__LINE__, 5, "cannot get base docid and index of '%s'", str(docid));
    // A docid that is not a member id is not an error: the result is 1 with status UNKNOWN.
    return 1;
  }
  DsHost* h = current;
  if (!h || !h->connected) {
    DSC_ERROR("we are not connected to DS");
    if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
    return 0;
  }
  DsDocStatus doc;
  if (ds_docGetStatus(h->handle, base, &doc) != 0) {
    // A document the server does not know is also 1 with UNKNOWN, and the connection stays open.
    if (dsErrNo() == DSRPC_NOT_FOUND) return 1;
    DSC_ERROR(
        "can't get status information for document from archive; the call "
        "of function ds_docGetStatus(<%s>,docid='%s',&doc_status) failed:'%s'",
        h->name, base, dsErr());
    if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
    dsClose();
    return 0;
  }
  DsCompStatus comp;
  // The META_DOCUMENT component supplies the member's type.
  if (ds_compGetStatus(h->handle, base, "META_DOCUMENT", -1, "", &comp) != 0) {
    DSC_ERROR(
        "can't get information of component from archive; the call of "
        "function ds_compGetStatus(<%s>,docid='%s',name='META_DOCUMENT',..) "
        "failed:'%s'",
        h->name, base, dsErr());
    if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
    dsClose();
    return 0;
  }
  int64_t offset = 0, length = 0;
  int found = findRecord(log, docid, base, n, &offset, &length);
  if (found == 2) return 1;  // no record for the member: UNKNOWN
  if (found == 0) {
    if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
    return 0;
  }
  // The date and time are those of the whole meta document's creation, not of the member.
  dscFormatDateTime(doc.created, utc_flag, date, time);
  // 0x20 is tested first, so flags 0x120 give PREPARED rather than OFFLINE.
  const char* s = (doc.flags & 0x20) ? "PREPARED" : (doc.flags & 0x100) ? "OFFLINE" : "ONLINE";
  if (status) dscCopy(status, DSC_STATUS_SIZE, s);
  if (type) dscCopy(type, DSC_TYPE_SIZE, comp.type.c_str());
  return 1;
}

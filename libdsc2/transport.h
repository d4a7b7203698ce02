// The archive client's way to the archive: one interface, one
// implementation per protocol (HttpTransport over libdsh, RpcTransport over
// libdsrpc), chosen once by dscInit. Internal to libdsc2.
//
// Every operation gets the Log scope of the dsc function that called it, so
// that its messages read as that function's. Unless stated, an operation
// returns 1 for success and 0 for failure, and a failure has set
// dscErrorText and logged it (DSC_ERROR): what the dsc function then
// returns as it is. The few "quiet" operations marked below, whose failure
// the caller weighs before anything is reported (HttpCreateRetry's policy),
// return false and hand the error out through their `error` parameter
// instead; nothing else carries an error between them and the caller.
#ifndef STOWAGE_LIBDSC2_TRANSPORT_H_
#define STOWAGE_LIBDSC2_TRANSPORT_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "libbase/base.h"
#include "libdsc2/dsc.h"
#include "log/log.h"

// What a failed quiet operation hands out.
struct TransportError {
  int number = 0;    // the library's own error number
  std::string text;  // the library's own error text
  // The failure is reported already (dscErrorText set and logged) and there
  // is nothing left to try: a quiet operation failed before it reached the
  // archive, or on a transport that does not try anew.
  bool reported = false;
  bool notFound = false;  // no such archive, document or component
};

// What a component write carries.
struct CompWrite {
  const char* archiveId;
  const char* pool;
  const char* docid;
  const char* name;
  const char* type;
  const char* appType;
  const char* timestamp;
  const char* retentionPeriod;
  const char* storageTier;
};

// The status of a component as far as the transport knows it.
struct CompState {
  bool exists = false;
  std::string retentionPeriod;
};

// The component being written or read block by block.
struct Block {
  std::string archiveId;
  std::string docid;
  std::string name;
  int64_t written = 0;  // bytes written so far
};

// Where the bytes of a component lie: a meta document member's bytes are a
// range of META_DOCUMENT of its meta document.
struct Place {
  std::string docid;
  std::string name;
  int64_t offset = 0;
  int64_t length = -1;  // -1: the whole component
};

// A DS host the transport works with, for the host list.
struct HostEntry {
  std::string name;
  bool connected = false;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // ---- session ----
  // 1 when the transport refreshes the archive lists itself (the client's
  // own refresh interval then does not apply).
  virtual int setRefreshInterval(int seconds) = 0;
  virtual void setUser(const char* user) = 0;
  virtual void setApplication(const char* application) = 0;
  // 1 filled, 0 none known, -1 the transport keeps none.
  virtual int user(std::string* user) = 0;
  virtual int application(std::string* application) = 0;
  virtual void disconnect(Log& log) = 0;
  // The DS hosts the transport connects to itself (none for a transport
  // whose library does that).
  virtual std::vector<HostEntry> hosts() const = 0;
  // 1 when the transport offers `function` (a dsc function name); else the
  // failure is reported.
  virtual int offers(Log& log, const char* function) = 0;
  // Makes the archive list ready for `archiv_id` (and connects where the
  // transport works with connections).
  virtual int prepareArchive(Log& log, const char* archiv_id) = 0;

  // ---- administration service ----
  // One command: 0 answered (`*status` holds the service's status), 1 not
  // answered (`errText` says why), -1 no connection. Quiet.
  virtual int admsCommand(Log& log, const char* command, int* status, std::string* answer,
                          std::string* errText) = 0;
  // The R/3 configuration as rows of eleven TAB-separated fields.
  virtual int r3ConfigRows(Log& log, StringArray* rows) = 0;

  // ---- documents ----
  // `docid` (41 bytes): empty = a new document; receives its id.
  virtual int openDoc(Log& log, char* docid, const char* archiv_id, const char* type) = 0;
  // The document that dscOpenDoc or dscMtaOpenDoc opened last.
  virtual const char* openDocid() = 0;
  virtual int closeDoc(Log& log) = 0;
  virtual int removeDoc(Log& log) = 0;
  virtual int reserveDocid(Log& log, char* docid, const char* archiv_id) = 0;
  virtual int isArchive(Log& log, const char* archiv_id) = 0;

  // ---- components ----
  // A component of the open document from a file or a buffer, created, or
  // replaced where the transport's policy says so; reports its failure.
  // `first` and `second` (DSC_ERROR_TEXT_SIZE bytes, may be null) receive
  // the texts of failed attempts before the last one. As it is here: one
  // create, whose failure ends the call (HttpCreateRetry adds HTTP's
  // retries).
  virtual int storeFile(Log& log, const CompWrite& w, const char* file, char* first, char* second);
  virtual int storeBuffer(Log& log, const CompWrite& w, const char* buffer, int length);
  // Quiet: a component of the open document from a file or a buffer, as a
  // new component (create) or replacing one (update).
  virtual bool createFile(Log& log, const CompWrite& w, const char* file,
                          TransportError* error) = 0;
  virtual bool updateFile(Log& log, const CompWrite& w, const char* file,
                          TransportError* error) = 0;
  virtual bool createBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                            TransportError* error) = 0;
  virtual bool updateBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                            TransportError* error) = 0;
  // SHA-256 of the last component stored; null when the transport does not
  // tell.
  virtual const char* lastDigest() = 0;
  // Whether the files stored next also give the CRC-32 of the data sent,
  // taken from the reads that send it; and that CRC-32 of the last file
  // stored (false when it was not taken). A transport that cannot keeps
  // these defaults.
  virtual void wantCrc32(bool) {}
  virtual bool lastCrc32(uint32_t*) { return false; }
  // Quiet: whether the component exists and under which retention period.
  virtual bool compState(Log& log, const char* archiv_id, const char* docid, const char* name,
                         CompState* state, TransportError* error) = 0;
  virtual int addComp(Log& log, const char* docid, const char* archiv_id, const char* name,
                      const char* type, const char* buffer, int length, const char* app_type) = 0;
  virtual int appendComp(Log& log, const char* docid, const char* archiv_id, const char* name,
                         const char* type, const char* buffer, int length, const char* app_type,
                         int create_flag) = 0;
  // 1 exists, 2 does not, 0 error.
  virtual int isComp(Log& log, const char* docid, const char* archiv_id, const char* name) = 0;
  virtual int compSize(Log& log, const char* docid, const char* archiv_id, const char* name,
                       int64_t* size) = 0;
  virtual int remove(Log& log, const char* docid, const char* archiv_id, const char* name) = 0;

  // ---- block access ----
  virtual int createForBlocks(Log& log, const CompWrite& w, int64_t size) = 0;
  virtual int writeBlock(Log& log, const Block& b, const char* buf, int len, int64_t offset) = 0;
  virtual int closeWrite(Log& log) = 0;
  virtual int openRead(Log& log, const char* docid, const char* archiv_id, const char* name) = 0;
  // The number of bytes read, -1 on failure.
  virtual int readBlock(Log& log, const Block& b, char* buf, int64_t offset, int len) = 0;
  virtual int closeRead(Log& log) = 0;

  // ---- reading ----
  // Where the bytes of a component lie; 0 on failure.
  virtual int locate(Log& log, const char* docid, const char* archiv_id, const char* name,
                     Place* place) = 0;
  // A whole component into `file`: 1 read, 2 no such component, 0 error.
  virtual int readFile(Log& log, const char* docid, const char* archiv_id, const char* name,
                       const char* file) = 0;
  // Exactly `want` bytes from `offset` on into `buf`.
  virtual int readPart(Log& log, const char* docid, const char* archiv_id, const char* name,
                       int64_t offset, int64_t want, char* buf) = 0;

  // ---- status, lists, lock, searches ----
  virtual int docStatus(Log& log, const char* docid, const char* archiv_id, char* status,
                        char* type, char* date, char* time, int utc_flag) = 0;
  virtual int compInfo(Log& log, const char* docid, const char* archiv_id, const char* name,
                       char* type, int64_t* size, char* date, char* time, int utc_flag) = 0;
  virtual int compDigest(Log& log, const char* docid, const char* archiv_id, const char* name,
                         char* digest) = 0;
  // Names (and, when `types` is given, types) of the components.
  virtual int listComps(Log& log, const char* docid, const char* archiv_id,
                        std::vector<std::string>* names, std::vector<std::string>* types) = 0;
  virtual int lock(Log& log, const char* docid, const char* archiv_id, int mode) = 0;
  virtual int cache(Log& log, const char* docid, const char* archiv_id, const char* name) = 0;
  virtual int attrSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                         const char* attribute, const char* value, std::string* answer) = 0;
  virtual int indexSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                          const char* pattern, std::string* answer) = 0;
  virtual int freeSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                         const char* pattern, int64_t from, int64_t to, int max,
                         std::vector<int64_t>* found) = 0;

  // ---- meta documents ----
  // `docid` (51 bytes, empty) receives the member id.
  virtual int mtaOpen(Log& log, char* docid, const char* archiv_id, const char* type) = 0;
  // 1 stored, -1 data may stand without its index record, 0 failure.
  virtual int mtaWriteFile(Log& log, const CompWrite& w, const char* file) = 0;
  virtual int mtaClose(Log& log) = 0;
  virtual int mtaBeginAppend(Log& log, const CompWrite& w) = 0;
  virtual int mtaAppend(Log& log, const char* buffer, int length) = 0;
  virtual int mtaEndAppend(Log& log) = 0;
  // A call with bad arguments: the member being filled is given up.
  virtual void mtaGiveUp() = 0;

  // ---- operators' views (listing.cc: not offered unless overridden) ----
  virtual int listDocs(Log& log, const char* archiv_id, const char* after,
                       const DscListFilter& filter, int limit, std::vector<DscListedDoc>* docs,
                       std::string* next);
  virtual int retentionLock(Log& log, const char* docid, const char* archiv_id, const char* name,
                            int64_t* retain_until, int* locked);
  // Called as a failure is reported: keeps what kind it was (DSC_FAIL_...).
  virtual void noteFailure() { failureKind_ = DSC_FAIL_OTHER; }
  virtual int failureKind() const { return failureKind_; }

 protected:
  int failureKind_ = DSC_FAIL_OTHER;
};

#endif  // STOWAGE_LIBDSC2_TRANSPORT_H_

// The archive over HTTP, through the archive HTTP library (libdsh). The
// library keeps the archive lists and composes meta documents itself.
// Internal to libdsc2.
#ifndef STOWAGE_LIBDSC2_HTTP_TRANSPORT_H_
#define STOWAGE_LIBDSC2_HTTP_TRANSPORT_H_

#include "libdsc2/transport.h"
#include "libdsh/dsh.h"

// Implements every Transport call on top of one libdsh handle held in handle_. It also keeps the
// document opened through openDoc in fixed buffers, so openDocid can answer without a request.
// Several calls are fixed no-ops that report success.
class HttpTransport : public Transport {
 public:
  // The default constructor leaves handle_ null, so calls that need the library have nothing to
  // work with until a handle has been set.
  HttpTransport() = default;
  ~HttpTransport() override;
  // Copying is deleted because a copy would duplicate the raw handle_ pointer, and two objects
  // would then act on one library handle.
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Reads the HTTP settings of the environment into dsc.dsPort and
  // dsc.admPort and opens the library (DSC_RETRY_DSH_OPEN attempts).
  int open(Log& log, const char* adm_host);
  // Gives out the raw pointer without giving up the transport's hold on it; it is nullptr while
  // nothing has set handle_.
  DshHandle* handle() const { return handle_; }
  // Hands the outage wait of dscSetOutageWait to the library's handle.
  void applyOutageWait();
  // Closes the library's handle (later calls fail).
  void close();

  int setRefreshInterval(int seconds) override;
  void setUser(const char* user) override;
  void setApplication(const char* application) override;
  int user(std::string* user) override;
  int application(std::string* application) override;
  // Both answers are empty because this class keeps no per-host connections or host list of its
  // own, so there is nothing to drop or report.
  void disconnect(Log&) override {}
  std::vector<HostEntry> hosts() const override { return {}; }
  int offers(Log& log, const char* function) override;
  int prepareArchive(Log& log, const char* archiv_id) override;

  int admsCommand(Log& log, const char* command, int* status, std::string* answer,
                  std::string* errText) override;
  int r3ConfigRows(Log& log, StringArray* rows) override;

  int openDoc(Log& log, char* docid, const char* archiv_id, const char* type) override;
  // Returns a pointer into this object's own buffer, so the text is valid only while the transport
  // lives and changes when another document is opened; it is "" before any.
  const char* openDocid() override { return openDocid_; }
  // Closing a document needs no request here and always reports success (1).
  int closeDoc(Log&) override { return 1; }
  int removeDoc(Log& log) override;
  int reserveDocid(Log& log, char* docid, const char* archiv_id) override;
  int isArchive(Log& log, const char* archiv_id) override;

  // The write calls answer with a bool and a TransportError instead of an int code. The private
  // failed() suits this: it fills the error from the library and returns false, so a failing
  // branch can end by returning its result.
  bool createFile(Log& log, const CompWrite& w, const char* file, TransportError* error) override;
  bool updateFile(Log& log, const CompWrite& w, const char* file, TransportError* error) override;
  bool createBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                    TransportError* error) override;
  bool updateBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                    TransportError* error) override;
  const char* lastDigest() override;
  void wantCrc32(bool on) override;
  bool lastCrc32(uint32_t* crc) override;
  bool compState(Log& log, const char* archiv_id, const char* docid, const char* name,
                 CompState* state, TransportError* error) override;
  int addComp(Log& log, const char* docid, const char* archiv_id, const char* name,
              const char* type, const char* buffer, int length, const char* app_type) override;
  int appendComp(Log& log, const char* docid, const char* archiv_id, const char* name,
                 const char* type, const char* buffer, int length, const char* app_type,
                 int create_flag) override;
  int isComp(Log& log, const char* docid, const char* archiv_id, const char* name) override;
  int compSize(Log& log, const char* docid, const char* archiv_id, const char* name,
               int64_t* size) override;
  int remove(Log& log, const char* docid, const char* archiv_id, const char* name) override;

  int createForBlocks(Log& log, const CompWrite& w, int64_t size) override;
  int writeBlock(Log& log, const Block& b, const char* buf, int len, int64_t offset) override;
  // Block writes and reads hold no per-transfer state on this side, so closing either one always
  // returns 1.
  int closeWrite(Log&) override { return 1; }
  int openRead(Log& log, const char* docid, const char* archiv_id, const char* name) override;
  int readBlock(Log& log, const Block& b, char* buf, int64_t offset, int len) override;
  int closeRead(Log&) override { return 1; }

  int locate(Log& log, const char* docid, const char* archiv_id, const char* name,
             Place* place) override;
  int readFile(Log& log, const char* docid, const char* archiv_id, const char* name,
               const char* file) override;
  int readPart(Log& log, const char* docid, const char* archiv_id, const char* name, int64_t offset,
               int64_t want, char* buf) override;

  int docStatus(Log& log, const char* docid, const char* archiv_id, char* status, char* type,
                char* date, char* time, int utc_flag) override;
  int compInfo(Log& log, const char* docid, const char* archiv_id, const char* name, char* type,
               int64_t* size, char* date, char* time, int utc_flag) override;
  int compDigest(Log& log, const char* docid, const char* archiv_id, const char* name,
                 char* digest) override;
  int listComps(Log& log, const char* docid, const char* archiv_id, std::vector<std::string>* names,
                std::vector<std::string>* types) override;
  int lock(Log& log, const char* docid, const char* archiv_id, int mode) override;
  int cache(Log&, const char*, const char*, const char*) override {
    return 1;  // the HTTP server keeps no separate cache
  }
  int attrSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                 const char* attribute, const char* value, std::string* answer) override;
  int indexSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                  const char* pattern, std::string* answer) override;
  int freeSearch(Log& log, const char* docid, const char* archiv_id, const char* name,
                 const char* pattern, int64_t from, int64_t to, int max,
                 std::vector<int64_t>* found) override;

  int mtaOpen(Log& log, char* docid, const char* archiv_id, const char* type) override;
  int mtaWriteFile(Log& log, const CompWrite& w, const char* file) override;
  int mtaClose(Log& log) override;
  int mtaBeginAppend(Log& log, const CompWrite& w) override;
  int mtaAppend(Log& log, const char* buffer, int length) override;
  int mtaEndAppend(Log& log) override;
  // Giving up a multi-document append does nothing here; no MTA state is undone.
  void mtaGiveUp() override {}
  int listDocs(Log& log, const char* archiv_id, const char* after, const DscListFilter& filter,
               int limit, std::vector<DscListedDoc>* docs, std::string* next) override;
  int retentionLock(Log& log, const char* docid, const char* archiv_id, const char* name,
                    int64_t* retain_until, int* locked) override;
  void noteFailure() override;

 private:
  // The library's last error text ("NULL" when none).
  std::string errorText();
  // Fills `error` from the library's last error; returns false.
  bool failed(TransportError* error);

  // Starts null and is what handle() returns.
  DshHandle* handle_ = nullptr;
  // A fixed 128-byte buffer, including the terminator, that starts as the empty string.
  char openArchiveId_[128] = "";
  // A fixed 64-byte buffer that openDocid returns directly, so callers read this storage and not a
  // copy.
  char openDocid_[64] = "";
  // The open document's id was reserved by openDoc (not given).
  bool reservedHere_ = false;
};

#endif  // STOWAGE_LIBDSC2_HTTP_TRANSPORT_H_

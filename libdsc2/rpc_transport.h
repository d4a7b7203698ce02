// The archive over ONC RPC, through the archive RPC client (libdsrpc): one
// connection per DS host of the archive list, an open document descriptor,
// and meta documents composed here from appends. Internal to libdsc2.
#ifndef STOWAGE_LIBDSC2_RPC_TRANSPORT_H_
#define STOWAGE_LIBDSC2_RPC_TRANSPORT_H_

#include <list>

#include "libdsc2/state.h"
#include "libdsc2/transport.h"
#include "libdsrpc/dsrpc.h"

// One DS host of the archive list. `name` comes first so that an entry
// prints with "%s".
struct DsHost {
  char name[101] = "";
  int connected = 0;
  DSCLIENT* handle = nullptr;
  int descriptor = 0;
  char docid[60] = "";
  int protVersion = 0;
};

class RpcTransport : public Transport {
 public:
  // ---- connections (rpc_transport_connection.cc) ----
  // Connects to the DS host of `archiv_id` (write and read component,
  // logon) unless connected; it becomes the current host.
  int dsOpen(const char* archiv_id);
  // Logs off from the current host and closes its connection.
  int dsClose();
  // Error text and number of the current host's connection.
  const char* dsErr();
  int dsErrNo();
  // The current host's name for messages.
  const char* dsHostName();
  // The host entry of `archiv_id`'s DS host (created when new); null when
  // the archive is unknown.
  DsHost* updateHostList(const char* archiv_id);

  // ---- meta document members (rpc_transport_member.cc) ----
  // Offset and length of a member in META_DOCUMENT of its meta document.
  int mtaGetOffsetLength(const char* docid, int64_t* offset, int64_t* length);
  int mtaGetStatus(const char* docid, char* status, char* type, char* date, char* time,
                   int utc_flag);

  // The state of the RPC side.
  DsHost* current = nullptr;
  std::list<DsHost> hostList;
  std::string archiveId;  // of the last dsOpen
  int newMta = 0;         // the next member starts a new meta document
  int rcPort = 0;
  // Why the last connection, logon or archive look-up failed (an error
  // number of libdsrpc), for the failure's kind; 0 = use the connection's.
  int openErrNo = 0;
  MtaState mta;

  std::vector<HostEntry> hosts() const override;
  int setRefreshInterval(int seconds) override;
  void setUser(const char* user) override;
  void setApplication(const char* application) override;
  int user(std::string* user) override;
  int application(std::string* application) override;
  void disconnect(Log& log) override;
  int offers(Log& log, const char* function) override;
  int prepareArchive(Log& log, const char* archiv_id) override;

  int admsCommand(Log& log, const char* command, int* status, std::string* answer,
                  std::string* errText) override;
  int r3ConfigRows(Log& log, StringArray* rows) override;

  int openDoc(Log& log, char* docid, const char* archiv_id, const char* type) override;
  const char* openDocid() override;
  int closeDoc(Log& log) override;
  int removeDoc(Log& log) override;
  int reserveDocid(Log& log, char* docid, const char* archiv_id) override;
  int isArchive(Log& log, const char* archiv_id) override;

  bool createFile(Log& log, const CompWrite& w, const char* file, TransportError* error) override;
  bool updateFile(Log& log, const CompWrite& w, const char* file, TransportError* error) override;
  bool createBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                    TransportError* error) override;
  bool updateBuffer(Log& log, const CompWrite& w, const char* buffer, int length,
                    TransportError* error) override;
  const char* lastDigest() override;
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
  int closeWrite(Log& log) override;
  int openRead(Log& log, const char* docid, const char* archiv_id, const char* name) override;
  int readBlock(Log& log, const Block& b, char* buf, int64_t offset, int len) override;
  int closeRead(Log& log) override;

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
  int cache(Log& log, const char* docid, const char* archiv_id, const char* name) override;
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
  void mtaGiveUp() override;
  int listDocs(Log& log, const char* archiv_id, const char* after, const DscListFilter& filter,
               int limit, std::vector<DscListedDoc>* docs, std::string* next) override;
  int retentionLock(Log& log, const char* docid, const char* archiv_id, const char* name,
                    int64_t* retain_until, int* locked) override;
  void noteFailure() override;

 private:
  int closeHost(Log& log, DsHost* host);
  // What the next component written or member appended through the current
  // host is stored with, besides the user and application set.
  void setAttributes(const char* appType, const char* timestamp, const char* retention,
                     const char* storageTier);
  // Connects to `archiv_id`'s host; logs the failure at level 5.
  bool open(Log& log, const char* archiv_id);
  bool haveOpenDoc(Log& log);
  int prepareComp(Log& log, const CompWrite& w, bool buffer, char* pool, std::string* bare);
  int openOrCreate(Log& log, const char* docid, const char* archiv_id);
  int closeDescriptor(Log& log);
  int writeBufferAndClose(Log& log, const char* archiv_id, const char* name, const char* type,
                          const char* buffer, int length, const char* app_type);
  int findRecord(Log& log, const char* docid, const char* base, int n, int64_t* offset,
                 int64_t* length);
  int currentMember(Log& log, int* index, char* base);
  int closeCreatedDoc(Log& log);
  int writeIndex(Log& log, const CompWrite& w, const std::string& index);
  int mtaWriteFirst(Log& log, const CompWrite& w, const char* file, int64_t size);
  int mtaAppendMember(Log& log, const CompWrite& w, int n, const char* base, const char* file,
                      int64_t size);

  std::string user_;           // dscSetUser
  std::string application_;    // dscSetApplication
  std::string appendAppType_;  // of the member being appended in buffers
};

#endif  // STOWAGE_LIBDSC2_RPC_TRANSPORT_H_

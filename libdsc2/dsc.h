// The archive client: one process-wide connection to the archive server
// (DS) and its administration service (ADMS), over the HTTP archive library
// (the default) or over RPC (DSC_HTTP=no).
//
// Every function returns 1 for success and 0 for failure unless stated; a
// failing function leaves its reason in dscErrorText. Callers serialise all
// calls (the client keeps unguarded module state).
#ifndef STOWAGE_LIBDSC2_DSC_H_
#define STOWAGE_LIBDSC2_DSC_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "libbase/base.h"

// Size of dscErrorText and of the caller buffers of dscCpComp3.
enum { DSC_ERROR_TEXT_SIZE = 3000 };

// Text of the last failure; never cleared on success.
extern char dscErrorText[DSC_ERROR_TEXT_SIZE];

// ---- configuration and connection ----------------------------------------

// Reads the environment (DSPORT, ADMPORT, MAX_MTA_*, *_CONFIG_FROM_ADMS,
// DSC_HTTP and on HTTP ALPORT, DSC_DS_PORT, DSC_HTTP_DS_PORT, DSC_ADMS_PORT,
// DSC_RETRY_DSH_OPEN, DSC_HTTP_MODE, DSC_HTTP_SECONDARY_HOST) and, on HTTP,
// opens the library. `user` and `passwd` are kept in encrypted form.
int dscInit(const char* adm_host, const char* user, const char* passwd, int update_time,
            int wc_port, int adm_port);
// The ports the programs pass to dscInit: the document service's write
// component and the administration service.
enum { DSC_DEFAULT_DS_PORT = 4020, DSC_DEFAULT_ADMS_PORT = 4034 };
// Disconnects every RPC host; returns 1.
int dscExit();
void dscSetUser(const char* user);
void dscSetApplication(const char* application);
const char* dscGetUser();
const char* dscGetApplication();
// Seconds between refreshes of the archive lists; returns 1.
int dscSetUpdateTime(int update_time);

// ---- archive outages -------------------------------------------------------

// HTTP: requests ride through an outage of the archive server of up to
// `seconds` (0: none, the default), as dshSetOutageWait (libdsh/dsh.h)
// describes; `hook` (may be null) is told of the outage and does the
// waiting. Applies at once and to later dscInit calls. RPC: no effect.
enum { DSC_OUTAGE_BEGIN = 1, DSC_OUTAGE_SLEEP = 2, DSC_OUTAGE_END = 3, DSC_OUTAGE_GIVE_UP = 4 };
typedef int (*DscOutageHook)(void* user, int event, int seconds);
void dscSetOutageWait(int seconds, DscOutageHook hook, void* user);
// 1 when the last dscInit failed because the archive server could not be
// reached or said that it is ending (it may answer later), else 0.
int dscArchiveUnreachable();

// ---- documents and components ----------------------------------------------

// `docid`: buffer of at least 41 bytes; empty = reserve a new id (RPC: a
// new document is created also without a type; with a given id and no type
// the document is opened).
int dscOpenDoc(char* docid, const char* archiv_id, const char* type);
// Copies `file` as component `name` into the open document. `first_error`
// and `second_error` may be null, else each points to a pointer to a buffer
// of DSC_ERROR_TEXT_SIZE bytes that receives the text of a failed first or
// second creation attempt (empty when there was none).
// HTTP: a create that fails for any reason but a refusal of the request (a
// bad value, name or id) is followed by an update. With a retention period
// the archive is asked first: a component that is not there is created once
// more, one under that period is updated, one without it fails the call.
int dscCpComp3(const char* archiv_id, const char* pool, const char* name, const char* type,
               const char* file, const char* app_type, const char* timestamp,
               const char* retention_period, const char* storage_tier, char** first_error,
               char** second_error);
int dscCpComp2(const char* archiv_id, const char* pool, const char* name, const char* type,
               const char* file, const char* app_type, const char* timestamp,
               const char* retention_period);
int dscCpComp(const char* archiv_id, const char* pool, const char* name, const char* type,
              const char* file, const char* app_type);
// With `on` non-zero, the components copied from files afterwards also give
// the CRC-32 (zlib) of the data sent, taken from the same reads that send
// it (HTTP only); 0 switches that off.
void dscSetCompCrc32(int on);
// 1 with *crc the CRC-32 of all the data of the component the last
// successful dscCpComp3 sent, when it was taken; else 0.
int dscGetLastCrc32(uint32_t* crc);
// Stores `len` bytes of `buffer` as a component of the open document.
int dscCpStringComp(const char* archiv_id, const char* pool, const char* name, const char* type,
                    const char* buffer, int len, const char* app_type);
int dscCloseDoc();
// Asks the server to clean up the open document. RPC: what was written
// through it. HTTP: the reservation of a document that dscOpenDoc reserved,
// when nothing was stored in it (0 otherwise).
int dscRmDoc();
int dscGetCompSize(const char* docid, const char* archiv_id, const char* name, int64_t* size);
// `docid`: buffer of at least 41 bytes.
int dscGetDocid(char* docid, const char* archiv_id);
int dscIsArchivId(const char* archiv_id);
// 1 = the component exists, 2 = it does not, 0 = error.
int dscIsComp(const char* docid, const char* archiv_id, const char* name);
// Whether the component (for a meta document member: the member) holds
// exactly the bytes of the local `file`: 1 = the same, 2 = other bytes (or
// another size), 3 = no such component, 0 = error.
int dscSameComp(const char* docid, const char* archiv_id, const char* name, const char* file);

// Creates (or replaces) a component of a document from a buffer.
int dscAddComp(const char* docid, const char* archiv_id, const char* name, const char* type,
               const char* buffer, int length, const char* app_type);
// Appends a buffer to a component; with `create_flag` a missing component is
// created.
int dscAppendComp(const char* docid, const char* archiv_id, const char* name, const char* type,
                  const char* buffer, int length, const char* app_type, int create_flag);
// Block writing of a component of the open document.
int dscCompCreate(const char* archiv_id, const char* pool, const char* name, const char* type,
                  int64_t size, const char* app_type);
int dscCompWriteBlock(const char* buf, int len, int64_t offset);
int dscCompClose();
// Block reading of a component. dscCompReadBlock returns the number of
// bytes read (0 at the end) or -1 for a read error. Over RPC a component
// read in order from offset 0 is checked against the SHA-256 the archive
// keeps: the block that reaches its end gives -1 on a mismatch.
int dscCompOpenRead(const char* docid, const char* archiv_id, const char* name);
int dscCompReadBlock(char* buf, int64_t offset, int len);
int dscCompCloseRead();
// Reads a component into `file`: 1 read, 2 no such component, 0 error (also
// for data that does not match the SHA-256 the archive keeps; no file is
// left then).
int dscReadComp(const char* docid, const char* archiv_id, const char* name, const char* file);
// Appends `length` bytes from `offset` on to `file`.
int dscReadPartComp(const char* docid, const char* archiv_id, const char* name, int64_t offset,
                    int64_t length, const char* file);
int dscDelComp(const char* docid, const char* archiv_id, const char* name);
int dscDelDoc(const char* docid, const char* archiv_id);

// Sizes of the status outputs below.
enum {
  DSC_STATUS_SIZE = 16,  // "ONLINE", "OFFLINE", "PREPARED", "UNKNOWN", "ERROR"
  DSC_TYPE_SIZE = 101,
  DSC_DATE_SIZE = 9,  // YYYYMMDD
  DSC_TIME_SIZE = 7,  // HHMMSS
  DSC_NAME_SIZE = 101,
  DSC_DIGEST_SIZE = 65,  // SHA-256 as hex
};
// Status of a document; date and time in local time, or UTC when `utc_flag`
// is 1. `type` is the document type (of META_DOCUMENT for a member).
int dscGetStatus(const char* docid, const char* archiv_id, char* status, char* type, char* date,
                 char* time, int utc_flag);
int dscGetCompInfo(const char* docid, const char* archiv_id, const char* name, char* type,
                   int64_t* size, char* date, char* time, int utc_flag);
// SHA-256 (hex) that the archive keeps for the component's data; empty for a
// component stored without one.
int dscGetCompDigest(const char* docid, const char* archiv_id, const char* name, char* digest);
// Walks the components of a document: 1 = next one in the outputs, 2 = no
// more (the next call starts again), 0 = error. A call for another document
// starts a new walk.
int dscGetNextCompInfo(const char* docid, const char* archiv_id, char* name, char* type,
                       int64_t* size, char* date, char* time, int utc_flag);
// Number of components of `type` (dscNrCompsOfType2: whose name also begins
// with `name`); -1 on error.
int dscNrCompsOfType(const char* docid, const char* archiv_id, const char* type);
int dscNrCompsOfType2(const char* docid, const char* archiv_id, const char* type, const char* name);
// mode 1 locks the document, 0 unlocks it.
int dscSetLock(const char* docid, const char* archiv_id, int mode);
int dscCache(const char* docid, const char* archiv_id, const char* name);
// Searches of a component (RPC only): `result` receives at most
// `result_size` - 1 bytes of the answer.
int dscAttrSearchR3(const char* docid, const char* archiv_id, const char* name,
                    const char* attribute, const char* value, char* result, int result_size);
int dscSearchR3Index(const char* docid, const char* archiv_id, const char* name,
                     const char* pattern, char* result, int result_size);
// Offsets of `pattern` in the bytes [from, to) of a component; `count`
// receives the number of offsets written (at most `max`).
int dscFreeSearchR3(const char* docid, const char* archiv_id, const char* name, const char* pattern,
                    int64_t from, int64_t to, int64_t* offsets, int max, int* count);

// ---- operators' views ---------------------------------------------------------

// One document of an archive listing.
struct DscListedDoc {
  std::string docid;
  int64_t created = 0;    // seconds since 1970
  std::string type;       // "" for a reservation, "MTA" for a meta document
  bool reserved = false;  // reserved, but no component was ever stored
  bool locked = false;
  int64_t retainUntil = 0;  // 0 none, -1 without end
};
// Which documents a listing shows: created in [since, until) (0 = open
// end), of `type` ("" = any).
struct DscListFilter {
  int64_t since = 0;
  int64_t until = 0;
  std::string type;
};
// One page (at most `limit`, 1 to 1000) of the documents of an archive in
// id order, after `after` ("" = from the first); `next` receives the id to
// continue after, "" when the listing is complete.
int dscListDocs(const char* archiv_id, const char* after, const DscListFilter& filter, int limit,
                std::vector<DscListedDoc>* docs, std::string* next);
// The end of a component's retention (0 none, -1 without end) and whether
// its document is locked.
int dscGetRetentionLock(const char* docid, const char* archiv_id, const char* name,
                        int64_t* retain_until, int* locked);
// What the last failure was, for exit statuses.
enum {
  DSC_FAIL_OTHER = 0,
  DSC_FAIL_NOT_FOUND = 1,    // no such archive, document or component
  DSC_FAIL_REFUSED = 2,      // the server refused: logon, role, lock, retention
  DSC_FAIL_UNREACHABLE = 3,  // no connection, no answer in time, server ending
};
int dscFailureKind();

// ---- meta documents ----------------------------------------------------------

// 1 when `docid` is a member id (base id, "MTA", seven digits, not 0).
int dscIsMta(const char* docid);
// `docid`: empty buffer of at least 51 bytes; receives the member id.
int dscMtaOpenDoc(char* docid, const char* archiv_id, const char* type);
// 1 stored; -1 (RPC) data may stand in the meta document without its index
// record; 0 any other failure.
int dscMtaCpComp2(const char* archiv_id, const char* pool, const char* name, const char* type,
                  const char* file, const char* app_type, const char* retention_period);
int dscMtaCpComp(const char* archiv_id, const char* pool, const char* name, const char* type,
                 const char* file, const char* app_type);
int dscMtaCloseDoc();
int dscMtaBeginAppendBuffer(const char* archiv_id, const char* pool, const char* type,
                            const char* app_type);
int dscMtaAppendBuffer(const char* buffer, int length);
int dscMtaEndAppendBuffer();

// ---- archive and pool lists --------------------------------------------------

// The ADMS version number, 0 on failure.
int dscGetAdmsVersion();
// Reads a whole ADMS table; `*list` is released with free().
int dscTableRead(const char* table, char** list);
// Prints the archive and host lists to standard output.
void printLists();

// One line of the archive list and one archive host, as printLists shows them.
struct DscArchiveEntry {
  String host, aid, pool, type, r3dest, r3vers, r3prot;
};
struct DscHostEntry {
  String name;
  bool connected = false;
};
// Refreshes the archive list and returns both lists; 0 when the refresh
// failed (the lists are then those known before).
int dscGetLists(std::vector<DscArchiveEntry>* archives, std::vector<DscHostEntry>* hosts);

// R/3 configuration of one destination.
struct S_R3INFO {
  String destination;
  String client;
  String rfcUser;
  String rfcPassword;  // decrypted
  String r3Host;
  String r3SystemNumber;
  String codePage;
  String comment;
  String gatewayHost;
  String gatewayNumber;
  String language;
};
int dscGetConfigForR3Destination(int force_flag, Map<S_R3INFO>& map);
// Lines of the archive R/3 configuration.
int dscGetArchiveR3ConfigSL(StringArray& sl, int force_flag);
int dscGetR3Conf(const char* archiv_id, char* destination, char* version, char* protocol);
int dscGetScanHostList(const char* scan_host, StringArray& list);

#endif  // STOWAGE_LIBDSC2_DSC_H_

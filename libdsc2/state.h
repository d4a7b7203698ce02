// The archive client's module state and the helpers its modules share.
// Internal to libdsc2.
#ifndef STOWAGE_LIBDSC2_STATE_H_
#define STOWAGE_LIBDSC2_STATE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "libdsc2/dsc.h"
#include "libdsc2/transport.h"
#include "log/log.h"

class HttpTransport;

// One line of the archive list.
struct AidEntry {
  char host[101] = "";
  char aid[21] = "";
  char pool[101] = "";
  char type[101] = "";
  char r3dest[21] = "";
  char r3vers[11] = "";
  char r3prot[21] = "";
};

struct DscState {
  int http = 1;
  int dsPort = 0;
  int admPort = 0;
  int maxMtaTime = 300;
  int maxMtaIndex = 50;
  int maxMtaSize = 10485100;
  int r3Config = 1;
  int archiveR3Config = 1;
  char host[112] = "";
  char user[100] = "";
  char passwd[100] = "";
  char userText[256] = "";
  char applicationText[256] = "";
  int updateTime = 3600;
  int needR3Config = 1;
  int needAidList = 1;
  int needArchiveR3Config = 1;

  // The way to the archive, chosen by dscInit.
  std::unique_ptr<Transport> transport;
  // Riding through outages (dscSetOutageWait); whether the last dscInit
  // could not reach the server.
  int outageWait = 0;
  DscOutageHook outageHook = nullptr;
  void* outageUser = nullptr;
  bool unreachable = false;

  // The archive list from the administration service.
  bool haveAidList = false;
  std::vector<AidEntry> aidList;
  int64_t aidListTime = 0;
  int admsVersion = 0;

  // R/3 configuration caches.
  int64_t r3ConfigTime = 0;
  int64_t archiveR3ConfigTime = 0;

  // Walk of dscGetNextCompInfo.
  std::string walkDocid;
  std::string walkArchiveId;
  std::vector<std::string> walkNames;
  size_t walkPos = 0;
};

extern DscState dsc;

// Puts the module back into its state at process start (tests).
void dscReset();

// Clock and sleep, replaceable by tests.
extern int64_t (*dscNow)();
extern void (*dscSleep)(int seconds);

// Formats into dscErrorText (cut at 2999 characters) and logs it at level 2.
void dscError(Log& log, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
#define DSC_ERROR(...) dscError(log, __LINE__, __VA_ARGS__)
// Formats into dscErrorText only; for failures that are logged at another
// level than 2.
void dscSetErrorText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bounded copy: at most size - 1 bytes, always terminated.
void dscCopy(char* to, size_t size, const char* from);
// A stored credential (ARCHIVEUSER, ARCHIVEPASSWORD), decrypted into `out`;
// a value that cannot be decrypted (not in encrypted form, or no key) is
// taken as it is. The caller wipes `out` after use.
void dscDecryptCredential(const char* stored, char* out, size_t size);
inline const char* str(const char* s) { return s ? s : "NULL"; }
inline const char* pwStr(const char* s) { return s ? "<defined>" : "NULL"; }

// "YYYYMMDD" and "HHMMSS" of `when`, local or (utc_flag 1) UTC; either
// output may be null.
void dscFormatDateTime(int64_t when, int utc_flag, char* date, char* time);

// The transport dscInit chose; before dscInit one over HTTP without a
// connection, whose calls fail.
Transport& transport();
// The HTTP transport when it is the one in use (under its create-then-update
// policy, HttpCreateRetry), else null.
HttpTransport* httpTransport();
// A new HTTP transport under its create-then-update policy.
std::unique_ptr<Transport> newHttpTransport();

// A size text read as strtoll with base 0 does ("0x10" is 16, "010" is 8);
// 0 when it holds no number or is out of range.
int dscParseSize(const char* text, int64_t* size);

// The non-empty lines of `text`, without their CR.
StringArray dscSplitLines(const std::string& text);
// The R/3 configuration rows assembled from the administration service's
// tables.
int r3RowsFromAdms(Log& log, StringArray* rows);

// Lists (lists.cc).
int updateAidList(int mode);
int dsGetPool(const char* archiv_id, const char* type, char* pool);
int getList(const char* table, char** list);
void printAidList(const std::vector<AidEntry>& list);
void printHostList(const std::vector<HostEntry>& list);
void printArchiveR3ConfigList(const StringArray& list);
// One ADMS command over the transport in use. Returns 0 when answered, -1
// without a connection, 1 otherwise;
// `*status` holds the service's status, `answer` its text, `errText` the
// transport's error text otherwise.
int admsSend(const char* command, int* status, std::string* answer, std::string* errText);

// The meta document being filled by the client.
struct MtaState {
  int open = 0;
  int index = 0;
  int written = 0;
  int64_t openedAt = 0;
  int64_t size = 0;
  char baseId[41] = "";
  std::string archiveId;
  std::string type;
  int docOpen = 0;
  int64_t appendStart = 0;
  int64_t appendLength = 0;
};

// Meta document member ids, index records and the rule for the next
// member (meta_id.cc).
int mtaIs(const char* docid);
int mtaGetBaseDocid(const char* mta_docid, char* base_docid);
int mtaGetIndex(const char* mta_docid);
// The index header and one record.
// "<base>MTA<index, seven digits>" into `docid` (51 bytes).
void mtaMemberId(char* docid, const char* base, int index);
// Whether the next member goes into the meta document being filled: same
// archive and type, fewer than MAX_MTA_INDEX members, not older than
// MAX_MTA_TIME seconds, META_DOCUMENT not beyond MAX_MTA_SIZE, the previous
// member written, and no failure since (`newMta`).
bool mtaContinues(const MtaState& m, int newMta, const char* archiv_id, const char* type,
                  int64_t now);
std::string mtaIndexHeader();
std::string mtaIndexRecord(int index, int64_t offset, int64_t length);
// Scans a record into index, offset and length; 1 or 0.
int mtaParseRecord(const char* record, size_t len, int* index, int64_t* offset, int64_t* length);
// Record length of a header "LENGTH\t<n>\n" and the header length; 1 or 0
// (the record length must be positive).
int mtaParseHeader(const char* text, size_t len, int* recordLength, int* headerLength);

// Parsing of ADMS answers (adms_parse.cc).
// The version behind the last "}"; -1 when there is no "}".
int admsParseVersion(const char* answer);
// One archive list line with `words` (7 or 4) fields; the count scanned.
int admsParseAidLine(const char* line, int words, AidEntry* entry);
// Splits a table page "<next> <data>"; 0 when there is no blank.
int admsParseTablePage(const std::string& answer, int* next, std::string* data);
// Parses a whole archive list answer; lines with another word count or the
// type "^" are dropped.
std::vector<AidEntry> admsParseAidList(const std::string& text, int words);

#endif  // STOWAGE_LIBDSC2_STATE_H_

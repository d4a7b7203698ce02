#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "libbase/archive_state.h"
#include "libbase/stop.h"
#include "libbf/bf.h"
#include "libdsc2/dsc.h"
#include "libdt/document.h"
#include "log/log.h"
#include "notify/notify.h"
#include "stowage/figures.h"
#include "stowage/local_file.h"
#include "stowage/maincomp.h"
#include "stowage/report.h"
#include "stowage/statement.h"
#include "stowage/stowage.h"
#include "stowage/verify.h"

namespace {

// Longest document id a run accepts: member ids of meta documents, which
// the tool writes back itself, have up to 50 characters (plain document ids
// at most 40).
constexpr size_t kMaxDocIdLength = 50;
constexpr size_t kDocIdBufferSize = 64;

// What one run learns from COMMANDS.
struct Statements {
  String docId;
  bool docIdGiven = false;
  String archiveId;
  String pool;
  String docType;
  bool metaWanted = false;
  Map<String> timestamps;
  String retentionPeriod;
  bool storageTiers = false;
  List<String> comps;
  List<String> verifies;
  List<String> checksums;
  bool meta = false;
  FileRules rules;  // where the files the statements name may lie
};

const char* errorText(int error) { return error ? strerror(error) : "NULL"; }

// How long a document waits for an archive server that cannot be reached
// (a restart, an upgrade) before it fails: STOWAGE_ARCHIVE_WAIT seconds.
constexpr int kDefaultArchiveWait = 300;
constexpr int kMaxArchiveWait = 86400;

// Notifications of an outage of the archive server (severity "WRN").
constexpr int kArchiveWaiting = 415;
constexpr int kArchiveBack = 416;

int archiveWait() {
  const char* v = getenv("STOWAGE_ARCHIVE_WAIT");
  if (!v || !*v) return kDefaultArchiveWait;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  if (*end || n < 0) return kDefaultArchiveWait;
  return n > kMaxArchiveWait ? kMaxArchiveWait : static_cast<int>(n);
}

// Waits `seconds`, or less when a signal arrives for the main thread (it
// is handled once the document in hand ends). False when one did.
bool sleepUnlessSignalled(int seconds) {
  struct pollfd p = {Doctool::signalPipe[0], POLLIN, 0};
  auto until = time(nullptr) + seconds;
  for (;;) {
    int left = static_cast<int>(until - time(nullptr));
    if (left <= 0) return true;
    int r = poll(&p, p.fd >= 0 ? 1 : 0, left * 1000);
    if (r > 0) return false;
    if (r < 0 && errno != EINTR) return true;
  }
}

// Told by the archive client of each step of an outage: one log line and
// one notification when the waiting begins and when the server answers
// again.
extern "C" int onArchiveOutage(void* user, int event, int seconds) {
  LOG_SCOPE("stowage", "onArchiveOutage");
  const String& host = static_cast<Stowage*>(user)->admsHost;
  switch (event) {
    case DSC_OUTAGE_BEGIN:
      setArchiveWaiting(true);
      log.msg(__LINE__, 2,
              "the archive server '%s' cannot be reached; the document in hand waits up to %d "
              "seconds for it (STOWAGE_ARCHIVE_WAIT)",
              host.c_str(), seconds);
      sendNotification("SRV", "BASE", kArchiveWaiting, "WRN",
                       "Vaultek-Server communication problem. DocTool 'stowage' waits up to %2 "
                       "seconds for Vaultek-Server '%1'",
                       twoArguments(host, String(std::to_string(seconds).c_str())).c_str());
      return 1;
    case DSC_OUTAGE_SLEEP:
      if (sleepUnlessSignalled(seconds)) return 1;
      log.msg(__LINE__, 3, "a signal ends the wait for the archive server '%s'", host.c_str());
      return 0;
    case DSC_OUTAGE_END:
      setArchiveWaiting(false);
      log.msg(__LINE__, 3, "the archive server '%s' answers again after %d seconds", host.c_str(),
              seconds);
      sendNotification("SRV", "BASE", kArchiveBack, "WRN",
                       "DocTool 'stowage' reaches Vaultek-Server '%1' again after %2 seconds",
                       twoArguments(host, String(std::to_string(seconds).c_str())).c_str());
      return 1;
    case DSC_OUTAGE_GIVE_UP:
      setArchiveWaiting(false);
      log.msg(__LINE__, 2,
              "the archive server '%s' has not answered for %d seconds; the document in hand "
              "fails, and so does each next one until the server answers",
              host.c_str(), seconds);
      return 1;
  }
  return 1;
}

}  // namespace

bool stowageWaitsForArchive() { return archiveWaiting(); }

// The document id given by DOCID, if any; 0 after a fault.
static int readDocId(Document* doc, Log& log, const String& dir, Statements& st) {
  String value;
  st.docId.clear();
  if (!doc->getValueForFromCommands("DOCID", value)) return 1;
  // An empty or overlong id cannot name a document: archiving under a new
  // id that is never written back would lose the document.
  if (value.empty() || value.size() > kMaxDocIdLength || value.find('\0') != String::npos)
    return fault(doc, log, __LINE__, 1, kWrongStatement, oneArgument(dir),
                 "the DOCID COMMANDS-statement in document '%s' is invalid: '%.100s'", dir.c_str(),
                 value.c_str());
  st.docId = value;
  st.docIdGiven = true;
  return 1;
}

// A file that may not be read for a statement, as opposed to one that
// cannot be (missing, unreadable, no regular file), whose fault the
// statement's own step reports.
static bool refused(FileVerdict verdict) {
  return verdict == FileVerdict::kOutside || verdict == FileVerdict::kProtected ||
         verdict == FileVerdict::kReplaced;
}

// The time stamps of the components from `key` statements: COMP_TIMESTAMP
// gives the time stamp itself, COMP_TIMESTAMP_FILE a file holding it. 0
// after a fault.
static int readTimestamps(Stowage& tool, Document* doc, Log& log, const String& dir,
                          const char* key, Statements& st) {
  bool fromFile = strcmp(key, "COMP_TIMESTAMP_FILE") == 0;
  List<String> values;
  doc->getValueForFromCommands(key, values);
  for (const String& v : values) {
    log.msg(__LINE__, 9, "'%s'", v.c_str());
    StringArray t = valueTokens(v, 2);
    if (t.size() < 2) {
      log.msg(__LINE__, 2, "ignore wrong %s COMMANDS statement: '%s'", key, v.c_str());
      continue;
    }
    if (st.timestamps.count(t[0]))
      return fault(doc, log, __LINE__, 2, kDoublyDefined, twoArguments(key, dir),
                   "the COMMANDS-statement '%s %s' is doubly defined  in document '%s'", key,
                   t[0].c_str(), dir.c_str());
    if (!fromFile) {
      st.timestamps[t[0]] = t[1];
      continue;
    }
    String path = documentPath(dir, t[1]);
    CheckedFile file;
    FileVerdict verdict;
    ScopedFd fd(openStatementFile(st.rules, path, &file, &verdict));
    int error = errno;
    if (refused(verdict))
      return fault(doc, log, __LINE__, 2, kCannotReadTimestamp, twoArguments(t[1], dir),
                   "the timestamp couldn't be read from file '%s' in document '%s': the file "
                   "'%s' %s",
                   t[1].c_str(), dir.c_str(), path.c_str(),
                   verdictText(verdict, file, error).c_str());
    if (fd.get() < 0)
      log.msg(__LINE__, 2, "cannot access timestamp file '%s': '%s'", path.c_str(),
              verdict == FileVerdict::kNotRegular ? "not a regular file" : errorText(error));
    char* timestamp = fd.get() < 0 ? nullptr : tool.readTimestamp(fd.get(), path.c_str());
    if (!timestamp)
      return fault(doc, log, __LINE__, 2, kCannotReadTimestamp, twoArguments(t[1], dir),
                   "the timestamp couldn't be read from file '%s' in document '%s'", t[1].c_str(),
                   dir.c_str());
    st.timestamps[t[0]] = timestamp;
    free(timestamp);
  }
  return 1;
}

// The COMP, COMP_VERIFY and CRC32 statements; 0 after a fault.
static int readComponents(Document* doc, Log& log, const String& dir, Statements& st) {
  int n = doc->getValueForFromCommands("COMP", st.comps);
  if (n == 0)
    return fault(doc, log, __LINE__, 1, kMissingKey, twoArguments("COMP", dir),
                 "the COMP COMMANDS-statement in document '%s' is missing", dir.c_str());
  log.msg(__LINE__, 9, "number of COMP statements = '%d'", n);
  // Two components of one name would overwrite each other in the archive.
  std::set<String> names;
  for (const String& v : st.comps) {
    StringArray t = valueTokens(v, 1);
    if (t.empty() || names.insert(t[0]).second) continue;
    return fault(doc, log, __LINE__, 2, kWrongStatement, oneArgument(dir),
                 "the component name '%s' is given by two COMP COMMANDS-statements in "
                 "document '%s'",
                 t[0].c_str(), dir.c_str());
  }
  n = doc->getValueForFromCommands("COMP_VERIFY", st.verifies);
  log.msg(__LINE__, 9, "number of COMP_VERIFY statements = '%d'", n);
  n = doc->getValueForFromCommands("CRC32", st.checksums);
  log.msg(__LINE__, 9, "number of CRC32 statements = '%d'", n);
  return 1;
}

// The files of the COMP and CRC32 statements are checked before the
// document is opened in the archive, so that a file that may not be read
// costs the archive nothing, not even a document id. Whatever else keeps a
// file from being read is reported by the step that reads it; that step
// checks the file once more as it opens it.
static int checkNamedFiles(Document* doc, Log& log, const String& dir, Statements& st) {
  for (const String& v : st.comps) {
    StringArray t = valueTokens(v, 3);
    if (t.size() < 3) continue;
    String path = documentPath(dir, t[2]);
    CheckedFile file;
    FileVerdict verdict = checkFile(st.rules, path, &file);
    if (refused(verdict))
      return fault(doc, log, __LINE__, 5, kCannotTransfer, oneArgument(st.archiveId),
                   "the file '%s' of component '%s' %s; it cannot be transferred to archive '%s'",
                   path.c_str(), t[0].c_str(), verdictText(verdict, file, 0).c_str(),
                   st.archiveId.c_str());
  }
  for (const String& v : st.checksums) {
    StringArray t = valueTokens(v, 2);
    if (t.size() < 2) continue;
    String path = documentPath(dir, t[1]);
    CheckedFile file;
    FileVerdict verdict = checkFile(st.rules, path, &file);
    if (refused(verdict))
      return fault(doc, log, __LINE__, 1, kCannotOpenFile, oneArgument(path),
                   "the file '%s' cannot be opened for reading; it %s", path.c_str(),
                   verdictText(verdict, file, 0).c_str());
  }
  return 1;
}

// A meta document member keeps its data, type, application type and
// retention period only: a time stamp or storage tier for its component
// would be lost while the document is answered "ok", so such a document
// fails before anything is sent. 0 after that fault.
static int checkMemberStatements(Document* doc, Log& log, const String& dir, const Statements& st) {
  StringArray t = valueTokens(st.comps.first(), 4);
  if (t.empty()) return 1;  // a malformed COMP is reported where it is sent
  const char* lost = nullptr;
  if (st.timestamps.count(t[0]))
    lost = "a time stamp (COMP_TIMESTAMP or COMP_TIMESTAMP_FILE)";
  else if (st.storageTiers && t.size() > 3)
    lost = "a storage tier (STORAGE_TIERS)";
  if (!lost) return 1;
  return fault(doc, log, __LINE__, 2, kWrongStatement, oneArgument(dir),
               "component '%s' of document '%s' has %s, which a META_DOCUMENT member cannot "
               "keep; the document is not archived",
               t[0].c_str(), dir.c_str(), lost);
}

// Reads the statements of the document in hand into `st`; 0 after a fault.
static int readStatements(Stowage& tool, Document* doc, Log& log, const String& dir,
                          Statements& st) {
  errno = 0;
  int readable = doc->hasReadPermission();
  int error = errno;
  if (!readable) {
    char arg[300];
    snprintf(arg, sizeof arg, "{%.250s}/COMMANDS", dir.c_str());
    return fault(doc, log, __LINE__, 2, kCannotReadCommands, arg,
                 "cannot open file %s/COMMANDS : errno == %s ", dir.c_str(), errorText(error));
  }
  // Every statement is read at once, within the limits of CommandsLimits.
  String refusal;
  if (!doc->readCommands(&refusal)) {
    char arg[300];
    snprintf(arg, sizeof arg, "{%.250s}/COMMANDS", dir.c_str());
    if (refusal.empty())
      return fault(doc, log, __LINE__, 2, kCannotReadCommands, arg, "cannot read file %s/COMMANDS",
                   dir.c_str());
    return fault(doc, log, __LINE__, 2, kCannotReadCommands, arg,
                 "the file %s/COMMANDS is refused: %s (STOWAGE_COMMANDS_MAX_BYTES, "
                 "STOWAGE_COMMANDS_MAX_STATEMENTS)",
                 dir.c_str(), refusal.c_str());
  }
  if (!readDocId(doc, log, dir, st)) return 0;

  if (!doc->getValueForFromCommands("ARCHIVID", st.archiveId))
    return fault(doc, log, __LINE__, 1, kMissingKey, twoArguments("ARCHIVID", dir),
                 "the ARCHIVID COMMANDS-statement in document '%s' is missing", dir.c_str());
  doc->getValueForFromCommands("POOL", st.pool);
  if (!doc->getValueForFromCommands("DOCTYPE", st.docType))
    log.msg(__LINE__, 9, "no DOCTYPE COMMANDS-statement in document '%s' ", dir.c_str());

  String value;
  if (doc->getValueForFromCommands("VLUSER", value))
    dscSetUser(value.c_str());
  else
    dscSetUser(tool.defaultUser.c_str());
  if (doc->getValueForFromCommands("VLAPPL", value))
    dscSetApplication(value.c_str());
  else
    dscSetApplication(tool.defaultApplication.c_str());

  st.metaWanted = doc->getValueForFromCommands("META_DOCUMENT", value) != 0;
  if (!readTimestamps(tool, doc, log, dir, "COMP_TIMESTAMP", st) ||
      !readTimestamps(tool, doc, log, dir, "COMP_TIMESTAMP_FILE", st))
    return 0;
  if (doc->getValueForFromCommands("RETENTION_PERIOD", st.retentionPeriod))
    log.msg(__LINE__, 9, "RETENTION_PERIOD = '%s'", st.retentionPeriod.c_str());
  st.storageTiers = doc->getValueForFromCommands("STORAGE_TIERS", value) != 0;
  if (!readComponents(doc, log, dir, st) || !checkNamedFiles(doc, log, dir, st)) return 0;

  st.meta = st.metaWanted && st.comps.count() == 1 && !st.docIdGiven;
  log.msg(__LINE__, 9,
          st.meta ? "we archive document as META_DOCUMENT"
                  : "we don't archive document as META_DOCUMENT");
  return st.meta ? checkMemberStatements(doc, log, dir, st) : 1;
}

namespace {

// Removes the document opened in the archive when the run ends before it
// was committed (closed). Members of meta documents are never removed: the
// meta document holds the members of other documents too.
class RemovalGuard {
 public:
  explicit RemovalGuard(bool armed) : armed_(armed) {}
  ~RemovalGuard() {
    if (armed_) dscRmDoc();
  }
  RemovalGuard(const RemovalGuard&) = delete;
  RemovalGuard& operator=(const RemovalGuard&) = delete;
  void committed() { armed_ = false; }

 private:
  bool armed_;
};

// The component of one COMP statement.
struct Component {
  String name;
  String type;
  String path;  // as formed from the statement
  String appType;
  String storageTier;
  String timestamp;
};

// One run of the service over the document in hand, step by step; each step
// returns 0 after a fault, which it has reported and notified.
class DocumentRun {
 public:
  DocumentRun(Document* doc, Log& log, const String& dir, Statements& st)
      : doc_(doc), log_(log), dir_(dir), st_(st) {
    snprintf(docId_, sizeof docId_, "%s", st.docId.c_str());
  }
  int open();
  // A document whose DOCID names a meta document member: it was archived
  // before (its answer was lost). 1 when the member holds the bytes of the
  // one component's file, 2 when there is no such member (the run goes on
  // as for any given id), 0 after a fault.
  int memberStoredBefore();
  int transfer(const String& statement);
  int close();
  int writeBack();
  int verify();
  int finish();

 private:
  int sendMember(const String& name, const String& type, const String& path, const String& source,
                 const String& appType);
  int openComponent(const Component& c, String* source);
  int copyFailed(const Component& c, const char* why);
  int openMeta(int line);
  const char* archiveId() const { return st_.archiveId.c_str(); }
  const char* docType() const { return st_.docType.c_str(); }

  Document* doc_;
  Log& log_;
  const String& dir_;
  Statements& st_;
  char docId_[kDocIdBufferSize];
  // Components sent with the CRC-32 of their data, for the CRC32 checks.
  SentFiles sent_;
};

int DocumentRun::openMeta(int line) {
  if (dscMtaOpenDoc(docId_, archiveId(), docType())) {
    notifySetDocumentId(docId_);
    return 1;
  }
  return fault(doc_, log_, line, 5, kCannotOpenDocument, oneArgument(st_.archiveId),
               "dscMtaOpenDoc(docid='%s',archive_id='%s',type='%s') failed: '%s'", docId_,
               archiveId(), docType(), dscErrorText);
}

int DocumentRun::open() {
  if (st_.meta) return openMeta(__LINE__);
  if (dscOpenDoc(docId_, archiveId(), docType())) {
    notifySetDocumentId(docId_);
    return 1;
  }
  return fault(doc_, log_, __LINE__, 5, kCannotOpenDocument, oneArgument(st_.archiveId),
               "dscOpenDoc(docid='%s',archive_id='%s',type='%s') failed: '%s'", docId_, archiveId(),
               docType(), dscErrorText);
}

int DocumentRun::memberStoredBefore() {
  StringArray t = valueTokens(st_.comps.first(), 4);
  if (t.size() < 3)
    return fault(doc_, log_, __LINE__, 2, kWrongStatement, oneArgument(dir_),
                 "wrong COMP COMMANDS-statement in document '%s': '%s'", dir_.c_str(),
                 st_.comps.first().c_str());
  Component c;
  c.name = t[0];
  c.path = documentPath(dir_, t[2]);
  String source;
  ScopedFd fd(openComponent(c, &source));
  if (fd.get() < 0) return 0;
  int same = dscSameComp(docId_, archiveId(), c.name.c_str(), source.c_str());
  if (same == 3) return 2;
  if (same == 1) {
    log_.msg(__LINE__, 8,
             "document '%s' is in archive '%s' as meta document member '%s' with the bytes of "
             "file '%s'; nothing is sent again",
             dir_.c_str(), archiveId(), docId_, c.path.c_str());
    return 1;
  }
  return fault(doc_, log_, __LINE__, 5, kCannotTransfer, oneArgument(st_.archiveId),
               same == 2 ? "meta document member '%s' of archive '%s' holds other bytes than the "
                           "file '%s' of component '%s'; a member cannot be replaced: '%s'"
                         : "meta document member '%s' of archive '%s' cannot be compared with "
                           "the file '%s' of component '%s': '%s'",
               docId_, archiveId(), c.path.c_str(), c.name.c_str(),
               same == 2 ? "remove the DOCID line to archive it as a new document" : dscErrorText);
}

// A member of the meta document, read from `source` (`path` in the
// reports); a full meta document is closed and the member goes into a new
// one.
int DocumentRun::sendMember(const String& name, const String& type, const String& path,
                            const String& source, const String& appType) {
  const char* pool = st_.pool.c_str();
  const char* retention = st_.retentionPeriod.c_str();
  int r = dscMtaCpComp2(archiveId(), pool, name.c_str(), type.c_str(), source.c_str(),
                        appType.c_str(), retention);
  if (r == -1) {
    if (!dscMtaCloseDoc())
      return fault(doc_, log_, __LINE__, 5, kCannotClose, oneArgument(st_.archiveId),
                   "dscMtaCloseDoc() failed: '%s'", dscErrorText);
    docId_[0] = '\0';
    if (!openMeta(__LINE__)) return 0;
    r = dscMtaCpComp2(archiveId(), pool, name.c_str(), type.c_str(), source.c_str(),
                      appType.c_str(), retention);
    if (r == -1)
      return fault(doc_, log_, __LINE__, 1, kCannotTransfer, oneArgument(st_.archiveId),
                   "we cannot append document to META component, the call of function "
                   "dscMtaCpComp(archive_id='%s',pool='%s',name='%s',type='%s',file='%"
                   "s',app_type='%s') failed: '%s'",
                   archiveId(), pool, name.c_str(), type.c_str(), path.c_str(), appType.c_str(),
                   dscErrorText);
  }
  if (r != 0) return 1;
  return fault(doc_, log_, __LINE__, 5, kCannotTransfer, oneArgument(st_.archiveId),
               "dscMtaCpComp2(archive_id='%s',pool='%s',name='%s',type='%s',file='%s',"
               "app_type='%s',retention_period='%s') failed: '%s'",
               archiveId(), pool, name.c_str(), type.c_str(), path.c_str(), appType.c_str(),
               retention, dscErrorText);
}

// The report of a component that was not copied into the archive.
int DocumentRun::copyFailed(const Component& c, const char* why) {
  return fault(doc_, log_, __LINE__, 5, kCannotTransfer, oneArgument(st_.archiveId),
               "dscCpComp2(archive_id='%s',pool='%s',name='%s',type='%s',file='%s',"
               "app_type='%s',timestamp='%s',retention_period='%s',storage_tier='%s') "
               "failed: '%s'",
               archiveId(), st_.pool.c_str(), c.name.c_str(), c.type.c_str(), c.path.c_str(),
               c.appType.c_str(), c.timestamp.c_str(), st_.retentionPeriod.c_str(),
               c.storageTier.c_str(), why);
}

// Opens the file of `c` under the rules of the document. The archive client
// reads the file opened here, through the path of the open descriptor
// (*source): a name that leads elsewhere by now cannot change what is sent.
// Only regular files are sent: a FIFO or a device would block the tool or
// read without end. The descriptor, or -1 after a fault.
int DocumentRun::openComponent(const Component& c, String* source) {
  CheckedFile checked;
  FileVerdict verdict;
  int fd = openStatementFile(st_.rules, c.path, &checked, &verdict);
  int error = errno;
  if (fd >= 0) {
    *source = descriptorPath(fd);
    if (!source->empty()) {
      log_.msg(__LINE__, 9, "component '%s' is sent from '%s', the open file '%s'", c.name.c_str(),
               source->c_str(), checked.resolved.c_str());
      return fd;
    }
    error = errno;
    ::close(fd);
  }
  if (verdict == FileVerdict::kUnresolved) {
    String why = "cannot open local file '" + c.path + "': " + errorText(error);
    copyFailed(c, why.c_str());
    return -1;
  }
  String why = verdict == FileVerdict::kOk
                   ? "cannot be handed to the archive client (no /proc/self/fd): '" +
                         String(errorText(error)) + "'"
                   : verdictText(verdict, checked, error);
  fault(doc_, log_, __LINE__, 5, kCannotTransfer, oneArgument(st_.archiveId),
        "the file '%s' of component '%s' %s; it cannot be transferred to archive '%s'",
        c.path.c_str(), c.name.c_str(), why.c_str(), archiveId());
  return -1;
}

// Sends the component of one COMP statement.
int DocumentRun::transfer(const String& statement) {
  log_.msg(__LINE__, 9, "'%s'", statement.c_str());
  StringArray t = valueTokens(statement, 4);
  // The whole path is used; only one this platform cannot open makes the
  // statement wrong.
  if (t.size() < 3 || documentPath(dir_, t[2]).size() > kMaxPathLength)
    return fault(doc_, log_, __LINE__, 2, kWrongStatement, oneArgument(dir_),
                 "wrong COMP COMMANDS-statement in document '%s': '%s'", dir_.c_str(),
                 statement.c_str());
  Component c;
  c.name = t[0];
  c.type = t[1];
  c.path = documentPath(dir_, t[2]);
  if (t.size() > 3) (st_.storageTiers ? c.storageTier : c.appType) = t[3];
  log_.msg(__LINE__, 9, "parse COMMAND: COMP='%s',type='%s',src-file='%s',app_type='%s'",
           c.name.c_str(), c.type.c_str(), t[2].c_str(), c.appType.c_str());
  auto found = st_.timestamps.find(c.name);
  if (found != st_.timestamps.end()) c.timestamp = found->second;

  String source;
  ScopedFd fd(openComponent(c, &source));
  if (fd.get() < 0) return 0;
  struct stat before = {}, after = {};
  fstat(fd.get(), &before);

  if (st_.meta) {
    if (!sendMember(c.name, c.type, c.path, source, c.appType)) return 0;
  } else if (!dscCpComp3(archiveId(), st_.pool.c_str(), c.name.c_str(), c.type.c_str(),
                         source.c_str(), c.appType.c_str(), c.timestamp.c_str(),
                         st_.retentionPeriod.c_str(), c.storageTier.c_str(), nullptr, nullptr)) {
    return copyFailed(c, dscErrorText);
  }
  // What was sent is the file as it was checked, or the component is not
  // taken: a file written to, cut or removed meanwhile may have gone out
  // half old and half new.
  if (fstat(fd.get(), &after) != 0 || fileChanged(before, after))
    return copyFailed(c, "the file was changed or removed while it was sent");
  uint32_t crc = 0;
  if (!st_.meta && !st_.checksums.empty() && dscGetLastCrc32(&crc)) sent_.push_back({after, crc});
  toolFigures().addBytesSent(before.st_size);
  return 1;
}

int DocumentRun::close() {
  if (st_.meta ? dscMtaCloseDoc() : dscCloseDoc()) return 1;
  return fault(doc_, log_, __LINE__, 5, kCannotClose, oneArgument(st_.archiveId),
               st_.meta ? "dscMtaCloseDoc() failed: '%s'" : "dscCloseDoc() failed: '%s'",
               dscErrorText);
}

// The id of a new document into COMMANDS, made durable at once: an operator
// must learn the id of an archived document whose COMMANDS cannot take it.
int DocumentRun::writeBack() {
  if (st_.docIdGiven) return 1;
  String line = String("DOCID ") + docId_;
  if (!doc_ || !doc_->appendToCommands(line.c_str()))
    return fault(doc_, log_, __LINE__, 1, kCannotWriteCommands, oneArgument(dir_),
                 "can't append string '%s' to COMMANDS file", line.c_str());
  errno = 0;
  if (doc_->closeCommands()) return 1;
  int error = errno;
  reportToProtocol(doc_, log_, __LINE__, 1,
                   "document '%s' is archived in archive '%s', but the line '%s' cannot be "
                   "written to the COMMANDS file of document '%s': '%s'",
                   docId_, archiveId(), line.c_str(), dir_.c_str(), errorText(error));
  notifyArchivedNotWritten(kUnwrittenCommands, dir_, docId_);
  return 0;
}

int DocumentRun::verify() {
  if (!st_.verifies.empty() && !verifySizes(doc_, log_, st_.verifies, docId_, st_.archiveId, dir_))
    return 0;
  return st_.checksums.empty() ||
         verifyChecksums(doc_, log_, st_.checksums, dir_, st_.rules, &sent_);
}

// "ok" into the protocol, which is then made durable.
int DocumentRun::finish() {
  reportToProtocol(doc_, log_, __LINE__, 8, "ok");
  errno = 0;
  if (!doc_ || doc_->closeProtocol()) return 1;
  int error = errno;
  log_.msg(__LINE__, 2,
           "document '%s' is archived in archive '%s', but the protocol of document '%s' "
           "cannot be written: '%s'",
           docId_, archiveId(), dir_.c_str(), errorText(error));
  notifyArchivedNotWritten(kUnwrittenProtocol, dir_, docId_);
  return 0;
}

}  // namespace

// dscInit; while the archive server cannot be reached, again after 1, 2,
// 4 ... (at most 30) seconds, for up to STOWAGE_ARCHIVE_WAIT seconds.
// Once a wait was given up, the next documents try once, until the server
// answers again.
static int initArchiveClient(Stowage& tool) {
  static bool gaveUp = false;
  int wait = gaveUp ? 0 : archiveWait();
  dscSetOutageWait(wait, onArchiveOutage, &tool);
  time_t since = 0;
  for (int pause = 1;; pause = pause < 30 ? pause * 2 : 30) {
    int ok = dscInit(tool.admsHost.c_str(), tool.archiveUser.c_str(), tool.archivePassword.c_str(),
                     tool.updateTime, DSC_DEFAULT_DS_PORT, DSC_DEFAULT_ADMS_PORT);
    int waited = since ? static_cast<int>(time(nullptr) - since) : 0;
    if (ok) {
      if (since || gaveUp) onArchiveOutage(&tool, DSC_OUTAGE_END, waited);
      gaveUp = false;
      dscSetOutageWait(archiveWait(), onArchiveOutage, &tool);
      return 1;
    }
    if (wait <= 0 || !dscArchiveUnreachable()) return 0;
    if (!since) {
      since = time(nullptr);
      onArchiveOutage(&tool, DSC_OUTAGE_BEGIN, wait);
    }
    int left = wait - waited;
    if (left <= 0 || !onArchiveOutage(&tool, DSC_OUTAGE_SLEEP, pause < left ? pause : left)) {
      onArchiveOutage(&tool, DSC_OUTAGE_GIVE_UP, static_cast<int>(time(nullptr) - since));
      gaveUp = true;
      return 0;
    }
  }
}

int Stowage::connect(Document* doc, Log& log) {
  if (connected) return 1;
  if (!initArchiveClient(*this)) {
    String arg = oneArgument(admsHost);
    if (arg.size() > 255) arg.resize(255);
    return fault(doc, log, __LINE__, 2, kCannotConnect, arg,
                 "failed to connect to Vaultek-Server '%s", admsHost.c_str());
  }
  connected = true;
  defaultApplication = "DS_" + toolType;
  dscSetApplication(defaultApplication.c_str());
  const char* user = dscGetUser();
  defaultUser = user ? user : "";
  std::string keyFile = BfExposedKeyFile();
  if (!keyFile.empty()) {
    log.msg(__LINE__, 5,
            "the credential key file '%s' can be read by group or others; it should be "
            "readable by its owner only",
            keyFile.c_str());
    notifyKeyFileExposed(keyFile.c_str());
  }
  return 1;
}

int Stowage::service(const char* docDir) {
  LOG_SCOPE("stowage", "service");
  log.msg(__LINE__, 9, "par:(docDir='%s')", logStr(docDir));
  Document* doc = currentDocument;
  String dir = logStr(docDir);
  Statements st;
  st.rules = makeFileRules(dir, allowedDirs, configurationFiles());
  notifySetDocument(dir.c_str(), nullptr);
  // A stop asked for by a signal ends the document at its next step, before
  // each call to the archive; what is not committed is removed.
  if (stopRequested()) return stopFault(doc, log, __LINE__, dir);
  if (!connect(doc, log) || !readStatements(*this, doc, log, dir, st)) return 0;
  if (st.docIdGiven) notifySetDocumentId(st.docId.c_str());

  DocumentRun run(doc, log, dir, st);
  if (stopRequested()) return stopFault(doc, log, __LINE__, dir);
  // A re-run of a meta document member (the DOCID written back holds its
  // id): the member cannot be written again, but it can be found.
  if (st.docIdGiven && dscIsMta(st.docId.c_str()) && st.comps.count() == 1) {
    int stored = run.memberStoredBefore();
    if (stored != 2) return stored && run.verify() && run.finish();
  }
  if (!run.open()) return 0;
  // A file that a CRC32 statement checks is read once: its CRC-32 comes
  // from the reads that send it.
  dscSetCompCrc32(!st.meta && !st.checksums.empty());
  {
    RemovalGuard guard(!st.meta);
    putMainComponentToHeadOfList(st.comps);
    for (const String& statement : st.comps) {
      if (stopRequested()) return stopFault(doc, log, __LINE__, dir);
      if (!run.transfer(statement)) return 0;
    }
    if (stopRequested()) return stopFault(doc, log, __LINE__, dir);
    if (!run.close()) return 0;
    guard.committed();
  }
  return run.writeBack() && run.verify() && run.finish();
}

char* Stowage::readTimestamp(const char* file) {
  LOG_SCOPE("stowage", "readTimestamp");
  log.msg(__LINE__, 9, "PAR(file='%s'", logStr(file));
  if (!file) return nullptr;
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  int fd = open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    log.msg(__LINE__, 2, "cannot access timestamp file '%s': '%s'", file, strerror(errno));
    return nullptr;
  }
  char* timestamp = readTimestamp(fd, file);
  close(fd);
  return timestamp;
}

char* Stowage::readTimestamp(int fd, const char* file) {
  LOG_SCOPE("stowage", "readTimestamp");
  log.msg(__LINE__, 9, "PAR(file='%s'", logStr(file));
  file = logStr(file);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    log.msg(__LINE__, 2, "cannot access timestamp file '%s': '%s'", file, strerror(errno));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    log.msg(__LINE__, 2, "cannot access timestamp file '%s': '%s'", file,
            S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
    return nullptr;
  }
  if (st.st_size > kMaxTimestampFileSize) {
    log.msg(__LINE__, 2, "timestamp file '%s' is too large (%lld bytes, at most %lld)", file,
            static_cast<long long>(st.st_size), kMaxTimestampFileSize);
    return nullptr;
  }
  size_t capacity = static_cast<size_t>(st.st_size) + 1;
  char* buffer = static_cast<char*>(malloc(capacity));
  if (!buffer) {
    log.msg(__LINE__, 2, "memory error; the call of function malloc(%d) failed: '%s'",
            static_cast<int>(capacity), errorText(errno));
    return nullptr;
  }
  // A stream of its own over the same open file; the caller's descriptor
  // stays open.
  int own = dup(fd);
  FILE* f = own < 0 ? nullptr : fdopen(own, "r");
  if (!f) {
    if (own >= 0) close(own);
    log.msg(__LINE__, 2, "cannot open timestamp file '%s' for reading: '%s'", file,
            strerror(errno));
    free(buffer);
    return nullptr;
  }
  // Lines are joined without their line ends; the file may have grown
  // since its size was taken, so the reading stops at the buffer's end.
  size_t length = 0;
  size_t lineStart = 0;
  int c;
  while (length + 1 < capacity && (c = getc(f)) != EOF) {
    if (c == '\n') {
      while (length > lineStart && buffer[length - 1] == '\r') --length;
      lineStart = length;
      continue;
    }
    buffer[length++] = static_cast<char>(c);
  }
  while (length > lineStart && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n')) --length;
  buffer[length] = '\0';
  bool failed = ferror(f) != 0;
  int error = errno;
  fclose(f);
  if (failed) {
    log.msg(__LINE__, 2, "cannot read timestamp file '%s': '%s'", file, strerror(error));
    free(buffer);
    return nullptr;
  }
  if (length == 0) {
    log.msg(__LINE__, 2, "timestamp file '%s' holds no timestamp", file);
    free(buffer);
    return nullptr;
  }
  log.msg(__LINE__, 9, "timestamp='%.1000s", buffer);
  return buffer;
}

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <set>

#include "libbf/bf.h"
#include "libdsc2/dsc.h"
#include "libdt/document.h"
#include "log/log.h"
#include "stowage/figures.h"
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
};

const char* errorText(int error) { return error ? strerror(error) : "NULL"; }

const char* orNull(const String* s) { return s ? s->c_str() : "NULL"; }

}  // namespace

// Reads the statements of the document in hand into `st`; 0 after a fault
// (reported and notified).
static int readStatements(Stowage& tool, Document* doc, Log& log, const char* docDir,
                          Statements& st) {
  String dir = docDir;
  errno = 0;
  int readable = doc->hasReadPermission();
  int error = errno;
  if (!readable) {
    reportToProtocol(doc, log, __LINE__, 2, "cannot open file %s/COMMANDS : errno == %s ",
                     docDir, errorText(error));
    char arg[300];
    snprintf(arg, sizeof arg, "{%.250s}/COMMANDS", docDir);
    notifyFault(kCannotReadCommands, arg);
    return 0;
  }

  String value;
  st.docId.clear();
  if (doc->getValueForFromCommands("DOCID", value)) {
    // An empty or overlong id cannot name a document: archiving under a new
    // id that is never written back would lose the document.
    if (value.empty() || value.size() > kMaxDocIdLength ||
        value.find('\0') != String::npos) {
      reportToProtocol(doc, log, __LINE__, 1,
                       "the DOCID COMMANDS-statement in document '%s' is invalid: '%.100s'",
                       docDir, value.c_str());
      notifyFault(kWrongStatement, oneArgument(dir));
      return 0;
    }
    st.docId = value;
    st.docIdGiven = true;
  }

  if (!doc->getValueForFromCommands("ARCHIVID", st.archiveId)) {
    reportToProtocol(doc, log, __LINE__, 1,
                     "the ARCHIVID COMMANDS-statement in document '%s' is missing", docDir);
    notifyFault(kMissingKey, twoArguments("ARCHIVID", dir));
    return 0;
  }

  doc->getValueForFromCommands("POOL", st.pool);

  if (!doc->getValueForFromCommands("DOCTYPE", st.docType)) {
    log.msg(__LINE__, 9, "no DOCTYPE COMMANDS-statement in document '%s' ", docDir);
  }

  if (doc->getValueForFromCommands("VLUSER", value))
    dscSetUser(value.c_str());
  else
    dscSetUser(tool.defaultUser.c_str());

  if (doc->getValueForFromCommands("VLAPPL", value))
    dscSetApplication(value.c_str());
  else
    dscSetApplication(tool.defaultApplication.c_str());

  st.metaWanted = doc->getValueForFromCommands("META_DOCUMENT", value) != 0;

  List<String> values;
  doc->getValueForFromCommands("COMP_TIMESTAMP", values);
  for (const String& v : values) {
    log.msg(__LINE__, 9, "'%s'", v.c_str());
    StringArray t = valueTokens(v, 2);
    if (t.size() < 2) {
      log.msg(__LINE__, 2, "ignore wrong COMP_TIMESTAMP COMMANDS statement: '%s'", v.c_str());
      continue;
    }
    if (st.timestamps.count(t[0])) {
      reportToProtocol(doc, log, __LINE__, 2,
                       "the COMMANDS-statement 'COMP_TIMESTAMP %s' is doubly defined  in "
                       "document '%s'",
                       t[0].c_str(), docDir);
      notifyFault(kDoublyDefined, twoArguments("COMP_TIMESTAMP", dir));
      return 0;
    }
    st.timestamps[t[0]] = t[1];
  }

  values.clear();
  doc->getValueForFromCommands("COMP_TIMESTAMP_FILE", values);
  for (const String& v : values) {
    log.msg(__LINE__, 9, "'%s'", v.c_str());
    StringArray t = valueTokens(v, 2);
    if (t.size() < 2) {
      log.msg(__LINE__, 2, "ignore wrong COMP_TIMESTAMP_FILE COMMANDS statement: '%s'",
              v.c_str());
      continue;
    }
    if (st.timestamps.count(t[0])) {
      reportToProtocol(doc, log, __LINE__, 2,
                       "the COMMANDS-statement 'COMP_TIMESTAMP_FILE %s' is doubly defined  in "
                       "document '%s'",
                       t[0].c_str(), docDir);
      notifyFault(kDoublyDefined, twoArguments("COMP_TIMESTAMP_FILE", dir));
      return 0;
    }
    String path = documentPath(dir, t[1]);
    char* timestamp = tool.readTimestamp(path.c_str());
    if (!timestamp) {
      reportToProtocol(doc, log, __LINE__, 2,
                       "the timestamp couldn't be read from file '%s' in document '%s'",
                       t[1].c_str(), docDir);
      notifyFault(kCannotReadTimestamp, twoArguments(t[1], dir));
      return 0;
    }
    st.timestamps[t[0]] = timestamp;
    free(timestamp);
  }

  if (doc->getValueForFromCommands("RETENTION_PERIOD", st.retentionPeriod))
    log.msg(__LINE__, 9, "RETENTION_PERIOD = '%s'", st.retentionPeriod.c_str());

  st.storageTiers = doc->getValueForFromCommands("STORAGE_TIERS", value) != 0;

  int n = doc->getValueForFromCommands("COMP", st.comps);
  if (n == 0) {
    reportToProtocol(doc, log, __LINE__, 1,
                     "the COMP COMMANDS-statement in document '%s' is missing", docDir);
    notifyFault(kMissingKey, twoArguments("COMP", dir));
    return 0;
  }
  log.msg(__LINE__, 9, "number of COMP statements = '%d'", n);
  // Two components of one name would overwrite each other in the archive.
  std::set<String> names;
  for (const String& v : st.comps) {
    StringArray t = valueTokens(v, 1);
    if (t.empty() || names.insert(t[0]).second) continue;
    reportToProtocol(doc, log, __LINE__, 2,
                     "the component name '%s' is given by two COMP COMMANDS-statements in "
                     "document '%s'",
                     t[0].c_str(), docDir);
    notifyFault(kWrongStatement, oneArgument(dir));
    return 0;
  }
  n = doc->getValueForFromCommands("COMP_VERIFY", st.verifies);
  log.msg(__LINE__, 9, "number of COMP_VERIFY statements = '%d'", n);
  n = doc->getValueForFromCommands("CRC32", st.checksums);
  log.msg(__LINE__, 9, "number of CRC32 statements = '%d'", n);

  st.meta = st.metaWanted && st.comps.count() == 1 && !st.docIdGiven;
  log.msg(__LINE__, 9, st.meta ? "we archive document as META_DOCUMENT"
                               : "we don't archive document as META_DOCUMENT");
  return 1;
}

int Stowage::service(const char* docDir) {
  LOG_SCOPE("stowage", "service");
  log.msg(__LINE__, 9, "par:(docDir='%s')", logStr(docDir));
  Document* doc = currentDocument;
  String dir = logStr(docDir);

  if (!connected) {
    if (!dscInit(admsHost.c_str(), archiveUser.c_str(), archivePassword.c_str(), updateTime,
                 4020, 4034)) {
      reportToProtocol(doc, log, __LINE__, 2, "failed to connect to Vaultek-Server '%s",
                       admsHost.c_str());
      String arg = oneArgument(admsHost);
      if (arg.size() > 255) arg.resize(255);
      notifyFault(kCannotConnect, arg);
      return 0;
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
  }

  Statements st;
  if (!readStatements(*this, doc, log, dir.c_str(), st)) return 0;

  char docId[kDocIdBufferSize];
  snprintf(docId, sizeof docId, "%s", st.docId.c_str());
  const char* archiveId = st.archiveId.c_str();
  const char* docType = st.docType.c_str();
  if (st.meta) {
    if (!dscMtaOpenDoc(docId, archiveId, docType)) {
      reportToProtocol(doc, log, __LINE__, 5,
                       "dscMtaOpenDoc(docid='%s',archive_id='%s',type='%s') failed: '%s'",
                       docId, archiveId, docType, dscErrorText);
      notifyFault(kCannotOpenDocument, oneArgument(st.archiveId));
      return 0;
    }
  } else {
    if (!dscOpenDoc(docId, archiveId, docType)) {
      reportToProtocol(doc, log, __LINE__, 5,
                       "dscOpenDoc(docid='%s',archive_id='%s',type='%s') failed: '%s'", docId,
                       archiveId, docType, dscErrorText);
      notifyFault(kCannotOpenDocument, oneArgument(st.archiveId));
      return 0;
    }
  }

  putMainComponentToHeadOfList(st.comps);

  const char* pool = st.pool.c_str();
  const char* retention = st.retentionPeriod.c_str();
  for (const String& value : st.comps) {
    log.msg(__LINE__, 9, "'%s'", value.c_str());
    StringArray t = valueTokens(value, 4);
    const String* name = t.size() > 0 ? &t[0] : nullptr;
    const String* type = t.size() > 1 ? &t[1] : nullptr;
    const String* file = t.size() > 2 ? &t[2] : nullptr;
    String appType, storageTier;
    if (t.size() > 3) (st.storageTiers ? storageTier : appType) = t[3];

    String path = file ? documentPath(dir, *file) : String();
    // The whole path is used; only one this platform cannot open makes the
    // statement wrong.
    if (!name || !file || path.size() > kMaxPathLength) {
      reportToProtocol(doc, log, __LINE__, 2,
                       "wrong COMP COMMANDS-statement in document '%s': '%s'", dir.c_str(),
                       value.c_str());
      notifyFault(kWrongStatement, oneArgument(dir));
      dscRmDoc();
      return 0;
    }
    log.msg(__LINE__, 9, "parse COMMAND: COMP='%s',type='%s',src-file='%s',app_type='%s'",
            name->c_str(), orNull(type), file->c_str(), appType.c_str());
    auto found = st.timestamps.find(*name);
    String timestamp = found != st.timestamps.end() ? found->second : String();

    // Only regular files are sent: opening a FIFO or a device would block
    // the tool or read without end.
    struct stat fileStatus = {};
    if (stat(path.c_str(), &fileStatus) == 0 && !S_ISREG(fileStatus.st_mode)) {
      reportToProtocol(doc, log, __LINE__, 5,
                       "the file '%s' of component '%s' is not a regular file; it cannot be "
                       "transferred to archive '%s'",
                       path.c_str(), name->c_str(), archiveId);
      if (!st.meta) dscRmDoc();
      notifyFault(kCannotTransfer, oneArgument(st.archiveId));
      return 0;
    }

    if (st.meta) {
      int r = dscMtaCpComp2(archiveId, pool, name->c_str(), type->c_str(), path.c_str(),
                            appType.c_str(), retention);
      if (r == -1) {
        if (!dscMtaCloseDoc()) {
          reportToProtocol(doc, log, __LINE__, 5, "dscMtaCloseDoc() failed: '%s'",
                           dscErrorText);
          notifyFault(kCannotClose, oneArgument(st.archiveId));
          return 0;
        }
        docId[0] = '\0';
        if (!dscMtaOpenDoc(docId, archiveId, docType)) {
          reportToProtocol(doc, log, __LINE__, 5,
                           "dscMtaOpenDoc(docid='%s',archive_id='%s',type='%s') failed: '%s'",
                           docId, archiveId, docType, dscErrorText);
          notifyFault(kCannotOpenDocument, oneArgument(st.archiveId));
          return 0;
        }
        r = dscMtaCpComp2(archiveId, pool, name->c_str(), type->c_str(), path.c_str(),
                          appType.c_str(), retention);
        if (r == -1) {
          reportToProtocol(doc, log, __LINE__, 1,
                           "we cannot append document to META component, the call of function "
                           "dscMtaCpComp(archive_id='%s',pool='%s',name='%s',type='%s',file='%"
                           "s',app_type='%s') failed: '%s'",
                           archiveId, pool, name->c_str(), type->c_str(), path.c_str(),
                           appType.c_str(), dscErrorText);
          notifyFault(kCannotTransfer, oneArgument(st.archiveId));
          return 0;
        }
      }
      if (r == 0) {
        reportToProtocol(doc, log, __LINE__, 5,
                         "dscMtaCpComp2(archive_id='%s',pool='%s',name='%s',type='%s',file='%s',"
                         "app_type='%s',retention_period='%s') failed: '%s'",
                         archiveId, pool, name->c_str(), type->c_str(), path.c_str(),
                         appType.c_str(), retention, dscErrorText);
        notifyFault(kCannotTransfer, oneArgument(st.archiveId));
        return 0;
      }
    } else {
      if (!dscCpComp3(archiveId, pool, name->c_str(), type->c_str(), path.c_str(),
                      appType.c_str(), timestamp.c_str(), retention, storageTier.c_str(),
                      nullptr, nullptr)) {
        reportToProtocol(doc, log, __LINE__, 5,
                         "dscCpComp2(archive_id='%s',pool='%s',name='%s',type='%s',file='%s',"
                         "app_type='%s',timestamp='%s',retention_period='%s',storage_tier='%s') "
                         "failed: '%s'",
                         archiveId, pool, name->c_str(), type->c_str(), path.c_str(),
                         appType.c_str(), timestamp.c_str(), retention, storageTier.c_str(),
                         dscErrorText);
        dscRmDoc();
        notifyFault(kCannotTransfer, oneArgument(st.archiveId));
        return 0;
      }
    }
    toolFigures().addBytesSent(fileStatus.st_size);
  }

  if (st.meta) {
    if (!dscMtaCloseDoc()) {
      reportToProtocol(doc, log, __LINE__, 5, "dscMtaCloseDoc() failed: '%s'", dscErrorText);
      notifyFault(kCannotClose, oneArgument(st.archiveId));
      return 0;
    }
  } else if (!dscCloseDoc()) {
    reportToProtocol(doc, log, __LINE__, 5, "dscCloseDoc() failed: '%s'", dscErrorText);
    dscRmDoc();
    notifyFault(kCannotClose, oneArgument(st.archiveId));
    return 0;
  }

  if (!st.docIdGiven) {
    String line = String("DOCID ") + docId;
    if (!doc || !doc->appendToCommands(line.c_str())) {
      reportToProtocol(doc, log, __LINE__, 1, "can't append string '%s' to COMMANDS file",
                       line.c_str());
      notifyFault(kCannotWriteCommands, oneArgument(dir));
      return 0;
    }
    // Written now, not after the run: an operator must learn the id of an
    // archived document whose COMMANDS cannot take it.
    errno = 0;
    if (!doc->closeCommands()) {
      int error = errno;
      reportToProtocol(doc, log, __LINE__, 1,
                       "document '%s' is archived in archive '%s', but the line '%s' cannot be "
                       "written to the COMMANDS file of document '%s': '%s'",
                       docId, archiveId, line.c_str(), dir.c_str(), errorText(error));
      notifyArchivedNotWritten(kUnwrittenCommands, dir, docId);
      return 0;
    }
  }

  if (!st.verifies.empty() && !verifySizes(doc, log, st.verifies, docId, st.archiveId))
    return 0;
  if (!st.checksums.empty() && !verifyChecksums(doc, log, st.checksums, dir)) return 0;

  reportToProtocol(doc, log, __LINE__, 8, "ok");
  errno = 0;
  if (doc && !doc->closeProtocol()) {
    int error = errno;
    log.msg(__LINE__, 2,
            "document '%s' is archived in archive '%s', but the protocol of document '%s' "
            "cannot be written: '%s'",
            docId, archiveId, dir.c_str(), errorText(error));
    notifyArchivedNotWritten(kUnwrittenProtocol, dir, docId);
    return 0;
  }
  return 1;
}

char* Stowage::readTimestamp(const char* file) {
  LOG_SCOPE("stowage", "readTimestamp");
  log.msg(__LINE__, 9, "PAR(file='%s'", logStr(file));
  if (!file) return nullptr;
  struct stat st;
  if (stat(file, &st) != 0) {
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
  FILE* f = fopen(file, "r");
  if (!f) {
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
  while (length > lineStart && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n'))
    --length;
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

/*
 * Keeps a COMMANDS file's key/value statements in memory and writes changes back. readAll loads
 * them once, through openForRead, which restores a leftover backup first, and readStatements,
 * which enforces the process-wide limits; lookups then only scan `entries`. Additions wait in
 * `buffer` as raw lines, and deletions only mark entries and set deletedMark. writeBuffer then
 * either replaces the file by its old bytes plus the buffered lines, or, after deletions or
 * integrateChanges, rewrites it from `entries` through openForWrite and writeStatements. onStream
 * runs the same read or write work on a caller's stream.
 */
#include "libdt/commands.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libdt/utils.h"
#include "log/log.h"

CommandsEntries::CommandsEntries(const String& key, const String& value)
    : key(key), value(value), deleted(0) {}

// Copies `deleted` too, although operator== ignores it.
CommandsEntries& CommandsEntries::operator=(const CommandsEntries& other) {
  LOG_SCOPE("CommandsEntries", "operator=");
  key = other.key;
  value = other.value;
  deleted = other.deleted;
  return *this;
}

int CommandsEntries::getKey(String& out) const {
  out = key;
  return 1;
}

int CommandsEntries::getValue(String& out) const {
  out = value;
  return 1;
}

// Because `deleted` is ignored, an entry already marked still matches, and deleteFromCommands3
// counts it again.
bool CommandsEntries::operator==(const CommandsEntries& other) const {
  return key == other.key && value == other.value;
}

namespace {

char* heapCopy(const String& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (!p) return nullptr;
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// A null-terminated heap array of heap copies; null when memory runs out.
char** heapArray(const StringArray& items) {
  // calloc zeroes every slot, which supplies the closing null pointer; an empty list yields an
  // array holding only that null.
  char** array = static_cast<char**>(calloc(items.size() + 1, sizeof(char*)));
  if (!array) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    array[i] = heapCopy(items[i]);
    if (!array[i]) {
      for (size_t j = 0; j < i; ++j) free(array[j]);
      free(array);
      return nullptr;
    }
  }
  return array;
}

}  // namespace

namespace {
CommandsLimits processLimits;
}  // namespace

void Commands::setLimits(const CommandsLimits& limits) {
  CommandsLimits defaults;
  // A value of zero or below falls back: {0, 500} gives maxBytes 16 << 20 = 16777216 and
  // maxStatements 500.
  processLimits.maxBytes = limits.maxBytes > 0 ? limits.maxBytes : defaults.maxBytes;
  processLimits.maxStatements =
      limits.maxStatements > 0 ? limits.maxStatements : defaults.maxStatements;
}

const CommandsLimits& Commands::limits() { return processLimits; }

Commands::Commands(const String& directory, const String& type)
    : FileH(directory + "/COMMANDS", type), fileName(directory + "/COMMANDS"), type(type) {
  LOG_SCOPE("Commands", "Commands");
  log.msg(__LINE__, 9, "par:(directory='%s',type='%s')", directory.c_str(), type.c_str());
}

Commands::~Commands() {
  LOG_SCOPE("Commands", "~Commands");
  closeCommands();
}

int Commands::openForRead() {
  LOG_SCOPE("Commands", "openForRead");
  // Open types 1 and 2 count as a stream that reads the file.
  bool reading = isOpen && (FileH::type == 1 || FileH::type == 2);
  // Any other open stream, such as one writing, is closed before recovery touches the file.
  if (!reading && !closeCommands()) return 0;
  // A change of `restored` across recoverFromBackup means the file was replaced, so the old stream
  // would read stale bytes and is reopened instead.
  int restoredBefore = restored;
  if (!recoverFromBackup()) {
    closeCommands();
    return 0;
  }
  // A stream that already reads the file as it now is starts over: the
  // file is not opened a second time.
  if (reading && restored == restoredBefore && fseeko(fp, 0, SEEK_SET) == 0) return 1;
  if (!closeCommands()) return 0;
  return openFile(2, 0);
}

int Commands::openForWrite() {
  LOG_SCOPE("Commands", "openForWrite");
  if (!closeCommands()) return 0;
  // No backup: the rewrite goes to a temporary file that replaces COMMANDS
  // on close. A leftover backup is restored first, then removed, so that it
  // can never be restored over the new file.
  if (!recoverFromBackup() || !dropRestoredBackup()) return 0;
  // Makes the close replace COMMANDS with the rewritten file; openCommands clears the flag again.
  replacesOnRewrite = 1;
  return openFile(4, 0);
}

int Commands::openForAppend() {
  LOG_SCOPE("Commands", "openForAppend");
  if (!closeCommands()) return 0;
  if (!makeBackupCopy()) return 0;
  return openFile(6, 0);
}

int Commands::openCommands() {
  LOG_SCOPE("Commands", "openCommands");
  if (isOpen) {
    log.msg(__LINE__, 9, "\n    COMMANDS file already open");
    return 1;
  }
  struct stat status;
  bool regular = false;
  if (stat(fileName.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      log.msg(__LINE__, 1, "\n    stat64() failed\n    message: '%s'", strerror(errno));
      return 0;
    }
  } else {
    regular = S_ISREG(status.st_mode);
  }
  replacesOnRewrite = 0;
  // Only an existing regular file is opened with type 9; a missing path, or one that is not a
  // regular file, gets type 4.
  return openFile(regular ? 9 : 4, 0);
}

int Commands::closeCommands() {
  LOG_SCOPE("Commands", "closeCommands");
  if (isOpen) return closeFile();
  log.msg(__LINE__, 9, "nothing open ");
  return 1;
}

int Commands::readAll() {
  LOG_SCOPE("Commands", "readAll");
  // Statements are read once, so later changes on disk are not seen. An empty file leaves
  // `entries` empty, so each call reads it again.
  if (!entries.empty()) {
    log.msg(__LINE__, 9, "allready read");
    return 1;
  }
  limitFault.clear();
  if (!openForRead()) return 0;
  return readStatements();
}

int Commands::readFrom(FILE* stream) {
  LOG_SCOPE("Commands", "readFrom");
  entries.clear();
  limitFault.clear();
  return onStream(stream, 1, &Commands::readStatements);
}

int Commands::readFrom(FILE* stream, List<CommandsEntries>& out) {
  int rc = readFrom(stream);
  // Copied also on failure; a failed read leaves `entries` empty, so `out` is empty too.
  out = entries;
  return rc;
}

int Commands::onStream(FILE* stream, int openType, int (Commands::*work)()) {
  LOG_SCOPE("Commands", "onStream");
  // onStream takes over fp, type and isOpen, so it refuses while the object has its own file open.
  if (!stream || isOpen) {
    log.msg(__LINE__, 2, "no stream, or '%s' is open", fileName.c_str());
    return 0;
  }
  fp = stream;
  FileH::type = openType;
  isOpen = 1;
  int rc = (this->*work)();
  // Cleared so that closeCommands, the destructor's included, never closes the caller's stream.
  fp = nullptr;
  FileH::type = 0;
  isOpen = 0;
  return rc;
}

int Commands::readStatements() {
  LOG_SCOPE("Commands", "readStatements");
  const CommandsLimits& limit = limits();
  char text[200];
  struct stat status;
  // When fstat fails, as it can for a stream without a file descriptor, this check is skipped and
  // only the running counts below apply.
  if (fstat(fileno(fp), &status) == 0 && status.st_size > limit.maxBytes) {
    snprintf(text, sizeof text, "it has %lld bytes, more than the %lld allowed",
             static_cast<long long>(status.st_size), static_cast<long long>(limit.maxBytes));
    limitFault = text;
    log.msg(__LINE__, 2, "COMMANDS file '%s' refused: %s", fileName.c_str(), text);
    return 0;
  }
  String line, key, value;
  int64_t bytes = 0;
  int64_t statements = 0;
  for (;;) {
    int rc = readNextLine(line);
    // A zero rc is the end of the input and the read succeeds; a negative rc is a read error and
    // fails below.
    if (rc == 0) return 1;
    // The file may grow while it is read: the limits hold for what is read.
    bool statement = rc > 0 && getKeyAndVal(line, key, value);
    // Only lines that getKeyAndVal splits count as statements; every line counts toward the bytes.
    if (statement) ++statements;
    // The +1 counts a line end per line: with maxBytes 10 and two-character lines, the totals run
    // 3, 6, 9, 12 and the fourth line is refused.
    bytes += static_cast<int64_t>(line.size()) + 1;
    if (rc > 0 && bytes > limit.maxBytes) {
      snprintf(text, sizeof text, "it has more than the %lld bytes allowed",
               static_cast<long long>(limit.maxBytes));
      limitFault = text;
    } else if (statements > limit.maxStatements) {
      snprintf(text, sizeof text, "it has more than the %lld statements allowed",
               static_cast<long long>(limit.maxStatements));
      limitFault = text;
    }
    if (rc < 0 || !limitFault.empty()) {
      // Statements read so far are not the file: answering lookups from
      // them, or rewriting the file from them, would lose the rest.
      if (!limitFault.empty())
        log.msg(__LINE__, 2, "COMMANDS file '%s' refused: %s", fileName.c_str(), text);
      entries.clear();
      return 0;
    }
    if (statement) entries.put(CommandsEntries(key, value));
  }
}

int Commands::readAll(List<CommandsEntries>& out) {
  LOG_SCOPE("Commands", "readAll");
  int rc = readAll();
  out = entries;
  return rc;
}

int Commands::readAll(char*** out) {
  LOG_SCOPE("Commands", "readAll");
  *out = nullptr;
  if (!readAll()) return 0;
  StringArray lines;
  for (const CommandsEntries& e : entries) {
    // An empty value gives the key alone; otherwise key, one space, value.
    lines.push_back(e.value.empty() ? e.key : e.key + " " + e.value);
  }
  *out = heapArray(lines);
  // A file with no statements also returns 0; a non-null *out tells that case apart from a
  // failure.
  if (!*out) {
    log.msg(__LINE__, 2, noMemMsg, static_cast<unsigned long>(lines.size()));
    return 0;
  }
  return static_cast<int>(lines.size());
}

// Appends to `out` without clearing it; a key with no entry adds nothing, and a key listed twice
// adds the same entry twice.
int Commands::read(const List<String>& keys, List<CommandsEntries>& out) {
  LOG_SCOPE("Commands", "read");
  if (!readAll()) return 0;
  for (const String& k : keys) {
    for (const CommandsEntries& e : entries) {
      if (e.key == k) {
        out.put(e);
        break;
      }
    }
  }
  return 1;
}

int Commands::getValueFor1(const String& key, String& value) {
  LOG_SCOPE("Commands", "getValueFor1");
  log.msg(__LINE__, 9, "par:(key='%s')", key.c_str());
  value.clear();
  if (!readAll()) return 0;
  // The count is 0 both when the key is absent and when reading fails; `value` is empty in both
  // cases.
  int count = 0;
  for (const CommandsEntries& e : entries) {
    if (e.key == key) {
      value = e.value;
      ++count;
    }
  }
  return count;
}

String Commands::getValueFor2(const String& key) {
  LOG_SCOPE("Commands", "getValueFor2");
  String value;
  getValueFor1(key, value);
  return value;
}

int Commands::getValueFor3(const String& key, List<String>& values) {
  LOG_SCOPE("Commands", "getValueFor3");
  log.msg(__LINE__, 9, "par:(key='%s')", key.c_str());
  if (!readAll()) return 0;
  int count = 0;
  for (const CommandsEntries& e : entries) {
    if (e.key == key) {
      values.put(e.value);
      ++count;
    }
  }
  return count;
}

int Commands::getValueFor(const char* key, char*** values) {
  LOG_SCOPE("Commands", "getValueFor");
  log.msg(__LINE__, 9, "par:(key='%s')", logStr(key));
  *values = nullptr;
  StringArray found;
  // A null key or a failed read leaves `found` empty, so the result is an array holding only the
  // closing null, and 0 is returned.
  if (key && readAll()) {
    for (const CommandsEntries& e : entries) {
      if (e.key == key) found.push_back(e.value);
    }
  }
  *values = heapArray(found);
  if (!*values) {
    log.msg(__LINE__, 2, noMemMsg, static_cast<unsigned long>(found.size()));
    return 0;
  }
  return static_cast<int>(found.size());
}

int Commands::findKey(const String& key) {
  LOG_SCOPE("Commands", "findKey");
  String value;
  return getValueFor1(key, value);
}

int Commands::appendToBuffer1(const char* line) {
  LOG_SCOPE("Commands", "appendToBuffer1");
  log.msg(__LINE__, 9, "par:(line='%s')", logStr(line));
  if (!line || !buffer.put(String(line))) {
    log.msg(__LINE__, 2, "to_add.put-Error ?? ");
    return 0;
  }
  return 1;
}

int Commands::appendToBuffer1(const List<String>& lines) {
  LOG_SCOPE("Commands", "appendToBuffer1");
  for (const String& l : lines) {
    if (!appendToBuffer1(l.c_str())) return 0;
  }
  return 1;
}

int Commands::deleteFromCommands1(const String& key, const String& value) {
  LOG_SCOPE("Commands", "deleteFromCommands1");
  return deleteFromCommands3(CommandsEntries(key, value));
}

int Commands::deleteFromCommands2(const List<CommandsEntries>& list) {
  LOG_SCOPE("Commands", "deleteFromCommands2");
  int total = 0;
  for (const CommandsEntries& e : list) {
    int rc = deleteFromCommands3(e);
    // Stops at the first entry that matched nothing (0) or could not be read (-1) and returns that
    // value, not the total; marks made before it remain.
    if (rc < 1) return rc;
    total += rc;
  }
  return total;
}

int Commands::deleteFromCommands3(const CommandsEntries& entry) {
  LOG_SCOPE("Commands", "deleteFromCommands3");
  log.msg(__LINE__, 9, "par:(key='%s',value='%s')", entry.key.c_str(), entry.value.c_str());
  if (!readAll()) return -1;
  int count = 0;
  for (CommandsEntries& e : entries) {
    if (e == entry) {
      e.deleted = 1;
      deletedMark = 1;
      ++count;
    }
  }
  return count;
}

int Commands::integrateChanges() {
  LOG_SCOPE("Commands", "integrateChanges");
  // readAll runs only when nothing is loaded yet; an empty file leaves nothing loaded and still
  // passes.
  if (entries.empty() && !readAll()) return 0;
  if (deletedMark) {
    for (auto it = entries.begin(); it != entries.end();) {
      it = it->deleted ? entries.remove(it) : std::next(it);
    }
  }
  if (!buffer.empty()) {
    String key, value;
    for (const String& line : buffer) {
      // Buffered lines that do not split into key and value are skipped, then cleared with the
      // rest.
      if (getKeyAndVal(line, key, value) && !entries.put(CommandsEntries(key, value))) return 0;
    }
    buffer.clear();
  }
  // From now on writeBuffer rewrites the file from `entries`, since the buffer is already merged
  // into them.
  integrated = 1;
  return 1;
}

int Commands::writeBuffer() {
  LOG_SCOPE("Commands", "writeBuffer");
  // Only additions: the file becomes its old bytes, unchanged, and the new
  // lines, by one durable replace (no backup, so a later run never goes
  // back to the file before this write). The old bytes are read through the
  // stream that read the statements. Once statements were deleted or the
  // additions integrated, the file is rewritten from memory (also when no
  // statement is left).
  if (!deletedMark && !integrated) {
    // With nothing deleted, integrated or buffered, the file is not touched.
    if (buffer.empty()) return 1;
    // An existing read stream is reused only when recoveryDone is set; otherwise openForRead opens
    // afresh and restores any backup.
    bool reading = isOpen && (FileH::type == 1 || FileH::type == 2) && recoveryDone;
    if ((!reading && !openForRead()) || !dropRestoredBackup()) return 0;
    String lines;
    for (const String& l : buffer) {
      lines.append(l);
      lines.append("\n");
    }
    // replaceAppending gets the descriptor of the stream that read the statements and the new
    // lines, each ended by '\n'.
    int rc = replaceAppending(fileno(fp), lines);
    // Saved because closeCommands may change errno; the caller sees the error of the replace.
    int err = errno;
    closeCommands();
    // A failed write changed nothing: the lines stay for a later one.
    if (rc) buffer.clear();
    errno = err;
    return rc;
  }
  if (!openForWrite()) return 0;
  return writeStatements();
}

int Commands::writeTo(FILE* stream) {
  LOG_SCOPE("Commands", "writeTo");
  return onStream(stream, 3, &Commands::writeStatements);
}

int Commands::writeStatements() {
  LOG_SCOPE("Commands", "writeStatements");
  for (const CommandsEntries& e : entries) {
    // Deleted entries are skipped here, so a rewrite drops them even without integrateChanges.
    if (e.deleted) continue;
    List<CommandsEntries> one;
    one.put(e);
    if (!write3(one)) return 0;
  }
  if (!buffer.empty()) {
    // Buffered lines follow the entries as they were given, and the buffer is emptied even when
    // the write fails.
    int rc = write2(buffer);
    buffer.clear();
    return rc;
  }
  return 1;
}

int Commands::write1(const String& line) {
  LOG_SCOPE("Commands", "write1");
  List<String> one;
  one.put(line);
  return write2(one);
}

int Commands::write2(const List<String>& lines) {
  LOG_SCOPE("Commands", "write2");
  for (const String& l : lines) {
    if (!writeLineToFile(l)) return 0;
  }
  return 1;
}

int Commands::write3(const List<CommandsEntries>& list) {
  LOG_SCOPE("Commands", "write3");
  for (const CommandsEntries& e : list) {
    // Each entry is written in normal form, key and value joined by one tab.
    if (!writeLineToFile(e.key + "\t" + e.value)) return 0;
  }
  return 1;
}

/*
 * Ties one document directory to a Commands object for COMMANDS, an optional Protocol, and a list
 * of FileH handles made on demand by name. Most methods open a log scope and forward to Commands.
 * closeCommands and closeProtocol write their buffer first and close only when that write
 * succeeds. A tool calls hasReadPermission, reads and changes statements, then calls closeCommands
 * or closeAll; closeAll runs every close step and reports 1 only when each one succeeded.
 */
#include "libdt/document.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <utility>

#include "log/log.h"

Document::Document(const String& directory, const String& type, int withProtocol)
    : type(type), directory(directory), commands(std::make_unique<Commands>(directory, type)) {
  LOG_SCOPE("Document", "Document");
  log.msg(__LINE__, 9, "par:(directory='%s',type='%s',withProtocol=%d)", directory.c_str(),
          type.c_str(), withProtocol);
  // Without a protocol object, appendToProtocol and closeProtocol return 1 and write nothing.
  if (withProtocol) {
    protocol = std::make_unique<Protocol>(directory, type);
    // The returned value is dropped here; appendToProtocol asks again before each append.
    Protocol::isOn();
  }
}

Document::~Document() {
  LOG_SCOPE("Document", "~Document");
  files.clear();
  commands.reset();
  protocol.reset();
}

int Document::hasReadPermission() {
  LOG_SCOPE("Document", "hasReadPermission");
  // COMMANDS missing beside a backup of this tool type (left by an earlier
  // version that moved COMMANDS away while it made the backup): restore it
  // first. One status query tells that and whether COMMANDS is a directory.
  struct stat status;
  int found = stat(commands->fileName.c_str(), &status);
  // Only a missing COMMANDS leads to the backup; other stat errors fall through to openFile, which
  // reports them.
  if (found != 0 && errno == ENOENT) {
    // With type tool, /d/COMMANDS pairs with /d/COMMANDS.tool; a backup of any other type is never
    // looked at.
    String backup = commands->fileName + "." + type;
    if (stat(backup.c_str(), &status) == 0) {
      // A failed restore ends here with 0, without trying to open COMMANDS.
      if (!commands->recoverFromBackup()) return 0;
      // Stat again so the directory check below sees the restored file.
      found = stat(commands->fileName.c_str(), &status);
    }
  }
  // A directory opens for reading but holds no statement: it is no
  // readable COMMANDS, and the caller learns why from errno.
  if (found == 0 && S_ISDIR(status.st_mode)) {
    log.msg(__LINE__, 3, "cannot open file %s: errno=%s", commands->fileName.c_str(),
            strerror(EISDIR));
    errno = EISDIR;
    return 0;
  }
  // When COMMANDS is still missing, the result is openFile's failure.
  return commands->openFile(2, 0);
}

int Document::openCommands() { return commands->openCommands(); }

int Document::readCommands(String* why) {
  LOG_SCOPE("Document", "readCommands");
  int rc = commands->readAll();
  *why = rc ? String() : commands->readFault();
  return rc;
}

// For the statements DOCID a and DOCID b, this returns 2 and leaves the last value, b, in value.
int Document::getValueForFromCommands(const String& key, String& value) {
  LOG_SCOPE("Document", "getValueForFromCommands");
  return commands->getValueFor1(key, value);
}

String Document::getValueForFromCommands(const String& key) {
  LOG_SCOPE("Document", "getValueForFromCommands");
  return commands->getValueFor2(key);
}

int Document::getValueForFromCommands(const String& key, List<String>& values) {
  LOG_SCOPE("Document", "getValueForFromCommands");
  return commands->getValueFor3(key, values);
}

int Document::getValueForFromCommands(const char* key, char*** values) {
  LOG_SCOPE("Document", "getValueForFromCommands");
  return commands->getValueFor(key, values);
}

int Document::getValueForFromCommands(char*** lines) {
  LOG_SCOPE("Document", "getValueForFromCommands");
  return commands->readAll(lines);
}

int Document::getAllValuesFromCommands(List<CommandsEntries>& list) {
  LOG_SCOPE("Document", "getAllValuesFromCommands");
  return commands->readAll(list);
}

int Document::findKeyInCommands(const String& key) {
  LOG_SCOPE("Document", "findKeyInCommands");
  return commands->findKey(key);
}

int Document::appendToCommands(const char* line) {
  LOG_SCOPE("Document", "appendToCommands");
  return commands->appendToBuffer1(line);
}

// The numbers in these names do not line up: each Document delete calls a differently numbered
// Commands delete.
int Document::deleteFromCommands1(const List<CommandsEntries>& list) {
  LOG_SCOPE("Document", "deleteFromCommands1");
  return commands->deleteFromCommands2(list);
}

int Document::deleteFromCommands2(const CommandsEntries& entry) {
  LOG_SCOPE("Document", "deleteFromCommands2");
  return commands->deleteFromCommands3(entry);
}

int Document::deleteFromCommands3(const String& key, const String& value) {
  LOG_SCOPE("Document", "deleteFromCommands3");
  return commands->deleteFromCommands1(key, value);
}

int Document::integrateChanges() {
  LOG_SCOPE("Document", "integrateChanges");
  return commands->integrateChanges();
}

int Document::closeCommands() {
  LOG_SCOPE("Document", "closeCommands");
  // When the write fails, COMMANDS stays open and its changes stay pending, so a later closeAll
  // tries again.
  if (!commands->writeBuffer()) return 0;
  return commands->closeCommands();
}

int Document::appendToProtocol(const String& text) {
  LOG_SCOPE("Document", "appendToProtocol");
  // Lines sent with no protocol, or with the protocol switched off, are dropped and still count as
  // success.
  if (!protocol || !Protocol::isOn()) return 1;
  return protocol->appendToBuffer(text);
}

int Document::closeProtocol() {
  LOG_SCOPE("Document", "closeProtocol");
  if (!protocol) return 1;
  if (!protocol->writeBuffer()) return 0;
  return protocol->closeProtocol();
}

FileH* Document::getfileHPtr(const String& name) {
  LOG_SCOPE("Document", "getfileHPtr");
  log.msg(__LINE__, 9, "par:(name='%s')", name.c_str());
  // Linear search using FileH's comparison with a name, so a name seen before gets back its
  // existing handle.
  for (auto& f : files) {
    if (*f == name) return f.get();
  }
  // nothrow new turns an allocation failure into a logged nullptr instead of an exception.
  std::unique_ptr<FileH> handle(new (std::nothrow) FileH(name, type));
  if (!handle) {
    log.msg(__LINE__, 2, noMemMsg, static_cast<unsigned long>(sizeof(FileH)));
    return nullptr;
  }
  files.put(std::move(handle));
  // The list owns the handle; callers get a raw pointer that lives as long as the document.
  return files.last().get();
}

FileH* Document::getFileH(const char* name) {
  LOG_SCOPE("Document", "getFileH");
  if (!name) return nullptr;
  return getfileHPtr(String(name));
}

int Document::closeAll() {
  LOG_SCOPE("Document", "closeAll");
  int result = 1;
  // A failed step only clears result; the later steps still run.
  if (commands && !closeCommands()) result = 0;
  if (protocol && !closeProtocol()) result = 0;
  for (auto& f : files) {
    if (!f->closeFile()) result = 0;
  }
  return result;
}

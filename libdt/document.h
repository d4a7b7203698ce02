// One document directory while a tool works on it: its COMMANDS, its
// protocol and any other files the tool opens there.
#ifndef STOWAGE_LIBDT_DOCUMENT_H_
#define STOWAGE_LIBDT_DOCUMENT_H_

#include <memory>

#include "libbase/base.h"
#include "libdt/commands.h"
#include "libdt/fileh.h"
#include "libdt/protocol.h"

class Document {
 public:
  // Opens nothing. With `withProtocol` also the protocol file.
  Document(const String& directory, const String& type, int withProtocol);
  // Closes every file; writes nothing still buffered.
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // 1 when COMMANDS can be opened for reading (a leftover backup of this
  // tool type is restored first when COMMANDS is missing).
  int hasReadPermission();
  int openCommands();
  // Reads every statement of COMMANDS: 1, or 0 with *why set when the file
  // breaks a limit of CommandsLimits (empty for other read failures).
  int readCommands(String* why);

  int getValueForFromCommands(const String& key, String& value);
  String getValueForFromCommands(const String& key);
  int getValueForFromCommands(const String& key, List<String>& values);
  int getValueForFromCommands(const char* key, char*** values);
  int getValueForFromCommands(char*** lines);
  int getAllValuesFromCommands(List<CommandsEntries>& list);
  int findKeyInCommands(const String& key);
  int appendToCommands(const char* line);
  int deleteFromCommands1(const List<CommandsEntries>& list);
  int deleteFromCommands2(const CommandsEntries& entry);
  int deleteFromCommands3(const String& key, const String& value);
  int integrateChanges();
  // Writes the changes back, then closes COMMANDS.
  int closeCommands();

  int appendToProtocol(const String& text);
  // Appends the collected lines, then closes the protocol file.
  int closeProtocol();

  // The handle of `name`, created on first use; owned by the document.
  FileH* getfileHPtr(const String& name);
  FileH* getFileH(const char* name);

  // closeCommands, closeProtocol and every handle's closeFile; each step
  // runs, 1 only when all succeed.
  int closeAll();

 private:
  String type;
  String directory;
  List<std::unique_ptr<FileH>> files;
  std::unique_ptr<Commands> commands;
  std::unique_ptr<Protocol> protocol;
};

#endif  // STOWAGE_LIBDT_DOCUMENT_H_

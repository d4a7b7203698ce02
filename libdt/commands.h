// The COMMANDS file of a document directory: key/value statements read once
// into memory, additions buffered, deletions marked, written back by one
// durable replace (COMMANDS is the old or the new file at every moment, and
// no backup is left that a later run could go back to). A backup of this
// tool type left by an earlier run or version is still restored before a
// read, and removed before the next write.
#ifndef STOWAGE_LIBDT_COMMANDS_H_
#define STOWAGE_LIBDT_COMMANDS_H_

#include <stdint.h>
#include <stdio.h>

#include "libbase/base.h"
#include "libdt/fileh.h"

class CommandsEntries {
 public:
  CommandsEntries(const String& key, const String& value);
  CommandsEntries(const CommandsEntries& other) = default;
  CommandsEntries& operator=(const CommandsEntries& other);

  int getKey(String& out) const;
  int getValue(String& out) const;
  // Keys and values equal byte for byte; `deleted` takes no part.
  bool operator==(const CommandsEntries& other) const;

  String key;
  String value;
  int deleted = 0;
};

class Document;

// How much of a COMMANDS file is read at most: a larger file, or one with
// more statements, is refused whole (readAll fails and readFault says why),
// so that a hostile or broken file cannot exhaust the tool.
struct CommandsLimits {
  int64_t maxBytes = 16 << 20;
  int64_t maxStatements = 100000;
};

class Commands : private FileH {
 public:
  // The limits of every Commands of the process (values below 1 keep the
  // default).
  static void setLimits(const CommandsLimits& limits);
  static const CommandsLimits& limits();

  // Over "<directory>/COMMANDS"; a backup is "COMMANDS.<type>", a rewrite
  // on its way "COMMANDS.<type>.new".
  Commands(const String& directory, const String& type);
  ~Commands() override;

  // Restores a leftover backup first; a stream already reading the file
  // starts over instead of a second open.
  int openForRead();
  // A rewrite, which replaces the file on closeCommands.
  int openForWrite();
  // An append in place after a backup, which stays; writeBuffer does not
  // use it.
  int openForAppend();
  // Opens for read and append (creating the file); no backup, no recovery.
  int openCommands();
  int closeCommands();

  int readAll();
  // Why the last readAll failed when the file broke a limit; empty for
  // other failures (the log has those).
  const String& readFault() const { return limitFault; }
  int readAll(List<CommandsEntries>& out);
  // Reads the statements by readAll's rules (limits, line ends, the
  // statement split) from `stream` in place of the file, which stays
  // untouched: a stream from memory, for tests and fuzzing. The object
  // must have nothing open; the stream is left open. 1 / 0, readFault as
  // for readAll.
  int readFrom(FILE* stream);
  int readFrom(FILE* stream, List<CommandsEntries>& out);
  // Heap array of "key value" strings ending with a null pointer; returns
  // their number. The caller frees each string and the array.
  int readAll(char*** out);
  // For each key, the first entry with it.
  int read(const List<String>& keys, List<CommandsEntries>& out);

  // Number of entries with `key`; `value` takes the last one's value.
  int getValueFor1(const String& key, String& value);
  String getValueFor2(const String& key);
  // Appends every value of `key` to `values`; returns their number.
  int getValueFor3(const String& key, List<String>& values);
  // Heap array of the values of `key` ending with a null pointer.
  int getValueFor(const char* key, char*** values);
  int findKey(const String& key);

  // A complete statement line to be appended at writeBuffer.
  int appendToBuffer1(const char* line);
  int appendToBuffer1(const List<String>& lines);

  int deleteFromCommands1(const String& key, const String& value);
  int deleteFromCommands2(const List<CommandsEntries>& list);
  // Marks every equal entry deleted; the number marked, -1 when reading
  // failed.
  int deleteFromCommands3(const CommandsEntries& entry);

  int integrateChanges();
  // Only additions: the old bytes and the buffered lines replace the file,
  // on disk before 1 is returned. After deletions or integration: the file
  // is rewritten from memory, and replaced on closeCommands. A failure
  // before anything reached the file keeps the buffer for a later call.
  int writeBuffer();

  int write1(const String& line);
  int write2(const List<String>& lines);
  int write3(const List<CommandsEntries>& list);
  // Writes to `stream` what a rewrite by writeBuffer writes to the file:
  // the statements not deleted, in normal form, then the buffered lines
  // (the buffer is emptied). The object must have nothing open; the stream
  // is left open, not synced. 1 / 0.
  int writeTo(FILE* stream);

 private:
  // readAll and writeBuffer's rewrite on the open stream.
  int readStatements();
  int writeStatements();
  // Runs `work` on `stream` as if the object had opened it with `openType`.
  int onStream(FILE* stream, int openType, int (Commands::*work)());

  friend class Document;

  List<CommandsEntries> entries;
  List<String> buffer;
  String fileName;
  String type;
  int deletedMark = 0;
  int integrated = 0;
  String limitFault;
};

#endif  // STOWAGE_LIBDT_COMMANDS_H_

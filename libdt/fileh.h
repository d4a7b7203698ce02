// A file of a document directory: a buffered stream with numbered open
// types, line reading of any length, sync to disk on close, a backup made
// before the first write and restored before a later read, and a durable
// replace that keeps the file whole without a backup.
#ifndef STOWAGE_LIBDT_FILEH_H_
#define STOWAGE_LIBDT_FILEH_H_

#include <stdint.h>
#include <stdio.h>

#include <memory>

#include "libbase/base.h"

class FileH {
 public:
  // The backup file's path is `fileName`, a dot and `suffix`.
  FileH(const String& fileName, const String& suffix);
  virtual ~FileH();
  FileH(const FileH&) = delete;
  FileH& operator=(const FileH&) = delete;

  // Flushes and syncs files open for writing, then closes. 1 / 0; the
  // stream is forgotten in every case.
  virtual int closeFile();
  // Open types: 1 "rb", 2 read text, 3 "wb", 4 write text, 5 "ab",
  // 6 append text, 7 "r+", 8 "w+", 9 "a+", 10 "r+b", 11 "w+b", 12 "a+b".
  // `quiet` lowers the failure message to level 9.
  virtual int openFile(int type, int quiet);

  int writeToFile(const String& text);
  // The text and one line feed.
  int writeLineToFile(const String& line);
  // 1 when a line (without its line end) is in `line`, 0 at end of file,
  // -1 on a read error.
  int readNextLine(String& line);

  // Keeps the current contents under the backup name before a write;
  // once per object.
  int makeBackupCopy();
  // Restores the file from a leftover backup before a read; once per
  // object.
  int recoverFromBackup();

  // Puts in the file's place its contents as they are now, read through
  // `from` (an open descriptor of the file, read with pread so its offset
  // stays), followed by `lines`, with a line feed first when the contents
  // end inside a line. The new file keeps the old one's mode and, where the
  // process may give it, its owner. It is written to a temporary file,
  // synced, renamed over the file, and the directory synced: at every
  // moment the file is the old or the new one, and the new one is on disk
  // before 1 is returned. On failure the file is unchanged and the
  // temporary file gone.
  int replaceAppending(int from, const String& lines);
  // Removes a backup that recoverFromBackup restored the file from: the
  // file holds its contents, on disk, so the backup has done its job; the
  // removal is on disk before 1 is returned. 1 when there is none.
  int dropRestoredBackup();

  bool operator==(const FileH& other) const;
  bool operator==(const String& name) const;

 protected:
  FILE* fp = nullptr;
  String fileName;
  int type = 0;
  String suffix;
  int backupMade = 0;
  int recoveryDone = 0;
  int isOpen = 0;
  // 1 once recoverFromBackup restored the file from a leftover backup.
  int restored = 0;
  // Truncating opens write to a temporary file that replaces the file on
  // close, also without a backup.
  int replacesOnRewrite = 0;
  // Set while a rewrite goes to a temporary file that replaces the file on
  // close.
  String replacePath;
  // What an append open has written so far; it goes out in one write on
  // close.
  String pending;

 private:
  // readNextLine's buffer, made at its first call and kept for the next.
  std::unique_ptr<char[]> piece;
};

// Tests only: called with a short name at each step of the backup,
// recovery, write and close sequences, so that a test can stop the process
// there. Null (the default) disables it.
void setFileHStepHook(void (*hook)(const char* step));

#endif  // STOWAGE_LIBDT_FILEH_H_

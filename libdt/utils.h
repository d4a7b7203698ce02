// File utilities of the document directory: copies with full error
// reporting, the statement split of COMMANDS lines, date and path checks.
#ifndef STOWAGE_LIBDT_UTILS_H_
#define STOWAGE_LIBDT_UTILS_H_

#include <stdint.h>

#include "libbase/base.h"

// Reads until `count` bytes are in `buffer` or the end of the file; the
// number of bytes read, -1 on a read error.
int utlRead(int fd, char* buffer, int count);
// Writes all `count` bytes; `count`, or -1 on failure.
int utlWrite(int fd, const char* buffer, int count);
// Copies `from` over `to` (created or truncated). 1 / 0.
int utlCopy(const char* from, const char* to);
// Copies `from` over `to` (created or truncated) and forces `to` to disk.
int utlCopyAndSync(const char* from, const char* to);
// Appends `length` bytes of `from`, starting at `offset`, to `to`. 1 / 0.
int utlAppend(const char* from, const char* to, int64_t offset, int64_t length);
// Copies `from` to `to`. 1 / 0.
int utlLinkOrCopy(const char* from, const char* to);
// Forces the directory that holds `path` to disk, so that a rename or a new
// file there survives a power loss. 1 / 0.
int utlSyncDirectory(const char* path);

// Splits a COMMANDS line into key and value (blanks are SPACE and TAB).
// 0 for an empty line (key and value empty), else 1.
int getKeyAndVal(const String& line, String& key, String& value);
// 1 when `date` (YYYYMMDD) names a real day, else 0.
int validateDate(const String& date);
// True for "/x", "\x" and "C:x".
bool isAbsolutePath(const char* path);

#endif  // STOWAGE_LIBDT_UTILS_H_

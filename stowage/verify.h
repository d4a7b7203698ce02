// Checks after a document has been archived: the archived size of named
// components (COMP_VERIFY <name> <size>) and the CRC-32 of local files
// (CRC32 <crc32sum> <file>).
#ifndef STOWAGE_STOWAGE_VERIFY_H_
#define STOWAGE_STOWAGE_VERIFY_H_

#include <stdint.h>

#include "libbase/base.h"

class Document;
class Log;
struct FileRules;

// Each runs its statements in file order; a statement with fewer than two
// tokens is logged and skipped. The first failed check is reported to the
// protocol and notified (405, 406 or 407) and ends the checks with 0;
// otherwise 1. A component or file named by several statements is asked
// for or read once. The files of CRC32 statements are opened under `rules`
// (local_file.h). A stop asked for by a signal ends the checks before the
// next request or file (stopFault, 0).
int verifySizes(Document* document, Log& log, const List<String>& statements, const String& docId,
                const String& archiveId, const String& docDir);
int verifyChecksums(Document* document, Log& log, const List<String>& statements,
                    const String& docDir, const FileRules& rules);

// An expected size as written (strtoll, base 0: "010" is 8, "0x10" 16).
int64_t expectedSize(const String& text);

// An expected checksum: decimal digits after optional blanks and '+'; 0
// when the text is no checksum (no leading digit, a minus sign, or a value
// beyond 32 bits).
int expectedChecksum(const String& text, uint32_t* value);

// CRC-32 (zlib) of a file read in 64 KiB chunks: 1 computed, 0 the file
// cannot be opened, -1 it is no regular file (errno EISDIR or EINVAL) or a
// read failed; errno tells why.
int fileChecksum(const char* path, uint32_t* crc);
// CRC-32 of what the open descriptor `fd` reads to its end: 1, or -1 when
// a read failed (errno).
int descriptorChecksum(int fd, uint32_t* crc);

#endif  // STOWAGE_STOWAGE_VERIFY_H_

// Checks after a document has been archived: the archived size of named
// components (COMP_VERIFY <name> <size>) and the CRC-32 of local files
// (CRC32 <crc32sum> <file>).
#ifndef STOWAGE_STOWAGE_VERIFY_H_
#define STOWAGE_STOWAGE_VERIFY_H_

#include <stdint.h>
#include <sys/stat.h>

#include <vector>

#include "libbase/base.h"

class Document;
class Log;
struct FileRules;

// The CRC-32 of a file's data as it was sent to the archive, taken from
// the reads that sent it, and the file as it was after the send.
struct SentFile {
  struct stat after;
  uint32_t crc;
};
using SentFiles = std::vector<SentFile>;

// True with *crc when `now` is a file of `sent` unchanged since it was sent
// (same device, inode, size, modification and change times).
bool sentChecksum(const SentFiles& sent, const struct stat& now, uint32_t* crc);

// Each runs its statements in file order; a statement with fewer than two
// tokens is logged and skipped. The first failed check is reported to the
// protocol and notified (405, 406 or 407) and ends the checks with 0;
// otherwise 1. A component or file named by several statements is asked
// for or read once. The files of CRC32 statements are opened under `rules`
// (local_file.h); a file found in `sent` (may be null) unchanged since it
// was sent is not read again: its checksum is that of the data sent. A
// stop asked for by a signal ends the checks before the next request or
// file (stopFault, 0).
int verifySizes(Document* document, Log& log, const List<String>& statements, const String& docId,
                const String& archiveId, const String& docDir);
int verifyChecksums(Document* document, Log& log, const List<String>& statements,
                    const String& docDir, const FileRules& rules, const SentFiles* sent = nullptr);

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

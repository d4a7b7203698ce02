/*
 * Checks statements of two kinds after a document is archived. verifySizes compares each
 * component's size, as dscGetCompSize reports it, with the size parsed by expectedSize.
 * verifyChecksums compares a CRC-32 of each local file with the decimal value parsed by
 * expectedChecksum. Both walk their statements in order, keep one result per component or path in
 * a map so a repeat costs no second request or read, check for a stop only before new work, and
 * end at the first failure after reporting and notifying it. descriptorChecksum feeds zlib's crc32
 * in chunks; fileChecksum wraps it for a path, and sentChecksum lets a file unchanged since its
 * send reuse the recorded CRC.
 */
#include "stowage/verify.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <vector>

#include "libbase/stop.h"
#include "libdsc2/dsc.h"
#include "libio/io.h"
#include "log/log.h"
#include "stowage/local_file.h"
#include "stowage/report.h"
#include "stowage/statement.h"

namespace {

// Read size of descriptorChecksum's buffer: a file of 3 * 65536 + 17 bytes takes three full reads
// and a short fourth.
constexpr size_t kChunk = 65536;

// Text for an errno value in protocol messages; 0 yields "NULL" instead of strerror's text for
// success.
const char* errorText(int error) { return error ? strerror(error) : "NULL"; }

}  // namespace

int64_t expectedSize(const String& text) {
  // strtoll saturates where the digits leave the 64-bit range, so an
  // overlong size can never match a real one by wrapping around.
  return strtoll(text.c_str(), nullptr, 0);
}

// Returns 1 and sets *value only on success, so on 0 the caller's value is left as it was.
int expectedChecksum(const String& text, uint32_t* value) {
  const char* p = text.c_str();
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  // Only one '+' is skipped; a '-' then fails the digit test below.
  if (*p == '+') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  uint64_t v = 0;
  // Parsing stops at the first non-digit, so "0x1f" reads as 0 and "12abc" as 12.
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // v is at most 0xFFFFFFFF before each step, so v * 10 + 9 still fits in 64 bits; "4294967296"
    // fails only at its last digit.
    if (v > 0xFFFFFFFFull) return 0;
  }
  *value = static_cast<uint32_t>(v);
  return 1;
}

int fileChecksum(const char* path, uint32_t* crc) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  // Only regular files are read: a directory reports EISDIR, any other kind, such as a FIFO,
  // EINVAL.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    // errno is set after close, which could otherwise overwrite it.
    errno = error;
    *crc = 0;
    return -1;
  }
  int result = descriptorChecksum(fd, crc);
  // Keeps the read's errno across close for the caller.
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

int descriptorChecksum(int fd, uint32_t* crc) {
  std::vector<unsigned char> buffer(kChunk);
  // zlib's initial CRC value; an empty input leaves it, so an empty file yields 0.
  uLong sum = crc32(0L, Z_NULL, 0);
  int result = 1;
  for (;;) {
    ssize_t n = io::readFull(fd, buffer.data(), buffer.size());
    if (n < 0) {
      result = -1;
      break;
    }
    // A zero-length read adds nothing, so a file of exactly 65536 bytes ends with a full chunk and
    // then an empty one.
    sum = crc32(sum, buffer.data(), static_cast<uInt>(n));
    // A count short of the buffer is taken as the end of the data.
    if (static_cast<size_t>(n) < buffer.size()) break;
  }
  *crc = static_cast<uint32_t>(sum);
  return result;
}

bool sentChecksum(const SentFiles& sent, const struct stat& now, uint32_t* crc) {
  // The first matching entry wins; nanosecond times are compared as well as seconds.
  for (const SentFile& f : sent) {
    const struct stat& a = f.after;
    if (a.st_dev == now.st_dev && a.st_ino == now.st_ino && a.st_size == now.st_size &&
        a.st_mtim.tv_sec == now.st_mtim.tv_sec && a.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
        a.st_ctim.tv_sec == now.st_ctim.tv_sec && a.st_ctim.tv_nsec == now.st_ctim.tv_nsec) {
      *crc = f.crc;
      return true;
    }
  }
  return false;
}

int verifySizes(Document* document, Log& log, const List<String>& statements, const String& docId,
                const String& archiveId, const String& docDir) {
  // The archived size of each component, asked for once.
  std::map<String, int64_t> sizes;
  for (const String& value : statements) {
    log.msg(__LINE__, 9, "'%s'", value.c_str());
    StringArray t = valueTokens(value, 2);
    if (t.size() < 2) {
      log.msg(__LINE__, 5, "wrong COMP_VERIFY COMMAND statement: '%s'", value.c_str());
      continue;
    }
    const String& name = t[0];
    const String& size = t[1];
    auto known = sizes.find(name);
    // A stop is honoured only before a new request; cached names need none.
    if (known == sizes.end() && stopRequested()) return stopFault(document, log, __LINE__, docDir);
    // archived takes the cached size, or 0 until dscGetCompSize fills it.
    int64_t archived = known == sizes.end() ? 0 : known->second;
    if (known == sizes.end() &&
        !dscGetCompSize(docId.c_str(), archiveId.c_str(), name.c_str(), &archived)) {
      reportToProtocol(document, log, __LINE__, 5,
                       "cannot get size of component '%s' of document '%s' from DS; the call "
                       "of function dscGetCompSize() failed: '%s'",
                       name.c_str(), docId.c_str(), dscErrorText);
      notifyFault(kCannotVerifySize, "");
      return 0;
    }
    sizes[name] = archived;
    // A name repeated with another expected size is still compared with the one cached archived
    // size.
    if (expectedSize(size) != archived) {
      reportToProtocol(document, log, __LINE__, 1,
                       "the size of the archived component '%s' (%" PRId64
                       ") of document '%s' didn't correspond to the expected size (%s)",
                       name.c_str(), archived, docId.c_str(), size.c_str());
      notifyFault(kCannotVerifySize, "");
      return 0;
    }
  }
  return 1;
}

int verifyChecksums(Document* document, Log& log, const List<String>& statements,
                    const String& docDir, const FileRules& rules, const SentFiles* sent) {
  // The checksum of each file, read once.
  std::map<String, uint32_t> sums;
  for (const String& value : statements) {
    log.msg(__LINE__, 9, "'%s'", value.c_str());
    StringArray t = valueTokens(value, 2);
    if (t.size() < 2) {
      log.msg(__LINE__, 5, "wrong CRC32 COMMAND statement: '%s'", value.c_str());
      continue;
    }
    const String& given = t[0];
    String path = documentPath(docDir, t[1]);
    uint32_t expected = 0;
    // Validity is tested only after the file is read, so an unopenable or unreadable file is
    // reported before a malformed checksum.
    int valid = expectedChecksum(given, &expected);

    uint32_t crc = 0;
    int r;
    CheckedFile file;
    FileVerdict verdict = FileVerdict::kUnresolved;
    auto known = sums.find(path);
    // A path seen before reuses its CRC without reopening the file or checking for a stop.
    if (known != sums.end()) {
      crc = known->second;
      r = 1;
    } else if (stopRequested()) {
      return stopFault(document, log, __LINE__, docDir);
    } else if (path.size() > kMaxPathLength) {
      // Left as r = 0 with an unresolved verdict, this is reported below as an open failure with
      // ENAMETOOLONG.
      errno = ENAMETOOLONG;
      r = 0;
    } else {
      ScopedFd fd(openStatementFile(rules, path, &file, &verdict));
      struct stat now;
      // If fstat fails or no sent entry matches, the open descriptor is read instead.
      if (fd.get() >= 0 && sent && fstat(fd.get(), &now) == 0 && sentChecksum(*sent, now, &crc)) {
        log.msg(__LINE__, 9,
                "file '%s' is unchanged since it was sent: its CRC32 is that of the data sent",
                path.c_str());
        r = 1;
      } else if (fd.get() >= 0) {
        r = descriptorChecksum(fd.get(), &crc);
      } else if (verdict == FileVerdict::kNotRegular) {
        // Sets errno as fileChecksum does, so the r < 0 branch picks the "not a regular file"
        // message.
        errno = S_ISDIR(file.mode) ? EISDIR : EINVAL;
        r = -1;
      } else {
        r = 0;
      }
    }
    if (r == 0 && verdict != FileVerdict::kUnresolved) {
      // It may not be read: outside the allowed places, a file of the
      // tool's configuration, or swapped after the check.
      reportToProtocol(document, log, __LINE__, 1,
                       "the file '%s' cannot be opened for reading; it %s", path.c_str(),
                       verdictText(verdict, file, 0).c_str());
      notifyFault(kCannotOpenFile, oneArgument(path));
      return 0;
    }
    if (r == 0) {
      reportToProtocol(document, log, __LINE__, 1,
                       "the file '%s' cannot be opened for reading; the call of function "
                       "open64() failed: '%s'",
                       path.c_str(), errorText(errno));
      notifyFault(kCannotOpenFile, oneArgument(path));
      return 0;
    }
    if (r < 0) {
      // A file that cannot be read through is never taken as verified.
      reportToProtocol(document, log, __LINE__, 1,
                       errno == EINVAL || errno == EISDIR
                           ? "the file '%s' cannot be read; it is not a regular file: '%s'"
                           : "the file '%s' cannot be read; the call of function read() failed: "
                             "'%s'",
                       path.c_str(), errorText(errno));
      notifyFault(kCannotOpenFile, oneArgument(path));
      return 0;
    }
    // Cached before the comparisons; a mismatch returns at once anyway.
    sums[path] = crc;
    if (!valid) {
      reportToProtocol(document, log, __LINE__, 1,
                       "the checksum of file '%s' (%lu) wasn't equal to the given checksum (%s) "
                       "in COMMANDS file",
                       path.c_str(), static_cast<unsigned long>(crc), given.c_str());
      notifyFault(kChecksumError, oneArgument(path));
      return 0;
    }
    if (crc != expected) {
      reportToProtocol(document, log, __LINE__, 1,
                       "the checksum of file '%s' (%lu) wasn't equal to the given checksum (%lu) "
                       "in COMMANDS file",
                       path.c_str(), static_cast<unsigned long>(crc),
                       static_cast<unsigned long>(expected));
      notifyFault(kChecksumError, oneArgument(path));
      return 0;
    }
    // Only a path's first statement logs success; repeats served from the map stay silent.
    if (known == sums.end())
      log.msg(__LINE__, 9, "the CRC32-checksum of file '%s' (%lu) was successfully verified",
              path.c_str(), static_cast<unsigned long>(crc));
  }
  return 1;
}

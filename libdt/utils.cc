/*
 * File helpers built on descriptors: full reads and writes that log failures, whole-file copies
 * with or without fsync, appending a byte range of one file to another, and syncing the directory
 * that holds a path. Small parsers for a key-and-value line, an eight-digit date and an absolute
 * path follow. The copy and append functions share one pattern: open, check with fstat, allocate a
 * 64 KiB buffer, then loop utlRead and utlWrite, while FdGuard and BufGuard close and free on
 * every early return. These return 1 on success and 0 on failure; utlRead and utlWrite return byte
 * counts or -1.
 */
#include "libdt/utils.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libio/io.h"
#include "log/log.h"

namespace {

// Copies move 64 KiB a step: few system calls, and a kill leaves few torn
// pieces to look at.
constexpr int kStep = 64 * 1024;

// Owns a descriptor and the transfer buffer, so every path out of a copy
// closes and frees them.
struct FdGuard {
  // fd stays -1 until set. Code that closes the descriptor itself sets fd back to -1, so the
  // destructor does not close it a second time.
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

struct BufGuard {
  char* p = nullptr;
  ~BufGuard() { ::free(p); }
};

// The smaller of the file size and one step, taken once.
int stepFor(int64_t size) { return size < kStep ? static_cast<int>(size) : kStep; }

}  // namespace

int utlRead(int fd, char* buffer, int count) {
  LOG_SCOPE("(global)", "utlRead");
  log.msg(__LINE__, 9, "par:(fd=%d,char *cp, nbyte=%d)", fd, count);
  // A zero or negative count reads nothing and reports 0, the same value as end of file.
  if (count <= 0) return 0;
  ssize_t done = io::readFull(fd, buffer, static_cast<size_t>(count));
  if (done < 0) {
    log.msg(
        __LINE__, 1,
        "error in reading data from file; the call of function read(fd=%d,cp,nleft=%d) failed:%s",
        fd, count, strerror(errno));
    return -1;
  }
  return static_cast<int>(done);
}

int utlWrite(int fd, const char* buffer, int count) {
  LOG_SCOPE("(global)", "utlWrite");
  log.msg(__LINE__, 9, "par:(fd=%d,char *cp, nbyte=%d)", fd, count);
  // A count of zero or less writes nothing and is returned unchanged, so callers that test for < 0
  // treat it as success.
  if (count > 0 && !io::writeAll(fd, buffer, static_cast<size_t>(count))) {
    log.msg(__LINE__, 1,
            "can't write to file; the call of function write(fd=%d,cp,nleft=%d) failed:%s", fd,
            count, strerror(errno));
    return -1;
  }
  return count;
}

int utlCopy(const char* from, const char* to) {
  LOG_SCOPE("(global)", "utlCopy");
  log.msg(__LINE__, 8, "par:(from='%s',to='%s')", logStr(from), logStr(to));
  if (!from || !to) return 0;
  FdGuard in;
  in.fd = open(from, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    log.msg(__LINE__, 1, "can't open file '%s'; the system call open64('%s',O_RDONLY) failed:%s",
            from, from, strerror(errno));
    return 0;
  }
  struct stat status;
  if (fstat(in.fd, &status) != 0) {
    log.msg(__LINE__, 1,
            "can't access to file '%s'; the call of function stat64('%s',&status) failed:%s", from,
            from, strerror(errno));
    return 0;
  }
  // A directory opens for reading but cannot be read; find out before the
  // target is truncated.
  if (!S_ISREG(status.st_mode)) {
    log.msg(__LINE__, 1, "can't copy file '%s': it is not a regular file", from);
    return 0;
  }
  // Truncated, so that a shorter source leaves no old tail behind.
  FdGuard out;
  out.fd = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) {
    log.msg(__LINE__, 1,
            "can't open file '%s'; the system call open64('%s',O_WRONLY|O_CREAT|O_TRUNC,0666) "
            "failed:%s",
            to, to, strerror(errno));
    return 0;
  }
  // For a file under 64 KiB the read size is the file size. An empty file gives 0, so utlRead
  // returns 0 at once and the result is an empty target and success.
  int step = stepFor(status.st_size);
  BufGuard buf;
  // One byte more than a step is allocated; no read asks for more than kStep.
  buf.p = static_cast<char*>(malloc(kStep + 1));
  if (!buf.p) {
    log.msg(__LINE__, 1, "memory error; the system call malloc(%d) failed:%s", kStep,
            strerror(errno));
    return 0;
  }
  int n;
  // The loop ends at the first read of 0 (end of file) or -1. A write failure returns at once and
  // leaves the target truncated and partly written.
  while ((n = utlRead(in.fd, buf.p, step)) >= 1) {
    if (utlWrite(out.fd, buf.p, n) < 0) {
      log.msg(__LINE__, 5, "utlWrite(fd=%d,buf,size=%d) failed", out.fd, n);
      return 0;
    }
  }
  if (n < 0) {
    log.msg(__LINE__, 5, "utlRead(fd=%d,buf,size=%d) failed", in.fd, step);
    return 0;
  }
  // A failed write can first be reported by close, so its result is checked; fd is reset either
  // way because the descriptor is gone after close.
  if (close(out.fd) != 0) {
    out.fd = -1;
    log.msg(__LINE__, 1, "can't close file '%s': %s", to, strerror(errno));
    return 0;
  }
  out.fd = -1;
  return 1;
}

// The same steps as utlCopy, logged at level 3, except that the target is flushed with fsync
// before it is closed.
int utlCopyAndSync(const char* from, const char* to) {
  LOG_SCOPE("(global)", "utlCopyAndSync");
  log.msg(__LINE__, 9, "par:(from='%s',to='%s')", logStr(from), logStr(to));
  if (!from || !to) return 0;
  FdGuard in;
  in.fd = open(from, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    log.msg(__LINE__, 3, "can't open file '%s'; the system call open64('%s',O_RDONLY) failed:%s",
            from, from, strerror(errno));
    return 0;
  }
  struct stat status;
  if (fstat(in.fd, &status) != 0) {
    log.msg(__LINE__, 3,
            "can't access to file '%s'; the call of function stat64('%s',&status) failed:%s", from,
            from, strerror(errno));
    return 0;
  }
  if (!S_ISREG(status.st_mode)) {
    log.msg(__LINE__, 3, "can't copy file '%s': it is not a regular file", from);
    return 0;
  }
  FdGuard out;
  out.fd = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) {
    log.msg(__LINE__, 3,
            "can't open file '%s'; the system call "
            "open64('%s',O_WRONLY|O_CREAT|O_TRUNC|_O_BINARY,0666) failed: '%s'",
            to, to, strerror(errno));
    return 0;
  }
  int step = stepFor(status.st_size);
  BufGuard buf;
  buf.p = static_cast<char*>(malloc(kStep + 1));
  if (!buf.p) {
    log.msg(__LINE__, 3, "memory error; the system call malloc(%d) failed:%s", kStep,
            strerror(errno));
    return 0;
  }
  int n;
  while ((n = utlRead(in.fd, buf.p, step)) >= 1) {
    if (utlWrite(out.fd, buf.p, n) < 0) {
      log.msg(__LINE__, 3, "mWrite(fd=%d,buf,size=%d) failed", out.fd, n);
      return 0;
    }
  }
  // The input descriptor number is kept for the read-error message, which is written after the
  // input is closed.
  int inFd = in.fd;
  close(in.fd);
  in.fd = -1;
  // fsync runs before the read result is examined, so even after a failed read the bytes already
  // written are flushed.
  if (fsync(out.fd) != 0) {
    log.msg(__LINE__, 3, "can't synchronize file '%s'; the call of function fsync() failed:'%s'",
            to, strerror(errno));
    return 0;
  }
  int closed = close(out.fd);
  out.fd = -1;
  if (n < 0) {
    log.msg(__LINE__, 3, "mRead(fd=%d,buf,size=%d) failed", inFd, step);
    return 0;
  }
  if (closed != 0) {
    log.msg(__LINE__, 3, "can't close file '%s': %s", to, strerror(errno));
    return 0;
  }
  return 1;
}

int utlAppend(const char* from, const char* to, int64_t offset, int64_t length) {
  LOG_SCOPE("(global)", "utlAppend");
  log.msg(__LINE__, 8, "par:(from='%s',to='%s',offset=%" PRId64 ",len=%" PRId64 ")", logStr(from),
          logStr(to), offset, length);
  if (!from || !to) return 0;
  FdGuard in;
  in.fd = open(from, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    log.msg(__LINE__, 1, "can't open file '%s'; the system call open64('%s',O_RDONLY) failed:%s",
            from, from, strerror(errno));
    return 0;
  }
  FdGuard out;
  // Append mode makes every write land at the target's current end. The target is created if
  // missing, even when the range check below then fails.
  out.fd = open(to, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (out.fd < 0) {
    log.msg(__LINE__, 1,
            "can't open file '%s'; the system call open64('%s',O_WRONLY|O_CREAT|O_APPEND,0666) "
            "failed:%s",
            to, to, strerror(errno));
    return 0;
  }
  struct stat status;
  if (fstat(in.fd, &status) != 0) {
    log.msg(__LINE__, 1,
            "can't access file '%s'; the call of function stat64('%s',&status) failed:%s", from,
            from, strerror(errno));
    return 0;
  }
  // Comparing length with size - offset instead of offset + length with size avoids overflow,
  // because the earlier tests already hold offset between 0 and size. With size 100 and offset 90,
  // a length of 20 fails since 20 > 10, while a length of 10 appends the last ten bytes.
  int64_t size = status.st_size;
  // Negative or overflowing ranges are as invalid as ones past the end.
  if (offset < 0 || length < 0 || offset > size || length > size - offset) {
    log.msg(__LINE__, 1,
            "can't access all data from file '%s'; invalid parameters: file '%s': size=%" PRId64
            ", offset=%" PRId64 ", len=%" PRId64,
            from, from, size, offset, length);
    return 0;
  }
  if (lseek(in.fd, offset, SEEK_SET) < 0) {
    log.msg(__LINE__, 1,
            "can't set start position to read data from file '%s'; the call of function "
            "lseek64(fd_in,%" PRId64 ",SEEK_SET) failed:%s",
            from, offset, strerror(errno));
    return 0;
  }
  BufGuard buf;
  buf.p = static_cast<char*>(malloc(kStep + 1));
  if (!buf.p) {
    log.msg(__LINE__, 1, "memory error; the system call malloc(%d) failed:%s", kStep,
            strerror(errno));
    return 0;
  }
  // A zero length skips the loop and succeeds.
  int64_t left = length;
  while (left > 0) {
    int step = left < kStep ? static_cast<int>(left) : kStep;
    // A short read means the file shrank under us: as bad as a read error.
    if (utlRead(in.fd, buf.p, step) != step) {
      log.msg(__LINE__, 5, "utlRead(fd_in,buf,size=%d) failed", step);
      return 0;
    }
    // Bytes already appended stay in the target when a later step fails.
    if (utlWrite(out.fd, buf.p, step) < 0) {
      log.msg(__LINE__, 5, "utlWrite(fd_out,buf,size=%d) failed", step);
      return 0;
    }
    left -= step;
  }
  return 1;
}

// No link is made here: the file is copied with utlCopy and that result is returned. The errno in
// the first message is whatever errno held on entry.
int utlLinkOrCopy(const char* from, const char* to) {
  LOG_SCOPE("(global)", "utlLinkOrCopy");
  log.msg(__LINE__, 9, "par:(from='%s',to='%s')", logStr(from), logStr(to));
  log.msg(__LINE__, 9, "link(%s,%s) failed, so try to copy file:(%s)", logStr(from), logStr(to),
          strerror(errno));
  if (utlCopy(from, to)) {
    log.msg(__LINE__, 9, "copying file '%s' to '%s' succeeds", logStr(from), logStr(to));
    return 1;
  }
  log.msg(__LINE__, 5,
          "can't copy file from '%s' to '%s'; the call of function utlCopy('%s','%s') failed",
          logStr(from), logStr(to), logStr(from), logStr(to));
  return 0;
}

int utlSyncDirectory(const char* path) {
  LOG_SCOPE("(global)", "utlSyncDirectory");
  log.msg(__LINE__, 9, "par:(path='%s')", logStr(path));
  if (!path) return 0;
  String dir = path;
  // The directory is everything before the last slash: a/b/c gives a/b, a/b/ gives a/b, file gives
  // . and /file gives /.
  size_t slash = dir.find_last_of('/');
  if (slash == String::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir.resize(slash);
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    log.msg(__LINE__, 3, "can't open directory '%s' to synchronize it: %s", dir.c_str(),
            strerror(errno));
    return 0;
  }
  int rc = fsync(fd);
  // errno is saved before close, which could overwrite it.
  int err = errno;
  close(fd);
  // Some file systems cannot sync a directory at all; nothing more to do.
  if (rc != 0 && err != EINVAL) {
    log.msg(__LINE__, 3,
            "can't synchronize directory '%s'; the call of function fsync() failed:'%s'",
            dir.c_str(), strerror(err));
    return 0;
  }
  return 1;
}

int getKeyAndVal(const String& line, String& key, String& value) {
  LOG_SCOPE("(global)", "getKeyAndVal");
  String cut = line;
  // CR is searched first, so a line containing a CR ends there even when an LF comes earlier; only
  // without a CR does the first LF end it.
  size_t end = cut.find('\r');
  if (end == String::npos) end = cut.find('\n');
  if (end != String::npos) cut.resize(end);
  if (cut.empty()) {
    key.clear();
    value.clear();
    log.msg(__LINE__, 9, "String is <= 0: ");
    return 0;
  }
  // last holds the index of the first word's final character. gap starts at 1 and grows by one for
  // each blank after that word, so last + gap is the index where the value begins.
  long last = -1;
  size_t gap = 1;
  bool keySet = false;
  for (size_t i = 0; i < cut.size(); ++i) {
    char c = cut[i];
    if (c != ' ' && c != '\t') {
      if (keySet) break;
      last = static_cast<long>(i);
    } else if (last >= 0) {
      if (!keySet) {
        key = cut.substr(0, static_cast<size_t>(last) + 1);
        keySet = true;
      }
      ++gap;
    }
  }
  // gap stays 1 when no blank follows the first word, as for ABC or for a line of blanks only; the
  // whole cut text then becomes the key.
  if (gap == 1) {
    log.msg(__LINE__, 9, "no white-space found: '%s'", cut.c_str());
    key = cut;
    value.clear();
    log.msg(__LINE__, 9, "key:'%s', value:'%s' ", key.c_str(), value.c_str());
    return 1;
  }
  // Example: KEY, TAB, VAL gives last = 2 and gap = 2, so the value starts at index 4 and is VAL.
  // When only blanks follow the key, the value is empty.
  value = cut.substr(static_cast<size_t>(last) + gap);
  log.msg(__LINE__, 9, "Parsing string %s with length %dkey:'%s', value:'%s'", cut.c_str(),
          static_cast<int>(cut.size()), key.c_str(), value.c_str());
  return 1;
}

namespace {

// The decimal value of the leading digits of `s` (0 when there are none).
int leadingNumber(const String& s) {
  // The loop stops at the first non-digit; callers pass at most four characters, so the value
  // stays below 10000.
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A start past the end gives an empty string instead of throwing, so a missing field reads as 0.
String part(const String& s, size_t from, size_t n) {
  return from < s.size() ? s.substr(from, n) : String();
}

}  // namespace

int validateDate(const String& date) {
  LOG_SCOPE("(global)", "validateDate");
  log.msg(__LINE__, 9, "par:(date='%s')", date.c_str());
  // The text is read as YYYYMMDD by position. A short or non-numeric month or day becomes 0 and
  // fails its check.
  int year = leadingNumber(part(date, 0, 4));
  int month = leadingNumber(part(date, 4, 2));
  int day = leadingNumber(part(date, 6, 2));
  // Gregorian leap rule: 2000 and 2024 are leap years and 1900 is not, so 19000229 is rejected and
  // 20000229 accepted.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) {
    log.msg(__LINE__, 2, "\n    error in date: month must be between 01 and 12 (month is %d)",
            month);
    return 0;
  }
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) {
    log.msg(__LINE__, 2,
            "\n    error in date: month %d of year %d consists of %d days.\n    therefore day must "
            "be between 01 and %d (day is %d)",
            month, year, days, days, day);
    return 0;
  }
  return 1;
}

bool isAbsolutePath(const char* path) {
  LOG_SCOPE("(global)", "isAbsolutePath");
  if (!path || !path[0]) return false;
  // A leading slash or backslash counts as absolute, and so does a colon as the second character,
  // as in C:x. Reading path[1] stays inside the string because path[0] is not NUL.
  return path[0] == '/' || path[0] == '\\' || path[1] == ':';
}

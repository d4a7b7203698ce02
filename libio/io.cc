/*
 * Wraps the system calls for opening, reading, writing and syncing so that callers get whole
 * transfers. Each loop repeats after EINTR and after short counts. Every failure returns with
 * errno as the failing call left it, even when a close follows. readFile builds on readFull, and
 * syncParentDirectory builds on openFile and syncClose.
 */
#include "libio/io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace io {

int openFile(const char* path, int flags, mode_t mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool syncClose(int fd) {
  // EINVAL and EROFS mean the descriptor cannot be synced, as with a pipe, so it is simply closed;
  // any other fsync error is kept in errno across the close.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  return ::close(fd) == 0;
}

bool syncParentDirectory(const char* path) {
  if (!path || !*path) {
    errno = EINVAL;
    return false;
  }
  std::string dir = path;
  size_t slash = dir.find_last_of('/');
  // "/a/b" gives "/a", "/f" gives "/", and a bare "f" gives ".".
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int fd = openFile(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  return syncClose(fd);
}

bool writeAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes 0 bytes would loop forever, so it becomes a failure with EIO.
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool pwriteAll(int fd, const void* data, size_t length, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t readFull(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int64_t preadFull(int fd, void* data, size_t length, int64_t offset) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < length) {
    // Each retry reads at the starting offset plus the bytes already read, so the descriptor's
    // file position is neither used nor moved.
    ssize_t n =
        ::pread(fd, p + done, length - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool readFile(const std::string& path, size_t maxSize, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = readFull(fd, buffer, sizeof buffer);
    // The size is checked before appending: a 10-byte file with maxSize 9 fails with EFBIG. errno
    // is saved before close can change it.
    if (n < 0 || out->size() + static_cast<size_t>(n) > maxSize) {
      int error = n < 0 ? errno : EFBIG;
      ::close(fd);
      errno = error;
      return false;
    }
    out->append(buffer, static_cast<size_t>(n));
    // A chunk shorter than the 64 KiB buffer means readFull reached the end; an exact multiple of
    // 64 KiB takes one more read, which returns 0.
    if (static_cast<size_t>(n) < sizeof buffer) break;
  }
  ::close(fd);
  return true;
}

void wipe(void* data, size_t length) { explicit_bzero(data, length); }

}  // namespace io

// Remote file access. Local paths go straight to the operating system;
// "host:/path" names are for the remote client, which this build lacks.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libdsrpc/dsrpc.h"

namespace {

// "host:/path": a host name of at least two characters (so that "C:/x"
// stays local) made of letters, digits, '.', '-' and '_', then ":/".
bool isRemote(const char* path) {
  const char* colon = strchr(path, ':');
  if (!colon || colon[1] != '/' || colon - path < 2) return false;
  for (const char* p = path; p < colon; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int nfsStat(const char* path, int64_t* size) {
  if (!path || !size) {
    errno = EINVAL;
    return -1;
  }
  if (isRemote(path)) {
    errno = ENOSYS;
    return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  *size = static_cast<int64_t>(st.st_size);
  return 0;
}

int nfsOpen(const char* path, int flags, int mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  if (isRemote(path)) {
    errno = ENOSYS;
    return -1;
  }
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t nfsWrite(int fd, const void* buffer, size_t len) {
  const char* p = static_cast<const char*>(buffer);
  size_t left = len;
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(len);
}

int nfsClose(int fd) {
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return close(fd);
}

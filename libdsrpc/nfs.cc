// File access of the archive client. Every name is a local path, served by
// the operating system; no remote host syntax is recognised.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libdsrpc/dsrpc.h"
#include "libio/io.h"

int nfsStat(const char* path, int64_t* size) {
  if (!path || !size) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  *size = static_cast<int64_t>(st.st_size);
  return 0;
}

int nfsOpen(const char* path, int flags, int mode) {
  return io::openFile(path, flags, static_cast<mode_t>(mode));
}

ssize_t nfsWrite(int fd, const void* buffer, size_t len) {
  return io::writeAll(fd, buffer, len) ? static_cast<ssize_t>(len) : -1;
}

int nfsClose(int fd) { return io::syncClose(fd) ? 0 : -1; }

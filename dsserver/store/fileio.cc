/*
 * Wraps the POSIX calls of the store. Durable writes follow the order write, syncFd, rename,
 * syncDir. Each fsync here passes through syncFd, so its time reaches the sink set by
 * setSyncMetrics. Failures come back as false, with errno kept from the call that failed.
 */
#include "dsserver/store/fileio.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace fileio {

std::string errnoText() { return strerror(errno); }

bool copyRange(int in, int64_t inOffset, int out, int64_t length) {
  char buffer[65536];
  while (length > 0) {
    size_t want =
        length < static_cast<int64_t>(sizeof buffer) ? static_cast<size_t>(length) : sizeof buffer;
    int64_t n = preadFull(in, buffer, want, inOffset);
    if (n <= 0) {
      // A read of zero bytes means the source is shorter than length. Read itself set no error, so
      // EIO marks the failure.
      if (n == 0) errno = EIO;
      return false;
    }
    if (!writeAll(out, buffer, static_cast<size_t>(n))) return false;
    inOffset += n;
    length -= n;
  }
  return true;
}

namespace {

std::atomic<StoreMetrics*> g_syncMetrics{nullptr};

}  // namespace

void setSyncMetrics(StoreMetrics* sink) { g_syncMetrics = sink; }

bool syncFd(int fd) {
  auto start = std::chrono::steady_clock::now();
  bool ok = ::fsync(fd) == 0;
  // errno is saved before the metric is reported, because reporting could change it.
  int saved = errno;
  StoreMetrics::orNone(g_syncMetrics)
      ->observeFsync(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  errno = saved;
  return ok;
}

void startWriteback(int fd, int64_t offset, int64_t length) {
  ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

bool syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = syncFd(fd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool readSmallFile(const std::string& path, size_t maxSize, std::string* out) {
  return io::readFile(path, maxSize, out);
}

bool replaceFile(const std::string& tmpDir, const std::string& dir, const std::string& name,
                 const std::string& content, const struct stat* like) {
  std::string tmp = tmpDir + "/f-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = true;
  // The owner is set before the mode. The mode is masked to 07777 to keep the permission and
  // special bits of the file being replaced.
  if (like)
    ok = ::fchown(fd, like->st_uid, like->st_gid) == 0 && ::fchmod(fd, like->st_mode & 07777) == 0;
  ok = ok && writeAll(fd, content.data(), content.size()) && syncFd(fd);
  // close can still report a failed write, so its result counts only while every step before it
  // succeeded.
  if (ok)
    ok = ::close(fd) == 0;
  else
    ::close(fd);
  if (ok) ok = ::rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0;
  if (!ok) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  // The rename is durable only once the directory that holds the new entry is synced.
  return syncDir(dir);
}

bool makeDirs(const std::string& path) {
  if (isDir(path)) return true;
  size_t slash = path.find_last_of('/');
  // For 'a' the parent is '.', for '/a' it is '/', and for 'x/y/z' it is 'x/y', which the
  // recursion makes first.
  std::string parent =
      slash == std::string::npos || slash == 0 ? (slash == 0 ? "/" : ".") : path.substr(0, slash);
  if (!makeDirs(parent)) return false;
  // EEXIST covers a concurrent creator. The parent is still synced so that the entry is durable.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return syncDir(parent);
}

bool removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (!listDir(path, &names)) return false;
    bool ok = true;
    // Keeps going after a child fails, so that as much as possible is removed, but still reports
    // the failure.
    for (const auto& n : names) ok = removeTree(path + "/" + n) && ok;
    return ::rmdir(path.c_str()) == 0 && ok;
  }
  return ::unlink(path.c_str()) == 0;
}

bool listDir(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names->push_back(e->d_name);
  }
  ::closedir(d);
  return true;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat counts a dangling symlink as existing, whereas isDir follows links.
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace fileio

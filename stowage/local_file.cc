/*
 * Decides whether a file that a statement names may be read, and opens it so that a file swapped
 * in after the check is refused. checkFile resolves the name with realpath, requires it to lie in
 * one of the roots that makeFileRules resolved, and rejects protected files by device and inode.
 * openChecked then walks the resolved path from "/" one directory at a time without following
 * links, and compares the opened file with the checked one. Each refusal in openChecked returns -1
 * through refuse, which sets both the verdict and errno; verdictText words the verdicts, and
 * fileChanged and descriptorPath serve whoever reads the open descriptor.
 */
#include "stowage/local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The resolved form of `path`, or empty (errno set).
std::string resolve(const std::string& path) {
  // An empty path is refused with ENOENT before realpath sees it.
  if (path.empty()) {
    errno = ENOENT;
    return std::string();
  }
  // With a null buffer realpath allocates the result, freed below; it follows every link, removes
  // "." and "..", and fails for a missing file.
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return std::string();
  std::string resolved = real;
  free(real);
  return resolved;
}

// Hard links share device and inode, so a protected file reached under another name still matches.
bool sameFile(const FileId& a, const FileId& b) { return a.dev == b.dev && a.ino == b.ino; }

FileId idOf(const struct stat& st) {
  FileId id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return id;
}

bool isProtected(const FileRules& rules, const FileId& id) {
  for (const FileId& p : rules.protectedFiles)
    if (sameFile(p, id)) return true;
  return false;
}

// `resolved` is `root` or lies below it.
bool below(const std::string& resolved, const std::string& root) {
  // Without this case "/" would contain nothing: for "/etc" the character after the one-byte
  // prefix is 'e', not '/'.
  if (root == "/") return true;
  // The prefix must end at a path boundary: root "/tmp/doc" holds "/tmp/doc/a" but not
  // "/tmp/doc2/x", where '2' follows the prefix.
  return resolved.compare(0, root.size(), root) == 0 &&
         (resolved.size() == root.size() || resolved[root.size()] == '/');
}

int refuse(FileVerdict v, int error, FileVerdict* verdict) {
  *verdict = v;
  errno = error;
  return -1;
}

}  // namespace

FileRules makeFileRules(const std::string& docDir, const std::vector<std::string>& allowedDirs,
                        const std::vector<std::string>& protectedPaths) {
  FileRules rules;
  // The document directory is always a candidate; allowed entries count only when absolute.
  std::vector<std::string> dirs{docDir};
  for (const std::string& d : allowedDirs)
    if (!d.empty() && d[0] == '/') dirs.push_back(d);
  for (const std::string& d : dirs) {
    std::string root = resolve(d);
    struct stat st;
    // An entry that does not resolve or is no directory is dropped without a message.
    if (!root.empty() && stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      rules.roots.push_back(root);
  }
  for (const std::string& p : protectedPaths) {
    struct stat st;
    // stat follows links, so the id is that of the target; a protected path that does not exist
    // adds nothing.
    if (!p.empty() && stat(p.c_str(), &st) == 0) rules.protectedFiles.push_back(idOf(st));
  }
  return rules;
}

std::vector<std::string> splitDirList(const char* text) {
  std::vector<std::string> dirs;
  if (!text) return dirs;
  std::string all = text;
  size_t start = 0;
  while (start < all.size()) {
    // Example: "/a,,/b " yields "/a" and "/b"; the empty pieces between adjacent separators are
    // skipped below.
    size_t end = all.find_first_of(",: \t\r\n", start);
    if (end == std::string::npos) end = all.size();
    if (end > start) dirs.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

FileVerdict checkFile(const FileRules& rules, const std::string& path, CheckedFile* file) {
  *file = CheckedFile();
  file->resolved = resolve(path);
  if (file->resolved.empty()) return FileVerdict::kUnresolved;
  struct stat st;
  if (stat(file->resolved.c_str(), &st) != 0) return FileVerdict::kUnresolved;
  file->id = idOf(st);
  file->mode = st.st_mode;
  bool inside = false;
  for (const std::string& root : rules.roots) inside = inside || below(file->resolved, root);
  if (!inside) return FileVerdict::kOutside;
  // Location is checked first, so a protected file outside every root reports kOutside.
  if (isProtected(rules, file->id)) return FileVerdict::kProtected;
  return FileVerdict::kOk;
}

int openChecked(const FileRules& rules, const CheckedFile& file, FileVerdict* verdict) {
  // A FIFO or a device is never opened: its open may block or act.
  if (!S_ISREG(file.mode)) return refuse(FileVerdict::kNotRegular, EINVAL, verdict);
  const std::string& path = file.resolved;
  // The resolved path must be absolute and name something below "/".
  if (path.size() < 2 || path[0] != '/') return refuse(FileVerdict::kUnresolved, EINVAL, verdict);
  // Every step of the resolved path must still be a directory, never a
  // link: a link swapped in for one of them fails here.
  int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return refuse(FileVerdict::kUnresolved, errno, verdict);
  size_t start = 1;
  // Opens each directory before the last slash: for "/tmp/doc/a.txt" it opens "tmp" and "doc" and
  // leaves start at "a.txt".
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    std::string part = path.substr(start, slash - start);
    int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close can change it; the parent is closed at each step, so at most two
    // descriptors are open at once.
    int error = errno;
    close(dir);
    if (next < 0)
      return refuse(
          error == ELOOP || error == ENOTDIR ? FileVerdict::kReplaced : FileVerdict::kUnresolved,
          error, verdict);
    struct stat st;
    if (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
      close(next);
      return refuse(FileVerdict::kReplaced, ENOTDIR, verdict);
    }
    dir = next;
  }
  // O_NOFOLLOW refuses a final link with ELOOP, and O_NONBLOCK keeps a FIFO put there from
  // blocking the open.
  int fd =
      openat(dir, path.c_str() + start, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int error = errno;
  close(dir);
  if (fd < 0)
    return refuse(error == ELOOP ? FileVerdict::kReplaced : FileVerdict::kUnresolved, error,
                  verdict);
  struct stat st;
  FileVerdict v = FileVerdict::kOk;
  if (fstat(fd, &st) != 0) {
    error = errno;
    v = FileVerdict::kUnresolved;
  } else if (!sameFile(idOf(st), file.id)) {
    v = FileVerdict::kReplaced;
  } else if (!S_ISREG(st.st_mode)) {
    v = FileVerdict::kNotRegular;
  } else if (isProtected(rules, idOf(st))) {
    v = FileVerdict::kProtected;
  }
  if (v != FileVerdict::kOk) {
    close(fd);
    return refuse(v, error, verdict);
  }
  *verdict = FileVerdict::kOk;
  return fd;
}

int openStatementFile(const FileRules& rules, const std::string& path, CheckedFile* file,
                      FileVerdict* verdict) {
  *verdict = checkFile(rules, path, file);
  if (*verdict != FileVerdict::kOk) return -1;
  return openChecked(rules, *file, verdict);
}

std::string verdictText(FileVerdict verdict, const CheckedFile& file, int error) {
  switch (verdict) {
    case FileVerdict::kOk:
      return "can be read";
    case FileVerdict::kUnresolved:
      // Prints "NULL" when no errno is passed.
      return std::string("cannot be opened: '") + (error ? strerror(error) : "NULL") + "'";
    case FileVerdict::kOutside:
      return "lies outside the document directory and the allowed directories "
             "(STOWAGE_ALLOWED_DIRS); it resolves to '" +
             file.resolved + "'";
    case FileVerdict::kProtected:
      return "is a configuration file of this tool (its key file or a setup package)";
    case FileVerdict::kNotRegular:
      return "is not a regular file";
    case FileVerdict::kReplaced:
      return "was replaced while it was opened";
  }
  return "cannot be read";
}

bool fileChanged(const struct stat& before, const struct stat& after) {
  // Compares size, modification time and change time to the nanosecond, and treats a link count of
  // zero as a removed name; a same-size rewrite is caught by the times.
  return before.st_size != after.st_size || after.st_nlink == 0 ||
         before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
         before.st_mtim.tv_nsec != after.st_mtim.tv_nsec ||
         before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
         before.st_ctim.tv_nsec != after.st_ctim.tv_nsec;
}

std::string descriptorPath(int fd) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  struct stat open, named;
  // The /proc path is accepted only when it stats to the same file as the descriptor; when that
  // stat fails the result is empty.
  if (fstat(fd, &open) != 0 || stat(path.c_str(), &named) != 0) return std::string();
  if (!sameFile(idOf(open), idOf(named))) {
    errno = ENOENT;
    return std::string();
  }
  return path;
}

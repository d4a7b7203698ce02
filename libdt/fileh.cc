#include "libdt/fileh.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <memory>

#include "libdt/utils.h"
#include "log/log.h"

namespace {

void (*stepHook)(const char*) = nullptr;

void step(const char* name) {
  if (stepHook) stepHook(name);
}

// The stream mode of each open type; text and binary are the same here.
const char* modeOf(int type) {
  static const char* const kModes[] = {"r",  "r",  "w",  "w",  "a",  "a",
                                       "r+", "w+", "a+", "r+", "w+", "a+"};
  return kModes[type - 1];
}

// Every type that can change the file is flushed and synced on close.
bool canWrite(int type) { return type >= 3 && type <= 12; }

// Types that empty the file when they open it.
bool truncates(int type) { return type == 3 || type == 4 || type == 8 || type == 11; }

// Pure appends are collected and go out in one write on close, so a
// reader never sees part of what one open appended.
bool collects(int type) { return type == 5 || type == 6; }

String rewritePath(const String& backup);

constexpr int kPiece = 65535;

// Reads up to kPiece bytes, stopping after an LF. NUL bytes are data.
size_t readPiece(FILE* fp, char* buf) {
  size_t n = 0;
  while (n < kPiece) {
    int c = getc_unlocked(fp);
    if (c == EOF) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return n;
}

// Drops the rest of the current line, through its LF.
void skipToLineEnd(FILE* fp) {
  int c;
  while ((c = getc_unlocked(fp)) != EOF && c != '\n') {
  }
}

String rewritePath(const String& backup) { return backup + ".new"; }

}  // namespace

void setFileHStepHook(void (*hook)(const char* step)) { stepHook = hook; }

FileH::FileH(const String& fileName, const String& suffix) : fileName(fileName), suffix(suffix) {
  LOG_SCOPE("FileH", "FileH");
  log.msg(__LINE__, 9, "par:(fileName='%s',suffix='%s')", fileName.c_str(), suffix.c_str());
}

FileH::~FileH() {
  LOG_SCOPE("FileH", "~FileH");
  FileH::closeFile();
}

int FileH::openFile(int type, int quiet) {
  LOG_SCOPE("FileH", "openFile");
  log.msg(__LINE__, 9, "par:(type=%d,quiet=%d)", type, quiet);
  this->type = type;
  if (fp) {
    log.msg(__LINE__, quiet ? 9 : 3, "file '%s' is allready open", fileName.c_str());
    return isOpen;
  }
  if (type < 1 || type > 12) {
    log.msg(__LINE__, 2, "wrong type: %d", type);
    return 0;
  }
  // A file kept by a backup is never truncated in place: a rewrite goes to
  // a temporary file that replaces it on close.
  String path = fileName;
  if ((backupMade || replacesOnRewrite) && truncates(type)) {
    path = rewritePath(fileName + "." + suffix);
    replacePath = path;
  }
  fp = fopen(path.c_str(), modeOf(type));
  if (!fp) {
    int err = errno;
    log.msg(__LINE__, quiet ? 9 : 3, "cannot open file %s: errno=%s", path.c_str(), strerror(err));
    replacePath.clear();
    errno = err;  // for the caller's message
    return 0;
  }
  log.msg(__LINE__, 9, "open file '%s'", fileName.c_str());
  isOpen = 1;
  return 1;
}

int FileH::closeFile() {
  LOG_SCOPE("FileH", "closeFile");
  if (!fp) {
    log.msg(__LINE__, 9, "file '%s' is already closed", fileName.c_str());
    return 1;
  }
  int result = 1;
  if (canWrite(type)) {
    step("close:flush");
    bool flushed = fflush(fp) == 0;
    if (flushed && !pending.empty()) {
      step("close:append");
      flushed = utlWrite(fileno(fp), pending.data(), static_cast<int>(pending.size())) >= 0;
    }
    pending.clear();
    if (!flushed) {
      log.msg(__LINE__, 3, "can't fflush file %s; the call of function fflush() failed:'%s'",
              fileName.c_str(), strerror(errno));
      result = 0;
    } else {
      log.msg(__LINE__, 9, "fflush file %s; the call of function fflush() ", fileName.c_str());
    }
    step("close:fsync");
    if (fsync(fileno(fp)) != 0) {
      log.msg(__LINE__, 3, "can't synchronize file %s; the call of function fsync() failed:'%s'",
              fileName.c_str(), strerror(errno));
      result = 0;
    } else {
      log.msg(__LINE__, 9, "synchronize file %s; the call of function fsync() ", fileName.c_str());
    }
  }
  if (fclose(fp) != 0) {
    log.msg(__LINE__, 3, "can't close file %s; the call of function fclose() failed:'%s'",
            fileName.c_str(), strerror(errno));
    result = 0;
  } else {
    log.msg(__LINE__, 9, "closed file '%s'", fileName.c_str());
  }
  fp = nullptr;
  isOpen = 0;
  if (!replacePath.empty()) {
    // The rewrite is whole and on disk: only now does it take the file's
    // name, and the directory entry is synced before the close succeeds.
    String from = replacePath;
    replacePath.clear();
    step("close:rename");
    if (result && rename(from.c_str(), fileName.c_str()) != 0) {
      log.msg(__LINE__, 3, "can't rename file ; the call of function rename('%s','%s') failed:'%s'",
              from.c_str(), fileName.c_str(), strerror(errno));
      result = 0;
    }
    if (!result) {
      unlink(from.c_str());
    } else if (!utlSyncDirectory(fileName.c_str())) {
      result = 0;
    }
  }
  step("close:done");
  return result;
}

int FileH::writeToFile(const String& text) {
  LOG_SCOPE("FileH", "writeToFile");
  if (!fp) {
    log.msg(__LINE__, 3,
            "can't write string '%s' to file '%s'\n    because the file isn't open for writing.",
            text.c_str(), fileName.c_str());
    return 0;
  }
  if (collects(type)) {
    pending.append(text);
  } else if (!text.empty() && fwrite(text.data(), 1, text.size(), fp) != text.size()) {
    log.msg(__LINE__, 3, "can`t write string '%s' to '%s': errno = '%s'", text.c_str(),
            fileName.c_str(), strerror(errno));
    return 0;
  }
  log.msg(__LINE__, 9, "wrote string '%s' to file '%s'", text.c_str(), fileName.c_str());
  return 1;
}

int FileH::writeLineToFile(const String& line) {
  LOG_SCOPE("FileH", "writeLineToFile");
  if (!fp) {
    log.msg(__LINE__, 3,
            "can't write line '%s' to file '%s'\n    because the file isn't open for writing.",
            line.c_str(), fileName.c_str());
    return 0;
  }
  step("write:line");
  if (!writeToFile(line)) return 0;
  if (collects(type)) {
    pending.append("\n");
  } else if (fputc('\n', fp) == EOF) {
    log.msg(__LINE__, 3, "can`t write line feed to '%s': errno = '%s'", fileName.c_str(),
            strerror(errno));
    return 0;
  }
  return 1;
}

int FileH::readNextLine(String& line) {
  LOG_SCOPE("FileH", "readNextLine");
  line.clear();
  if (!fp) {
    log.msg(__LINE__, 3, "read from file <%s> to errno= %s ", fileName.c_str(), "file is not open");
    return -1;
  }
  if (!piece) piece.reset(new char[kPiece + 1]);
  size_t n = readPiece(fp, piece.get());
  if (n == 0) {
    if (!ferror(fp)) return 0;
    log.msg(__LINE__, 3, "read from file <%s> to errno= %s ", fileName.c_str(), strerror(errno));
    return -1;
  }
  for (;;) {
    const char* data = piece.get();
    const void* cr = memchr(data, '\r', n);
    if (cr) {
      line.append(data, static_cast<const char*>(cr) - data);
      // Whatever follows a CR up to the LF belongs to no line.
      if (data[n - 1] != '\n') skipToLineEnd(fp);
      log.msg(__LINE__, 9, "read line <%s>, from file ", line.c_str());
      return 1;
    }
    if (data[n - 1] == '\n') {
      line.append(data, n - 1);
      log.msg(__LINE__, 9, "read line <%s>, from file ", line.c_str());
      return 1;
    }
    line.append(data, n);
    if (feof(fp)) return 1;  // last line without line end
    log.msg(__LINE__, 9, "read partstr='%.*s' from File %s ", static_cast<int>(n), data,
            fileName.c_str());
    n = readPiece(fp, piece.get());
    if (n == 0) {
      if (ferror(fp)) {
        log.msg(__LINE__, 3, "read from file <%s> to errno= %s ", fileName.c_str(),
                strerror(errno));
        return -1;
      }
      // The last line ended exactly at a piece boundary: it is still a line.
      return 1;
    }
  }
}

namespace {

// The two names a FileH writes besides its file and its backup: the copy on
// its way to becoming the backup or the restored file, and a rewrite of
// the file on its way to replacing it. Both end with a rename, so the file
// and its backup are always whole.
String copyPath(const String& backup) { return backup + ".tmp"; }

// Puts a synced copy of `from` in place of `to` by renaming a temporary
// copy over it, then syncs the directory. `to` is never absent or cut.
bool replaceByCopy(const String& from, const String& to, const String& tmp, const char* stepCopied,
                   const char* stepRenamed) {
  LOG_SCOPE("(global)", "replaceByCopy");
  if (!utlCopyAndSync(from.c_str(), tmp.c_str())) {
    unlink(tmp.c_str());
    return false;
  }
  step(stepCopied);
  if (rename(tmp.c_str(), to.c_str()) != 0) {
    log.msg(__LINE__, 3, "can't rename file ; the call of function rename('%s','%s') failed:'%s'",
            tmp.c_str(), to.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  step(stepRenamed);
  return utlSyncDirectory(to.c_str()) != 0;
}

}  // namespace

int FileH::makeBackupCopy() {
  LOG_SCOPE("FileH", "makeBackupCopy");
  String backup = fileName + "." + suffix;
  if (backupMade) {
    log.msg(__LINE__, 9, "%s is allready copied", fileName.c_str());
    return 1;
  }
  if (fp) {
    log.msg(__LINE__, 3, "File '%s' is allready open, close it first", fileName.c_str());
    return 0;
  }
  struct stat status;
  if (stat(backup.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      int err = errno;
      log.msg(__LINE__, 3,
              "can't recover the document, because the system call stat64('%s',..) failed:'%s', "
              "errno=0 %d",
              fileName.c_str(), strerror(err), err);
      return 0;
    }
    // The backup is a synced copy that takes its name by a rename; the
    // file itself stays where it is, whole, all the time.
    if (stat(fileName.c_str(), &status) != 0) {
      log.msg(__LINE__, 3, "can't rename file ; the call of function rename('%s','%s') failed:'%s'",
              fileName.c_str(), backup.c_str(), strerror(errno));
      return 0;
    }
    step("backup:copy");
    if (!replaceByCopy(fileName, backup, copyPath(backup), "backup:copied", "backup:renamed")) {
      log.msg(__LINE__, 3, "utlCopyAndSync('%s','%s') failed", fileName.c_str(), backup.c_str());
      return 0;
    }
  } else if (!S_ISREG(status.st_mode)) {
    log.msg(__LINE__, 3, "can't use backup '%s' of file '%s': it is not a regular file",
            backup.c_str(), fileName.c_str());
    return 0;
  } else {
    // A backup left by an earlier run is the reference: the file goes back
    // to it before this run writes.
    step("backup:restore");
    if (!replaceByCopy(backup, fileName, copyPath(backup), "backup:copied", "backup:renamed")) {
      log.msg(__LINE__, 3, "utlCopyAndSync('%s','%s') failed", fileName.c_str(), backup.c_str());
      return 0;
    }
  }
  step("backup:done");
  backupMade = 1;
  log.msg(__LINE__, 8, "made backup from file '%s', backupfile: %s", fileName.c_str(),
          backup.c_str());
  return 1;
}

int FileH::recoverFromBackup() {
  LOG_SCOPE("FileH", "recoverFromBackup");
  String backup = fileName + "." + suffix;
  if (recoveryDone || backupMade) {
    log.msg(__LINE__, 9, "%s is allready recovered", fileName.c_str());
    return 1;
  }
  // Copies a killed run left behind never became anything: drop them.
  unlink(copyPath(backup).c_str());
  unlink(rewritePath(backup).c_str());
  struct stat status;
  if (stat(backup.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      log.msg(__LINE__, 9, "backup doesn't exist, no need for recovery");
      recoveryDone = 1;
      return 1;
    }
    int err = errno;
    log.msg(
        __LINE__, 3,
        "can't recover file '%s', because the system call stat64('%s',..) failed: '%s', errno: %d",
        fileName.c_str(), backup.c_str(), strerror(err), err);
    return 0;
  }
  if (!S_ISREG(status.st_mode)) {
    log.msg(__LINE__, 3, "can't recover file '%s' from '%s': it is not a regular file",
            fileName.c_str(), backup.c_str());
    return 0;
  }
  log.msg(__LINE__, 9, "recover %s is needed", fileName.c_str());
  step("recover:copy");
  if (!replaceByCopy(backup, fileName, copyPath(backup), "recover:copied", "recover:renamed")) {
    log.msg(__LINE__, 3, "utlCopyAndSync('%s','%s') failed", fileName.c_str(), backup.c_str());
    return 0;
  }
  step("recover:done");
  backupMade = 1;
  recoveryDone = 1;
  restored = 1;
  log.msg(__LINE__, 8, "%s is now recovered from %s", fileName.c_str(), backup.c_str());
  return 1;
}

namespace {

// The mask of the permission bits the process creates files with, read
// once (the tool never changes it).
mode_t creationMask() {
  static const mode_t mask = [] {
    mode_t m = umask(022);
    umask(m);
    return m;
  }();
  return mask;
}

// Copies the first `length` bytes of `from` to the current end of `to`,
// in the kernel where the file system can, else through a bounded buffer.
// False (errno set) on a failure or when `from` is shorter.
bool copyPrefix(int from, int to, int64_t length) {
  off_t in = 0;
  while (in < length) {
    ssize_t n = copy_file_range(from, &in, to, nullptr, static_cast<size_t>(length - in), 0);
    if (n > 0) continue;
    if (n == 0) {
      errno = ENODATA;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    break;
  }
  std::unique_ptr<char[]> buffer;
  constexpr int64_t kBlock = 1 << 16;
  while (in < length) {
    if (!buffer) buffer.reset(new char[kBlock]);
    ssize_t n = pread(from, buffer.get(), static_cast<size_t>(std::min(kBlock, length - in)), in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENODATA;
      return false;
    }
    if (utlWrite(to, buffer.get(), static_cast<int>(n)) < 0) return false;
    in += n;
  }
  return true;
}

}  // namespace

int FileH::replaceAppending(int from, const String& lines) {
  LOG_SCOPE("FileH", "replaceAppending");
  log.msg(__LINE__, 9, "par:(from=%d,lines='%s')", from, lines.c_str());
  static const uid_t kUser = geteuid();
  static const gid_t kGroup = getegid();
  String tmp = rewritePath(fileName + "." + suffix);
  struct stat old;
  if (fstat(from, &old) != 0) {
    log.msg(__LINE__, 3, "can't access file '%s'; the call of function fstat() failed:'%s'",
            fileName.c_str(), strerror(errno));
    return 0;
  }
  const int64_t keep = old.st_size;
  // A last line without line end would swallow the first new line.
  char last = '\n';
  if (keep > 0 && !lines.empty() && pread(from, &last, 1, keep - 1) != 1) last = '\n';
  String tail = last == '\n' ? lines : "\n" + lines;
  // The new file is created here (a leftover of a killed run is removed
  // first), so it has the mode it was created with.
  step("replace:open");
  const mode_t mode = old.st_mode & 07777;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  if (fd < 0 && errno == EEXIST && unlink(tmp.c_str()) == 0)
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  if (fd < 0) {
    log.msg(__LINE__, 3, "cannot open file %s: errno=%s", tmp.c_str(), strerror(errno));
    return 0;
  }
  // The new file takes the old one's owner (where the process may give it)
  // and mode, so the pipeline and the other tools keep their access.
  bool chowned = old.st_uid != kUser || old.st_gid != kGroup;
  if (chowned && fchown(fd, old.st_uid, old.st_gid) != 0) {
    log.msg(__LINE__, 5, "file '%s' keeps the owner of this process: fchown() failed:'%s'",
            fileName.c_str(), strerror(errno));
  }
  // Only where the creation could not give the mode (the mask, bits
  // beyond 0777, or a change of owner, which clears some of them).
  const char* failed = nullptr;
  if ((chowned || ((mode & 0777) & ~creationMask()) != mode) && fchmod(fd, mode) != 0)
    failed = "fchmod";
  step("replace:copy");
  if (!failed && !copyPrefix(from, fd, keep)) failed = "copy";
  step("replace:write");
  if (!failed && !tail.empty() && utlWrite(fd, tail.data(), static_cast<int>(tail.size())) < 0)
    failed = "write";
  step("replace:fsync");
  if (!failed && fsync(fd) != 0) failed = "fsync";
  int err = errno;
  if (close(fd) != 0 && !failed) {
    failed = "close";
    err = errno;
  }
  step("replace:rename");
  if (!failed && rename(tmp.c_str(), fileName.c_str()) != 0) {
    failed = "rename";
    err = errno;
  }
  if (failed) {
    log.msg(__LINE__, 3, "can't replace file '%s' by '%s'; the call of function %s() failed:'%s'",
            fileName.c_str(), tmp.c_str(), failed, strerror(err));
    unlink(tmp.c_str());
    errno = err;  // for the caller's message
    return 0;
  }
  step("replace:renamed");
  if (!utlSyncDirectory(fileName.c_str())) return 0;
  step("replace:done");
  log.msg(__LINE__, 9, "replaced file '%s' (%lld bytes kept, %lu added)", fileName.c_str(),
          static_cast<long long>(keep), static_cast<unsigned long>(tail.size()));
  return 1;
}

int FileH::dropRestoredBackup() {
  LOG_SCOPE("FileH", "dropRestoredBackup");
  if (!restored) return 1;
  String backup = fileName + "." + suffix;
  step("backup:drop");
  if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
    log.msg(__LINE__, 3, "cannot unlink('%s') failed: %s", backup.c_str(), strerror(errno));
    return 0;
  }
  // The removal is on disk before the file changes: a crash can never
  // leave the backup beside a newer file, to be restored over it.
  if (!utlSyncDirectory(fileName.c_str())) return 0;
  restored = 0;
  log.msg(__LINE__, 8, "removed backup '%s', restored into '%s'", backup.c_str(), fileName.c_str());
  return 1;
}

bool FileH::operator==(const FileH& other) const {
  return fp == other.fp && type == other.type && fileName == other.fileName &&
         suffix == other.suffix && backupMade == other.backupMade &&
         recoveryDone == other.recoveryDone && isOpen == other.isOpen;
}

bool FileH::operator==(const String& name) const { return fileName == name; }

/*
 * Keeps the server's audit log in local files: each change becomes one hash-chained record line,
 * written under a mutex and then made durable with fdatasync. open runs start, which recovers the
 * record number and last hash from the live file, or from the newest rotated file, and cuts a torn
 * final line away with a record saying so. When the live file reaches the rotation size it is
 * renamed to a numbered name and a fresh file begins with a rotate record that continues the
 * chain. A failure that leaves the file in doubt sets failed_, after which append refuses every
 * change.
 */
#include "dsserver/audit/audit_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "dsserver/store/fileio.h"
#include "libdswire/digest.h"
#include "libdswire/wire.h"

namespace audit {

std::string rotatedName(const std::string& path, int64_t n) {
  char suffix[24];
  // %06lld pads to six digits: path audit.log and n 12 give audit.log.000012; numbers above 999999
  // simply grow longer.
  snprintf(suffix, sizeof suffix, ".%06lld", static_cast<long long>(n));
  return path + suffix;
}

std::vector<int64_t> rotatedNumbers(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> names;
  std::vector<int64_t> numbers;
  // A path whose only slash comes first gives an empty dir, listed as "/"; a directory that cannot
  // be listed yields no rotated numbers.
  if (!fileio::listDir(dir.empty() ? "/" : dir, &names)) return numbers;
  for (const auto& name : names) {
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.')
      continue;
    std::string digits = name.substr(base.size() + 1);
    int64_t n = 0;
    // A name counts only if rotatedName gives it back exactly, so audit.log.12 and
    // audit.log.0000012 are both skipped.
    if (digits.size() >= 6 && wire::parseInt64(digits, &n) && n > 0 &&
        rotatedName(path, n) == path.substr(0, path.size() - base.size()) + name)
      numbers.push_back(n);
  }
  // Directory order is not relied on; after sorting, back() is the newest rotated file.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

namespace {

// The longest record line: every field encoded at its longest.
constexpr size_t kMaxLine = 64 * 1024;

// The last line of the open file `fd` of `size` bytes, and where the bytes
// after the last line end begin (== size when the file ends in one).
bool readTail(int fd, int64_t size, std::string* lastLine, int64_t* tornAt) {
  // Only the last 2 * kMaxLine bytes are read, room for a whole last line plus a torn one as long
  // as no line is longer than kMaxLine.
  int64_t from = std::max<int64_t>(0, size - static_cast<int64_t>(2 * kMaxLine));
  std::string tail(static_cast<size_t>(size - from), '\0');
  if (!tail.empty() && !fileio::preadFull(fd, tail.data(), tail.size(), from)) return false;
  size_t end = tail.rfind('\n');
  if (end == std::string::npos) {
    if (from > 0) return false;  // no line end in the last 128 KiB: no record
    *tornAt = 0;
    lastLine->clear();
    return true;
  }
  *tornAt = from + static_cast<int64_t>(end) + 1;
  // For "r1\nr2\nxy" of 8 bytes, end is 5, tornAt 6, the earlier newline is at 2, so the last line
  // is "r2".
  size_t begin = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
  begin = begin == std::string::npos ? 0 : begin + 1;
  // A last line reaching back to the window's start might begin before it, so it is refused unless
  // the window starts at the file's start.
  if (begin == 0 && from > 0) return false;
  *lastLine = tail.substr(begin, end - begin);
  return true;
}

}  // namespace

}  // namespace audit

// The descriptor is held through shared_ptr so the sync callback can use it without the mutex
// while a rotation replaces file_; it closes when the last holder lets go.
struct AuditFile::File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

AuditFile::AuditFile(std::string path, int64_t rotateBytes)
    : path_(std::move(path)), rotateBytes_(rotateBytes), sync_([this](const std::string&) {
        std::shared_ptr<File> file;
        {
          std::lock_guard<std::mutex> guard(mutex_);
          if (failed_) {
            // errno is set so the caller's errnoText reports an error for a log that already
            // failed.
            errno = EIO;
            return false;
          }
          file = file_;
        }
        if (::fdatasync(file->fd) == 0) return true;
        int error = errno;
        std::lock_guard<std::mutex> guard(mutex_);
        failed_ = true;
        // errno is restored after locking so the caller's message reads the fdatasync error.
        errno = error;
        return false;
      }) {}

AuditFile::~AuditFile() = default;

std::unique_ptr<AuditFile> AuditFile::open(const std::string& path, int64_t rotateBytes,
                                           std::string* error) {
  std::unique_ptr<AuditFile> log(new AuditFile(path, rotateBytes));
  // A log whose start failed is discarded, so callers get either a started log or null with the
  // error.
  if (!log->start(error)) return nullptr;
  return log;
}

namespace {

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The number and hash of the last record of the closed file `path`.
bool lastRecordOf(const std::string& path, int64_t* number, std::string* hash, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = "cannot read audit log " + path + ": " + fileio::errnoText();
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::string line;
  int64_t tornAt = 0;
  audit::Record r;
  // The closed file must end exactly at a newline and its last line must parse; a torn tail here
  // is an error, since only the live file is cut.
  bool ok = audit::readTail(fd, st.st_size, &line, &tornAt) && tornAt == st.st_size &&
            audit::parseRecord(line, &r);
  ::close(fd);
  if (!ok) {
    *error = "audit log " + path + " does not end in a whole record (dsserver audit verify)";
    return false;
  }
  *number = r.number;
  *hash = r.hash;
  return true;
}

}  // namespace

// Opens (or creates) the live file; *fresh when it holds nothing yet.
bool AuditFile::openLive(bool* fresh, std::string* error) {
  auto file = std::make_shared<File>();
  // O_APPEND puts every write at the end; the directory sync keeps a newly created file across a
  // crash.
  file->fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  struct stat st;
  if (file->fd < 0 || fstat(file->fd, &st) != 0 || !fileio::syncDir(dirOf(path_))) {
    *error = "cannot open audit log " + path_ + ": " + fileio::errnoText();
    return false;
  }
  file_ = file;
  size_ = st.st_size;
  *fresh = size_ == 0;
  return true;
}

bool AuditFile::start(std::string* error) {
  if (!fileio::makeDirs(dirOf(path_))) {
    *error = "cannot make the directory of audit log " + path_ + ": " + fileio::errnoText();
    return false;
  }
  std::vector<int64_t> rotated = audit::rotatedNumbers(path_);
  // 0 means no rotated file exists yet.
  lastRotated_ = rotated.empty() ? 0 : rotated.back();
  bool fresh = false;
  if (!openLive(&fresh, error)) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (fresh) {
    number_ = 0;
    last_ = audit::kNoHash;
    if (lastRotated_ == 0) return true;
    // A rotation that stopped after the rename: start the new file here.
    std::string previous = audit::rotatedName(path_, lastRotated_);
    if (!lastRecordOf(previous, &number_, &last_, error)) return false;
    // The rotate record takes the previous file's last number and hash, so the chain runs on
    // across the two files.
    return writeLocked({{"action", "rotate"}, {"previous", baseOf(previous)}}, error) &&
           syncCurrent(error);
  }
  std::string line;
  int64_t tornAt = 0;
  audit::Record r;
  // An empty last line, from a file holding only a torn fragment, restarts the numbering at 0 with
  // no previous hash.
  if (!audit::readTail(file_->fd, size_, &line, &tornAt) ||
      (!line.empty() && !audit::parseRecord(line, &r))) {
    *error = "audit log " + path_ + ": the last record is damaged (dsserver audit verify)";
    return false;
  }
  number_ = line.empty() ? 0 : r.number;
  last_ = line.empty() ? audit::kNoHash : r.hash;
  if (tornAt == size_) return true;
  // A record cut short by a crash: it was never acknowledged. Cut it away
  // and record that, with what was cut.
  std::string torn(static_cast<size_t>(size_ - tornAt), '\0');
  // The torn bytes are read before truncating so their size and SHA-256 can go into the
  // cut-torn-record record.
  if (!fileio::preadFull(file_->fd, torn.data(), torn.size(), tornAt) ||
      ::ftruncate(file_->fd, tornAt) != 0 || ::fdatasync(file_->fd) != 0) {
    *error = "audit log " + path_ + ": cannot cut the torn last record: " + fileio::errnoText();
    return false;
  }
  size_ = tornAt;
  Sha256 sha;
  sha.update(torn.data(), torn.size());
  return writeLocked({{"action", "cut-torn-record"},
                      {"size", std::to_string(torn.size())},
                      {"sha256", sha.finish()}},
                     error) &&
         syncCurrent(error);
}

bool AuditFile::syncCurrent(std::string* error) {
  if (::fdatasync(file_->fd) == 0) return true;
  failed_ = true;
  *error = "cannot sync audit log " + path_ + ": " + fileio::errnoText();
  return false;
}

bool AuditFile::writeLocked(const std::vector<std::pair<std::string, std::string>>& fields,
                            std::string* error) {
  std::string line = audit::formatRecord(number_ + 1, audit::nowMs(), fields, last_);
  // The last 64 characters of the formatted line are the record's hash, which becomes the previous
  // hash of the next record.
  std::string hash = line.substr(line.size() - 64);
  line += '\n';
  if (!fileio::writeAll(file_->fd, line.data(), line.size())) {
    *error = "cannot write audit log " + path_ + ": " + fileio::errnoText();
    // Cut back to the last whole record; if even that fails, the file
    // cannot be trusted any more.
    if (::ftruncate(file_->fd, size_) != 0) failed_ = true;
    return false;
  }
  // Number, hash and size move only after a full write, so a failed write leaves the chain state
  // as it was.
  size_ += static_cast<int64_t>(line.size());
  ++number_;
  last_ = hash;
  return true;
}

bool AuditFile::rotateLocked(std::string* error) {
  // The new number follows the highest found at start or by earlier rotations, so an existing
  // rotated file is not overwritten.
  std::string next = audit::rotatedName(path_, lastRotated_ + 1);
  // The live file is synced before the rename so the rotated file holds every acknowledged record.
  if (!syncCurrent(error)) return false;
  if (::rename(path_.c_str(), next.c_str()) != 0 || !fileio::syncDir(dirOf(path_))) {
    *error = "cannot rotate audit log " + path_ + ": " + fileio::errnoText();
    failed_ = true;  // the live file may be gone: restart to sort it out
    return false;
  }
  ++lastRotated_;
  bool fresh = false;
  if (!openLive(&fresh, error)) {
    failed_ = true;
    return false;
  }
  // The rotate record is not synced here; append's sync after its event record covers both lines.
  return writeLocked({{"action", "rotate"}, {"previous", baseOf(next)}}, error);
}

bool AuditFile::append(const AuditEvent& e, std::string* error) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (failed_) {
      *error = "audit log " + path_ + " failed before; changes are refused until a restart";
      return false;
    }
    // Rotation is checked before writing, once the file has reached rotateBytes_, so a file can
    // pass that size by up to one record.
    if (size_ >= rotateBytes_ && !rotateLocked(error)) return false;
    if (!writeLocked(audit::eventFields(e), error)) return false;
  }
  // The sync runs after the mutex is released, so other appends can write meanwhile; an append
  // reports success only after its sync succeeded.
  if (!sync_.sync(path_)) {
    *error = "cannot sync audit log " + path_ + ": " + fileio::errnoText();
    return false;
  }
  return true;
}

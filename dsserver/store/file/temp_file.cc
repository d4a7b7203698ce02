#include "dsserver/store/file/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "dsserver/store/fileio.h"

namespace {

// A large upload's pages go to disk while more arrive, so that the commit's
// fsync does not write the whole file at the end.
constexpr int64_t kWritebackStep = 8 << 20;

}  // namespace

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool TempFile::create(const std::string& dir) {
  path_ = dir + "/w-XXXXXX";
  fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    path_.clear();
    return false;
  }
  return true;
}

bool TempFile::write(const char* data, size_t length) {
  if (!fileio::writeAll(fd_, data, length)) return false;
  size_ += static_cast<int64_t>(length);
  if (size_ - writebackFrom_ >= kWritebackStep) {
    fileio::startWriteback(fd_, writebackFrom_, size_ - writebackFrom_);
    writebackFrom_ = size_;
  }
  return true;
}

bool TempFile::sync() { return fileio::syncFd(fd_); }

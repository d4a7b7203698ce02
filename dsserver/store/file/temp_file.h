// A file in the file store's tmp/ that is removed when the object goes
// unless it was moved into place.
#ifndef STOWAGE_DSSERVER_TEMP_FILE_H_
#define STOWAGE_DSSERVER_TEMP_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool create(const std::string& dir);
  bool write(const char* data, size_t length);
  bool sync();
  // After the file was renamed away: nothing to remove any more.
  void forget() { path_.clear(); }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }
  // Number of bytes of the header at the start (component files).
  int64_t headerLength = 0;

 private:
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
  int64_t writebackFrom_ = 0;  // bytes before this were handed to writeback
};

#endif  // STOWAGE_DSSERVER_TEMP_FILE_H_

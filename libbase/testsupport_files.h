// File helpers shared by every test: whole-file reads and writes and
// temporary directories.
#ifndef STOWAGE_LIBBASE_TESTSUPPORT_FILES_H_
#define STOWAGE_LIBBASE_TESTSUPPORT_FILES_H_

#include <string>

namespace testsupport {

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);
// Replaces the content of a file.
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);
// A new empty directory below /tmp whose name starts with `prefix`; "" on
// failure.
std::string makeTempDir(const std::string& prefix);

// A temporary directory below /tmp, removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "stowagetest.");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Creates a subdirectory (and its parents); returns its path.
  std::string mkdir(const std::string& rel) const;

 private:
  std::string path_;
};

}  // namespace testsupport

#endif  // STOWAGE_LIBBASE_TESTSUPPORT_FILES_H_

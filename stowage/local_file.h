// The local files that COMMANDS statements name (COMP, COMP_TIMESTAMP_FILE,
// CRC32). A file must resolve, symbolic links followed, inside the document
// directory or inside a directory the operator allows, and must not be one
// of the tool's own configuration files (its key file, its setup packages).
//
// A file is opened by walking its resolved path from the root without
// following a symbolic link and without blocking, and the open file is
// compared (device and inode) with the one that was checked: a link or a
// file swapped in after the check is refused. Whoever reads the file reads
// that descriptor, or the path descriptorPath gives for it.
#ifndef STOWAGE_STOWAGE_LOCAL_FILE_H_
#define STOWAGE_STOWAGE_LOCAL_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

// A file by device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Where the files of one document may lie and which files never go out.
struct FileRules {
  std::vector<std::string> roots;      // resolved directories
  std::vector<FileId> protectedFiles;  // never read for a statement
};

// The rules of a document: `docDir` and the absolute `allowedDirs`,
// resolved (one that cannot be resolved is left out), and the ids of those
// `protectedPaths` that exist.
FileRules makeFileRules(const std::string& docDir, const std::vector<std::string>& allowedDirs,
                        const std::vector<std::string>& protectedPaths);

// The directories of a list separated by commas, colons or blanks.
std::vector<std::string> splitDirList(const char* text);

enum class FileVerdict {
  kOk,
  kUnresolved,  // it cannot be resolved or opened (errno tells why)
  kOutside,     // it lies outside every root
  kProtected,   // it is one of the protected files
  kNotRegular,  // a directory, FIFO, device or socket
  kReplaced,    // the path led elsewhere when it was opened
};

// A file as it was checked.
struct CheckedFile {
  std::string resolved;  // absolute, without links, "." or ".."
  FileId id;
  mode_t mode = 0;
};

// Resolves `path` and checks where it lies; opens nothing. Any type of
// file passes. kUnresolved leaves errno set.
FileVerdict checkFile(const FileRules& rules, const std::string& path, CheckedFile* file);

// Opens a checked regular file for reading; the descriptor, or -1 with
// *verdict (kNotRegular, kReplaced, kProtected, or kUnresolved with errno).
int openChecked(const FileRules& rules, const CheckedFile& file, FileVerdict* verdict);

// checkFile, then openChecked.
int openStatementFile(const FileRules& rules, const std::string& path, CheckedFile* file,
                      FileVerdict* verdict);

// Why a file was refused, completing "the file '<path>' ...": for example
// "lies outside the document directory and the allowed directories (it
// resolves to '/etc/shadow')". `error` is the errno of kUnresolved.
std::string verdictText(FileVerdict verdict, const CheckedFile& file, int error);

// A path that opens the very file of the open descriptor `fd`, whatever
// became of its name ("/proc/self/fd/<fd>"); empty when the system offers
// none (errno set).
std::string descriptorPath(int fd);

// The open file of `before` and `after` (two fstat calls) was written to,
// cut, renamed or removed between them.
bool fileChanged(const struct stat& before, const struct stat& after);

// Closes its descriptor when it goes.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

#endif  // STOWAGE_STOWAGE_LOCAL_FILE_H_

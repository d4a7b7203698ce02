// The low-level file layer every program shares: whole writes and reads
// that retry after EINTR and short counts, small whole files, and wiping
// secrets from memory. Failures leave errno set.
#ifndef STOWAGE_LIBIO_IO_H_
#define STOWAGE_LIBIO_IO_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace io {

// open(2) with O_CLOEXEC added, repeated after EINTR; the descriptor or -1.
int openFile(const char* path, int flags, mode_t mode);
// Makes the file's data durable (fsync; a descriptor that cannot be synced,
// such as a pipe or a read-only file system, is closed as it is) and closes
// it; false on an error (errno), the descriptor closed either way.
bool syncClose(int fd);
// Makes a rename or a new name in the directory holding `path` durable
// (fsync of that directory); false on an error (errno).
bool syncParentDirectory(const char* path);
// Writes all `length` bytes; false on an error (errno; EIO when the
// descriptor takes nothing).
bool writeAll(int fd, const void* data, size_t length);
// Writes all `length` bytes at `offset`.
bool pwriteAll(int fd, const void* data, size_t length, int64_t offset);
// Reads until `length` bytes or the end of the file; the count, or -1.
ssize_t readFull(int fd, void* data, size_t length);
// Reads until `length` bytes at `offset` or the end of the file; the count,
// or -1.
int64_t preadFull(int fd, void* data, size_t length, int64_t offset);
// The whole content of a file of at most `maxSize` bytes; false when it is
// missing, unreadable or larger (errno EFBIG).
bool readFile(const std::string& path, size_t maxSize, std::string* out);
// Overwrites `length` bytes with zeros in a way the compiler keeps.
void wipe(void* data, size_t length);

}  // namespace io

#endif  // STOWAGE_LIBIO_IO_H_

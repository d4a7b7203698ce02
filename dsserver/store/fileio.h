// Thin layer over the file system calls the store needs.
#ifndef STOWAGE_DSSERVER_FILEIO_H_
#define STOWAGE_DSSERVER_FILEIO_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <vector>
#include "dsserver/store/store_metrics.h"

#include "libio/io.h"

namespace fileio {

// Text of errno for messages.
std::string errnoText();
// Whole writes and reads (libio).
using io::preadFull;
using io::pwriteAll;
using io::writeAll;
// Copies length bytes from one descriptor (at inOffset) to the end of
// another.
bool copyRange(int in, int64_t inOffset, int out, int64_t length);
// fsync of an open file; every fsync of the store goes through here, so
// its latency shows in the metrics (setSyncMetrics).
bool syncFd(int fd);
// Where syncFd reports each fsync from now on (null: nowhere). Set once by
// the server before it starts work.
void setSyncMetrics(StoreMetrics* sink);
// Starts writing [offset, offset + length) of fd to disk and returns
// without waiting, so that a later syncFd has less left to do. Durability
// still needs syncFd; errors show there.
void startWriteback(int fd, int64_t offset, int64_t length);
// fsync of a directory, so renames and links in it are durable.
bool syncDir(const std::string& dir);
// Reads a small file whole; false when missing, unreadable or larger.
bool readSmallFile(const std::string& path, size_t maxSize, std::string* out);
// Replaces dir/name with content durably: a temporary file in tmpDir,
// fsync, rename, fsync of dir. The new file is readable by its owner only,
// or, given `like` (the status of the file it replaces), has that file's
// mode, owner and group.
bool replaceFile(const std::string& tmpDir, const std::string& dir, const std::string& name,
                 const std::string& content, const struct stat* like = nullptr);
// Creates a directory (and parents) if missing; syncs each parent it
// changed.
bool makeDirs(const std::string& path);
// Removes a file or a whole tree; true when nothing remains.
bool removeTree(const std::string& path);
// Names in a directory, without "." and "..".
bool listDir(const std::string& dir, std::vector<std::string>* names);
bool exists(const std::string& path);
bool isDir(const std::string& path);

}  // namespace fileio

#endif  // STOWAGE_DSSERVER_FILEIO_H_

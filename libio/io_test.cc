/*
 * Tests the io layer on pipes, where writes and reads move only part of the data at a time, and on
 * files in a fresh temporary directory. Each failure case also checks the errno the call leaves
 * behind.
 */
#include "libio/io.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "libbase/testsupport_files.h"

namespace {

TEST(Io, WholeReadsAndWritesOverPipesThatMoveLittleAtATime) {
  // A pipe takes at most its capacity per write, and gives what it holds.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string data(200000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The child writes 200000 bytes, more than a pipe holds at once, so writeAll must loop while the
  // parent drains the pipe; exit status 0 reports success.
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    _exit(io::writeAll(p[1], data.data(), data.size()) ? 0 : 1);
  }
  close(p[1]);
  // Asking for 10 bytes more than were sent shows that readFull stops at the end of the pipe once
  // the writer has exited.
  std::string back(data.size() + 10, '\0');
  EXPECT_EQ(io::readFull(p[0], back.data(), back.size()), static_cast<ssize_t>(data.size()));
  back.resize(data.size());
  EXPECT_EQ(back, data);
  close(p[0]);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST(Io, PositionedWritesAndReadsAndSmallFiles) {
  std::string dir = testsupport::makeTempDir("io");
  std::string path = dir + "/f";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(io::pwriteAll(fd, "0123456789", 10, 0));
  // This overwrites bytes 4 and 5, so the file becomes "0123ab6789".
  ASSERT_TRUE(io::pwriteAll(fd, "ab", 2, 4));
  char buffer[16] = {};
  EXPECT_EQ(io::preadFull(fd, buffer, sizeof buffer, 3), 7);  // stops at the end
  EXPECT_EQ(std::string(buffer, 7), "3ab6789");
  close(fd);

  std::string content;
  EXPECT_TRUE(io::readFile(path, 10, &content));
  EXPECT_EQ(content, "0123ab6789");
  // A limit one byte smaller than the 10-byte file fails with EFBIG.
  EXPECT_FALSE(io::readFile(path, 9, &content));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_FALSE(io::readFile(dir + "/missing", 10, &content));
  EXPECT_EQ(errno, ENOENT);

  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Writing to a descriptor opened read-only fails with EBADF.
  EXPECT_FALSE(io::writeAll(fd, "x", 1));
  EXPECT_EQ(errno, EBADF);
  close(fd);
}

TEST(Io, OpenedFilesAreClosedDurablyAndFailuresLeaveErrno) {
  std::string dir = testsupport::makeTempDir("io");
  std::string path = dir + "/f";
  int fd = io::openFile(path.c_str(), O_CREAT | O_RDWR | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // never leaks into a child
  ASSERT_TRUE(io::writeAll(fd, "abc", 3));
  EXPECT_TRUE(io::syncClose(fd));
  std::string content;
  ASSERT_TRUE(io::readFile(path, 10, &content));
  EXPECT_EQ(content, "abc");

  EXPECT_EQ(io::openFile((dir + "/missing/f").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(io::openFile(nullptr, O_RDONLY, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // A pipe cannot be synced; it is closed all the same.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // fsync on a pipe is refused, yet syncClose must still succeed; closing an end that is already
  // closed then fails with EBADF.
  EXPECT_TRUE(io::syncClose(p[1]));
  EXPECT_TRUE(io::syncClose(p[0]));
  EXPECT_FALSE(io::syncClose(p[0]));
  EXPECT_EQ(errno, EBADF);
}

// A new name is made durable through the directory that holds it.
TEST(Io, ParentDirectoryIsSynced) {
  std::string dir = testsupport::makeTempDir("io");
  EXPECT_TRUE(io::syncParentDirectory((dir + "/new-name").c_str()));
  // A bare name syncs the current directory.
  EXPECT_TRUE(io::syncParentDirectory("relative-name"));
  EXPECT_FALSE(io::syncParentDirectory((dir + "/missing/f").c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(io::syncParentDirectory(""));
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace

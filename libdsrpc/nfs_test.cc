/*
 * Exercises the nfs calls against real files in a fresh temporary directory per test: appending
 * pieces through repeated open, write and close, reading back the size, treating a "host:/path"
 * name as an ordinary relative path, and reporting failures through errno.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "libdsrpc/dsrpc.h"

namespace {

class Nfs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nfs_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    // A failed removal is ignored and does not fail the test.
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

// The archive client appends read pieces to a target file opened so.
TEST_F(Nfs, AppendsPiecesToAFileCreatedWithMode0666) {
  std::string path = dir_ + "/out";
  // With the mask cleared the file gets exactly the mode passed; under a usual 022 mask 0666 would
  // become 0644 and the mode check below would fail.
  mode_t old = umask(0);
  for (const char* piece : {"first ", "second"}) {
    int fd = nfsOpen(path.c_str(), O_CREAT | O_RDWR | O_APPEND, 0666);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(nfsWrite(fd, piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
    ASSERT_EQ(nfsClose(fd), 0);
  }
  umask(old);
  EXPECT_EQ(read(path), "first second");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  int64_t size = -1;
  ASSERT_EQ(nfsStat(path.c_str(), &size), 0);
  // Six bytes from each piece: "first " and "second".
  EXPECT_EQ(size, 12);
}

TEST_F(Nfs, EveryNameIsALocalPath) {
  // A name that looks like "host:/path" is a relative local path.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The directory makes "host:/file" resolve to a file inside it, relative to the working
  // directory set just above.
  ASSERT_EQ(mkdir("host:", 0755), 0);
  int fd = nfsOpen("host:/file", O_CREAT | O_RDWR | O_APPEND, 0666);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(nfsWrite(fd, "x", 1), 1);
  ASSERT_EQ(nfsClose(fd), 0);
  int64_t size = 0;
  ASSERT_EQ(nfsStat("host:/file", &size), 0);
  EXPECT_EQ(size, 1);
}

TEST_F(Nfs, FailuresSetErrno) {
  int64_t size = 0;
  errno = 0;
  EXPECT_EQ(nfsStat((dir_ + "/missing").c_str(), &size), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(nfsOpen((dir_ + "/no/such/dir").c_str(), O_CREAT | O_RDWR, 0666), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(nfsWrite(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  // Here errno comes from nfsStat's own null check, not from a system call.
  EXPECT_EQ(nfsStat(nullptr, &size), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace

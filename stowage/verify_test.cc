/*
 * Unit tests fixing, case by case, the parsing rules of expectedSize and expectedChecksum;
 * fileChecksum's CRC-32 on empty, known and multi-chunk files and its codes for missing, directory
 * and FIFO paths; and that sentChecksum accepts a recorded file only while every compared stat
 * field is identical. FileChecksumTest gives each test a fresh temporary directory and removes it
 * afterwards.
 */
#include "stowage/verify.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string>

namespace {

TEST(ExpectedSize, ReadLikeStrtollWithBaseZero) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"4096", 4096},
      {"010", 8},
      {"0x10", 16},
      {"0X1f", 31},
      {"  +12", 12},
      {"-3", -3},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"0", 0},
      {"099", 0},                           // octal stops at the 9
      {"99999999999999999999", LLONG_MAX},  // saturates, never wraps to a small size
  };
  for (const Case& c : cases) EXPECT_EQ(expectedSize(c.text), c.value) << c.text;
}

// "0x1f" is accepted as 0 because decimal parsing stops at the 'x'; 4294967295 is the largest
// accepted value and one more fails.
TEST(ExpectedChecksum, DecimalOnlyAndWithin32Bits) {
  struct Case {
    const char* text;
    int valid;
    uint32_t value;
  } cases[] = {
      {"3421780262", 1, 3421780262u},
      {" +17", 1, 17},
      {"0x1f", 1, 0},  // leading "0" only
      {"12abc", 1, 12},
      {"4294967295", 1, 4294967295u},
      {"4294967296", 0, 0},
      {"-1", 0, 0},
      {"abc", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(expectedChecksum(c.text, &v), c.valid) << c.text;
    // Value is checked only when valid, since a failed parse leaves it untouched.
    if (c.valid) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

class FileChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created directory's path.
    char tmpl[] = "/tmp/verifytestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(FileChecksumTest, MatchesZlibOverChunkBoundaries) {
  // Starting at 1 shows that fileChecksum actually writes the 0 for an empty file.
  uint32_t crc = 1;
  EXPECT_EQ(fileChecksum(write("empty", "").c_str(), &crc), 1);
  EXPECT_EQ(crc, 0u);
  EXPECT_EQ(fileChecksum(write("check", "123456789").c_str(), &crc), 1);
  // The well-known CRC-32 check value for "123456789".
  EXPECT_EQ(crc, 0xCBF43926u);

  std::string big;
  // Three full chunks plus 17 bytes force a short final read; the varying pattern makes a lost or
  // repeated chunk change the sum.
  for (int i = 0; i < 65536 * 3 + 17; ++i) big += static_cast<char>(i * 7 + (i >> 9));
  uLong expected = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(big.data()),
                         static_cast<uInt>(big.size()));
  EXPECT_EQ(fileChecksum(write("big", big).c_str(), &crc), 1);
  EXPECT_EQ(crc, static_cast<uint32_t>(expected));
}

TEST_F(FileChecksumTest, UnopenableAndUnreadableFilesAreTold) {
  uint32_t crc = 0;
  // A missing file fails at open, giving 0 with open's errno.
  EXPECT_EQ(fileChecksum((dir_ + "/missing").c_str(), &crc), 0);
  EXPECT_EQ(errno, ENOENT);
  // A directory opens but cannot be read: never a checksum of nothing.
  EXPECT_EQ(fileChecksum(dir_.c_str(), &crc), -1);
  EXPECT_EQ(errno, EISDIR);
  // A FIFO without a writer is refused at once instead of blocking.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(fileChecksum(fifo.c_str(), &crc), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileChecksumTest, ASentFileCountsOnlyWhileItIsUnchanged) {
  struct stat sent;
  ASSERT_EQ(stat(write("sent", "data").c_str(), &sent), 0);
  // 42 is a marker, not the data's CRC, so a match proves the recorded value is returned without
  // reading.
  SentFiles files = {{sent, 42}};
  uint32_t crc = 0;
  EXPECT_TRUE(sentChecksum(files, sent, &crc));
  EXPECT_EQ(crc, 42u);
  // Any sign of another file, or of a change since the send, means the
  // file is read again.
  void (*const changes[])(struct stat*) = {
      [](struct stat* s) { s->st_dev += 1; },
      [](struct stat* s) { s->st_ino += 1; },
      [](struct stat* s) { s->st_size += 1; },
      [](struct stat* s) { s->st_mtim.tv_sec += 1; },
      [](struct stat* s) { s->st_mtim.tv_nsec ^= 1; },
      [](struct stat* s) { s->st_ctim.tv_sec += 1; },
      [](struct stat* s) { s->st_ctim.tv_nsec ^= 1; },
  };
  for (auto change : changes) {
    struct stat now = sent;
    change(&now);
    // Reset so the check below shows a miss leaves *crc untouched.
    crc = 0;
    EXPECT_FALSE(sentChecksum(files, now, &crc));
    EXPECT_EQ(crc, 0u);
  }
  EXPECT_FALSE(sentChecksum(SentFiles(), sent, &crc));
}

}  // namespace

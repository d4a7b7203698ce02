/*
 * Checks the record decoding in two ways. readRecordFrom runs over a table of hand-built byte
 * strings, each decoded until the decoder stops. readRecord runs against writeRecord over a Unix
 * socket pair, down to the record timeout and the end of the connection.
 */
#include "dsserver/rpc/rpc_record.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// Bit 31 of the mark flags the last fragment and the low 31 bits give its length, high byte first,
// so mark(0x80000003) is 80 00 00 03.
std::string mark(uint32_t header) {
  char m[4] = {static_cast<char>(header >> 24), static_cast<char>(header >> 16),
               static_cast<char>(header >> 8), static_cast<char>(header)};
  return std::string(m, 4);
}

// Decodes the records of `bytes` until the decoder stops; the records taken.
std::vector<std::string> decodeAll(const std::string& bytes) {
  size_t at = 0;
  RecordSource source = [&](char* p, size_t n) {
    // Compared against what is left, so `at + n` never overflows; when fewer bytes remain than
    // asked, the whole take fails, as on a connection that ends.
    if (n > bytes.size() - at) return false;
    memcpy(p, bytes.data() + at, n);
    at += n;
    return true;
  };
  std::vector<std::string> records;
  std::string record;
  while (readRecordFrom(source, &record)) records.push_back(record);
  return records;
}

TEST(RpcRecordTest, DecodesFragmentsIntoRecords) {
  const uint32_t last = 0x80000000u;
  const std::string big(200 * 1024, 'b');  // several pieces of room
  // Each case pairs the bytes sent with the records decoded before the decoder stops. "fragments
  // joined" takes 2 bytes, an empty fragment, then a last one of 1, giving "abc". A record cut
  // short yields nothing, not its part.
  struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> records;
  } cases[] = {
      {"one fragment", mark(last | 3) + "abc", {"abc"}},
      {"fragments joined", mark(2) + "ab" + mark(0) + mark(last | 1) + "c", {"abc"}},
      {"empty record, then another", mark(last) + mark(last | 1) + "x", {"", "x"}},
      {"large record", recordBytes(big), {big}},
      {"mark cut short", mark(last | 3) + "abc" + mark(last).substr(0, 2), {"abc"}},
      {"fragment cut short", mark(last | 4) + "abc", {}},
      {"last fragment missing", mark(3) + "abc", {}},
      {"over the limit at once", mark(last | static_cast<uint32_t>(kMaxRpcRecord + 1)), {}},
      {"over the limit in fragments",
       mark(static_cast<uint32_t>(kMaxRpcRecord)) + std::string(kMaxRpcRecord, 'x') +
           mark(last | 1) + "y",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeAll(c.bytes), c.records) << c.name;
  EXPECT_EQ(recordBytes("abc"), mark(last | 3) + "abc");
}

TEST(RpcRecordTest, ReadsWhatWasWrittenOverASocket) {
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  const std::string big(300 * 1024, 'z');
  std::thread writer([&] {
    EXPECT_TRUE(writeRecord(fd[0], big));
    EXPECT_TRUE(writeRecord(fd[0], ""));
    // A record announced large whose bytes never come.
    std::string cut = mark(0x80000000u | 1000000) + "abcd";
    EXPECT_EQ(write(fd[0], cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
  });
  std::string record;
  EXPECT_TRUE(readRecord(fd[1], &record, 2000, 2000));
  EXPECT_EQ(record, big);
  EXPECT_TRUE(readRecord(fd[1], &record, 2000, 2000));
  EXPECT_EQ(record, "");
  // After the join, the cut record's mark and 4 of its 1000000 bytes wait in the socket. Its first
  // byte is there, so the 100 ms record deadline, not firstMs, ends the next read.
  writer.join();
  // The rest stays away: the record's time runs out.
  EXPECT_FALSE(readRecord(fd[1], &record, 2000, 100));
  // Closing the writer's end lets the next read see the end of the connection.
  close(fd[0]);
  // The end of the connection.
  EXPECT_FALSE(readRecord(fd[1], &record, 2000, 2000));
  close(fd[1]);
}

}  // namespace

#include "dsserver/rpc/rpc_record.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "libdswire/dsrpc_prot.h"

const size_t kMaxRpcRecord = DSRPC_MAX_CHUNK + 64 * 1024;

namespace {

using Clock = std::chrono::steady_clock;

// How much of a fragment is made room for at a time.
constexpr size_t kRecordPiece = 64 * 1024;

// Reads exactly n bytes. Before the record's first byte (*deadline unset)
// waits at most `firstMs` (-1: without limit); that byte sets *deadline to
// `recordMs` ahead, and every later wait ends there.
bool readFull(int fd, char* p, size_t n, int firstMs, int recordMs,
              std::optional<Clock::time_point>* deadline) {
  size_t got = 0;
  while (got < n) {
    int waitMs = firstMs;
    if (*deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(**deadline - Clock::now());
      if (left.count() <= 0) return false;
      waitMs = static_cast<int>(left.count());
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, waitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = recv(fd, p + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    if (!*deadline) *deadline = Clock::now() + std::chrono::milliseconds(recordMs);
    got += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

bool readRecord(int fd, std::string* record, int firstMs, int recordMs) {
  std::optional<Clock::time_point> deadline;
  return readRecordFrom(
      [&](char* p, size_t n) { return readFull(fd, p, n, firstMs, recordMs, &deadline); }, record);
}

bool readRecordFrom(const RecordSource& source, std::string* record) {
  record->clear();
  for (;;) {
    unsigned char mark[4];
    if (!source(reinterpret_cast<char*>(mark), 4)) return false;
    uint32_t header =
        (uint32_t{mark[0]} << 24) | (uint32_t{mark[1]} << 16) | (uint32_t{mark[2]} << 8) | mark[3];
    size_t length = header & 0x7fffffffu;
    if (record->size() + length > kMaxRpcRecord) return false;
    // The record grows with the bytes that arrive, not with the length a
    // peer announces.
    while (length > 0) {
      size_t piece = std::min(length, kRecordPiece);
      size_t at = record->size();
      record->resize(at + piece);
      if (!source(record->data() + at, piece)) return false;
      length -= piece;
    }
    if (header & 0x80000000u) return true;
  }
}

std::string recordBytes(const std::string& data) {
  uint32_t header = 0x80000000u | static_cast<uint32_t>(data.size());
  unsigned char mark[4] = {
      static_cast<unsigned char>(header >> 24), static_cast<unsigned char>(header >> 16),
      static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header)};
  std::string out(reinterpret_cast<char*>(mark), 4);
  out += data;
  return out;
}

bool writeRecord(int fd, const std::string& data) {
  std::string out = recordBytes(data);
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

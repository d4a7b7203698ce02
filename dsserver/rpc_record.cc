#include "dsserver/rpc_record.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>

#include "libdsrpc/dsrpc_prot.h"

const size_t kMaxRpcRecord = DSRPC_MAX_CHUNK + 64 * 1024;

namespace {

constexpr int kRecordSeconds = 60;  // to finish a record once it began

// Reads exactly n bytes; waits at most `firstMs` (-1: without limit) before
// the first byte of a record (a client may keep its connection idle between
// calls) and at most kRecordSeconds for each further piece.
bool readFull(int fd, char* p, size_t n, bool first, int firstMs) {
  size_t got = 0;
  while (got < n) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, first && got == 0 ? firstMs : kRecordSeconds * 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = recv(fd, p + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

bool readRecord(int fd, std::string* record, int firstMs) {
  record->clear();
  bool first = true;
  for (;;) {
    unsigned char mark[4];
    if (!readFull(fd, reinterpret_cast<char*>(mark), 4, first, firstMs)) return false;
    first = false;
    uint32_t header =
        (uint32_t{mark[0]} << 24) | (uint32_t{mark[1]} << 16) | (uint32_t{mark[2]} << 8) | mark[3];
    size_t length = header & 0x7fffffffu;
    if (record->size() + length > kMaxRpcRecord) return false;
    size_t at = record->size();
    record->resize(at + length);
    if (length && !readFull(fd, record->data() + at, length, false, 0)) return false;
    if (header & 0x80000000u) return true;
  }
}

bool writeRecord(int fd, const std::string& data) {
  uint32_t header = 0x80000000u | static_cast<uint32_t>(data.size());
  unsigned char mark[4] = {
      static_cast<unsigned char>(header >> 24), static_cast<unsigned char>(header >> 16),
      static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header)};
  std::string out(reinterpret_cast<char*>(mark), 4);
  out += data;
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

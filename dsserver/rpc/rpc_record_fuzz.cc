// Feeds arbitrary bytes, as they would arrive on an RPC connection, to the
// record reader: every record it takes is within the limit and made of the
// bytes sent, and a record written back reads back the same.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "dsserver/rpc/rpc_record.h"

namespace {

// Bytes beyond what a socket buffer surely holds are not sent: the writer
// and the reader are the same thread.
const size_t kMaxInput = 64 * 1024;

struct Pair {
  int fd[2] = {-1, -1};
  Pair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) abort();
    int size = 4 * kMaxInput;
    setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
  void send(const void* data, size_t size) {
    if (size && write(fd[0], data, size) != static_cast<ssize_t>(size)) abort();
    shutdown(fd[0], SHUT_WR);  // the reader then meets the end
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  Pair conn;
  conn.send(data, size);
  std::string record;
  size_t taken = 0;
  // Every record needs at least its 4-byte mark, so this ends.
  for (int i = 0; i <= static_cast<int>(size / 4) && readRecord(conn.fd[1], &record, 0, 1000);
       i++) {
    if (record.size() > kMaxRpcRecord) abort();
    taken += record.size() + 4;
    if (taken > size + 4 * (size / 4)) abort();  // more than was sent, marks aside
    Pair back;
    if (!writeRecord(back.fd[0], record)) abort();
    shutdown(back.fd[0], SHUT_WR);
    std::string again;
    if (!readRecord(back.fd[1], &again, 0, 1000) || again != record) abort();
  }
  return 0;
}

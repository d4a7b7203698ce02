// Feeds arbitrary bytes, as they would arrive on an RPC connection, to the
// record decoding (from memory, through the same code as a socket): every
// record it takes is within the limit and made of the bytes sent, and a
// record written back reads back the same.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dsserver/rpc/rpc_record.h"

namespace {

// Hands out the bytes of one buffer in order, as a connection would.
struct Bytes {
  const char* at;
  size_t left;
  bool take(char* p, size_t n) {
    if (n > left) return false;
    memcpy(p, at, n);
    at += n;
    left -= n;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{reinterpret_cast<const char*>(data), size};
  RecordSource source = [&](char* p, size_t n) { return in.take(p, n); };
  std::string record;
  size_t taken = 0;
  // Every record needs at least its 4-byte mark, so this ends.
  for (int i = 0; i <= static_cast<int>(size / 4) && readRecordFrom(source, &record); i++) {
    if (record.size() > kMaxRpcRecord) abort();
    taken += record.size() + 4;
    if (taken > size + 4 * (size / 4)) abort();  // more than was sent, marks aside
    std::string framed = recordBytes(record);
    if (framed.size() != record.size() + 4) abort();
    Bytes back{framed.data(), framed.size()};
    std::string again;
    if (!readRecordFrom([&](char* p, size_t n) { return back.take(p, n); }, &again) ||
        again != record || back.left != 0)
      abort();
  }
  return 0;
}

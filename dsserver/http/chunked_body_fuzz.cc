// Feeds arbitrary bytes, as a chunked request body, to the decoder: the
// data it hands on never exceeds what came in, and the same bytes decode
// the same whether they arrive in large or in small pieces.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "dsserver/http/chunked_body.h"
#include "dsserver/testing/testsupport_chunk_source.h"

namespace {

struct Result {
  bool ok = false;
  std::string data;
  HttpHeaders trailers;
};

Result decode(const std::string& bytes, size_t step, size_t pieceSize) {
  MemoryChunkSource source(bytes, step);
  std::vector<char> piece(pieceSize);
  Result r;
  r.ok = readChunkedBody(
      &source, piece.data(), piece.size(),
      [&](size_t n) {
        if (n == 0 || n > pieceSize) abort();
        r.data.append(piece.data(), n);
      },
      &r.trailers);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  Result whole = decode(bytes, SIZE_MAX, 4096);
  if (whole.data.size() > size) abort();
  Result small = decode(bytes, 3, 5);
  if (whole.ok != small.ok || whole.data != small.data || whole.trailers != small.trailers) abort();
  return 0;
}

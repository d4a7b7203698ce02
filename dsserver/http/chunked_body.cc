/*
 * Decodes a chunked body line by line from a ChunkSource. Each size line leads to data read in
 * pieces no larger than the caller's buffer, each handed to the callback, and then to the CRLF
 * that ends the chunk. A zero size switches to reading trailer fields up to the empty line.
 */
#include "dsserver/http/chunked_body.h"

#include <algorithm>
#include <cstdint>

namespace {

// The size of a chunk line ("1a2b;ext=x"); false when it is not hex or
// longer than 15 digits.
bool chunkSize(const std::string& line, int64_t* size) {
  std::string hex = line.substr(0, line.find(';'));
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.pop_back();
  // At most 15 hex digits keep the value below 16^15 = 2^60, so the sum never overflows int64;
  // "1a;x" gives 26. Leading blanks are not stripped, so they fail.
  if (hex.empty() || hex.size() > 15) return false;
  *size = 0;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) return false;
    *size = *size * 16 + v;
  }
  return true;
}

// Trailer fields up to the empty line.
bool readTrailers(ChunkSource* source, HttpHeaders* trailers) {
  std::string line;
  size_t total = 0;
  while (source->line(&line)) {
    if (line.empty()) return true;
    total += line.size();
    if (total > kMaxChunkTrailer) return false;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    std::string value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t");
    trailers->emplace_back(line.substr(0, colon),
                           b == std::string::npos ? "" : value.substr(b, e - b + 1));
  }
  return false;
}

}  // namespace

bool readChunkedBody(ChunkSource* source, char* piece, size_t pieceSize,
                     const std::function<void(size_t)>& deliver, HttpHeaders* trailers) {
  std::string line;
  for (;;) {
    int64_t size = 0;
    if (!source->line(&line) || !chunkSize(line, &size)) return false;
    if (size == 0) return readTrailers(source, trailers);
    while (size > 0) {
      size_t got = 0;
      // deliver runs after each take and before piece is reused, so it must consume the bytes at
      // once.
      if (!source->take(piece, static_cast<size_t>(std::min<int64_t>(size, pieceSize)), &got))
        return false;
      size -= static_cast<int64_t>(got);
      deliver(got);
    }
    // The data must be followed by an empty line: with size 1 and data "xy", "x" is delivered and
    // then the line "y" fails.
    if (!source->line(&line) || !line.empty()) return false;
  }
}

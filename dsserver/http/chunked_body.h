// The chunked transfer coding of an HTTP/1.1 request body: chunk sizes in
// hex (with extensions ignored), the data, the last chunk and trailer
// fields. The bytes come from a source (the connection, or memory in the
// fuzz target), so the decoding needs no socket.
#ifndef STOWAGE_DSSERVER_CHUNKED_BODY_H_
#define STOWAGE_DSSERVER_CHUNKED_BODY_H_

#include <cstddef>
#include <functional>
#include <string>

#include "dsserver/http/http_message.h"

// The most bytes of trailer fields taken.
constexpr size_t kMaxChunkTrailer = 65536;

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next line without its CRLF; false when there is none (the source
  // ended, timed out or the line is too long).
  virtual bool line(std::string* line) = 0;
  // At least one and at most `want` bytes into `to`; false when none came.
  virtual bool take(char* to, size_t want, size_t* got) = 0;
};

// Reads a chunked body from `source`, handing each piece of data (at most
// `pieceSize` bytes, placed in `piece`) to `deliver` with its length, and
// the trailer fields to `trailers`. True when the body ended as it should
// (last chunk, trailers, empty line); false on anything malformed or a
// source that failed, after which the connection cannot carry on.
bool readChunkedBody(ChunkSource* source, char* piece, size_t pieceSize,
                     const std::function<void(size_t)>& deliver, HttpHeaders* trailers);

#endif  // STOWAGE_DSSERVER_CHUNKED_BODY_H_

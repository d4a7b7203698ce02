// A chunked body source over bytes in memory, for the decoder's tests and
// fuzz target: lines end at CRLF and may be at most 1024 bytes long, as on
// a connection; data comes in pieces of at most `step` bytes.
#ifndef STOWAGE_DSSERVER_TESTSUPPORT_CHUNK_SOURCE_H_
#define STOWAGE_DSSERVER_TESTSUPPORT_CHUNK_SOURCE_H_

#include <string.h>

#include <algorithm>
#include <string>

#include "dsserver/http/chunked_body.h"

class MemoryChunkSource : public ChunkSource {
 public:
  MemoryChunkSource(std::string bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  bool line(std::string* line) override {
    size_t end = bytes_.find("\r\n", at_);
    if (end == std::string::npos || end - at_ > 1024) return false;
    line->assign(bytes_, at_, end - at_);
    at_ = end + 2;
    return true;
  }
  bool take(char* to, size_t want, size_t* got) override {
    *got = std::min({want, step_, bytes_.size() - at_});
    memcpy(to, bytes_.data() + at_, *got);
    at_ += *got;
    return *got > 0;
  }
  size_t left() const { return bytes_.size() - at_; }

 private:
  std::string bytes_;
  size_t step_;
  size_t at_ = 0;
};

#endif  // STOWAGE_DSSERVER_TESTSUPPORT_CHUNK_SOURCE_H_

// Feeds arbitrary bytes to the parser of request heads and of Range headers.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "dsserver/http/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  HttpRequest request;
  int status = 0;
  std::string reason;
  if (parseRequestHead(text, &request, &status, &reason)) {
    // One framing only, and a sane one.
    if (request.contentLength < 0 || (request.chunked && request.contentLength != 0) ||
        (request.hasHeader("Transfer-Encoding") && request.hasHeader("Content-Length")))
      __builtin_trap();
  } else if (status < 400 || status > 599 || reason.empty()) {
    __builtin_trap();
  }
  for (int64_t total : {int64_t{0}, int64_t{1}, int64_t{100}, int64_t{1} << 40}) {
    ByteRange r = parseRange(text, total);
    if (r.kind == ByteRange::kPart && (r.first < 0 || r.length <= 0 || r.first + r.length > total))
      __builtin_trap();
  }
  return 0;
}

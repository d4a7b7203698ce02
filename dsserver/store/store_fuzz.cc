// Feeds arbitrary bytes to the parser of component file headers.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "dsserver/store/comp_header.h"
#include "dsserver/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CompMeta meta;
  int64_t length = 0;
  if (parseCompHeader(text, &meta, &length)) {
    // A header that parses must claim a length from 0 to the input size; __builtin_trap makes the
    // fuzzer report the input.
    if (length < 0 || static_cast<size_t>(length) > text.size()) __builtin_trap();
    // Formatting the parsed attributes and parsing them again must give back the same type and
    // timestamp.
    std::string again = formatCompHeader(meta);
    CompMeta back;
    int64_t backLength = 0;
    if (!parseCompHeader(again, &back, &backLength) || back.type != meta.type ||
        back.timestamp != meta.timestamp)
      __builtin_trap();
  }
  int64_t until = 0;
  // Also runs the retention parser on the same bytes; only a crash matters here.
  Store::retentionEnd(text, 1000, &until);
  return 0;
}

// Feeds arbitrary bytes to the parser of component file headers: a header
// it takes lies within the bytes, and formatting what it read gives a
// header that reads back the same.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "dsserver/store/comp_header.h"

namespace {

bool same(const CompMeta& a, const CompMeta& b) {
  return a.type == b.type && a.appType == b.appType && a.timestamp == b.timestamp &&
         a.retention == b.retention && a.storageTier == b.storageTier && a.user == b.user &&
         a.application == b.application && a.created == b.created &&
         a.retainUntil == b.retainUntil && a.digest == b.digest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  CompMeta meta;
  int64_t length = -1;
  if (!parseCompHeader(bytes, &meta, &length)) return 0;
  if (length <= 0 || static_cast<size_t>(length) > size) abort();
  std::string again = formatCompHeader(meta) + "data";
  CompMeta back;
  int64_t backLength = -1;
  if (!parseCompHeader(again, &back, &backLength)) abort();
  if (!same(meta, back) || static_cast<size_t>(backLength) != again.size() - 4) abort();
  return 0;
}

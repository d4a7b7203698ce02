// Member ids and meta document index text from arbitrary bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "libdsc2/state.h"
#include "log/log.h"
#include "log/testsupport_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testsupport::quietLog();
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* id = text.c_str();  // stops at the first NUL byte

  int member = mtaIs(id);
  int index = mtaGetIndex(id);
  char base[41];
  int haveBase = mtaGetBaseDocid(id, base);
  if (member) {
    // A member id always yields its base and a non-zero index, and
    // formatting them gives the id back.
    if (index <= 0) __builtin_trap();
    bool fits = strlen(id) - 10 <= 40;  // the base id fits a document id
    if (fits != (haveBase == 1)) __builtin_trap();
    if (haveBase) {
      char again[96];
      snprintf(again, sizeof again, "%sMTA%07d", base, index);
      if (strcmp(again, id) != 0) __builtin_trap();
    }
  }
  if (haveBase && strlen(base) > 40) __builtin_trap();

  int recordLength = 0, headerLength = 0;
  if (mtaParseHeader(text.data(), text.size(), &recordLength, &headerLength)) {
    if (recordLength <= 0 || headerLength <= 0 || static_cast<size_t>(headerLength) > text.size())
      __builtin_trap();
  }
  int i = 0;
  int64_t offset = 0, length = 0;
  if (mtaParseRecord(text.data(), text.size(), &i, &offset, &length)) {
    // A record formatted from what was read parses to the same values.
    if (i >= 0 && offset >= 0 && length >= 0) {
      std::string r = mtaIndexRecord(i, offset, length);
      int i2 = 0;
      int64_t o2 = 0, l2 = 0;
      if (!mtaParseRecord(r.data(), r.size(), &i2, &o2, &l2) || i2 != i || o2 != offset ||
          l2 != length)
        __builtin_trap();
    }
  }
  return 0;
}

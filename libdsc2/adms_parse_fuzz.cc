// Answers of the administration service from arbitrary bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "libdsc2/state.h"
#include "log/log.h"
#include "log/testsupport_quiet.h"

// Each parser gets the same input, and only properties that hold for every input are checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testsupport::quietLog();
  // The copy adds a terminator, so admsParseVersion, which works on C strings, stays inside the
  // buffer; inner NUL bytes simply end its text early.
  std::string text(reinterpret_cast<const char*>(data), size);

  int version = admsParseVersion(text.c_str());
  // admsParseVersion can only return -1 or 0..1000000.
  if (version < -1) __builtin_trap();

  int next = 0;
  std::string page;
  if (admsParseTablePage(text, &next, &page)) {
    // The page is what follows the first blank, so it is always shorter than the text.
    if (next < -1 || page.size() >= text.size()) __builtin_trap();
  }

  // 4 and 7 are the two word counts that admsParseAidList's messages distinguish.
  for (int words : {4, 7}) {
    for (const AidEntry& e : admsParseAidList(text, words)) {
      // Every field is terminated inside its buffer and no kept entry has
      // the type "^".
      if (memchr(e.host, 0, sizeof e.host) == nullptr ||
          memchr(e.aid, 0, sizeof e.aid) == nullptr ||
          memchr(e.pool, 0, sizeof e.pool) == nullptr ||
          memchr(e.type, 0, sizeof e.type) == nullptr ||
          memchr(e.r3dest, 0, sizeof e.r3dest) == nullptr ||
          memchr(e.r3vers, 0, sizeof e.r3vers) == nullptr ||
          memchr(e.r3prot, 0, sizeof e.r3prot) == nullptr || strcmp(e.type, "^") == 0)
        __builtin_trap();
    }
  }
  return 0;
}

// Tokenizes arbitrary lines with both rules; tokens must be non-empty, hold
// no line end and, under the plain rule, no blank.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "libdt/splitstring.h"
#include "libdt/textline.h"
#include "log/log.h"
#include "log/testsupport_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testsupport::quietLog();
  std::string line(reinterpret_cast<const char*>(data), size);
  // The tokenizer sees the text up to the first NUL, LF or CR; every call
  // before the end takes at least one character of it, so `seen` + 1 calls
  // reach the end.
  size_t seen = strcspn(line.c_str(), "\r\n");
  for (int quoted = 0; quoted <= 1; ++quoted) {
    TextLine t(line.c_str());
    size_t total = 0;
    for (int calls = 0; calls <= static_cast<int>(seen) + 2; ++calls) {
      char* token = t.getNextToken(quoted);
      if (token) {
        size_t n = strlen(token);
        if (n == 0 || strpbrk(token, "\r\n")) abort();
        if (!quoted && strpbrk(token, " \t")) abort();
        total += n;
      }
      TextLine::free(token);
    }
    // Tokens only ever drop characters (quotes, blanks, escapes).
    if (total > seen) abort();
    // Every line ends: once null came back enough times, it stays null.
    char* after = t.getNextToken(quoted);
    if (after) abort();
    t.reset();
    TextLine::free(t.getNextToken(quoted));
  }
  StringArray parts;
  int n = SplitString::split(line, parts, ' ');
  if (!line.empty() && (n < 1 || static_cast<size_t>(n) != parts.size())) abort();
  return 0;
}

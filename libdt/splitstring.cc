/*
 * Cuts a String at each occurrence of one separator, keeps empty pieces, and logs every piece at
 * level 9.
 */
#include "libdt/splitstring.h"

#include "log/log.h"

int SplitString::split(const String& text, StringArray& parts, char separator) {
  LOG_SCOPE("SplitString", "split");
  // This returns before parts.clear(), so an empty text leaves the earlier contents in place.
  if (text.empty()) return 0;
  log.msg(__LINE__, 9, "Parsing string %s with length %d", text.c_str(),
          static_cast<int>(text.size()));
  parts.clear();
  size_t start = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    if (text[i] != separator) continue;
    parts.push_back(text.substr(start, i - start));
    log.msg(__LINE__, 9, "S[%d] '%s'", static_cast<int>(parts.size() - 1), parts.back().c_str());
    start = i + 1;
  }
  log.msg(__LINE__, 9, "Lastpos = %d, i = %d, len = %d", static_cast<int>(start),
          static_cast<int>(i), static_cast<int>(text.size()));
  // The text after the last separator is always added: "a,b," gives "a", "b" and "", a count of 3.
  parts.push_back(text.substr(start));
  return static_cast<int>(parts.size());
}

/*
 * Turns strings and times into the text dsctl prints, and reads times given on the command line.
 * jsonString walks its input one UTF-8 sequence at a time and escapes quotes, backslashes and
 * control bytes. The time functions work in UTC through gmtime_r, strptime and timegm, and
 * retentionText maps the two special retention values before formatting.
 */
#include "dsctl/output.h"

#include <stdio.h>
#include <time.h>

#include "libdswire/utf8.h"

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = utf8::sequenceLength(text, i);
    // A byte that starts no valid sequence becomes one U+FFFD, and the walk moves on by a single
    // byte, so an overlong two-byte run yields two replacements.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

std::string isoTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  char buf[32];
  if (!gmtime_r(&t, &tm) || !strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm)) return "?";
  return buf;
}

bool parseTime(const std::string& text, int64_t* seconds) {
  if (text.size() > 1 && text[0] == '@') {
    long long v = 0;
    int used = 0;
    // %n records how many characters sscanf consumed, so trailing text is refused: "@12x" reads 12
    // with used 2, which is not 3, and fails.
    if (sscanf(text.c_str() + 1, "%lld%n", &v, &used) != 1 || used != (int)text.size() - 1 || v < 0)
      return false;
    *seconds = v;
    return true;
  }
  struct tm tm = {};
  const char* forms[] = {"%Y-%m-%d", "%Y-%m-%dT%H:%M", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M:%SZ",
                         "%Y-%m-%dT%H:%MZ"};
  for (const char* form : forms) {
    tm = {};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end && *end == '\0') {
      time_t t = timegm(&tm);
      if (t < 0) return false;
      *seconds = t;
      return true;
    }
  }
  return false;
}

std::string retentionText(int64_t retainUntil) {
  if (retainUntil == 0) return "none";
  if (retainUntil < 0) return "forever";
  return isoTime(retainUntil);
}

// Parsing of the administration service's answers.
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "libdsc2/state.h"

namespace {

// Newline is left out on purpose; callers that also split on it test for '\n' themselves.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Copies one word into a field; false when it does not fit.
bool putWord(const std::string& word, char* field, size_t size) {
  // The word must leave room for its terminator, so a field of size s takes at most s - 1
  // characters.
  if (word.size() >= size) return false;
  memcpy(field, word.data(), word.size());
  field[word.size()] = '\0';
  return true;
}

// A lone "^" in an answer stands for an empty field.
void clearMark(char* field) {
  if (strcmp(field, "^") == 0) field[0] = '\0';
}

}  // namespace

// Returns -1 without an answer or a '}', otherwise the number after the last '}'. An answer with
// no digits there gives 0, and so does a number outside 0..1000000, including one so large that
// strtol saturates.
int admsParseVersion(const char* answer) {
  if (!answer) return -1;
  const char* brace = strrchr(answer, '}');
  if (!brace) return -1;
  const char* p = brace + 1;
  while (isBlank(*p) || *p == '\n') p++;
  long v = strtol(p, nullptr, 10);
  if (v < 0 || v > 1000000) v = 0;
  return static_cast<int>(v);
}

// Stores up to `words` blank-separated words, in order, into host, aid, pool, type, r3dest, r3vers
// and r3prot, so `words` must not exceed these 7 fields. Returns how many were stored, which is
// fewer when the line runs out; words past `words` are ignored. Returns -1 as soon as a word does
// not fit its field.
int admsParseAidLine(const char* line, int words, AidEntry* entry) {
  *entry = AidEntry();
  char* fields7[] = {entry->host,   entry->aid,    entry->pool,  entry->type,
                     entry->r3dest, entry->r3vers, entry->r3prot};
  size_t sizes7[] = {sizeof entry->host,  sizeof entry->aid,    sizeof entry->pool,
                     sizeof entry->type,  sizeof entry->r3dest, sizeof entry->r3vers,
                     sizeof entry->r3prot};
  int count = 0;
  const char* p = line;
  while (count < words) {
    while (*p && (isBlank(*p) || *p == '\n')) p++;
    if (!*p) break;
    const char* start = p;
    while (*p && !isBlank(*p) && *p != '\n') p++;
    std::string word(start, static_cast<size_t>(p - start));
    if (!putWord(word, fields7[count], sizes7[count])) return -1;
    count++;
  }
  return count;
}

// Splits "<next> <data>" at the first blank. The number must fill everything before that blank and
// lie in -1..INT32_MAX; errno catches strtol overflow. For example "-1 d e\nf" gives next -1 and
// data "d e\nf", while " def" fails because its number is empty.
int admsParseTablePage(const std::string& answer, int* next, std::string* data) {
  size_t blank = answer.find(' ');
  if (blank == std::string::npos) return 0;
  std::string number = answer.substr(0, blank);
  char* end = nullptr;
  errno = 0;
  long v = strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0' || errno != 0 || v < -1 || v > INT32_MAX) return 0;
  *next = static_cast<int>(v);
  *data = answer.substr(blank + 1);
  return 1;
}

std::vector<AidEntry> admsParseAidList(const std::string& text, int words) {
  LOG_SCOPE("(global)", "admsParseAidList");
  std::vector<AidEntry> list;
  size_t pos = 0;
  while (true) {
    size_t lf = text.find('\n', pos);
    // Each line must end in LF; an empty line yields zero words and is skipped like any line of
    // the wrong length.
    if (lf == std::string::npos) break;  // text after the last LF is ignored
    std::string line = text.substr(pos, lf - pos);
    pos = lf + 1;
    log.msg(__LINE__, 9, "archive list ='%s'", line.c_str());
    AidEntry entry;
    int n = admsParseAidLine(line.c_str(), words, &entry);
    if (n != words) {
      if (words == 7)
        log.msg(__LINE__, 5,
                "sscanf('%s','%%s %%s %%s %%s %%s %%s %%s',..) returned %d, so "
                "we skip this line!",
                line.c_str(), n);
      else
        log.msg(__LINE__, 5,
                "sscanf('%s','%%s %%s %%s %%s',..) returned %d, so we skip "
                "this line!",
                line.c_str(), n);
      continue;
    }
    // The type field is not cleared but decides: a type of "^" drops the whole entry.
    if (strcmp(entry.type, "^") == 0) continue;
    clearMark(entry.host);
    clearMark(entry.aid);
    clearMark(entry.pool);
    clearMark(entry.r3dest);
    clearMark(entry.r3vers);
    clearMark(entry.r3prot);
    list.push_back(entry);
  }
  return list;
}

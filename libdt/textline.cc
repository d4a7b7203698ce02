/*
 * Tokenizes one line from a private copy that ends at its first CR or LF, with a read position
 * that each call moves forward. The plain rule splits at blanks. The quoted rule runs a six-state
 * table over the characters and treats the closing NUL as the end class. A position of -1 marks a
 * finished line: it is set at the end of the text, on a parse error or when an allocation fails,
 * and only reset() clears it. The mode used by the call without an argument is read from the
 * environment once and cached for the whole process.
 */
#include "libdt/textline.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "libbase/base.h"
#include "log/log.h"

namespace {

// -1 until the first token of the process asks for it.
int quotingMode = -1;

// The first call fixes the mode, so later changes to the variable have no effect. An unset
// variable means quoted. A set value that parseBoolSetting rejects, such as off or an empty
// string, means plain.
int decideQuotingMode() {
  if (quotingMode >= 0) return quotingMode;
  LOG_SCOPE("TextLine", "decideQuotingMode");
  quotingMode = 1;
  const char* env = getenv("DOUBLE_QUOTED_COMMANDS_ARGUMENTS");
  if (env && !parseBoolSetting(env)) quotingMode = 0;
  log.msg(__LINE__, 8, "Env: DOUBLE_QUOTED_COMMANDS_ARGUMENTS='%s' (default=on)",
          quotingMode ? "on" : "off");
  return quotingMode;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Character classes and states of the quoted rule.
enum Cls { kQuote, kSpace, kTab, kBackslash, kEnd, kOther };
// kHold remembers a backslash without adding it; kAddHeld adds it together with the current
// character.
enum Act { kSkip, kAdd, kHold, kAddHeld, kFinish, kError };

struct Move {
  Act act;
  int next;
};

// Rows are states: 0 before a token, skipping blanks; 1 in an unquoted token; 2 inside quotes; 3
// just after the closing quote, where only a blank or the end may follow; 4 after a backslash
// inside quotes; 5 done. In state 4 a quote is added alone, a backslash is added and the state
// kept, and any other character brings back the held backslash. So backslash-quote becomes a
// quote, and backslash, backslash, x inside quotes reads back unchanged.
constexpr Move kTable[6][6] = {
    // quote          space            tab              backslash        end              other
    {{kSkip, 2}, {kSkip, 0}, {kSkip, 0}, {kAdd, 1}, {kFinish, 5}, {kAdd, 1}},
    {{kAdd, 1}, {kFinish, 5}, {kFinish, 5}, {kAdd, 1}, {kFinish, 5}, {kAdd, 1}},
    {{kSkip, 3}, {kAdd, 2}, {kAdd, 2}, {kHold, 4}, {kError, 5}, {kAdd, 2}},
    {{kError, 5}, {kFinish, 5}, {kFinish, 5}, {kError, 5}, {kFinish, 5}, {kError, 5}},
    {{kAdd, 2}, {kAddHeld, 2}, {kAddHeld, 2}, {kAdd, 4}, {kError, 5}, {kAddHeld, 2}},
    {{kError, 5}, {kError, 5}, {kError, 5}, {kError, 5}, {kError, 5}, {kError, 5}},
};

Cls classOf(char c) {
  switch (c) {
    case '"':
      return kQuote;
    case ' ':
      return kSpace;
    case '\t':
      return kTab;
    case '\\':
      return kBackslash;
    case '\0':
      return kEnd;
    default:
      return kOther;
  }
}

}  // namespace

TextLine::TextLine(const char* text) {
  LOG_SCOPE("TextLine", "TextLine");
  if (!text) {
    pos = -1;
    return;
  }
  this->text = strdup(text);
  if (!this->text) {
    log.msg(__LINE__, 2, "out of memory!:'%s'", strerror(errno));
    pos = -1;
    return;
  }
  // Writing the NUL at the first CR or LF lets quotedToken meet it as the end class.
  length = static_cast<int>(strcspn(this->text, "\n\r"));
  this->text[length] = '\0';
  pos = 0;
}

TextLine::~TextLine() { ::free(text); }

void TextLine::reset() {
  // A line without text stays without tokens.
  pos = text ? 0 : -1;
}

char* TextLine::getNextToken() { return getNextToken(decideQuotingMode()); }

char* TextLine::getNextToken(int quoted) {
  LOG_SCOPE("TextLine", "getNextToken");
  // A bad mode returns before pos is touched, so the next valid call starts where the line stood.
  if (quoted != 0 && quoted != 1) return nullptr;
  if (pos == -1) {
    log.msg(__LINE__, 9, "end of line reached!");
    return nullptr;
  }
  return quoted ? quotedToken() : plainToken();
}

char* TextLine::plainToken() {
  LOG_SCOPE("TextLine", "getNextToken");
  while (pos < length && isBlank(text[pos])) ++pos;
  if (pos >= length) {
    pos = -1;
    log.msg(__LINE__, 9, "end of line reached!");
    return nullptr;
  }
  int end = pos;
  while (end < length && !isBlank(text[end])) ++end;
  char* token = static_cast<char*>(calloc(static_cast<size_t>(end - pos) + 1, 1));
  if (!token) {
    log.msg(__LINE__, 2, "the call of calloc() failed: '%s'", strerror(errno));
    pos = -1;
    return nullptr;
  }
  memcpy(token, text + pos, static_cast<size_t>(end - pos));
  // end + 1 steps over the single blank after the token; any further blanks are skipped by the
  // next call.
  pos = end + 1;
  // When the token ends the line, pos becomes -1 here, so the next call returns null without
  // scanning.
  if (pos >= length) {
    log.msg(__LINE__, 9, "last token of line reached!");
    pos = -1;
  }
  log.msg(__LINE__, 9, "return token '%s'", token);
  return token;
}

char* TextLine::quotedToken() {
  LOG_SCOPE("TextLine", "getNextToken");
  String token;
  int state = 0;
  while (state != 5) {
    int at = pos;
    char c = text[at];
    // The position moves before the move is applied. Reading the NUL sets -1, so every call after
    // a token that reaches the end returns null.
    pos = c == '\0' ? -1 : at + 1;
    Move m = kTable[state][classOf(c)];
    switch (m.act) {
      case kSkip:
      case kHold:
        break;
      case kAdd:
        token += c;
        break;
      case kAddHeld:
        token += '\\';
        token += c;
        break;
      case kFinish:
        log.msg(__LINE__, 9, "next token = '%s'", token.c_str());
        break;
      case kError:
        // An error also drops the characters gathered so far, so this call returns null and the
        // line is finished.
        pos = -1;
        token.clear();
        log.msg(__LINE__, 2, "error in parsing line for tokens at position %d in line: '%s'",
                at + 1, text);
        break;
    }
    state = m.next;
  }
  char* result = nullptr;
  // An empty token, as from a pair of quotes with nothing inside or a line of blanks, gives null.
  // pos may still point into the line, so a later call can return the next token.
  if (!token.empty()) {
    result = static_cast<char*>(malloc(token.size() + 1));
    if (!result) {
      log.msg(__LINE__, 2, "the call of calloc() failed: '%s'", strerror(errno));
      pos = -1;
      return nullptr;
    }
    memcpy(result, token.c_str(), token.size() + 1);
  }
  log.msg(__LINE__, 9, "return token '%s'", logStr(result));
  return result;
}

void TextLine::free(char* token) { ::free(token); }

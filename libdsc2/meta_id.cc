// Member ids of meta documents and the index format.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libdsc2/state.h"

namespace {

constexpr int kIndexDigits = 7;
// Member indexes must fit seven digits.
constexpr int kMaxMemberIndex = 9999999;
constexpr size_t kMaxBaseId = 40;

// The text behind the first "MTA" that has at least one character before
// it, or null.
const char* indexPart(const char* docid) {
  const char* key = strstr(docid, "MTA");
  if (!key || key == docid) return nullptr;
  return key + 3;
}

bool sevenDigits(const char* p) {
  for (int i = 0; i < kIndexDigits; i++) {
    if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
  }
  return p[kIndexDigits] == '\0';
}

// A decimal number (leading blanks and a sign allowed, as scanf reads it)
// from [p, end); advances p. Fails on no digits or overflow.
bool scanNumber(const char*& p, const char* end, int64_t* value) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    p++;
  }
  if (p >= end || !isdigit(static_cast<unsigned char>(*p))) return false;
  int64_t v = 0;
  while (p < end && isdigit(static_cast<unsigned char>(*p))) {
    int d = *p - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    p++;
  }
  *value = negative ? -v : v;
  return true;
}

}  // namespace

int mtaIs(const char* docid) {
  if (!docid) return 0;
  const char* p = indexPart(docid);
  if (!p || !sevenDigits(p)) return 0;
  return atoi(p) != 0 ? 1 : 0;
}

int dscIsMta(const char* docid) { return mtaIs(docid); }

int mtaGetBaseDocid(const char* mta_docid, char* base_docid) {
  LOG_SCOPE("(global)", "mtaGetBaseDocid");
  log.msg(__LINE__, 9, "par:(mta_docid='%s')", str(mta_docid));
  if (!mta_docid || !base_docid) return 0;
  const char* key = strstr(mta_docid, "MTA");
  if (!key) {
    log.msg(__LINE__, 5,
            "cannot find MTA-key in docid '%s'; the call of function "
            "strstr('%s','MTA') failed'",
            mta_docid, mta_docid);
    return 0;
  }
  size_t n = static_cast<size_t>(key - mta_docid);
  if (n > kMaxBaseId) {
    log.msg(__LINE__, 5, "base docid in '%s' is longer than %zu characters",
            mta_docid, kMaxBaseId);
    return 0;
  }
  memcpy(base_docid, mta_docid, n);
  base_docid[n] = '\0';
  log.msg(__LINE__, 8, "found base docid in '%s': base_docid='%s'", mta_docid,
          base_docid);
  return 1;
}

int mtaGetIndex(const char* mta_docid) {
  LOG_SCOPE("(global)", "mtaGetIndex");
  log.msg(__LINE__, 9, "par:(mta_docid='%s')", str(mta_docid));
  if (!mta_docid) return 0;
  const char* key = strstr(mta_docid, "MTA");
  if (!key) {
    log.msg(__LINE__, 5,
            "cannot find MTA-key in docid '%s'; the call of function "
            "strstr('%s','MTA') failed'",
            mta_docid, mta_docid);
    return 0;
  }
  const char* cp = key + 3;
  int digits = 0;
  while (digits < kIndexDigits && isdigit(static_cast<unsigned char>(cp[digits])))
    digits++;
  if (digits < kIndexDigits) {
    log.msg(__LINE__, 5,
            "wrong index number in MTA docid = '%s',the index must constist of "
            "exactly 7 digits",
            mta_docid);
    return 0;
  }
  const char* cp2 = cp + kIndexDigits;
  if (*cp2 != '\0') {
    log.msg(__LINE__, 5,
            "wrong index number in MTA docid = '%s'; the index must consist of "
            "exactly 7 digits (cp='%s', cp2='%s')",
            mta_docid, cp, cp2);
    return 0;
  }
  int index = atoi(cp);
  log.msg(__LINE__, 8, "index found in docid='%s': index=%d", mta_docid, index);
  return index;
}

std::string mtaIndexHeader() { return "LENGTH\t32\n"; }

std::string mtaIndexRecord(int index, int64_t offset, int64_t length) {
  char record[64];
  snprintf(record, sizeof record, "%07d\t%011lld\t%011lld\n", index,
           static_cast<long long>(offset), static_cast<long long>(length));
  return record;
}

int mtaParseRecord(const char* record, size_t len, int* index,
                   int64_t* offset, int64_t* length) {
  if (!record) return 0;
  const char* p = record;
  const char* end = record + len;
  int64_t i, o, l;
  if (!scanNumber(p, end, &i) || !scanNumber(p, end, &o) ||
      !scanNumber(p, end, &l))
    return 0;
  if (i < INT32_MIN || i > INT32_MAX) return 0;
  *index = static_cast<int>(i);
  *offset = o;
  *length = l;
  return 1;
}

int mtaParseHeader(const char* text, size_t len, int* recordLength,
                   int* headerLength) {
  if (!text) return 0;
  const char* lf = static_cast<const char*>(memchr(text, '\n', len));
  if (!lf) return 0;
  static const char kWord[] = "LENGTH";
  const size_t wordLen = sizeof kWord - 1;
  if (len < wordLen || memcmp(text, kWord, wordLen) != 0) return 0;
  const char* p = text + wordLen;
  int64_t r;
  if (!scanNumber(p, lf, &r)) return 0;
  if (r <= 0 || r > 4096) return 0;
  *recordLength = static_cast<int>(r);
  *headerLength = static_cast<int>(lf - text) + 1;
  return 1;
}

void mtaMemberId(char* docid, const char* base, int index) {
  char id[96];
  snprintf(id, sizeof id, "%sMTA%07d", base, index);
  dscCopy(docid, 51, id);
}

bool mtaContinues(const MtaState& m, int newMta, const char* archiv_id,
                  const char* type, int64_t now) {
  return m.open && m.index < dsc.maxMtaIndex && m.index < kMaxMemberIndex &&
         now - m.openedAt <= dsc.maxMtaTime && !newMta &&
         m.written == m.index && m.size <= dsc.maxMtaSize && m.type == type &&
         m.archiveId == archiv_id;
}

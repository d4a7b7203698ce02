// Member ids of meta documents and the index format.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libdsc2/state.h"
#include "libdswire/member_id.h"
#include "libdswire/meta_index.h"

namespace {

// Member ids end in "MTA" followed by exactly this many digits, for example "ABCMTA0000012".
constexpr int kIndexDigits = 7;
// A longer base id is refused by mtaGetBaseDocid, so its buffer needs 41 bytes.
constexpr size_t kMaxBaseId = 40;

}  // namespace

// Delegates the whole check to memberid::split; only its success matters, so base and index are
// thrown away.
int mtaIs(const char* docid) {
  if (!docid) return 0;
  std::string base;
  int index = 0;
  return memberid::split(docid, &base, &index) ? 1 : 0;
}

int dscIsMta(const char* docid) { return mtaIs(docid); }

// Copies everything before the first "MTA" without checking the digits after it. So "ABCMTA12"
// still gives "ABC", and "MTA0000001" gives an empty base.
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
  // n counts the characters before the key, for example 3 for "ABCMTA0000012".
  size_t n = static_cast<size_t>(key - mta_docid);
  if (n > kMaxBaseId) {
    log.msg(__LINE__, 5, "base docid in '%s' is longer than %zu characters", mta_docid, kMaxBaseId);
    return 0;
  }
  memcpy(base_docid, mta_docid, n);
  base_docid[n] = '\0';
  log.msg(__LINE__, 8, "found base docid in '%s': base_docid='%s'", mta_docid, base_docid);
  return 1;
}

// Returns the seven-digit number after the first "MTA", or 0 on any failure, so index 0 cannot be
// told apart from a failure. For "AMTABMTA0000003" the first key is followed by "BMTA...", which
// gives 0.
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
  while (digits < kIndexDigits && isdigit(static_cast<unsigned char>(cp[digits]))) digits++;
  if (digits < kIndexDigits) {
    log.msg(__LINE__, 5,
            "wrong index number in MTA docid = '%s',the index must constist of "
            "exactly 7 digits",
            mta_docid);
    return 0;
  }
  const char* cp2 = cp + kIndexDigits;
  // Any character after the seven digits, even a blank, rejects the id.
  if (*cp2 != '\0') {
    log.msg(__LINE__, 5,
            "wrong index number in MTA docid = '%s'; the index must consist of "
            "exactly 7 digits (cp='%s', cp2='%s')",
            mta_docid, cp, cp2);
    return 0;
  }
  // Exactly seven digits are present, so atoi reads at most 9999999, which fits an int.
  int index = atoi(cp);
  log.msg(__LINE__, 8, "index found in docid='%s': index=%d", mta_docid, index);
  return index;
}

std::string mtaIndexHeader() { return metaindex::kHeader; }

std::string mtaIndexRecord(int index, int64_t offset, int64_t length) {
  return metaindex::formatRecord(index, offset, length);
}

// The outputs are written only when scanRecord succeeds; on failure they keep their old values.
int mtaParseRecord(const char* record, size_t len, int* index, int64_t* offset, int64_t* length) {
  metaindex::Record r;
  if (!metaindex::scanRecord(record, len, &r)) return 0;
  *index = r.index;
  *offset = r.offset;
  *length = r.length;
  return 1;
}

int mtaParseHeader(const char* text, size_t len, int* recordLength, int* headerLength) {
  return metaindex::scanHeader(text, len, recordLength, headerLength) ? 1 : 0;
}

// docid must hold 51 bytes; dscCopy bounds the copy to that size.
void mtaMemberId(char* docid, const char* base, int index) {
  dscCopy(docid, 51, memberid::format(base, index).c_str());
}

// Tells whether the next member may join the open meta document. The document must be open and
// below both index limits, and no newMta flag may be set. The last member must be written, the
// size must be within limit, and type and archive must match. The time and size limits are
// inclusive: with maxMtaTime 300 and openedAt 1000, time 1300 joins and 1301 does not.
bool mtaContinues(const MtaState& m, int newMta, const char* archiv_id, const char* type,
                  int64_t now) {
  return m.open && m.index < dsc.maxMtaIndex && m.index < memberid::kMaxIndex &&
         now - m.openedAt <= dsc.maxMtaTime && !newMta && m.written == m.index &&
         m.size <= dsc.maxMtaSize && m.type == type && m.archiveId == archiv_id;
}

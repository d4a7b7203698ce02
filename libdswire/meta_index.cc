/*
 * Formats and parses the records of a meta document index (member index, offset, length) and its
 * "LENGTH" header. parseRecord takes only the exact 32-byte layout formatRecord writes; scanHeader
 * and scanRecord read numbers as scanf would, with blanks, signs and any width.
 */
#include "libdswire/meta_index.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace metaindex {

const char kDataName[] = "META_DOCUMENT";
const char kIndexName[] = "META_DOCUMENT_INDEX";
const char kHeader[] = "LENGTH\t32\n";

namespace {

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
    // Checked before multiplying: with v = 922337203685477580 and d = 8, (INT64_MAX - 8) / 10 is
    // 922337203685477579, so the digit is refused.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    p++;
  }
  *value = negative ? -v : v;
  return true;
}

}  // namespace

std::string formatRecord(int index, int64_t offset, int64_t length) {
  char record[64];
  // 7 + 1 + 11 + 1 + 11 + 1 = 32 characters; e.g. (1, 0, 5) gives
  // "0000001\t00000000000\t00000000005\n".
  snprintf(record, sizeof record, "%07d\t%011lld\t%011lld\n", index, static_cast<long long>(offset),
           static_cast<long long>(length));
  return record;
}

bool parseRecord(const char* data, size_t length, Record* out) {
  if (!data || length != kRecordLength || data[7] != '\t' || data[19] != '\t' || data[31] != '\n')
    return false;
  // Digits only: exactly what formatRecord() writes.
  auto number = [data](size_t at, size_t digits, int64_t* value) {
    *value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      if (data[i] < '0' || data[i] > '9') return false;
      *value = *value * 10 + (data[i] - '0');
    }
    return true;
  };
  int64_t index = 0, offset = 0, size = 0;
  // An index of 0 is refused; 11 digits always fit in int64_t and 7 in int.
  if (!number(0, 7, &index) || !number(8, 11, &offset) || !number(20, 11, &size) || index < 1)
    return false;
  out->index = static_cast<int>(index);
  out->offset = offset;
  out->length = size;
  return true;
}

bool scanHeader(const char* text, size_t length, int* recordLength, int* headerLength) {
  if (!text) return false;
  const char* lf = static_cast<const char*>(memchr(text, '\n', length));
  if (!lf) return false;
  static const char kWord[] = "LENGTH";
  const size_t wordLength = sizeof kWord - 1;
  if (length < wordLength || memcmp(text, kWord, wordLength) != 0) return false;
  const char* p = text + wordLength;
  int64_t r;
  if (!scanNumber(p, lf, &r)) return false;
  if (r <= 0 || r > 4096) return false;
  *recordLength = static_cast<int>(r);
  *headerLength = static_cast<int>(lf - text) + 1;
  return true;
}

bool scanRecord(const char* data, size_t length, Record* out) {
  if (!data) return false;
  const char* p = data;
  const char* end = data + length;
  int64_t i, o, l;
  if (!scanNumber(p, end, &i) || !scanNumber(p, end, &o) || !scanNumber(p, end, &l)) return false;
  // Only the index is range-checked; offset and length may be any int64_t, negative included, and
  // nothing after the third number is read.
  if (i < INT32_MIN || i > INT32_MAX) return false;
  out->index = static_cast<int>(i);
  out->offset = o;
  out->length = l;
  return true;
}

}  // namespace metaindex

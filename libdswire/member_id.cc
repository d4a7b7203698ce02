/*
 * Builds member ids from a base, "MTA" and a seven-digit index, and splits such ids back into base
 * and index.
 */
#include "libdswire/member_id.h"

#include <cstdio>

namespace memberid {

namespace {

constexpr size_t kDigits = 7;

}  // namespace

std::string format(const std::string& base, int index) {
  char digits[16];
  snprintf(digits, sizeof digits, "%07d", index);
  return base + "MTA" + digits;
}

bool split(const std::string& id, std::string* base, int* index) {
  size_t key = id.find("MTA");
  // The first "MTA" is taken, so a base containing it fails the length check: "XMTAYMTA0000001"
  // has key 1 but 15 characters, not 11.
  if (key == std::string::npos || key == 0 || id.size() != key + 3 + kDigits) return false;
  int value = 0;
  for (size_t i = key + 3; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
    value = value * 10 + (id[i] - '0');
  }
  if (value == 0) return false;
  *base = id.substr(0, key);
  *index = value;
  return true;
}

}  // namespace memberid

// Member ids of meta documents: the base document id, "MTA" and the
// member's index as exactly seven decimal digits ("%sMTA%07d"); indexes
// start at 1.
#ifndef STOWAGE_LIBDSWIRE_MEMBER_ID_H_
#define STOWAGE_LIBDSWIRE_MEMBER_ID_H_

#include <string>

namespace memberid {

constexpr int kMaxIndex = 9999999;

std::string format(const std::string& base, int index);
// Splits a member id: the text before the first "MTA" (at least one
// character; not checked further) and the seven digits that follow and
// end the id, not all zero. False when `id` is no member id.
bool split(const std::string& id, std::string* base, int* index);

}  // namespace memberid

#endif  // STOWAGE_LIBDSWIRE_MEMBER_ID_H_

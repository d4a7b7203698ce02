// Well-formed UTF-8, for texts from the archive that reach a terminal, JSON
// or a web page.
#ifndef STOWAGE_LIBDSWIRE_UTF8_H_
#define STOWAGE_LIBDSWIRE_UTF8_H_

#include <stddef.h>

#include <string>

namespace utf8 {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), 0 when there
// is none: a stray continuation byte, a cut sequence, an overlong form, a
// surrogate or a value beyond U+10FFFF. `i` must be below s.size().
size_t sequenceLength(const std::string& s, size_t i);

}  // namespace utf8

#endif  // STOWAGE_LIBDSWIRE_UTF8_H_

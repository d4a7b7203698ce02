// Helpers for the values of COMMANDS statements.
#ifndef STOWAGE_STOWAGE_STATEMENT_H_
#define STOWAGE_STOWAGE_STATEMENT_H_

#include "libbase/base.h"

// Up to `max` tokens of a statement value, cut by the line tokenizer; a
// token the tokenizer does not deliver is absent from the result.
StringArray valueTokens(const String& value, size_t max);

// A path is absolute when it begins with '/' or '\' or when its second
// character is ':' (a drive letter).
bool isAbsolutePath(const String& path);

// `file` as written when absolute, else joined to the document directory.
String documentPath(const String& docDir, const String& file);

// Longest path this platform opens; a longer one is a fault of the
// statement that names it.
constexpr size_t kMaxPathLength = 4095;

#endif  // STOWAGE_STOWAGE_STATEMENT_H_

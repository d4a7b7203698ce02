/*
 * Cuts statement values into tokens and turns the file names that statements carry into paths,
 * joining relative names to the document directory and keeping absolute ones as written.
 */
#include "stowage/statement.h"

#include "libdt/textline.h"

StringArray valueTokens(const String& value, size_t max) {
  StringArray tokens;
  TextLine line(value.c_str());
  while (tokens.size() < max) {
    char* token = line.getNextToken();
    if (!token) break;
    tokens.push_back(token);
    // Each token is copied into the array before its tokenizer allocation is released.
    TextLine::free(token);
  }
  return tokens;
}

bool isAbsolutePath(const String& path) {
  if (path.empty()) return false;
  // A ':' as second character counts as a drive letter, so "C:x" is absolute and is not joined.
  return path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':');
}

String documentPath(const String& docDir, const String& file) {
  if (isAbsolutePath(file)) return file;
  return docDir + "/" + file;
}

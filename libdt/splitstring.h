// Cuts a String at every occurrence of one separator.
#ifndef STOWAGE_LIBDT_SPLITSTRING_H_
#define STOWAGE_LIBDT_SPLITSTRING_H_

#include "libbase/base.h"

class SplitString {
 public:
  // `parts` becomes the pieces (separators + 1 of them, empty ones kept);
  // returns their number. An empty `text` gives 0 and leaves `parts` alone.
  static int split(const String& text, StringArray& parts, char separator);
};

#endif  // STOWAGE_LIBDT_SPLITSTRING_H_

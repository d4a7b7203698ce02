// Feeds arbitrary text to the parsers of the wire format.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "libdswire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  wire::Fields fields;
  if (wire::parseFields(text, &fields)) {
    wire::Fields again;
    if (!wire::parseFields(wire::formatFields(fields), &again) || again != fields)
      __builtin_trap();
  }
  std::vector<std::string> parts;
  wire::splitPath(text, &parts);
  wire::parseQuery(text, &fields);
  std::string decoded;
  if (wire::decode(wire::encode(text), &decoded) && decoded != text) __builtin_trap();
  std::string base;
  int index = 0;
  if (wire::splitMemberId(text, &base, &index) && wire::memberId(base, index) != text)
    __builtin_trap();
  wire::isCompName(text);
  return 0;
}

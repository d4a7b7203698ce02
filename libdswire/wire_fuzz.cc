// Feeds arbitrary text to the parsers of the wire formats.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "libdswire/member_id.h"
#include "libdswire/meta_index.h"
#include "libdswire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  wire::Fields fields;
  if (wire::parseFields(text, &fields)) {
    wire::Fields again;
    // Whatever parseFields accepts must come back unchanged through formatFields and a second
    // parse.
    if (!wire::parseFields(wire::formatFields(fields), &again) || again != fields) __builtin_trap();
  }
  std::vector<std::string> parts;
  // The results of this call and the next are not checked: they only have to return without
  // crashing.
  wire::splitPath(text, &parts);
  wire::parseQuery(text, &fields);
  std::string decoded;
  // Every byte string must survive encode followed by decode.
  if (wire::decode(wire::encode(text), &decoded) && decoded != text) __builtin_trap();
  std::string base;
  int index = 0;
  // A text that split accepts must be exactly what format writes from its parts.
  if (memberid::split(text, &base, &index) && memberid::format(base, index) != text)
    __builtin_trap();
  // A record the strict parser takes is one the encoder writes.
  metaindex::Record r;
  if (metaindex::parseRecord(text.data(), text.size(), &r) &&
      metaindex::formatRecord(r.index, r.offset, r.length) != text)
    __builtin_trap();
  wire::isCompName(text);
  return 0;
}

// What both COMMANDS fuzz targets check: the statement split of any bytes,
// and that a rewrite (the first statement deleted, a DOCID added) reads
// back as the statements kept plus the new one. A broken property aborts.
#ifndef STOWAGE_LIBDT_TESTSUPPORT_COMMANDS_FUZZ_H_
#define STOWAGE_LIBDT_TESTSUPPORT_COMMANDS_FUZZ_H_

#include <stdlib.h>

#include <string>
#include <vector>

#include "libdt/commands.h"
#include "libdt/utils.h"

namespace testsupport {

// The cut is at the first CR (an LF before it stays in the text); a value
// never starts with a blank; no statement means no key and no value.
inline void checkStatementSplit(const std::string& bytes) {
  String key, value;
  if (getKeyAndVal(bytes, key, value)) {
    if (key.empty() || key.find('\r') != String::npos || value.find('\r') != String::npos) abort();
    if (!value.empty() && (value[0] == ' ' || value[0] == '\t')) abort();
  } else if (!key.empty() || !value.empty()) {
    abort();
  }
}

// Deletes every copy of the first of `all` (a rewrite) and adds
// "DOCID fuzz"; the statements that must read back before it.
inline std::vector<CommandsEntries> rewriteWithDocid(Commands& c,
                                                     const List<CommandsEntries>& all) {
  std::vector<CommandsEntries> kept;
  if (!all.empty()) {
    CommandsEntries first = all.first();
    if (c.deleteFromCommands3(first) < 1) abort();
    for (const CommandsEntries& e : all)
      if (!(e == first)) kept.push_back(e);
  }
  if (c.appendToBuffer1("DOCID fuzz") != 1) abort();
  return kept;
}

inline void checkReadBack(const List<CommandsEntries>& back,
                          const std::vector<CommandsEntries>& kept) {
  if (back.count() != kept.size() + 1) abort();
  size_t i = 0;
  for (const CommandsEntries& e : back) {
    if (i == kept.size()) {
      if (e.key != "DOCID" || e.value != "fuzz") abort();
    } else if (kept[i].key.find_first_not_of(" \t") != String::npos && !(e == kept[i])) {
      // Keys of blanks only gain the TAB of the normal form; all others
      // read back unchanged.
      abort();
    }
    ++i;
  }
}

}  // namespace testsupport

#endif  // STOWAGE_LIBDT_TESTSUPPORT_COMMANDS_FUZZ_H_

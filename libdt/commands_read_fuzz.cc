// Feeds arbitrary bytes, as COMMANDS statements read from memory, through
// the same reading code as the file (limits, line ends, the statement
// split); deletes the first statement and adds one; the rewrite, written to
// memory, must read back as the statements kept plus the new one. Nothing
// touches the disk, so one process reads millions of inputs. The round trip
// through a real file stays with the commands target.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "libdt/commands.h"
#include "libdt/utils.h"
#include "log/log.h"

namespace {

// Small enough for inputs to break them now and then.
constexpr CommandsLimits kSmall = {3000, 40};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A stream over `size` bytes at `data` (also for no bytes at all).
FILE* memoryStream(const void* data, size_t size) {
  static char none[1];
  if (size == 0) return fmemopen(none, 1, "w+");
  return fmemopen(const_cast<void*>(data), size, "r");
}

void checkSplit(const std::string& bytes) {
  String key, value;
  if (getKeyAndVal(bytes, key, value)) {
    // The cut is at the first CR (an LF before it stays in the text).
    if (key.empty() || key.find('\r') != String::npos || value.find('\r') != String::npos) {
      abort();
    }
    if (!value.empty() && isBlank(value[0])) abort();
  } else if (!key.empty() || !value.empty()) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    Log::setLogFile("/dev/null");
    for (int level = 1; level <= 3; ++level) Log::setLevelUnCond(level, 0);
    return true;
  }();
  (void)quiet;
  checkSplit(std::string(reinterpret_cast<const char*>(data), size));

  // Under the defaults, which no input here reaches.
  Commands::setLimits(CommandsLimits());
  FILE* in = memoryStream(data, size);
  if (!in) abort();
  Commands c("/nonexistent", "fuzz");
  List<CommandsEntries> all;
  if (c.readFrom(in, all) != 1 || !c.readFault().empty()) abort();
  fclose(in);

  // Under small limits: the same statements, or a refusal that says why
  // and keeps nothing.
  Commands::setLimits(kSmall);
  in = memoryStream(data, size);
  if (!in) abort();
  Commands small("/nonexistent", "fuzz");
  List<CommandsEntries> limited;
  int rc = small.readFrom(in, limited);
  fclose(in);
  if (rc == 1) {
    if (!small.readFault().empty() || limited.count() != all.count() ||
        limited.count() > static_cast<size_t>(kSmall.maxStatements))
      abort();
  } else if (small.readFault().empty() || !limited.empty()) {
    abort();
  }
  Commands::setLimits(CommandsLimits());

  std::vector<CommandsEntries> kept;
  if (!all.empty()) {
    // Delete every copy of the first statement (a rewrite).
    CommandsEntries first = all.first();
    if (c.deleteFromCommands3(first) < 1) abort();
    for (const CommandsEntries& e : all) {
      if (!(e == first)) kept.push_back(e);
    }
  }
  if (c.appendToBuffer1("DOCID fuzz") != 1) abort();
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  if (!out) abort();
  if (c.writeTo(out) != 1) abort();
  fclose(out);

  in = memoryStream(text, length);
  if (!in) abort();
  Commands again("/nonexistent", "other");
  List<CommandsEntries> back;
  if (again.readFrom(in, back) != 1) abort();
  fclose(in);
  free(text);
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
  return 0;
}

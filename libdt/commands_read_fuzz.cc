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
#include "libdt/testsupport_commands_fuzz.h"
#include "libdt/utils.h"
#include "log/log.h"
#include "log/testsupport_quiet.h"

namespace {

// Small enough for inputs to break them now and then.
constexpr CommandsLimits kSmall = {400, 30};

// A stream over `size` bytes at `data` (also for no bytes at all).
FILE* memoryStream(const void* data, size_t size) {
  static char none[1];
  if (size == 0) return fmemopen(none, 1, "w+");
  return fmemopen(const_cast<void*>(data), size, "r");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testsupport::quietLog();
  testsupport::checkStatementSplit(std::string(reinterpret_cast<const char*>(data), size));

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

  std::vector<CommandsEntries> kept = testsupport::rewriteWithDocid(c, all);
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
  testsupport::checkReadBack(back, kept);
  return 0;
}

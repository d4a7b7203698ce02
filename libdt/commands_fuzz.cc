// Feeds arbitrary bytes to the statement split and, as a COMMANDS file, to
// reading, lookups, deletion and the write-back; the written file must read
// back as the statements kept plus the new one.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libdt/commands.h"
#include "libdt/testsupport_commands_fuzz.h"
#include "libdt/utils.h"
#include "log/log.h"
#include "log/testsupport_quiet.h"

namespace {

// The work directory; a plain array, so that it outlives the exit handler
// that removes it.
char workPath[64];

// Removes the work directory and what the last input left in it.
void removeWorkDir() {
  std::string dir = workPath;
  if (DIR* d = opendir(workPath)) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
  }
  rmdir(workPath);
}

const std::string& workDir() {
  static const std::string dir = [] {
    testsupport::quietLog();
    // In memory where there is a tmpfs: every input is written, synced and
    // renamed, which on a disk would bound the rate at its syncs.
    snprintf(workPath, sizeof workPath, "/dev/shm/commandsfuzzXXXXXX");
    if (!mkdtemp(workPath)) {
      snprintf(workPath, sizeof workPath, "/tmp/commandsfuzzXXXXXX");
      if (!mkdtemp(workPath)) abort();
    }
    atexit(removeWorkDir);
    return std::string(workPath);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  testsupport::checkStatementSplit(bytes);

  const std::string& dir = workDir();
  std::string file = dir + "/COMMANDS";
  unlink((file + ".fuzz").c_str());
  FILE* f = fopen(file.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);

  Commands c(dir, "fuzz");
  List<CommandsEntries> all;
  if (c.readAll(all) != 1) abort();
  std::vector<CommandsEntries> kept = testsupport::rewriteWithDocid(c, all);
  if (c.writeBuffer() != 1 || c.closeCommands() != 1) abort();

  Commands again(dir, "other");
  List<CommandsEntries> back;
  if (again.readAll(back) != 1) abort();
  testsupport::checkReadBack(back, kept);
  return 0;
}

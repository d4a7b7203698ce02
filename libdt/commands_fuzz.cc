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
#include "libdt/utils.h"
#include "log/log.h"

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
    Log::setLogFile("/dev/null");
    for (int level = 1; level <= 3; ++level) Log::setLevelUnCond(level, 0);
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

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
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
  std::vector<CommandsEntries> kept;
  if (!all.empty()) {
    // Delete every copy of the first statement (a rewrite); otherwise append.
    CommandsEntries first = all.first();
    if (c.deleteFromCommands3(first) < 1) abort();
    for (const CommandsEntries& e : all) {
      if (!(e == first)) kept.push_back(e);
    }
  }
  if (c.appendToBuffer1("DOCID fuzz") != 1) abort();
  if (c.writeBuffer() != 1 || c.closeCommands() != 1) abort();

  Commands again(dir, "other");
  List<CommandsEntries> back;
  if (again.readAll(back) != 1) abort();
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

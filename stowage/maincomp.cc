/*
 * Keeps the set of add-on component names and uses it to reorder a document's COMP values.
 * getAddonsMap builds the set once per process from the Addons.Setup file, or from the built-in
 * names, which it then tries to write to that file through a temporary file and a rename.
 * putMainComponentToHeadOfList moves add-ons standing before the main component to the end of the
 * list, then moves the main component to the front. resetAddonsMap drops the cached set.
 */
#include "stowage/maincomp.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log/log.h"

namespace {

// Cached set, built on the first getAddonsMap call and dropped by resetAddonsMap.
Map<int>* addons = nullptr;

const char* const kDefaultAddons[] = {
    "note",      "im",       "note.veld",  "anno.veld", "anno.ole2", "ATTRLIST",
    "TATTRLIST", "PAGELIST", "KWprotocol", "mime.xml",  "descr",     "META_DOCUMENT_INDEX",
};

bool isMainComponent(const String& name) {
  // Exact names only: "dataX" is no main component.
  return name == "data" || name == "data1" || name == "1.pg";
}

// The component name of a COMP value: the text before its first blank. A
// value without a blank has no name.
bool componentName(const String& value, String* name) {
  size_t blank = value.find(' ');
  if (blank == String::npos) return false;
  *name = value.substr(0, blank);
  return true;
}

// Writes the add-on names to `path` through a temporary file and a rename,
// so that another process starting at the same time reads either no file
// or the whole list, never a truncated one.
int writeAddons(Log& log, const String& path, const Map<int>& map) {
  // The process id in the temporary name keeps two processes from writing the same temporary file.
  String tmp = path + ".tmp." + std::to_string(getpid());
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return 0;
  int ok = 1;
  for (const auto& entry : map) {
    if (fprintf(f, "%s\n", entry.first.c_str()) < 0) ok = 0;
    log.msg(__LINE__, 9, "Add-on component = '%s'", entry.first.c_str());
  }
  // Flushed and synced before the rename, so the renamed file holds the whole list.
  if (fflush(f) != 0 || fsync(fileno(f)) != 0) ok = 0;
  if (fclose(f) != 0) ok = 0;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = 0;
  if (!ok) {
    // errno is kept across the unlink so the caller's message shows the original failure.
    int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

Map<int>* getAddonsMap() {
  LOG_SCOPE("maincomp", "getAddonsMap");
  if (addons) return addons;
  addons = new Map<int>();

  const char* conf = getenv("ECM_KESTRELWAY_CONF");
  String path;
  if (conf) {
    path = String(conf) + "/config/setup/Addons.Setup";
    FILE* f = fopen(path.c_str(), "r");
    if (f) {
      log.msg(__LINE__, 8, "read add-on component names from file Addons.Setup");
      char line[256];
      // fgets reads at most 255 characters, so a longer line yields several names; the last CR and
      // the last LF are cut, and empty lines are skipped.
      while (fgets(line, sizeof line, f)) {
        char* cut = strrchr(line, '\r');
        if (cut) *cut = '\0';
        cut = strrchr(line, '\n');
        if (cut) *cut = '\0';
        if (line[0] == '\0') continue;
        (*addons)[line] = 1;
        log.msg(__LINE__, 9, "Add-on component = '%s'", line);
      }
      fclose(f);
      // A readable file replaces the defaults entirely, even when it is empty.
      return addons;
    }
  }
  log.msg(__LINE__, 8, "Addons.Setup file cannot be opened: '%s'",
          conf ? strerror(errno) : "ECM_KESTRELWAY_CONF is not set");
  for (const char* name : kDefaultAddons) (*addons)[name] = 1;

  // ECM_KESTRELWAY_CONF is optional: without it the defaults serve and
  // nothing is written.
  if (conf && !writeAddons(log, path, *addons))
    log.msg(__LINE__, 2, "cannot open file '%s' for writing: '%s'", path.c_str(), strerror(errno));
  return addons;
}

void putMainComponentToHeadOfList(List<String>& comps) {
  LOG_SCOPE("maincomp", "putMainComponentToHeadOfList");
  Map<int>* map = getAddonsMap();
  size_t n = comps.count();
  auto it = comps.begin();
  bool foundMain = false;
  String name;
  // The step count stops at the original length, so values moved to the end are not visited again.
  // Example: {"note x", "KWprotocol p"} moves note, then KWprotocol, and ends in the same order.
  for (size_t step = 0; step < n && it != comps.end(); ++step) {
    if (!componentName(*it, &name)) {
      ++it;
      continue;
    }
    if (isMainComponent(name)) {
      foundMain = true;
      break;
    }
    if (map->count(name)) {
      log.msg(__LINE__, 9, "found add-on component: '%s'", name.c_str());
      String value = *it;
      // remove returns the next value, and put appends the removed one at the end.
      it = comps.remove(it);
      comps.put(value);
      continue;
    }
    ++it;
  }
  if (foundMain) {
    log.msg(__LINE__, 9, "found main component: '%s'", name.c_str());
    // it still points at the main component here.
    comps.moveToHead(it);
  }
  if (!comps.empty()) {
    log.msg(__LINE__, 9, "first COMP statement (main component): '%s'", comps.first().c_str());
  }
}

void resetAddonsMap() {
  delete addons;
  addons = nullptr;
}

/*
 * Moves settings from setup files into the process environment and finds configuration directories
 * for logical names. readSetup and readSetupBelowEnvironment take the directory from CONFIG and
 * call readSetupPackage. readSetupPackage may resolve a logical name through the .conf files
 * listed under ECM_CONF_DIRS, then hands "<dir>/setup/<package>.Setup" to readSetupFile. Each
 * usable line goes through putenvExpanded, which expands $ references first and % references
 * second. The file that set each variable is remembered in a process-wide map, and the directory
 * lookups return malloc'd strings that the caller frees.
 */
#include "libbase/setup.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "log/log.h"

namespace {

// Setup lines are read in pieces of this many characters.
const size_t kSetupPiece = 2048;
// Configuration-directory files are read in pieces of this many characters.
const size_t kConfPiece = 1021;
// An expanded text, NUL included, must fit into this many bytes.
const size_t kExpandMax = 2048;
// A variable whose value is this long or longer is not substituted.
const size_t kValueMax = 2047;
// Slots readConfigDirectory offers for the directory list; only the first entry is used.
const int kConfigDirCapacity = 40;
// First guess at the number of .conf files; a larger listing triggers one more read at the
// reported size.
const int kConfFilesFirstTry = 20;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool isNameChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads the next piece of a line: up to `max` characters, ending after a
// line end. False at the end of the file. `hasNul` tells whether the piece
// held a NUL byte.
bool readPiece(FILE* f, size_t max, std::string* piece, bool* hasNul) {
  piece->clear();
  *hasNul = false;
  int c;
  // A line longer than `max` is split, so the next call starts in its middle and that rest is
  // parsed as a line of its own.
  while (piece->size() < max && (c = getc(f)) != EOF) {
    if (c == '\0') *hasNul = true;
    piece->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // An empty piece means end of file or a read error; callers tell them apart with ferror.
  return !piece->empty();
}

// Splits one setup line into key and value. False for comment lines, lines
// without '=' or without a key, and lines whose value is empty.
bool parseSetupLine(const std::string& line, std::string* key, std::string* value) {
  // A '#' counts only in the first column.
  if (line.empty() || line[0] == '#') return false;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  // Only blanks before '=' are trimmed from the key; leading blanks stay part of it.
  size_t keyEnd = eq;
  while (keyEnd > 0 && isBlank(line[keyEnd - 1])) --keyEnd;
  if (keyEnd == 0) return false;
  size_t begin = eq + 1;
  size_t end = line.size();
  while (begin < end && isBlank(line[begin])) ++begin;
  while (end > begin && isBlank(line[end - 1])) --end;
  // The trimmed blanks include '\r' and '\n', so LF and CRLF line ends both drop out.
  std::string v = line.substr(begin, end - begin);
  // One pair of quotes is stripped after trimming, so blanks inside survive: "  a  " keeps its two
  // blanks on each side.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
  }
  // An empty value, quoted or not, sets nothing, so a variable already in the environment keeps
  // its value.
  if (v.empty()) return false;
  *key = line.substr(0, keyEnd);
  *value = v;
  return true;
}

// The value of a variable for substitution; null when unset or too long.
const char* substitutable(const std::string& name) {
  if (name.empty()) return nullptr;
  const char* value = getenv(name.c_str());
  // Example: a 2046-byte value is substituted, a 2047-byte one is not.
  if (!value || strlen(value) >= kValueMax) return nullptr;
  return value;
}

// $NAME, $(NAME), ${NAME} and \$; unresolved references stay as written.
std::string expandDollar(const char* text) {
  std::string out;
  size_t n = strlen(text);
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    // "\$" yields a literal '$' that is not examined further.
    if (c == '\\' && i + 1 < n && text[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    char open = i + 1 < n ? text[i + 1] : '\0';
    if (open == '(' || open == '{') {
      char close = open == '(' ? ')' : '}';
      // The search for the closing character runs to the end of the text, so everything up to it,
      // blanks included, becomes the name.
      const char* end = strchr(text + i + 2, close);
      if (!end) {  // no closing character: copied as written
        out.push_back(c);
        ++i;
        continue;
      }
      size_t refEnd = static_cast<size_t>(end - text) + 1;
      std::string name(text + i + 2, end);
      const char* value = substitutable(name);
      if (value) {
        out += value;
      } else {
        // An unresolved reference is copied whole, brackets included.
        out.append(text + i, refEnd - i);
      }
      i = refEnd;
      continue;
    }
    size_t j = i + 1;
    while (j < n && isNameChar(text[j])) ++j;
    // A '$' not followed by a name character stays a plain '$', as in "$ ".
    if (j == i + 1) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The name runs over letters, digits and '_': in "$A.z" it is A, and ".z" is copied after the
    // value.
    std::string name(text + i + 1, j - i - 1);
    const char* value = substitutable(name);
    if (value) {
      out += value;
    } else {
      out.append(text + i, j - i);
    }
    i = j;
  }
  return out;
}

// %NAME% references; one to an unset variable stays as written, and its
// closing '%' may open the next reference.
std::string expandPercent(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out.push_back(text[i++]);
      continue;
    }
    // Pairs this '%' with the next one; with none left, the rest is copied unchanged.
    size_t close = text.find('%', i + 1);
    if (close == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    std::string name = text.substr(i + 1, close - i - 1);
    // Unlike $ references, no per-value length limit applies here; only the total size is checked,
    // in putenvExpanded.
    const char* value = name.empty() ? nullptr : getenv(name.c_str());
    if (value) {
      out += value;
      i = close + 1;
    } else {
      out.push_back('%');
      out += name;
      // The closing '%' is not consumed. For "%SETUPT_NOPE%;100%" with both names unset,
      // "%SETUPT_NOPE" is copied, the next '%' opens the name ";100", and the text comes out
      // unchanged.
      i = close;
    }
  }
  return out;
}

bool endsWith(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string baseNameOf(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The file belongs to the logical name: only digits (or nothing) before the
// first occurrence of the name and a '.' right after it.
bool confFileMatches(const std::string& path, const std::string& name) {
  // Example for "stowage": 10stowage.conf matches, but xstowage.conf (a letter before the name)
  // and 05stowagex.conf (no '.' after it) do not.
  std::string base = baseNameOf(path);
  size_t pos = base.find(name);
  if (pos == std::string::npos) return false;
  for (size_t i = 0; i < pos; ++i) {
    if (!isdigit(static_cast<unsigned char>(base[i]))) return false;
  }
  // The name may not end the base name; a '.' must follow it directly.
  return pos + name.size() < base.size() && base[pos + name.size()] == '.';
}

// Null entries are allowed, and freed slots are nulled so a second pass frees nothing twice.
void freeEntries(char** list, int count) {
  for (int i = 0; i < count; ++i) {
    free(list[i]);
    list[i] = nullptr;
  }
}

// Logs the failed condition and the allocation failure, then gives 3, the no-memory result of the
// directory readers.
int allocationFailed(const char* condition) {
  c_logmsg("readConfigDirectoriesOptionalLibDirs", __FILE__, __LINE__, 2, "Assertion botched: %s ",
           condition);
  c_logmsg("readConfigDirectoriesOptionalLibDirs", __FILE__, __LINE__, 2,
           "Memory allocation failed");
  return 3;
}

}  // namespace

int readSetup(const char* package) {
  LOG_SCOPE("(global)", "readSetup");
  log.msg(__LINE__, 9, "par:(package='%s')", logStr(package));
  const char* config = getenv("CONFIG");
  // An unset and an empty CONFIG are treated alike: a message on stderr, then the process ends
  // with status 1.
  if (!config || !*config) {
    fputs("Environment variable CONFIG not set!\n", stderr);
    fflush(stderr);
    exit(1);
  }
  return readSetupPackage(package, config);
}

int readSetupBelowEnvironment(const char* packages) {
  LOG_SCOPE("(global)", "readSetupBelowEnvironment");
  log.msg(__LINE__, 9, "par:(packages='%s')", logStr(packages));
  const char* config = getenv("CONFIG");
  if (!config || !*config) return 0;
  std::string dir = config;
  std::vector<std::string> before;
  // Snapshot of every variable before any package is read; writing it back at the end is what lets
  // earlier values outlive the packages.
  for (char** e = environ; *e; ++e) before.push_back(*e);
  // COMMON is read first so the named packages can use and replace its values. The results of the
  // single reads are ignored.
  readSetupPackage("COMMON", dir.c_str());
  std::string list = packages ? packages : "";
  size_t start = 0;
  // The <= reads the item after the last comma; a null or empty list gives one empty item, which
  // is skipped.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string package = list.substr(start, comma - start);
    if (!package.empty()) readSetupPackage(package.c_str(), dir.c_str());
    start = comma + 1;
  }
  // Overwriting from the snapshot restores values the packages changed, while variables that were
  // new keep what the packages set.
  for (const std::string& entry : before) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
  return 1;
}

int readSetupPackage(const char* package, const char* configDir) {
  LOG_SCOPE("(global)", "readSetupPackage");
  log.msg(__LINE__, 9, "par:(package='%s',configDir='%s')", logStr(package), logStr(configDir));
  std::string dir = configDir ? configDir : "";
  struct stat st;
  // A value with no slash or backslash that names no existing path is a logical name. Its first
  // configuration directory replaces it when one is found; otherwise the text is used as it
  // stands.
  if (dir.find_first_of("/\\") == std::string::npos && stat(dir.c_str(), &st) != 0) {
    char* found = nullptr;
    if (readConfigDirectory(dir.c_str(), &found) == 0 && found) {
      log.msg(__LINE__, 9, "logical name '%s' is directory '%s'", dir.c_str(), found);
      dir = found;
    }
    free(found);
  }
  // A null package gives "<dir>/setup/.Setup".
  std::string file = dir + "/setup/" + (package ? package : "") + ".Setup";
  return readSetupFile(file.c_str());
}

namespace {
// The map is built on first use and lives for the whole process.
std::map<std::string, std::string>& origins() {
  static std::map<std::string, std::string> map;
  return map;
}
}  // namespace

const char* setupOrigin(const char* name) {
  auto found = origins().find(name ? name : "");
  // The pointer stays valid until the same name is set again from a file or the map is cleared.
  return found == origins().end() ? nullptr : found->second.c_str();
}

void forgetSetupOrigins() { origins().clear(); }

int readSetupFile(const char* path) {
  LOG_SCOPE("(global)", "readSetupFile");
  log.msg(__LINE__, 9, "par:(path='%s')", logStr(path));
  if (!path) return 0;
  FILE* f = fopen(path, "r");
  if (!f) {
    log.msg(__LINE__, 9, "cannot open '%s': %s", path, strerror(errno));
    return 0;
  }
  std::string piece, key, value;
  bool hasNul = false;
  while (readPiece(f, kSetupPiece, &piece, &hasNul)) {
    if (hasNul) {
      // The environment cannot hold a NUL byte; a cut value would be wrong.
      log.msg(__LINE__, 5, "line of '%s' holds a NUL byte; ignored", path);
      continue;
    }
    if (!parseSetupLine(piece, &key, &value)) continue;
    // Key and value are rejoined so putenvExpanded expands the whole text; the origin is filed
    // under the unexpanded key.
    std::string text = key + "=" + value;
    // Stops at the first variable that cannot be set; lines already applied stay in the
    // environment.
    if (putenvExpanded(text.c_str()) != 0) {
      log.msg(__LINE__, 2, "cannot set '%s' from '%s'", key.c_str(), path);
      fclose(f);
      return 0;
    }
    // Recorded only after the variable is set, so a later file setting the same key takes the
    // entry over.
    origins()[key] = path;
  }
  // The error flag is read before fclose ends the stream. A read error gives 0, yet lines already
  // applied stay.
  int readError = ferror(f);
  fclose(f);
  if (readError) {
    log.msg(__LINE__, 2, "read error on '%s'", path);
    return 0;
  }
  return 1;
}

int putenvExpanded(const char* text) {
  LOG_SCOPE("(global)", "putenvExpanded");
  log.msg(__LINE__, 9, "par:(text='%s')", logStr(text));
  if (!text) return -1;
  // $ references are expanded before % references, so a value brought in by $ can hold a %NAME%
  // that is then expanded.
  std::string step1 = expandDollar(text);
  std::string result = expandPercent(step1);
  size_t needed = result.size() + 1;
  // The limit counts the terminating NUL: a 2046-byte result fits and 2047 does not. Example:
  // "SETUPT_L=" plus 3000 bytes needs 3010, so only the $ expansion is used.
  if (needed > kExpandMax - 1) {
    fprintf(stderr, "String <<%s>> expands to %d = more than %d bytes!\n", step1.c_str(),
            static_cast<int>(needed), static_cast<int>(kExpandMax));
    result = step1;
  }
  size_t eq = result.find('=');
  int rc;
  // Text without '=' removes the variable of that name.
  if (eq == std::string::npos) {
    rc = unsetenv(result.c_str());
  } else {
    std::string name = result.substr(0, eq);
    rc = setenv(name.c_str(), result.c_str() + eq + 1, 1);
  }
  if (rc != 0) {
    if (errno == ENOMEM) fputs("Memory problem could not malloc!\n", stderr);
    log.msg(__LINE__, 2, "cannot put '%s' into the environment: %s", result.c_str(),
            strerror(errno));
    return -1;
  }
  return 0;
}

int readConfigDirectory(const char* name, char** dir) {
  LOG_SCOPE("(global)", "readConfigDirectory");
  log.msg(__LINE__, 9, "par:(name='%s')", logStr(name));
  if (!dir) return 3;
  *dir = nullptr;
  // Zero-filled so the cleanup below frees only the slots the reader filled.
  char* list[kConfigDirCapacity] = {};
  int count = kConfigDirCapacity;
  int rc = readConfigDirectories2(name, list, &count);
  if (rc == 0 && count > 0) {
    *dir = strdup(list[0]);
    if (!*dir) rc = allocationFailed("*dir != NULL");
  } else if (rc == 0) {
    // A successful read that found no directory becomes 2.
    rc = 2;
  }
  freeEntries(list, std::min(count, kConfigDirCapacity));
  return rc;
}

int readConfigDirectories2(const char* name, char** list, int* count) {
  LOG_SCOPE("(global)", "readConfigDirectories2");
  log.msg(__LINE__, 9, "par:(name='%s')", logStr(name));
  return readConfigDirectoriesOptionalLibDirs(name, list, count, 0);
}

int readConfigDirectoriesOptionalLibDirs(const char* name, char** list, int* count,
                                         int withLibDirs) {
  LOG_SCOPE("(global)", "readConfigDirectoriesOptionalLibDirs");
  log.msg(__LINE__, 9, "par:(name='%s',withLibDirs='%d')", logStr(name), withLibDirs);
  // Bad arguments return 3 before any slot is touched; past this point *count is 0 or the number
  // stored on every return.
  if (!list || !count || *count < 0) return 3;
  const int capacity = *count;
  for (int i = 0; i < capacity; ++i) list[i] = nullptr;
  *count = 0;

  const char* confDir = getenv("ECM_CONF_DIRS");
  std::vector<char*> files(kConfFilesFirstTry, nullptr);
  int n = kConfFilesFirstTry;
  int rc = readDirElements(confDir, ".conf", files.data(), &n);
  // Result 1 means the first 20 slots were too few, and n now holds the real count; the second
  // read uses exactly that many slots.
  if (rc == 1) {
    log.msg(__LINE__, 9, "read CONFIG directory again with space for %d elements", n);
    files.assign(static_cast<size_t>(n), nullptr);
    rc = readDirElements(confDir, ".conf", files.data(), &n);
  }
  if (rc != 0) {
    if (rc != 1) return rc;
    return 1;  // the directory grew between the two reads
  }

  std::string wanted = name ? name : "";
  int found = 0;
  bool tooSmall = false;
  bool failed = false;
  // Files are visited in sorted path order, so an earlier file's directory comes first.
  for (int f = 0; f < n && !failed; ++f) {
    std::string path = files[static_cast<size_t>(f)];
    // A null or empty name accepts every .conf file.
    if (!wanted.empty() && !confFileMatches(path, wanted)) continue;
    log.msg(__LINE__, 9, "reading configuration from %s", path.c_str());
    FILE* in = fopen(path.c_str(), "r");
    if (!in) {
      log.msg(__LINE__, 2, "%s not readable", path.c_str());
      continue;
    }
    std::string piece, key, value;
    bool hasNul = false;
    while (readPiece(in, kConfPiece, &piece, &hasNul)) {
      if (hasNul || !parseSetupLine(piece, &key, &value)) continue;
      bool isConfig = key == "CONFIG";
      bool isLib = withLibDirs && key == "BIN_LIB";
      if (!isConfig && !isLib) continue;
      log.msg(__LINE__, 9, "Check if path already in list (key %s) : %s", key.c_str(),
              value.c_str());
      // BIN_LIB=/opt/bin gives the entry /opt/bin/lib.
      std::string entry = isLib ? value + "/lib" : value;
      bool known = false;
      for (int i = 0; i < found; ++i) {
        // Both the raw value and the entry are compared, so a BIN_LIB whose bare value is already
        // listed is skipped too.
        if (value == list[i] || entry == list[i]) known = true;
      }
      if (known) {
        log.msg(__LINE__, 9, "Skip this path because found in list (key %s) : %s", key.c_str(),
                value.c_str());
        // A duplicate does not end the file, so a later CONFIG line in it can still supply a new
        // directory.
        continue;
      }
      // Once the list is full, nothing more is stored, but a further new entry makes the result 1.
      if (found < capacity) {
        list[found] = strdup(entry.c_str());
        if (!list[found]) {
          failed = true;
          break;
        }
        log.msg(__LINE__, 9,
                isLib ? "ConfigDir[%d] (key BIN_LIB) = %s" : "ConfigDir[%d] (key CONFIG)  = %s",
                found, entry.c_str());
        ++found;
      } else {
        tooSmall = true;
      }
      // Without library directories each file gives at most one new directory, the first not yet
      // listed.
      if (!withLibDirs) break;
    }
    fclose(in);
  }
  freeEntries(files.data(), n);
  *count = found;
  // Entries stored before the failed copy stay in list and are counted in *count.
  if (failed) return allocationFailed("list[found] != NULL");
  return tooSmall ? 1 : 0;
}

int readDirElements(const char* dir, const char* suffix, char** list, int* count) {
  LOG_SCOPE("(global)", "readDirElements");
  log.msg(__LINE__, 9, "par:(dir='%s',suffix='%s')", logStr(dir), logStr(suffix));
  // A null or empty directory gives 2, the same result as an unreadable one.
  if (!dir || !*dir) return 2;
  if (!list || !count || *count < 0) return 3;
  DIR* d = opendir(dir);
  if (!d) {
    log.msg(__LINE__, 2, "error opendir %s: %s\n", dir, strerror(errno));
    return 2;
  }
  std::string prefix = dir;
  // Avoids a doubled slash when dir already ends with one.
  if (prefix.back() != '/' && prefix.back() != '\\') prefix += '/';
  // A null suffix matches every entry.
  const char* ending = suffix ? suffix : "";
  std::vector<std::string> paths;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string entryName = e->d_name;
    if (!endsWith(entryName, ending)) continue;
    std::string path = prefix + entryName;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is listed; directories and entries
    // stat cannot reach are not.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      paths.push_back(path);
    }
  }
  closedir(d);
  // On too many matches nothing is stored: *count reports the needed size so the caller can retry
  // with that many slots.
  if (paths.size() > static_cast<size_t>(*count)) {
    *count = static_cast<int>(paths.size());
    return 1;
  }
  // Sorted byte-wise by full path; with one shared prefix this is file-name order, so "02"
  // precedes "10".
  std::sort(paths.begin(), paths.end());
  for (size_t i = 0; i < paths.size(); ++i) {
    list[i] = strdup(paths[i].c_str());
    // On failure the copies made so far are freed and *count keeps its value from entry.
    if (!list[i]) {
      freeEntries(list, static_cast<int>(i));
      return 3;
    }
  }
  *count = static_cast<int>(paths.size());
  return 0;
}

const char* getConfigValue(const char* key, const char* def) {
  // A variable set to the empty string yields "", not def.
  const char* value = key ? getenv(key) : nullptr;
  return value ? value : def;
}

int parseBoolSetting(const char* value) {
  if (!value) return 0;
  char lower[16];
  size_t n = strlen(value);
  // A value of 16 characters or more cannot be one of the words and gives 0; shorter ones fit the
  // buffer with their NUL.
  if (n >= sizeof lower) return 0;
  // Runs to n inclusive so the terminating NUL is copied too.
  for (size_t i = 0; i <= n; ++i) {
    lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(value[i])));
  }
  if (strcmp(lower, "on") == 0) return 1;
  if (strcmp(lower, "off") == 0) return 0;
  // Anything else, "no" and "" included, gives 0.
  return strcmp(lower, "yes") == 0 || strcmp(lower, "ja") == 0 || strcmp(lower, "true") == 0 ||
         strcmp(lower, "1") == 0;
}

/*
 * Writes log lines and keeps two process-wide switches: a bit mask of the 32 levels and the
 * descriptor that lines go to. Both are atomic, so any thread may read or change them. Scope entry
 * and exit, Log::msg, continuation lines and the C entry points all end in emit, which builds each
 * whole line in memory before one write. setLogFile swaps the descriptor, and the level setters
 * only flip bits in the mask.
 */
#include "log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "libio/io.h"

namespace {

// The highest level, which is the top bit of the unsigned mask.
constexpr int kMaxLevel = 31;
// Bit n set: level n is on. Levels 1 to 3 are on without configuration.
std::atomic<unsigned> levels{(1u << 1) | (1u << 2) | (1u << 3)};
// Descriptor 2, standard error, until setLogFile succeeds.
std::atomic<int> logFd{2};

const char* baseName(const char* path) {
  if (!path) return "NULL";
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Builds one whole line and writes it with a single write(), so that lines
// of several processes sharing one file never interleave.
void emit(const char* className, const char* functionName, const char* sourceFile, int line,
          int level, bool continuation, const char* format, va_list args) {
  std::string out;
  if (continuation) {
    // A continuation gets no header, only 32 blanks of indent.
    out = "                                ";
  } else {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char head[128];
    strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
    out = head;
    char rest[64];
    // Microseconds become milliseconds, e.g. 123456 gives ".123".
    snprintf(rest, sizeof rest, ".%03ld [%d] L%02d ", static_cast<long>(tv.tv_usec / 1000),
             static_cast<int>(getpid()), level);
    out += rest;
    // The event prefix is added only at levels 1 to 3, and only when it is set.
    if (level <= 3 && Log::_eventPrefix[0]) out += Log::_eventPrefix;
    out += className ? className : "(global)";
    out += "::";
    out += functionName ? functionName : "NULL";
    out += " ";
    out += baseName(sourceFile);
    out += ':';
    out += std::to_string(line);
    out += ' ';
  }
  va_list copy;
  // vsnprintf consumes a va_list, so the first attempt uses a copy and args stays usable for the
  // second.
  va_copy(copy, args);
  char small[1024];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) {
    out += "(bad log format)";
  } else if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, n);
  } else {
    // e.g. for a 5000-character message n is 5000, so a 5001-byte buffer holds it with its
    // terminating NUL, which resize then drops.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<size_t>(n));
    out += big;
  }
  // Each line ends with a newline, and a message that already has one gets no second.
  if (out.empty() || out.back() != '\n') out += '\n';
  io::writeAll(logFd.load(), out.data(), out.size());
}

void emitf(const char* className, const char* functionName, const char* sourceFile, int line,
           int level, const char* format, ...) __attribute__((format(printf, 6, 7)));
void emitf(const char* className, const char* functionName, const char* sourceFile, int line,
           int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(className, functionName, sourceFile, line, level, false, format, args);
  va_end(args);
}

}  // namespace

char Log::_eventPrefix[512] = "";
const char* noMemMsg = "out of memory: could not allocate %lu bytes";

Log::Log(const char* className, const char* functionName, const char* sourceFile, int line,
         int level)
    : className_(className), functionName_(functionName), sourceFile_(sourceFile) {
  if (isOn(level)) emitf(className_, functionName_, sourceFile_, line, level, "entry");
}

Log::~Log() {
  if (isOn(13)) emitf(className_, functionName_, sourceFile_, 0, 13, "exit");
}

void Log::msg(int line, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vmsg(line, level, format, args);
  va_end(args);
}

void Log::vmsg(int line, int level, const char* format, va_list args) {
  // Set on every message, whether written or not, so a hidden message also hides the continuations
  // after it.
  lastWritten_ = isOn(level);
  if (lastWritten_) emit(className_, functionName_, sourceFile_, line, level, false, format, args);
}

void Log::msgc(const char* format, ...) {
  if (!lastWritten_) return;
  va_list args;
  va_start(args, format);
  // Level 0 goes straight to emit, which applies no level check; lastWritten_ has already decided
  // whether to write.
  emit(className_, functionName_, sourceFile_, 0, 0, true, format, args);
  va_end(args);
}

void Log::init() {}

int Log::setLogFile(const char* name) {
  if (!name || !*name) return 0;
  // O_APPEND places each whole line at the current end, even when several processes write the same
  // file.
  int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The failure is reported on the descriptor still in use.
    emitf("Log", "setLogFile", __FILE__, __LINE__, 2, "cannot open log file '%s': %s", name,
          strerror(errno));
    return 0;
  }
  int old = logFd.exchange(fd);
  // Descriptors 0 to 2 are never closed here, so standard error stays open after a switch.
  if (old > 2) close(old);
  return 1;
}

void Log::initFromConfig() {
  static const char* const kSwitches[][2] = {{"LOG_INFO", "INFO"},
                                             {"LOG_DEBUG", "DEBUG"},
                                             {"LOG_RPC", "RPC"},
                                             {"LOG_ENTRY", "ENTRY"},
                                             {"LOG_WARNING", "WARNING"}};
  for (const auto& s : kSwitches) {
    const char* value = getenv(s[0]);
    // Unset variables, and values other than on and off in any letter case, leave the level as it
    // is.
    if (!value) continue;
    if (strcasecmp(value, "on") == 0)
      setLevel(s[1], 1);
    else if (strcasecmp(value, "off") == 0)
      setLevel(s[1], 0);
  }
}

int Log::setLevel(int level, int on) {
  if (level < 1 || level > kMaxLevel) return 0;
  setLevelUnCond(level, on);
  return 1;
}

int Log::setLevel(const char* name, int on) {
  // The named levels: WARNING 5, INFO 8, DEBUG 9, RPC 10, ENTRY 13; ALL is
  // every level from 5 on.
  static const struct {
    const char* name;
    int level;
  } kNames[] = {{"WARNING", 5}, {"INFO", 8}, {"DEBUG", 9}, {"RPC", 10}, {"ENTRY", 13}};
  if (!name) return 0;
  if (strcasecmp(name, "ALL") == 0) {
    // ALL calls setLevelUnCond directly for levels 5 to 31 and leaves levels 1 to 3 as they are.
    for (int l = 5; l <= kMaxLevel; ++l) setLevelUnCond(l, on);
    return 1;
  }
  for (const auto& n : kNames) {
    if (strcasecmp(name, n.name) == 0) return setLevel(n.level, on);
  }
  return 0;
}

void Log::unsetLevel(int level) { setLevel(level, 0); }

int Log::setLevelUnCond(int level, int on) {
  // Unlike setLevel, this also accepts level 0.
  if (level < 0 || level > kMaxLevel) return 0;
  unsigned bit = 1u << level;
  // fetch_or and fetch_and return the mask before the change, e.g. switching level 2 off from the
  // start mask returns 1.
  unsigned old = on ? levels.fetch_or(bit) : levels.fetch_and(~bit);
  return (old & bit) ? 1 : 0;
}

int Log::isOn(int level) {
  if (level < 0 || level > kMaxLevel) return 0;
  return (levels.load() >> level) & 1u;
}

extern "C" void c_logmsg(const char* functionName, const char* sourceFile, int line, int level,
                         const char* format, ...) {
  if (!Log::isOn(level)) return;
  va_list args;
  va_start(args, format);
  emit("(global)", functionName, sourceFile, line, level, false, format, args);
  va_end(args);
}

extern "C" int c_logging(int level) { return Log::isOn(level); }

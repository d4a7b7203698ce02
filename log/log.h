// The log facility: one line per message, appended whole to a log file
// (standard error until a file is set), with a time stamp to the
// millisecond, the process id, the level, class::function, file:line and
// the text.
//
// Levels: 1 fatal, 2 error, 3 main event, 5 warning, 8 progress, 9 detail,
// 10 RPC tracing, 13 scope entry and exit. Levels 1 to 3 are on from the
// start; the others are switched by the program.
#ifndef STOWAGE_LOG_LOG_H_
#define STOWAGE_LOG_LOG_H_

#include <stdarg.h>

class Log {
 public:
  // Opens a scope; entry and exit are logged at level 13.
  Log(const char* className, const char* functionName, const char* sourceFile, int line,
      int level = 13);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void msg(int line, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void vmsg(int line, int level, const char* format, va_list args);
  // A continuation line under the scope's last message (only when that
  // message was written).
  void msgc(const char* format, ...) __attribute__((format(printf, 2, 3)));

  static void init();
  // Later messages are appended to this file. Returns 1, or 0 when the file
  // cannot be opened (messages then stay on standard error).
  static int setLogFile(const char* name);
  // LOG_INFO, LOG_DEBUG, LOG_RPC, LOG_ENTRY, LOG_WARNING: "on" or "off".
  static void initFromConfig();
  static int setLevel(int level, int on);
  static int setLevel(const char* name, int on);
  static void unsetLevel(int level);
  // Switches a level and returns its previous state.
  static int setLevelUnCond(int level, int on);
  static int isOn(int level);

  // Prefix of event lines (levels 1 to 3).
  static char _eventPrefix[512];

 private:
  const char* className_;
  const char* functionName_;
  const char* sourceFile_;
  int lastWritten_ = 0;
};

// A text argument for a message: "NULL" for a null pointer.
inline const char* logStr(const char* s) { return s ? s : "NULL"; }

extern "C" {
void c_logmsg(const char* functionName, const char* sourceFile, int line, int level,
              const char* format, ...) __attribute__((format(printf, 5, 6)));
int c_logging(int level);
}
// Format for "out of memory" messages; its one argument is the byte count.
extern const char* noMemMsg;

// Opens the scope named `log` for the current function.
#define LOG_SCOPE(className, functionName) Log log(className, functionName, __FILE__, __LINE__, 13)

#endif  // STOWAGE_LOG_LOG_H_

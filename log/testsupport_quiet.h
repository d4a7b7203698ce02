// For fuzz targets: no log message is formatted or written, since writing
// them would cost more than the code under test.
#ifndef STOWAGE_LOG_TESTSUPPORT_QUIET_H_
#define STOWAGE_LOG_TESTSUPPORT_QUIET_H_

#include "log/log.h"

namespace testsupport {

// Switches every level off, once per process.
inline void quietLog() {
  static bool done = [] {
    Log::setLogFile("/dev/null");
    for (int level = 1; level <= 3; ++level) Log::setLevelUnCond(level, 0);
    return true;
  }();
  (void)done;
}

}  // namespace testsupport

#endif  // STOWAGE_LOG_TESTSUPPORT_QUIET_H_

// dsctl: checks and manages what is in the archive.
#include <stdio.h>
#include <stdlib.h>

#include "dsctl/commands.h"
#include "log/log.h"

int main(int argc, char** argv) {
  // Failures are reported once, on standard error, by the command itself;
  // the archive client's log lines appear only when LOGLEVEL asks for them.
  const char* level = getenv("LOGLEVEL");
  if (level && atoi(level) > 0) {
    for (int l = 5; l <= atoi(level); l++) Log::setLevel(l, 1);
  } else {
    Log::setLevelUnCond(2, 0);
    Log::setLevelUnCond(3, 0);
  }
  return dsctlRun(argc - 1, argv + 1, stdout, stderr);
}

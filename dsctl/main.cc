// dsctl: checks and manages what is in the archive.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dsctl/commands.h"
#include "libbase/setup.h"
#include "log/log.h"

int main(int argc, char** argv) {
  // The archive server comes from the tool's setup packages:
  // $CONFIG/setup/COMMON.Setup and those named with -env; variables set in
  // the environment win.
  // Answered before any setup is read, so it works without a configuration.
  if (argc == 2 && strcmp(argv[1], "--version") == 0)
    return dsctlRun(argc - 1, argv + 1, stdout, stderr);
  int first = 1;
  const char* packages = nullptr;
  if (argc > 1 && strcmp(argv[1], "-env") == 0) {
    if (argc < 3) {
      fprintf(stderr, "dsctl: -env needs a list of setup packages\n%s", kDsctlUsage);
      return 1;
    }
    packages = argv[2];
    first = 3;
  }
  readSetupBelowEnvironment(packages);
  // Failures are reported once, on standard error, by the command itself;
  // the archive client's log lines appear only when LOGLEVEL asks for them.
  const char* level = getenv("LOGLEVEL");
  if (level && atoi(level) > 0) {
    for (int l = 5; l <= atoi(level); l++) Log::setLevel(l, 1);
  } else {
    Log::setLevelUnCond(2, 0);
    Log::setLevelUnCond(3, 0);
  }
  return dsctlRun(argc - first, argv + first, stdout, stderr);
}

// The entry of the stowage document tool.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libbase/setup.h"
#include "log/log.h"
#include "stowage/settings.h"
#include "stowage/stowage.h"

namespace {
const char kBanner[] = "Quillon Kestrelway Core DocTools DT_STOWAGE 22.3.0 (Revision 22.3.0.127)";

// Matches whole arguments anywhere after the program name.
bool hasArgument(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], option) == 0) return true;
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  LOG_SCOPE("(global)", "main");
  // Questions that need no configuration are answered without one.
  if (hasArgument(argc, argv, "--version") || hasArgument(argc, argv, "-version")) {
    printf("stowage %s\n", STOWAGE_VERSION);
    return 0;
  }
  const char* config = getenv("CONFIG");
  bool common = false;
  if (config && *config) {
    common = readSetup("COMMON") != 0;
  } else if (!hasArgument(argc, argv, "-h")) {
    readSetup("COMMON");  // ends the process: CONFIG is required
  }
  // Every log event begins with the banner and the program name, which is empty when argv[0] is
  // missing.
  snprintf(Log::_eventPrefix, sizeof Log::_eventPrefix, "%s [program=%s] : ", kBanner,
           argc > 0 && argv[0] ? argv[0] : "");

  Stowage* tool = new Stowage;
  if (tool->init(argc, argv) == 0) {
    delete tool;
    return 1;
  }
  // Check-only mode counts an unread COMMON setup and every settings warning; any warning makes
  // the exit status 1.
  if (tool->checkOnly) {
    int warnings = 0;
    if (!common) {
      printf("warning: cannot read %s/setup/COMMON.Setup\n", config);
      ++warnings;
    }
    warnings += checkSettings(stdout, environ);
    printf("%d warning%s\n", warnings, warnings == 1 ? "" : "s");
    delete tool;
    return warnings == 0 ? 0 : 1;
  }
  log.msg(__LINE__, 3, "%s started, %s", tool->progName.c_str(), kBanner);
  int r = tool->connectKW();
  // The figures are logged only when a test option was given.
  if (!tool->testOption.empty()) tool->logFigures();
  delete currentTool;
  // connectKW's 0 becomes exit status 1 and its 1 becomes 0; other values pass through unchanged.
  if (r == 0) return 1;
  if (r == 1) return 0;
  return r;
}

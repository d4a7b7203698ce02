// The entry of the stowage document tool.
#include <stdio.h>

#include "libbase/setup.h"
#include "log/log.h"
#include "stowage/stowage.h"

namespace {
const char kBanner[] = "Quillon Kestrelway Core DocTools DT_STOWAGE 22.3.0 (Revision 22.3.0.127)";
}  // namespace

int main(int argc, char** argv) {
  LOG_SCOPE("(global)", "main");
  readSetup("COMMON");
  snprintf(Log::_eventPrefix, sizeof Log::_eventPrefix, "%s [program=%s] : ", kBanner,
           argc > 0 && argv[0] ? argv[0] : "");

  Stowage* tool = new Stowage;
  if (tool->init(argc, argv) == 0) {
    delete tool;
    return 1;
  }
  log.msg(__LINE__, 3, "%s started, %s", tool->progName.c_str(), kBanner);
  int r = tool->connectKW();
  if (!tool->testOption.empty()) tool->logFigures();
  delete currentTool;
  if (r == 0) return 1;
  if (r == 1) return 0;
  return r;
}

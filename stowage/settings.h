// The tool's settings as an operator sees them: every variable the tool
// reads with its default, and the check that prints the effective values
// and where each came from (`stowage -check`).
#ifndef STOWAGE_STOWAGE_SETTINGS_H_
#define STOWAGE_STOWAGE_SETTINGS_H_

#include <stdio.h>

#include <string>
#include <vector>

struct ToolSetting {
  const char* name;
  const char* defaultValue;  // as the tool behaves without it
  bool secret;               // its value is never printed
};

// Every variable the tool, its archive client and its log read.
const std::vector<ToolSetting>& toolSettings();

// Prints one line per setting ("NAME=value  (from WHERE)", WHERE a setup
// file, "environment" or "default") and one "warning: " line per variable
// of the environment that begins with one of the tool's own prefixes
// (STOWAGE_, DSC_, DSH_, DSRPC_, KW, LOG_) but is no setting the tool
// knows. `environment` is a null-terminated "NAME=value" array. Returns the
// number of warnings.
int checkSettings(FILE* out, char** environment);

#endif  // STOWAGE_STOWAGE_SETTINGS_H_

// dsctl: operator commands over the archive client.
#ifndef STOWAGE_DSCTL_COMMANDS_H_
#define STOWAGE_DSCTL_COMMANDS_H_

#include <stdio.h>

extern const char kDsctlUsage[];

// Runs one command line (without the program name) against the archive that
// the environment names. Results go to `out`, failures to `err`. Returns the
// exit status: 0 done, 1 failed.
int dsctlRun(int argc, const char* const* argv, FILE* out, FILE* err);

#endif  // STOWAGE_DSCTL_COMMANDS_H_

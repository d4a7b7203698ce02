// bfcrypt: writes the encrypted form of archive credentials for setup files.
// Values come from standard input only: on the command line other users
// could read them in the process list.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libbase/setup.h"
#include "libbf/bf.h"
#include "libbf/keysource.h"
#include "libio/io.h"

namespace {

const char kUsage[] =
    "usage: bfcrypt [-h] [--version] [-env PACKAGE[,PACKAGE...]]\n"
    "\n"
    "Encrypts archive credentials. Reads values from standard input, one per\n"
    "line (the line end is not part of the value), and writes the encrypted\n"
    "form of each on its own line to standard output. Values are never taken\n"
    "from the command line, where other users could read them.\n"
    "\n"
    "  bfcrypt                       type the values, end with Ctrl-D\n"
    "  bfcrypt < values > encrypted  one value per line of the file\n"
    "\n"
    "The key is the one the archiving tool uses: the file named by BFKEYFILE,\n"
    "else $CONFIG/setup/bfkey, else ./bfkey (8 bytes of IV, then up to 88 key\n"
    "bytes); without a readable key file, the legacy key library\n"
    "libBfLegacyMD.so. Run bfcrypt with the settings of the tool: it reads\n"
    "$CONFIG/setup/COMMON.Setup and the setup packages given with -env, as the\n"
    "tool does; a variable set in the environment wins over the packages.\n"
    "\n"
    "Put the results into a setup file of the tool, for example\n"
    "$CONFIG/setup/COMMON.Setup, one line each:\n"
    "  ARCHIVEUSER=G...       the encrypted archive user name\n"
    "  ARCHIVEPASSWORD=G...   the encrypted archive password\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "-h") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("bfcrypt %s\n", PROGRAM_VERSION);
    return 0;
  }
  // The settings of the tool: $CONFIG/setup/COMMON.Setup and the packages
  // named with -env (they may set BFKEYFILE); the environment wins.
  const char* packages = nullptr;
  if (argc == 3 && strcmp(argv[1], "-env") == 0) {
    packages = argv[2];
    // Setting argc to 1 lets the -env form pass the argument check below; any other argument list
    // is refused.
    argc = 1;
  }
  readSetupBelowEnvironment(packages);
  if (argc > 1) {
    // The arguments are not echoed: they may be the very values.
    fputs("bfcrypt: no arguments taken; values are read from standard input\n\n", stderr);
    fputs(kUsage, stderr);
    return 1;
  }

  // Set the key up before reading anything.
  char probe[32];
  // A 0 return from this probe means no key is available; the encrypted empty value left in probe
  // is not used.
  if (Encrypt("", probe, sizeof probe) == 0) {
    fprintf(stderr,
            "bfcrypt: no key could be set up: key file '%s' not readable or too short, "
            "and no usable legacy key library %s\n",
            bfKeyFileName().c_str(), kBfLegacyLibrary);
    return 1;
  }
  // The prompt goes to standard error and only on a terminal, so standard output holds nothing but
  // results.
  if (isatty(0)) fputs("bfcrypt: one value per line, end with Ctrl-D\n", stderr);

  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  long lineNo = 0;
  int status = 0;
  std::vector<char> out;
  while ((len = getline(&line, &cap, stdin)) >= 0) {
    lineNo++;
    size_t n = static_cast<size_t>(len);
    // The line end is stripped, \n then \r, so values from files with CRLF line ends come out the
    // same.
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    // strlen stops at the first NUL, so a shorter length means the line holds one and the value
    // would be cut there.
    if (strlen(line) != n) {
      fprintf(stderr, "bfcrypt: line %ld holds a NUL byte; a value is text\n", lineNo);
      status = 1;
      break;
    }
    // Room for twice the value's length padded up to the next multiple of 8, plus two; for example
    // 13 characters pad to 16 and give 34, and 8 characters already pad to 16.
    out.assign(2 + 2 * ((n / 8 + 1) * 8), '\0');
    if (Encrypt(line, out.data(), out.size()) == 0) {
      fprintf(stderr, "bfcrypt: line %ld could not be encrypted\n", lineNo);
      status = 1;
      // The loop stops at the first bad line; results of earlier lines are already written.
      break;
    }
    fputs(out.data(), stdout);
    fputc('\n', stdout);
    // Each value is wiped as soon as its encrypted form is out.
    io::wipe(line, n);
  }
  if (status == 0 && ferror(stdin)) {
    perror("bfcrypt: reading standard input");
    status = 1;
  }
  if (line) {
    // The whole capacity is wiped, which covers bytes beyond the last value wiped in the loop as
    // well.
    io::wipe(line, cap);
    free(line);
  }
  // Flushing before the check makes a failed write of buffered results show in the exit status.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("bfcrypt: writing standard output");
    status = 1;
  }
  return status;
}

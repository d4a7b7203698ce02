// Feeds arbitrary bytes, as a setup package, to the package reader (lines,
// quotes, $NAME, $(NAME), ${NAME}, \$ and %NAME% references). The package
// is read from memory (a memfd), and the environment is put back after
// each input, so that one process reads millions of them.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libbase/setup.h"
#include "log/log.h"
#include "log/testsupport_quiet.h"

extern char** environ;

namespace {

// The environment of the process at the start, put back after every input.
const std::vector<std::string>& startEnvironment() {
  static const std::vector<std::string> saved = [] {
    testsupport::quietLog();
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    // A few variables for the references to find.
    all.emplace_back("HOME_DIR=/home/archive");
    all.emplace_back("PORT=8080");
    all.emplace_back("EMPTY=");
    return all;
  }();
  return saved;
}

void restoreEnvironment() {
  const std::vector<std::string>& saved = startEnvironment();
  clearenv();
  for (const std::string& kv : saved) {
    size_t eq = kv.find('=');
    setenv(kv.substr(0, eq).c_str(), kv.c_str() + eq + 1, 1);
  }
  forgetSetupOrigins();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = [] {
    restoreEnvironment();
    int made = memfd_create("setup-package", MFD_CLOEXEC);
    if (made < 0) abort();
    return made;
  }();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int read = readSetupFile(path.c_str());
  if (read != 0 && read != 1) abort();
  // Whatever was set came from this package.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const char* origin = setupOrigin(kv.substr(0, kv.find('=')).c_str());
    if (origin && path != origin) abort();
  }
  restoreEnvironment();
  return 0;
}

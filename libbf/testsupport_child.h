// Test helpers: running a piece of a test in a fresh child process, so that
// each one sets the process-wide key up from scratch under its own
// environment, and writing small files.
#ifndef STOWAGE_LIBBF_TESTSUPPORT_CHILD_H_
#define STOWAGE_LIBBF_TESTSUPPORT_CHILD_H_

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "libbase/testsupport_files.h"

namespace bftest {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

struct ChildResult {
  std::string value;    // what the child's function returned
  std::string err;      // what the child wrote to standard error
  int exitStatus = -1;  // 0 when the function ran to its end
};

// Runs `fn` in a forked child with the given environment changes (a value of
// std::nullopt unsets the variable) and, when `dir` is not empty, with that
// working directory.
inline ChildResult runInChild(const std::map<std::string, std::optional<std::string>>& env,
                              const std::function<std::string()>& fn, const std::string& dir = "") {
  TempDir tmp;
  std::string valueFile = tmp.file("value"), errFile = tmp.file("err");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(120);
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(121);
    std::string value = fn();
    writeFile(valueFile, value);
    fflush(nullptr);
    _exit(0);
  }
  ChildResult result;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.value = readFile(valueFile);
  result.err = readFile(errFile);
  return result;
}

}  // namespace bftest

#endif  // STOWAGE_LIBBF_TESTSUPPORT_CHILD_H_

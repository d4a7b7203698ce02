// Helpers of the pipeline tests: temporary trees, child processes with
// their output in files, and waiting for output lines.
#ifndef STOWAGE_KWSIM_TESTSUPPORT_H_
#define STOWAGE_KWSIM_TESTSUPPORT_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbase/testsupport_files.h"

namespace testsupport {

inline double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline std::string buildDir() {
  const char* b = getenv("STOWAGE_BUILD_DIR");
  return b ? b : ".";
}

inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The lines of `text`, without their line ends.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

// A child process whose stdout and stderr go to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& outFile, const std::string& errFile)
      : out_(outFile), err_(errFile) {
    // Old contents must not be mistaken for the new child's output.
    unlink(outFile.c_str());
    unlink(errFile.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      // A sanitizer report must not pass for the tool's own status 1.
      setenv("ASAN_OPTIONS", "exitcode=86", 0);
      for (const std::string& kv : env) putenv(strdup(kv.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { kill(pid_, sig); }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

  // The exit status, or -1 when it was ended by a signal, or -2 (and the
  // child killed) when it did not end in time.
  int wait(double seconds) {
    if (status_ != kRunning) return status_;
    const double end = now() + seconds;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (WIFSIGNALED(st)) termSignal_ = WTERMSIG(st);
        return status_;
      }
      if (now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status_ = -2;
        return status_;
      }
      usleep(10 * 1000);
    }
  }
  // The signal that ended the child (0 if none).
  int termSignal() const { return termSignal_; }
  bool running() {
    if (status_ != kRunning) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return false;
    }
    return true;
  }

 private:
  static constexpr int kRunning = -100;
  pid_t pid_ = -1;
  int status_ = kRunning;
  int termSignal_ = 0;
  std::string out_, err_;
};

// Waits until `path` contains `needle`; returns the contents then (or ""
// after `seconds`).
inline std::string waitFor(const std::string& path, const std::string& needle, double seconds) {
  const double end = now() + seconds;
  for (;;) {
    std::string s = readFile(path);
    if (s.find(needle) != std::string::npos) return s;
    if (now() > end) return "";
    usleep(10 * 1000);
  }
}

}  // namespace testsupport

#endif  // STOWAGE_KWSIM_TESTSUPPORT_H_

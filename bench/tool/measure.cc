// measure PROGRAM [ARGS...]: runs the program and prints to standard error
// "wall=<seconds> cpu=<user + system seconds> maxrss_kib=<peak resident set>
// status=<exit status>".
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: measure PROGRAM [ARGS...]\n");
    return 2;
  }
  struct timespec start, end;
  // Wall time runs from before the fork to after the wait, so it includes process start and exec.
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    perror(argv[1]);
    // 127 marks a program that could not be started, as shells do.
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) {
    perror("wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double wall = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  // A child killed by a signal gives 128 plus the signal number, for example 137 for signal 9, as
  // shells report it.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  fprintf(stderr, "wall=%.3f cpu=%.3f maxrss_kib=%ld status=%d\n", wall, cpu, usage.ru_maxrss,
          code);
  // The child's code becomes this program's status, so callers can check the measured run.
  return code;
}

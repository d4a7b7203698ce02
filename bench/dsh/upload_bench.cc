// Upload figures: a big component through libdsh and through `curl -T` to
// the same dsserver (wall time, the uploading process's peak memory), then
// many small components and meta document members through libdsh.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "dsserver/testing/testsupport_server.h"
#include "libdsh/dsh.h"

namespace {

// Seconds on the monotonic clock, used only as differences between two calls, so its starting
// point does not matter.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system of the uploading process
  double serverCpuSeconds = 0;
  // Peak resident set of the child as wait4 reports it, which on Linux is in KiB.
  long maxRssKiB = 0;
  // The child's exit code, or -1 when it did not exit normally, for example when a signal killed
  // it.
  int status = -1;
};

// User + system seconds that process `pid` has used so far; 0 when unknown.
double cpuOf(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char text[1024] = "";
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  // After the last ')' come the state, five numbers, five counters, then utime and stime in clock
  // ticks; p + 2 steps over ") ".
  const char* p = strrchr(text, ')');  // the name may hold spaces
  unsigned long utime = 0, stime = 0;
  if (!p ||
      sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  // Ticks become seconds through the clock-tick rate; for example 250 ticks at 100 per second give
  // 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs fn in a child process and measures it, and the CPU time the server
// spent meanwhile.
template <typename Fn>
Run measure(pid_t server, Fn fn) {
  Run run;
  // The server's CPU is read before the fork and after the wait, so the difference covers only
  // this step.
  double serverStart = cpuOf(server);
  double start = now();
  pid_t pid = fork();
  // The child's exit status is fn's return value, so fn returns 0 on success.
  if (pid == 0) _exit(fn());
  int status = 0;
  struct rusage usage;
  // wait4 reports the resources of this child alone, so the parent's own memory, such as the
  // handle h in main, is not part of the peak.
  wait4(pid, &status, 0, &usage);
  run.seconds = now() - start;
  run.serverCpuSeconds = cpuOf(server) - serverStart;
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.maxRssKiB = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool writeBigFile(const std::string& path, int64_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  // A fixed seed makes every run write the same pseudo-random bytes; the three shifts are one
  // xorshift step.
  uint64_t x = 88172645463325252ull;
  for (auto& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  // Writes whole 1 MiB blocks, so the file size is bytes rounded up to a MiB; main passes a
  // multiple of 1 MiB.
  for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(block.size())) {
    block[0] = static_cast<char>(done >> 20);  // no two blocks alike
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      close(fd);
      return false;
    }
  }
  return close(fd) == 0;
}

// Copies a string that libdsh allocated and frees it with dshFree; a null result becomes an empty
// string.
std::string take(char* text) {
  std::string s = text ? text : "";
  dshFree(text);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments: the component size in MiB (default 1024) and the number of small uploads (default
  // 1000); writeBigFile gets mib << 20 bytes, so 1024 gives 1 GiB.
  int64_t mib = argc > 1 ? atoll(argv[1]) : 1024;
  int small = argc > 2 ? atoi(argv[2]) : 1000;
  TestServer server;
  std::string error;
  if (!server.start(&error)) {
    fprintf(stderr, "cannot start dsserver: %s\n", error.c_str());
    return 1;
  }
  std::string big = server.workDir() + "/big";
  if (!writeBigFile(big, mib << 20)) {
    fprintf(stderr, "cannot write %s\n", big.c_str());
    return 1;
  }
  DshHandle* h =
      dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), "http", 0, "bench");
  dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
  if (!h) return 1;
  // Both document ids are reserved outside the measured steps, so the timings hold the upload
  // alone; doc2 is curl's target.
  std::string doc1 = take(dshDsReserveDocId(h, "A1", ""));
  std::string doc2 = take(dshDsReserveDocId(h, "A1", ""));

  Run lib = measure(server.pid(), [&] {
    // The child opens its own handle, so the logon counts in its time and memory along with the
    // upload.
    DshHandle* c =
        dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), "http", 0, "bench");
    dshSetCredentials(c, TestServer::kUser, TestServer::kPassword);
    return c && dshDsCreateFile3(c, "A1", doc1.c_str(), "big", "application/octet-stream",
                                 big.c_str(), "", "", "", "", "") == 1
               ? 0
               : 1;
  });
  // The stored size is printed next to the figures, showing how much of the component the server
  // holds.
  std::string libSize = take(dshGetCompSize(h, "A1", doc1.c_str(), "big"));
  dshDsDelete(h, "A1", doc1.c_str(), "big");  // keep disk use down

  std::string url = "http://127.0.0.1:" + std::to_string(server.dsPort()) + "/archives/A1/docs/" +
                    doc2 + "/comps/big?mode=create";
  Run curl = measure(server.pid(), [&] {
    std::string logon = std::string(TestServer::kUser) + ":" + TestServer::kPassword;
    // "Expect:" with no value keeps curl from sending Expect: 100-continue, and -f makes curl exit
    // nonzero on an HTTP error status, which lands in run.status.
    execlp("curl", "curl", "-sS", "-f", "-o", "/dev/null", "-H", "Expect:", "-u", logon.c_str(),
           "-T", big.c_str(), url.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  std::string curlSize = take(dshGetCompSize(h, "A1", doc2.c_str(), "big"));
  dshDsDelete(h, "A1", doc2.c_str(), "big");
  unlink(big.c_str());

  printf("big component: %lld MiB\n", static_cast<long long>(mib));
  for (const auto& [name, run, size] :
       {std::tuple{"libdsh ", lib, libSize}, std::tuple{"curl -T", curl, curlSize}})
    printf(
        "  %s  : %.2f s, %.0f MiB/s, CPU %.2f s (server %.2f s), peak RSS %ld KiB, "
        "exit %d, stored %s bytes\n",
        name, run.seconds, mib / run.seconds, run.cpuSeconds, run.serverCpuSeconds, run.maxRssKiB,
        run.status, size.c_str());
  // Above 1 means libdsh took longer; for example 12 s against 8 s gives 1.50.
  printf("  wall-time ratio libdsh / curl: %.2f\n", lib.seconds / curl.seconds);

  // Small components: one document each, 4 KiB.
  std::string smallFile = server.workDir() + "/small";
  {
    std::string data(4096, 's');
    FILE* f = fopen(smallFile.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  double start = now();
  int failed = 0;
  // Each pass reserves a new document and creates one component in it, both inside the timing; a
  // failure is counted and the loop goes on.
  for (int i = 0; i < small; ++i) {
    std::string doc = take(dshDsReserveDocId(h, "A1", ""));
    if (doc.empty() || dshDsCreateFile3(h, "A1", doc.c_str(), "data", "text/plain",
                                        smallFile.c_str(), "", "", "", "", "") != 1)
      ++failed;
  }
  double smallSeconds = now() - start;
  printf(
      "%d small components (4 KiB, one document each, reserve + create): %.2f s, "
      "%.1f ms each, %d failed\n",
      small, smallSeconds, 1000 * smallSeconds / small, failed);

  start = now();
  failed = 0;
  for (int i = 0; i < small; ++i) {
    char docid[DSH_MAX_MTA_DOCID + 1] = "";
    // A member fails when open, write or close does not return 1; once one fails, the later calls
    // of that pass are skipped.
    if (dshMtaOpenDoc(h, "A1", docid, "text/plain") != 1 ||
        dshMtaWriteDoc2(h, smallFile.c_str(), "", "", "") != 1 || dshMtaCloseDoc(h) != 1)
      ++failed;
  }
  double mtaSeconds = now() - start;
  printf(
      "%d meta document members (4 KiB, 50 per meta document): %.2f s, %.1f ms each, "
      "%d failed\n",
      small, mtaSeconds, 1000 * mtaSeconds / small, failed);
  dshClose(h);
  // The server's own peak memory over the whole run.
  FILE* status = fopen(("/proc/" + std::to_string(server.pid()) + "/status").c_str(), "r");
  char line[256];
  // VmHWM is the process's peak resident set; line + 6 keeps the value with its unit and line end.
  while (status && fgets(line, sizeof line, status))
    if (strncmp(line, "VmHWM:", 6) == 0) printf("dsserver peak RSS:%s", line + 6);
  if (status) fclose(status);
  return 0;
}

// Transfer figures of the two transports to one dsserver: N small documents
// (one component each, opened, written, closed), then one big component
// written and read back; wall time and the client process's peak memory.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "libdsh/dsh.h"
#include "libdsrpc/dsrpc.h"
#include "libdsrpc/testsupport_rpc_server.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
};

// Runs fn in a child process, so that the peak memory is its own. Every
// step starts with nothing dirty in the page cache, so that one step's
// dirty pages do not throttle the next one's writes.
template <typename Fn>
Run measure(Fn fn) {
  sync();
  Run run;
  double start = now();
  pid_t pid = fork();
  // fn's return value becomes the child's exit code, and report prints "ok" only for 0.
  if (pid == 0) _exit(fn());
  int status = 0;
  struct rusage usage;
  // wait4 gives the rusage of this child alone, so the parent's memory stays out of the peak.
  wait4(pid, &status, 0, &usage);
  run.seconds = now() - start;
  run.maxRssKiB = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool writeBigFile(const std::string& path, int64_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  // Each 1 MiB block repeats one pattern, byte i being i * 31 cut to a char; for example byte 9
  // holds 279 mod 256 = 23.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
  for (int64_t left = bytes; left > 0;) {
    // The last write is shortened when bytes is not a multiple of 1 MiB; main passes mib << 20, a
    // whole number of blocks.
    size_t n = static_cast<size_t>(std::min<int64_t>(left, block.size()));
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) return false;
    left -= static_cast<int64_t>(n);
  }
  return close(fd) == 0;
}

void report(const char* what, const Run& r, double mib) {
  // The rate stays 0 for steps passed mib 0, such as the call and small-document steps.
  printf("%-40s %8.2f s  %8.1f MiB/s  peak %6ld KiB  %s\n", what, r.seconds,
         mib > 0 ? mib / r.seconds : 0.0, r.maxRssKiB, r.status == 0 ? "ok" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? atoll(argv[1]) : 1024;
  int count = argc > 2 ? atoi(argv[2]) : 1000;
  RpcTestServer server;
  std::string error;
  if (!server.start(&error)) {
    fprintf(stderr, "cannot start dsserver: %s\n", error.c_str());
    return 1;
  }
  std::string work = server.server().workDir();
  std::string small = work + "/small", big = work + "/big";
  FILE* f = fopen(small.c_str(), "w");
  // The small file is one 40-byte line and eight 37-byte lines, 336 bytes, stored as component
  // "data" of every small document.
  fputs("a small document of a few hundred bytes\n", f);
  for (int i = 0; i < 8; ++i) fputs("0123456789abcdefghijklmnopqrstuvwxyz\n", f);
  fclose(f);
  if (!writeBigFile(big, mib << 20)) {
    fprintf(stderr, "cannot write %s\n", big.c_str());
    return 1;
  }
  // Each call opens a new handle with the test logon, so every measured child logs on afresh; the
  // caller closes it.
  auto http = [&] {
    DshHandle* opened = dshOpen("127.0.0.1", nullptr, server.server().admsPort(),
                                server.server().dsPort(), "http", 0, "bench");
    dshSetCredentials(opened, TestServer::kUser, TestServer::kPassword);
    return opened;
  };
  // Logs on to the RPC server, its error text dropped; the measured steps treat a null result as
  // failure.
  auto rpc = [&]() -> DSCLIENT* {
    std::string e;
    return server.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &e);
  };

  printf("dsserver on loopback, %d small documents, one component of %lld MiB\n", count,
         static_cast<long long>(mib));
  // The cost of a call itself, without the store.
  report("1000 version calls over RPC", measure([&] {
           DSCLIENT* c = rpc();
           std::string version;
           for (int i = 0; i < 1000; ++i)
             if (!c || ds_versionR(c, &version) != 0) return 1;
           // The child's exit status is what closeDSCLIENT returns, so a failing close also shows
           // as FAILED.
           return closeDSCLIENT(c);
         }),
         0);
  report("small documents over RPC", measure([&] {
           DSCLIENT* c = rpc();
           if (!c) return 1;
           for (int i = 0; i < count; ++i) {
             int d = -1;
             std::string id;
             // One round per document: open with DS_CREAT and a TYPE of NOTE, write the small file
             // as component "data", close; the first failure ends the step with 1.
             if (ds_docOpen2(c, "", "A1", DS_CREAT, {{"TYPE", "NOTE"}}, &d, &id) != 0 ||
                 dsn_compWrite(c, d, "data", "", small.c_str(), "text/plain", DS_CREAT) != 0 ||
                 ds_docClose(c, d, "") != 0)
               return 1;
           }
           return closeDSCLIENT(c);
         }),
         0);
  report("small documents over HTTP", measure([&] {
           DshHandle* h = http();
           if (!h) return 1;
           for (int i = 0; i < count; ++i) {
             char* id = dshDsReserveDocId(h, "A1", "");
             if (!id) return 1;
             // The reserved id is freed before the result is checked, so it is freed on both
             // paths.
             int ok = dshDsCreateFile3(h, "A1", id, "data", "text/plain", small.c_str(), "", "", "",
                                       "", "");
             dshFree(id);
             if (!ok) return 1;
           }
           dshClose(h);
           return 0;
         }),
         0);

  // The target documents of the big component are made outside the timing: rpcDoc created empty
  // over RPC, httpDoc only reserved.
  std::string rpcDoc, httpDoc;
  {
    DSCLIENT* c = rpc();
    int d = -1;
    ds_docOpen2(c, "", "A1", DS_CREAT, {}, &d, &rpcDoc);
    ds_docClose(c, d, "");
    closeDSCLIENT(c);
    DshHandle* h = http();
    char* id = dshDsReserveDocId(h, "A1", "");
    httpDoc = id ? id : "";
    dshFree(id);
    dshClose(h);
  }
  report(
      "big component written over RPC", measure([&] {
        DSCLIENT* c = rpc();
        int d = -1;
        // The document made above is reopened with DS_OPEN, and its component "big" is written
        // with DS_CREAT.
        if (!c || ds_docOpen2(c, rpcDoc.c_str(), "A1", DS_OPEN, {}, &d, nullptr) != 0 ||
            dsn_compWrite(c, d, "big", "", big.c_str(), "application/octet-stream", DS_CREAT) != 0)
          return 1;
        ds_docClose(c, d, "");
        return closeDSCLIENT(c);
      }),
      static_cast<double>(mib));
  report("big component written over HTTP", measure([&] {
           DshHandle* h = http();
           int ok =
               h && dshDsCreateFile3(h, "A1", httpDoc.c_str(), "big", "application/octet-stream",
                                     big.c_str(), "", "", "", "", "");
           dshClose(h);
           return ok ? 0 : 1;
         }),
         static_cast<double>(mib));
  std::string back = work + "/back";
  // The read steps fetch what the write steps stored, so they must come after them; both write
  // into back.
  report("big component read over HTTP", measure([&] {
           DshHandle* h = http();
           int ok = h && dshDsGetFile(h, "A1", httpDoc.c_str(), "big", back.c_str());
           dshClose(h);
           return ok ? 0 : 1;
         }),
         static_cast<double>(mib));
  report("big component read over RPC", measure([&] {
           DSCLIENT* c = rpc();
           if (!c || dsn_compRead(c, rpcDoc.c_str(), "big", back.c_str()) != 0) return 1;
           return closeDSCLIENT(c);
         }),
         static_cast<double>(mib));
  unlink(back.c_str());
  unlink(back.c_str());
  unlink(big.c_str());
  return 0;
}

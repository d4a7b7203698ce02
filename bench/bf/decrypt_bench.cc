// Decrypting one credential of 16 cipher bytes (a value of 8 to 15
// characters), the key set up before the timing starts.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "libbf/bf.h"

namespace {

void BM_Decrypt16Bytes(benchmark::State& state) {
  char name[] = "/tmp/bf_bench_key.XXXXXX";
  int fd = mkstemp(name);
  const char material[] = "bench-ivthe benchmark key";
  if (fd < 0 || write(fd, material, sizeof material - 1) < 0) {
    state.SkipWithError("cannot write a key file");
    return;
  }
  close(fd);
  setenv("BFKEYFILE", name, 1);

  char text[64];
  if (Encrypt("archivepasswd", text, sizeof text) != 32) {  // sets the key up
    state.SkipWithError("no key");
    unlink(name);
    return;
  }
  unlink(name);
  char out[16];
  for (auto _ : state) {
    int rc = Decrypt(text, out, sizeof out);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out);
  }
  if (strcmp(out, "archivepasswd") != 0) state.SkipWithError("wrong value");
  state.SetBytesProcessed(state.iterations() * 16);
}
BENCHMARK(BM_Decrypt16Bytes);

}  // namespace

BENCHMARK_MAIN();

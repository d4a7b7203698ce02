// Reading and appending to a COMMANDS file of 1,000 statements, lookups,
// the statement split and tokenizing.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "libdt/commands.h"
#include "libdt/textline.h"
#include "libdt/utils.h"
#include "log/log.h"

namespace {

// A document directory with 1,000 statements, removed at exit.
class Fixture {
 public:
  Fixture() {
    Log::setLogFile("/dev/null");
    char tmpl[] = "/tmp/docfilesbenchXXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    for (int i = 0; i < 1000; ++i) {
      text += "COMPONENT" + std::to_string(i) + " data \"file " + std::to_string(i) +
              ".pdf\" application/pdf\n";
    }
    reset();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  void reset() {
    std::filesystem::remove(dir + "/COMMANDS.bench");
    std::ofstream(dir + "/COMMANDS", std::ios::binary | std::ios::trunc) << text;
  }
  std::string dir;
  std::string text;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReadCommands1000(benchmark::State& state) {
  Fixture& f = fixture();
  f.reset();
  for (auto _ : state) {
    Commands c(f.dir, "bench");
    if (c.readAll() != 1) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.text.size()));
}
BENCHMARK(BM_ReadCommands1000);

// The whole write-back of a tool that adds one statement: read, backup
// (rename, copy, syncs), append, flush and sync.
void BM_AppendCommands1000(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
    Commands c(f.dir, "bench");
    c.readAll();
    c.appendToBuffer1("DOCID aaaabbbbccccdddd");
    if (c.writeBuffer() != 1 || c.closeCommands() != 1) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_AppendCommands1000)->Unit(benchmark::kMicrosecond);

// The same with the backup already in place (a rerun of the tool type):
// the recovery copy replaces the rename.
void BM_AppendCommands1000Rerun(benchmark::State& state) {
  Fixture& f = fixture();
  f.reset();
  for (auto _ : state) {
    Commands c(f.dir, "bench");
    c.readAll();
    c.appendToBuffer1("DOCID aaaabbbbccccdddd");
    if (c.writeBuffer() != 1 || c.closeCommands() != 1) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_AppendCommands1000Rerun)->Unit(benchmark::kMicrosecond);

void BM_LookupIn1000(benchmark::State& state) {
  Fixture& f = fixture();
  f.reset();
  Commands c(f.dir, "bench");
  c.readAll();
  String value;
  for (auto _ : state) benchmark::DoNotOptimize(c.getValueFor1("COMPONENT500", value));
}
BENCHMARK(BM_LookupIn1000);

void BM_GetKeyAndVal(benchmark::State& state) {
  String line = "COMPONENT42 data \"file 42.pdf\" application/pdf";
  String key, value;
  for (auto _ : state) benchmark::DoNotOptimize(getKeyAndVal(line, key, value));
}
BENCHMARK(BM_GetKeyAndVal);

void BM_Tokenize(benchmark::State& state) {
  const char* line = "data \"file 42 with blanks.pdf\" application/pdf \"tier \\\"1\\\"\"";
  int quoted = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TextLine t(line);
    while (char* token = t.getNextToken(quoted)) TextLine::free(token);
  }
}
BENCHMARK(BM_Tokenize)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();

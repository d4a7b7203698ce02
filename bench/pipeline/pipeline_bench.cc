// Orders per second: documents that fail at once, handed out by kwsim to one
// kwtesttool process over loopback, and the same documents in a test run.
// Run from the build directory (or set STOWAGE_BUILD_DIR).
#include <benchmark/benchmark.h>

#include "kwsim/testsupport.h"

namespace {

using testsupport::Child;
using testsupport::TempDir;

// A tree of `count` document directories whose service fails at once.
struct Tree {
  explicit Tree(int count) {
    tmp.mkdir("config/setup");
    kw = tmp.mkdir("kw");
    for (int i = 0; i < count; ++i) {
      char name[32];
      snprintf(name, sizeof name, "kw/doc%05d", i);
      std::string d = tmp.mkdir(name);
      testsupport::writeFile(d + "/COMMANDS", "X=1\n");
      testsupport::writeFile(d + "/FAIL", "");
    }
  }
  TempDir tmp;
  std::string kw;
};

std::string program(const char* rel) { return testsupport::buildDir() + "/kwsim/" + rel; }

void BM_OrdersThroughKwsim(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Tree tree(count);
  for (auto _ : state) {
    Child sim({program("kwsim"), "-dir", tree.kw, "-end-exit", "-timeout", "300"}, {},
              tree.tmp.path() + "/sim.out", tree.tmp.path() + "/sim.err");
    std::string out = testsupport::waitFor(tree.tmp.path() + "/sim.out", "\n", 5);
    if (out.rfind("port ", 0) != 0) {
      state.SkipWithError("kwsim did not start");
      return;
    }
    Child tool({program("kwtesttool"), "-kwhost", "127.0.0.1", "-P", out.substr(5, out.size() - 6),
                "-logfile", tree.tmp.path() + "/tool.log"},
               {"CONFIG=" + tree.tmp.path() + "/config", "MY_HOST_NAME=127.0.0.1"},
               tree.tmp.path() + "/tool.out", tree.tmp.path() + "/tool.err");
    if (tool.wait(300) != 0 || sim.wait(10) != 0) {
      state.SkipWithError("the run failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_OrdersThroughKwsim)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TestRun(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Tree tree(count);
  for (auto _ : state) {
    Child tool({program("kwtesttool"), "-test", "-testpath", tree.kw, "-logfile",
                tree.tmp.path() + "/tool.log"},
               {"CONFIG=" + tree.tmp.path() + "/config"}, tree.tmp.path() + "/tool.out",
               tree.tmp.path() + "/tool.err");
    if (tool.wait(300) != 1) {  // every document fails
      state.SkipWithError("the test run did not end with status 1");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_TestRun)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

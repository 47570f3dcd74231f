// A restricted child run (update::child::run_restricted) of a program writing 1 GiB to its
// standard output: the wall time of the whole run, and how much the resident set grew over it.
// Only the first 64 KiB of each stream are kept, so the growth should stay near the two 64 KiB
// buffers however much the child writes; the run should take at most about 2 s.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "update/child.h"

namespace {

using namespace korvan;

// VmRSS of this process in KiB.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_RestrictedRunOfOneGiBOutput(benchmark::State& state) {
  // One warm-up run so the drain threads' stacks and the allocator's arenas exist before measuring.
  (void)update::child::run_restricted("/bin/sh", {"-c", "head -c 1048576 /dev/zero"}, std::chrono::seconds(30));
  long before = rss_kib();
  long worst = 0;
  for (auto _ : state) {
    auto run = update::child::run_restricted("/bin/sh", {"-c", "head -c 1073741824 /dev/zero"},
                                             std::chrono::seconds(60));
    if (!run) {
      state.SkipWithError(run.error().to_string().c_str());
      return;
    }
    if (run->stdout_bytes.size() != update::child::kMaxKeptOutput) state.SkipWithError("wrong kept size");
    worst = std::max(worst, rss_kib() - before);
  }
  state.counters["rss_growth_kib"] = static_cast<double>(worst);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
}
BENCHMARK(BM_RestrictedRunOfOneGiBOutput)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

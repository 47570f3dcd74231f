// The heartbeat's metrics snapshot: how long one collect takes on this machine, and how many
// heap allocations it makes once warm (reported as the "allocs" counter per call).
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "metrics/collector.h"
#include "quillmar.pb.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using korvan::metrics::collector::MetricsCollector;

// Into a message the caller keeps: the heartbeat round's steady state.
void BM_CollectInto(benchmark::State& state) {
  MetricsCollector collector;
  quillmar::SystemMetrics snapshot;
  collector.collect_into(snapshot);  // warm up
  collector.collect_into(snapshot);
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    collector.collect_into(snapshot);
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CollectInto)->Unit(benchmark::kMicrosecond);

// A new message per call: the message itself is the only thing allocated.
void BM_Collect(benchmark::State& state) {
  MetricsCollector collector;
  (void)collector.collect();
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    quillmar::SystemMetrics snapshot = collector.collect();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMicrosecond);

}  // namespace

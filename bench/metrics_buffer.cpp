// The offline metrics buffer on a real file: one addition to a full 1000-row table (insert,
// count, trim) and a drain of 1000 rows (select, parse, delete).
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "quillmar.pb.h"
#include "storage/sqlite.h"

namespace {

namespace fs = std::filesystem;
using korvan::storage::sqlite::MetricsBuffer;

quillmar::SystemMetrics snapshot() {
  quillmar::SystemMetrics m;
  auto* cpu = m.mutable_cpu();
  cpu->set_usage_percent(23.5f);
  cpu->set_core_count(8);
  for (int i = 0; i < 8; ++i) cpu->add_per_core_usage(10.0f + i);
  auto* mem = m.mutable_memory();
  mem->set_total_bytes(17179869184ull);
  mem->set_used_bytes(9000000000ull);
  mem->set_available_bytes(8179869184ull);
  mem->set_usage_percent(52.4f);
  for (int i = 0; i < 3; ++i) {
    auto* d = m.add_disks();
    d->set_mount_point("/Volumes/disk" + std::to_string(i));
    d->set_filesystem_type("apfs");
    d->set_total_bytes(500000000000ull);
    d->set_used_bytes(250000000000ull);
    d->set_available_bytes(250000000000ull);
    d->set_usage_percent(50.0f);
  }
  for (int i = 0; i < 4; ++i) {
    auto* n = m.add_networks();
    n->set_interface_name("en" + std::to_string(i));
    n->set_bytes_sent(123456789);
    n->set_bytes_received(987654321);
    n->set_packets_sent(12345);
    n->set_packets_received(54321);
  }
  m.set_uptime_seconds(86400);
  m.set_hostname("bench-host");
  m.set_os_name("macOS");
  m.set_os_version("14.5");
  return m;
}

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvan-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    path = tmpl;
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

MetricsBuffer open_filled(const fs::path& file, size_t rows) {
  auto buffer = MetricsBuffer::open(file, rows);
  if (!buffer) abort();
  const auto m = snapshot();
  for (size_t i = 0; i < rows; ++i) (void)buffer->buffer_metrics(m);
  return std::move(*buffer);
}

void BM_BufferIntoFullTable(benchmark::State& state) {
  TempDir dir;
  auto buffer = open_filled(dir.path / "metrics_buffer.db", 1000);
  const auto m = snapshot();
  for (auto _ : state) {
    if (!buffer.buffer_metrics(m)) state.SkipWithError("buffer_metrics failed");
  }
}
BENCHMARK(BM_BufferIntoFullTable)->Unit(benchmark::kMicrosecond);

void BM_Drain1000(benchmark::State& state) {
  TempDir dir;
  const fs::path file = dir.path / "metrics_buffer.db";
  auto buffer = open_filled(file, 0);
  const auto m = snapshot();
  auto refill = [&] {
    auto b = MetricsBuffer::open(file, 1000);
    for (int i = 0; i < 1000; ++i) (void)b->buffer_metrics(m);
  };
  for (auto _ : state) {
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    auto drained = buffer.drain_buffered();
    if (!drained || drained->size() != 1000) state.SkipWithError("drain failed");
  }
}
BENCHMARK(BM_Drain1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// The offline metrics buffer on a real file: one addition to a full 1000-row table (insert,
// count, trim) and a drain of 1000 rows (select, parse, delete).
#include <sqlite3.h>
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

// Fills the table through a connection of its own, in one transaction (the buffer itself
// commits every row, which would make the set-up dominate the run).
void seed(const fs::path& file, int rows) {
  const std::string text =
      korvan::storage::sqlite::SerializableMetrics::from_proto(snapshot()).to_json();
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) abort();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO buffered_metrics (timestamp, metrics_json) VALUES (?1, ?2)",
                     -1, &st, nullptr);
  for (int i = 0; i < rows; ++i) {
    sqlite3_bind_int64(st, 1, 1'700'000'000 + i);
    sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

MetricsBuffer open_filled(const fs::path& file, int rows) {
  auto buffer = MetricsBuffer::open(file, 1000);
  if (!buffer) abort();
  seed(file, rows);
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
  for (auto _ : state) {
    state.PauseTiming();
    seed(file, 1000);
    state.ResumeTiming();
    auto drained = buffer.drain_buffered();
    if (!drained || drained->size() != 1000) state.SkipWithError("drain failed");
  }
}
BENCHMARK(BM_Drain1000)->Unit(benchmark::kMillisecond);

}  // namespace

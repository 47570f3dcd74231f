// Throughput of the strict JSON reader and the text cleaners on inputs of the sizes the agent
// sees: a task-sync payload of a few hundred tasks, and long lines of child output.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "base/text.h"

namespace {

std::string task_list(int tasks) {
  std::string s = "[";
  for (int i = 0; i < tasks; ++i) {
    if (i > 0) s += ",";
    s += R"({"id":"task-)" + std::to_string(i) +
         R"(","name":"Nightly clean-up","command":"find /tmp -mtime +7 -delete","schedule":{"type":"interval",)"
         R"("seconds":3600},"enabled":true,"timeout_seconds":300,"environment":{"LANG":"C","TZ":"UTC"},)"
         R"("next_run":1797292799})";
  }
  return s + "]";
}

void BM_ParseTaskList(benchmark::State& state) {
  std::string text = task_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = korvan::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseTaskList)->Arg(10)->Arg(500);

void BM_ReadTaskFields(benchmark::State& state) {
  auto doc = korvan::json::parse(task_list(500));
  for (auto _ : state) {
    for (const auto& task : doc->root()) {
      korvan::json::ObjectReader r(*doc, task);
      benchmark::DoNotOptimize(r.required<std::string>("id"));
      benchmark::DoNotOptimize(r.optional<uint32_t>("timeout_seconds"));
      benchmark::DoNotOptimize(r.required<std::map<std::string, std::string>>("environment"));
    }
  }
}
BENCHMARK(BM_ReadTaskFields);

void BM_PrintableLine(benchmark::State& state) {
  std::string line;
  while (line.size() < 64 * 1024) line += "output line with t\xC3\xA9xt, a\ttab and \xFF bad byte ";
  for (auto _ : state) benchmark::DoNotOptimize(korvan::text::printable(line, 80));
  state.SetLabel("cut at 80 characters");
}
BENCHMARK(BM_PrintableLine);

void BM_LossyUtf8(benchmark::State& state) {
  std::string bytes;
  while (bytes.size() < 64 * 1024) bytes += "output line with t\xC3\xA9xt and \xFF\xE2\x82 bad bytes ";
  for (auto _ : state) benchmark::DoNotOptimize(korvan::text::lossy_utf8(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_LossyUtf8);

// One object with many keys (a hostile or merely large document): reading stays linear in the
// number of keys.
void BM_ParseWideObject(benchmark::State& state) {
  std::string text = "{";
  for (int64_t i = 0; i < state.range(0); ++i) text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":1";
  text += "}";
  for (auto _ : state) {
    auto doc = korvan::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseWideObject)->Arg(1'000)->Arg(80'000);

}  // namespace

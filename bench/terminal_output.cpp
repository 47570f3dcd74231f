// Terminal output end to end: a real shell on a pseudo-terminal prints `head -c 50M /dev/zero |
// base64` (about 68 MB), the output reader turns it into records, the shell output forwarder
// makes each a command result and puts it on a 64-place answer queue, which a task drains as the
// command stream would. Reported: output bytes per second reaching the answer queue, and the
// most terminal output held waiting at any time (bounded by the channel's budget).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "async/queue.h"
#include "async/runtime.h"
#include "async/task.h"
#include "pass/forwarders.h"
#include "quillmar.pb.h"
#include "shell/manager.h"
#include "shell/output.h"

namespace {

using namespace korvan;

void BM_TerminalOutputToAnswerQueue(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  for (auto _ : state) {
    async::Runtime rt;
    auto [out, out_rx] = shell::session::output_channel();
    auto budget = out.budget();
    auto manager = shell::session::ShellManager::create(out);
    auto [answers, answers_rx] = async::bounded<quillmar::CommandResult>(pass::kAnswerPlaces);
    auto forwarder = async::spawn(rt.executor(), pass::forward_shell_output("agent", std::move(out_rx), answers));

    std::atomic<size_t> bytes{0};
    std::atomic<size_t> peak{0};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling.load()) {
        size_t now = budget->in_use();
        size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto drain = async::spawn(rt.executor(), [&bytes, rx = std::move(answers_rx)]() mutable -> async::Task<void> {
      for (;;) {
        auto r = co_await rx.receive();
        if (!r) co_return;
        bytes += r->output().size();
        if (r->output().find("\"closed\":true") != std::string::npos) co_return;
      }
    });

    auto t0 = std::chrono::steady_clock::now();
    (void)rt.block_on(manager->handle_command("__QUILLMAR_SHELL_OPEN__|b|sh|80|24"));
    (void)rt.block_on(manager->handle_command("__QUILLMAR_SHELL_INPUT__|b|head -c 50M /dev/zero | base64; exit\n"));
    (void)rt.block_on(drain.join());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sampling = false;
    sampler.join();
    rt.block_on(manager->close_all());
    forwarder.abort();
    state.counters["MB_per_s"] = static_cast<double>(bytes.load()) / 1e6 / seconds;
    state.counters["peak_waiting_MiB"] = static_cast<double>(peak.load()) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_TerminalOutputToAnswerQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

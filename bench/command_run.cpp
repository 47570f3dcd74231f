// Shell commands end to end: the development server sends "true" over the command stream on
// loopback, the real command executor runs "sh -c true" through the child-process runner, and
// the result goes back; one at a time (p50, p99 per command) and 1,000 with 32 in flight
// (commands per second).
//
// Beside them, in the same process and run, the floor: posix_spawn of "sh -c true" and waitpid,
// one at a time and from 32 threads at once.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "async/flags.h"
#include "async/queue.h"
#include "async/runtime.h"
#include "async/task.h"
#include "command/executor.h"
#include "dev_server/dev_server.h"
#include "grpc/client.h"
#include "grpc/command_stream.h"
#include "pass/dispatch.h"
#include "policy/host_policy.h"

extern char** environ;

namespace {

using namespace korvan;
using Clock = std::chrono::steady_clock;

constexpr size_t kConcurrentCommands = 1000;
constexpr size_t kInFlight = 32;

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool spawn_sh_true() {
  char sh[] = "sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_FloorSpawnSequential(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!spawn_sh_true()) state.SkipWithError("sh -c true failed");
    ms.push_back(ms_since(t0));
  }
  report_percentiles(state, ms);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorSpawnSequential)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FloorSpawnConcurrent(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kInFlight; ++t) {
      threads.emplace_back([&] {
        while (next.fetch_add(1) < kConcurrentCommands) {
          if (!spawn_sh_true()) failed = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("sh -c true failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kConcurrentCommands));
}
BENCHMARK(BM_FloorSpawnConcurrent)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A development server and a running command stream into a real command executor.
struct Loopback {
  Loopback() {
    spdlog::set_level(spdlog::level::warn);  // a line per command would measure the log
    server = testing::DevServer::start().value();
    client.emplace(server->channel(), "bench-agent");
    client->set_agent_secret("bench-secret");
    auto executor = std::make_shared<command::executor::CommandExecutor>("bench-agent");
    executor->policy = std::make_shared<policy::LockedPolicy>();
    port = pass::dispatch(pass::DispatchArgs{.commands = pass::executor_port(executor, nullptr),
                                             .agent_id = client->agent_id()});
    auto [tx, rx] = async::bounded<quillmar::CommandResult>(korvan::grpc::client::kAnswerQueuePlaces);
    supervisor = async::spawn(rt.executor(),
                              client->run_command_stream(port, tx, std::move(rx), shutdown,
                                                         korvan::grpc::client::CommandStreamOptions{}));
    server->wait_until([&] { return server->result_count() >= 1; });  // the stream-init result
  }
  ~Loopback() {
    shutdown.set();
    supervisor.abort();
    (void)rt.block_on(supervisor.join());
    supervisor = {};
    rt.shutdown();
    server.reset();
  }
  // Every result so far says success (the stream-init result included).
  bool all_succeeded() const {
    for (const auto& r : server->results()) {
      if (!r.message.success()) return false;
    }
    return true;
  }

  async::Runtime rt{async::Runtime::Options{.threads = 4}};
  std::unique_ptr<testing::DevServer> server;
  std::optional<korvan::grpc::client::AgentClient> client;
  std::shared_ptr<korvan::grpc::client::StreamExecutor> port;
  ShutdownFlag shutdown;
  async::JoinHandle<void> supervisor;
};

void BM_AgentShellSequential(benchmark::State& state) {
  Loopback loop;
  size_t expected = loop.server->result_count();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    loop.server->push_command(testing::command("true"));
    ++expected;
    if (!loop.server->wait_until([&] { return loop.server->result_count() >= expected; })) {
      state.SkipWithError("no result within 10 s");
      break;
    }
    ms.push_back(ms_since(t0));
  }
  if (!loop.all_succeeded()) state.SkipWithError("a command failed");
  report_percentiles(state, ms);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AgentShellSequential)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AgentShellConcurrent(benchmark::State& state) {
  Loopback loop;
  for (auto _ : state) {
    const size_t base = loop.server->result_count();
    size_t pushed = 0;
    while (loop.server->result_count() < base + kConcurrentCommands) {
      const size_t done = loop.server->result_count() - base;
      while (pushed < kConcurrentCommands && pushed - done < kInFlight) {
        loop.server->push_command(testing::command("true"));
        ++pushed;
      }
      const size_t seen = base + done;
      if (!loop.server->wait_until([&] { return loop.server->result_count() > seen; })) {
        state.SkipWithError("no result within 10 s");
        return;
      }
    }
  }
  if (!loop.all_succeeded()) state.SkipWithError("a command failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kConcurrentCommands));
}
BENCHMARK(BM_AgentShellConcurrent)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The command stream over loopback against the development server: command round trips through
// a no-op executor (one at a time, and 64 in flight), screen input events carried out on the
// inline path of the stream loop, and a run of small results (a busy terminal's records) sent
// from the answer queue to the server (BM_ResultsOut), beside the same messages written to the
// server by a bare gRPC stream (BM_ResultsOutBare, the floor).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include "async/flags.h"
#include "async/queue.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dev_server/dev_server.h"
#include "grpc/client.h"
#include "grpc/command_stream.h"
#include "pass/dispatch.h"
#include "quillmar.grpc.pb.h"

namespace {

using namespace korvan;
using quillmar::CommandRequest;
using quillmar::CommandResult;

// Answers every request at once and counts what it ran.
class NoopExecutor : public korvan::pass::CommandPort {
 public:
  async::Task<CommandResult> execute(CommandRequest request) override {
    CommandResult result;
    result.set_command_id(request.command_id());
    result.set_success(true);
    {
      std::lock_guard lock(mu_);
      ++executed_;
    }
    cv_.notify_all();
    co_return result;
  }
  std::shared_ptr<tasks::results::ResultQueue> task_results() const override { return nullptr; }
  bool input_event_owes_an_answer(std::string_view) const override { return false; }
  void result_handed_over(const std::string&) override {}

  void wait_executed(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return executed_ >= n; });
  }
  uint64_t executed() {
    std::lock_guard lock(mu_);
    return executed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t executed_ = 0;
};

// A development server and a running command stream connected to it.
struct Loopback {
  Loopback() {
    server = testing::DevServer::start().value();
    client.emplace(server->channel(), "bench-agent");
    client->set_agent_secret("bench-secret");
    auto [tx, rx] = async::bounded<CommandResult>(korvan::grpc::client::kAnswerQueuePlaces);
    answers.emplace(tx);
    auto dispatch = pass::dispatch(pass::DispatchArgs{.commands = executor, .agent_id = client->agent_id()});
    supervisor = async::spawn(rt.executor(), client->run_command_stream(dispatch, tx, std::move(rx), shutdown,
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

  async::Runtime rt{async::Runtime::Options{.threads = 4}};
  std::unique_ptr<testing::DevServer> server;
  std::optional<korvan::grpc::client::AgentClient> client;
  std::shared_ptr<NoopExecutor> executor = std::make_shared<NoopExecutor>();
  ShutdownFlag shutdown;
  std::optional<async::Sender<CommandResult>> answers;
  async::JoinHandle<void> supervisor;
};

// One terminal record as the shell output forwarder sends it: about 100 bytes of output.
CommandResult terminal_record(uint64_t n) {
  CommandResult result;
  result.set_command_id("shell-t1");
  result.set_agent_id("bench-agent");
  result.set_success(true);
  result.set_output(fmt::format(R"(__QUILLMAR_SHELL_OUTPUT__|{{"session_id":"t1","data":"line {} the quick brown fox jumps over the lazy dog\r\n"}})", n));
  return result;
}

constexpr size_t kResultRun = 4096;

void BM_ResultsOut(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Loopback loop;
  size_t expected = loop.server->result_count();
  uint64_t n = 0;
  for (auto _ : state) {
    loop.rt.block_on([](async::Sender<CommandResult> tx, uint64_t first) -> async::Task<void> {
      for (uint64_t i = 0; i < kResultRun; ++i) co_await tx.send(terminal_record(first + i));
    }(*loop.answers, n));
    n += kResultRun;
    expected += kResultRun;
    loop.server->wait_until([&] { return loop.server->result_count() >= expected; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_ResultsOut)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_ResultsOutBare(benchmark::State& state) {
  auto dev = testing::DevServer::start({});
  if (!dev) {
    state.SkipWithError("the development server did not start");
    return;
  }
  testing::DevServer& srv = **dev;
  auto stub = quillmar::AgentService::NewStub(srv.channel());
  ::grpc::ClientContext context;
  auto call = stub->CommandStream(&context);
  srv.wait_until([&] { return srv.open_command_streams() > 0; });
  size_t expected = srv.result_count();
  uint64_t n = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < kResultRun; ++i) {
      const bool more = i + 1 < kResultRun;
      call->Write(terminal_record(n + i), more ? ::grpc::WriteOptions().set_buffer_hint() : ::grpc::WriteOptions());
    }
    n += kResultRun;
    expected += kResultRun;
    srv.wait_until([&] { return srv.result_count() >= expected; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  context.TryCancel();
}
BENCHMARK(BM_ResultsOutBare)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_CommandRoundTrips(benchmark::State& state) {
  Loopback loop;
  const auto in_flight = static_cast<size_t>(state.range(0));
  size_t expected = loop.server->result_count();
  for (auto _ : state) {
    for (size_t i = 0; i < in_flight; ++i) loop.server->push_command(testing::command("true"));
    expected += in_flight;
    loop.server->wait_until([&] { return loop.server->result_count() >= expected; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in_flight));
}
BENCHMARK(BM_CommandRoundTrips)->Arg(1)->Arg(64)->UseRealTime();

void BM_ScreenInputInline(benchmark::State& state) {
  Loopback loop;
  constexpr size_t kBatch = 256;
  uint64_t expected = loop.executor->executed();
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      loop.server->push_command(testing::command(R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"pointer_move","pointerX":10,"pointerY":20})"));
    }
    expected += kBatch;
    loop.executor->wait_executed(expected);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_ScreenInputInline)->UseRealTime();

}  // namespace

// No-op command round trips over loopback against the development server, on a runtime with the
// production's one io thread, while a local screen session captures a 1920 x 1080 Xvfb whose
// whole screen changes 20 times a second; beside the same with no capture (the floor). The
// counters p50_ms and p99_ms are the round trips' percentiles. Goal: p99 under 50 ms and within
// twice the quiet figure.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "async/flags.h"
#include "async/queue.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dev_server/dev_server.h"
#include "grpc/client.h"
#include "grpc/command_stream.h"
#include "pass/dispatch.h"
#include "presence/presence.h"
#include "screen/capture_factory.h"
#include "screen/manager.h"
#include "support/x11/xvfb.h"

namespace {

using namespace korvan;
using quillmar::CommandRequest;
using quillmar::CommandResult;

testing::Xvfb* server() {
  static std::unique_ptr<testing::Xvfb> xvfb = [] {
    auto started = testing::Xvfb::start({.width = 1920, .height = 1080});
    if (!started) {
      fmt::print(stderr, "{:#}\n", started.error());
      std::exit(1);
    }
    ::setenv("DISPLAY", (*started)->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    ::unsetenv("QUILLMAR_SYNTHETIC_CAPTURE");
    ::unsetenv("QUILLMAR_FORCE_SESSION_HELPER");
    return std::move(*started);
  }();
  return xvfb.get();
}

// Fills the whole root window with another colour every 50 ms until dropped.
class WholeScreenChanges {
 public:
  WholeScreenChanges() {
    thread_ = std::thread([this] {
      xcb_connection_t* c = xcb_connect(server()->display().c_str(), nullptr);
      xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      const xcb_gcontext_t gc = xcb_generate_id(c);
      xcb_create_gc(c, gc, screen->root, 0, nullptr);
      uint32_t colour = 0x203040;
      while (!stop_.load()) {
        colour = colour * 1664525u + 1013904223u;
        const uint32_t value = colour & 0xffffff;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &value);
        const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
        xcb_poly_fill_rectangle(c, screen->root, gc, 1, &all);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      xcb_disconnect(c);
    });
  }
  ~WholeScreenChanges() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class NoopExecutor : public pass::CommandPort {
 public:
  async::Task<CommandResult> execute(CommandRequest request) override {
    CommandResult result;
    result.set_command_id(request.command_id());
    result.set_success(true);
    co_return result;
  }
  std::shared_ptr<tasks::results::ResultQueue> task_results() const override { return nullptr; }
  bool input_event_owes_an_answer(std::string_view) const override { return false; }
  void result_handed_over(const std::string&) override {}
};

void BM_CommandRoundTripDuringCapture(benchmark::State& state) {
  const bool capturing = state.range(0) != 0;
  (void)server();
  async::Runtime rt;  // one io thread, as the agent runs
  auto dev = testing::DevServer::start().value();
  korvan::grpc::client::AgentClient client(dev->channel(), "bench-agent");
  client.set_agent_secret("bench-secret");
  auto executor = std::make_shared<NoopExecutor>();
  ShutdownFlag shutdown;
  auto [tx, rx] = async::bounded<CommandResult>(korvan::grpc::client::kAnswerQueuePlaces);
  auto dispatch = pass::dispatch(pass::DispatchArgs{.commands = executor, .agent_id = client.agent_id()});
  auto supervisor = async::spawn(rt.executor(), client.run_command_stream(dispatch, tx, std::move(rx), shutdown,
                                                                          korvan::grpc::client::CommandStreamOptions{}));
  dev->wait_until([&] { return dev->result_count() >= 1; });

  auto [frames, frames_rx] = screen::session::frame_queue();
  auto [displays, displays_rx] = async::unbounded<screen::session::DisplayReport>();
  auto manager = screen::session::ScreenManager::create(frames, displays);
  manager->presence = presence::Presence::create();
  // The lambda itself, not a call of it: spawn keeps it (and the reference it holds) alive while
  // the task runs.
  async::JoinHandle<void> drain = async::spawn(rt.executor(), [&frames_rx]() -> async::Task<void> {
    while (co_await frames_rx.receive()) {
    }
  });
  std::optional<WholeScreenChanges> workload;
  if (capturing) {
    workload.emplace();
    auto opened = rt.block_on(manager->handle_command("__QUILLMAR_SCREEN_OPEN__|bench|0"));
    if (!opened) {
      state.SkipWithError(opened.error().full().c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  std::vector<double> latencies;
  size_t expected = dev->result_count();
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    dev->push_command(testing::command("true"));
    ++expected;
    dev->wait_until([&] { return dev->result_count() >= expected; });
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);

  rt.block_on(manager->close_all());
  workload.reset();
  shutdown.set();
  supervisor.abort();
  (void)rt.block_on(supervisor.join());
  drain.abort();
  rt.shutdown();
}
BENCHMARK(BM_CommandRoundTripDuringCapture)->ArgName("capturing")->Arg(0)->Arg(1)->Iterations(400)->UseRealTime();

}  // namespace

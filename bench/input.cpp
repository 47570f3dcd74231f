// Remote input into a private Xvfb, measured in real time with the server's work included.
//
//   BM_InjectMovesAndKeys            XTestInput::inject alternating pointer_move with key_down and
//                                    key_up of one key, each event flushed on its own; the run
//                                    ends with a round trip, so every event counted has been
//                                    handled by the server. Goal: 20,000 events a second or more.
//   BM_KeysThroughTheCommandStream   the whole road: the development server sends one INPUT
//                                    command per key event on the command stream, the
//                                    per-connection runtime (one io thread, as the agent runs it)
//                                    injects them into a screen session that captures the display
//                                    for real, and a window of its own counts the KeyPress and
//                                    KeyRelease events the X server hands it, checking that none
//                                    is missing and all came in order. Goal: 50,000 a second.
//                                    agent_cpu_us: the CPU time of the agent's own threads per
//                                    event.
//   BM_BareXTestKeys                 the floor: key presses and releases written straight with
//                                    xcb_test_fake_input, one round trip per 2,000.
//   BM_BareCommandStream             the transport's floor: the same INPUT commands pushed by the
//                                    development server, read by a bare gRPC reader (the
//                                    generated blocking stub on a thread of its own) that only
//                                    counts them.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dev_server/dev_server.h"
#include "grpc/client.h"
#include "pass/runtime.h"
#include "policy/host_policy.h"
#include "screen/input.h"
#include "screen/manager_slot.h"
#include "screen/x11_input.h"
#include "support/x11/x_client.h"
#include "support/x11/xvfb.h"
#include "tasks/results.h"
#include "tasks/scheduler.h"
#include "quillmar.grpc.pb.h"

namespace {

using namespace korvan;
using screen::input::DisplayGeometry;
using screen::input::InputEvent;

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
    return std::move(*started);
  }();
  return xvfb.get();
}

void BM_InjectMovesAndKeys(benchmark::State& state) {
  server();
  screen::x11::XTestInput sink;
  const DisplayGeometry geometry{0, 0, 1920, 1080};
  const InputEvent down{.event_type = "key_down", .key_code = "KeyA"};
  const InputEvent up{.event_type = "key_up", .key_code = "KeyA"};
  InputEvent move{.event_type = "pointer_move"};
  if (!sink.inject(move, geometry)) {
    state.SkipWithError("the first event failed");
    return;
  }
  uint64_t n = 0;
  for (auto _ : state) {
    bool ok = true;
    if (n % 2 == 0) {
      move.pointer_x = static_cast<double>(n % 1000) / 1000.0;
      move.pointer_y = static_cast<double>(n % 700) / 700.0;
      ok = sink.inject(move, geometry).has_value();
    } else {
      ok = sink.inject(n % 4 == 1 ? down : up, geometry).has_value();
    }
    if (!ok) {
      state.SkipWithError("inject failed");
      break;
    }
    ++n;
  }
  // A run that stopped between a press and its release lets go of the key, so the benchmarks
  // after it count key events on a keyboard with nothing held.
  if ((n % 4 == 2 || n % 4 == 3) && !sink.inject(up, geometry)) state.SkipWithError("the last release failed");
  if (!sink.sync()) state.SkipWithError("the server did not answer");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_InjectMovesAndKeys)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

constexpr size_t kBurst = 2000;  // key events per iteration: 1,000 presses and their releases

// The CPU seconds the agent's own threads (the runtime's io and blocking threads, its gRPC
// completion queue and event engine threads: every "korvan-" thread but the benchmark's own)
// have used so far; the development server's threads and the X server are not counted.
double agent_cpu_seconds() {
  double ticks = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("korvan-") || name.starts_with("korvan-bench")) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether `events` are `n` key events that alternate press and release of one key each, the
// keys in the order of `letters` (cycled), every letter on one keycode of its own.
bool in_order(const std::vector<testing::RecordedEvent>& events, size_t n, size_t first_letter) {
  if (events.size() != n) return false;
  std::map<size_t, uint8_t> code_of;
  std::map<uint8_t, size_t> letter_of;
  for (size_t i = 0; i < n; ++i) {
    const size_t letter = (first_letter + i / 2) % 26;
    const uint8_t want = i % 2 == 0 ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
    if (events[i].type != want) return false;
    auto [c, fresh] = code_of.emplace(letter, events[i].detail);
    auto [l, fresh_code] = letter_of.emplace(events[i].detail, letter);
    if (c->second != events[i].detail || l->second != letter) return false;
  }
  return true;
}

void BM_KeysThroughTheCommandStream(benchmark::State& state) {
  testing::Xvfb* x = server();
  ::unsetenv("QUILLMAR_SYNTHETIC_CAPTURE");
  ::unsetenv("QUILLMAR_FORCE_SESSION_HELPER");
  auto window = testing::EventWindow::open(x->display());
  if (!window || !window->focus()) {
    state.SkipWithError("no window to count the keys");
    return;
  }
  auto dev = testing::DevServer::start({});
  if (!dev) {
    state.SkipWithError("the development server did not start");
    return;
  }
  testing::DevServer& srv = **dev;
  async::Runtime rt;
  korvan::grpc::client::AgentClient client(srv.channel(), "bench-agent");
  client.set_agent_secret("bench-secret");
  ShutdownFlag shutdown;
  auto results = std::make_shared<tasks::results::ResultQueue>();
  pass::PassRuntime runtime =
      pass::PassRuntime::start(rt.executor(), pass::StartArgs{.agent_id = "bench-agent",
                                                              .data_dir = "/nonexistent",
                                                              .client = client,
                                                              .policy = std::make_shared<policy::LockedPolicy>(),
                                                              .screen_slot = ScreenManagerSlot{},
                                                              .scheduler = tasks::scheduler::TaskScheduler::create(
                                                                  "bench-agent", results),
                                                              .results = results,
                                                              .shutdown = shutdown});
  auto finish = [&] {
    shutdown.set();
    rt.block_on([](pass::PassRuntime& r) -> async::Task<void> { co_await std::move(r).end(); }(runtime));
  };
  auto open = testing::command("__QUILLMAR_SCREEN_OPEN__|b1|1");
  srv.push_command(open);
  std::string opened;
  srv.wait_until([&] {
    for (const auto& r : srv.results()) {
      if (r.message.command_id() == open.command_id()) opened = r.message.output();
    }
    return !opened.empty();
  });
  if (opened != "Screen session b1 opened") {
    finish();
    state.SkipWithError(("the session did not open: " + opened).c_str());
    return;
  }
  std::vector<std::string> commands;
  for (size_t i = 0; i < 26; ++i) {
    const std::string key = fmt::format("Key{}", static_cast<char>('A' + i));
    commands.push_back(fmt::format(R"(__QUILLMAR_SCREEN_INPUT__|b1|{{"type":"key_down","keyCode":"{}"}})", key));
    commands.push_back(fmt::format(R"(__QUILLMAR_SCREEN_INPUT__|b1|{{"type":"key_up","keyCode":"{}"}})", key));
  }
  (void)window->take();
  size_t letter = 0;
  uint64_t delivered = 0;
  const double cpu_before = agent_cpu_seconds();
  for (auto _ : state) {
    for (size_t i = 0; i < kBurst; ++i) srv.push_command(testing::command(commands[(letter * 2 + i) % 52]));
    std::vector<testing::RecordedEvent> seen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.size() < kBurst && std::chrono::steady_clock::now() < give_up) {
      for (auto& e : window->take()) {
        if (e.type == XCB_KEY_PRESS || e.type == XCB_KEY_RELEASE) seen.push_back(e);
      }
      if (seen.size() < kBurst) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!in_order(seen, kBurst, letter)) {
      state.SkipWithError(fmt::format("{} key events of {} reached the X server, or not in order", seen.size(), kBurst)
                              .c_str());
      break;
    }
    delivered += seen.size();
    letter = (letter + kBurst / 2) % 26;
  }
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  if (delivered > 0) state.counters["agent_cpu_us"] = (agent_cpu_seconds() - cpu_before) * 1e6 / static_cast<double>(delivered);
  finish();
}
BENCHMARK(BM_KeysThroughTheCommandStream)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_BareXTestKeys(benchmark::State& state) {
  testing::Xvfb* x = server();
  auto client = testing::XClient::connect(x->display());
  if (!client) {
    state.SkipWithError("no connection");
    return;
  }
  xcb_connection_t* c = client->get();
  uint64_t n = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kBurst; ++i) {
      xcb_test_fake_input(c, i % 2 == 0 ? XCB_KEY_PRESS : XCB_KEY_RELEASE, 38, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    (void)client->pointer();  // a round trip: all handled
    n += kBurst;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_BareXTestKeys)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_BareCommandStream(benchmark::State& state) {
  auto dev = testing::DevServer::start({});
  if (!dev) {
    state.SkipWithError("the development server did not start");
    return;
  }
  testing::DevServer& srv = **dev;
  auto stub = quillmar::AgentService::NewStub(srv.channel());
  ::grpc::ClientContext context;
  auto call = stub->CommandStream(&context);
  std::atomic<uint64_t> read{0};
  std::thread reader([&] {
    quillmar::CommandRequest request;
    while (call->Read(&request)) read.fetch_add(1, std::memory_order_release);
  });
  srv.wait_until([&] { return srv.open_command_streams() > 0; });
  const std::string text = R"(__QUILLMAR_SCREEN_INPUT__|b1|{"type":"key_down","keyCode":"KeyA"})";
  uint64_t want = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kBurst; ++i) srv.push_command(testing::command(text));
    want += kBurst;
    while (read.load(std::memory_order_acquire) < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(static_cast<int64_t>(want));
  context.TryCancel();
  reader.join();
}
BENCHMARK(BM_BareCommandStream)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

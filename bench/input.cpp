// XTestInput::inject into a private Xvfb, alternating pointer_move with key_down and key_up of
// one key, each event flushed on its own; the run ends with a round trip, so every event counted
// has been handled by the server. Measured in real time, the server's work included. Goal: at
// least 20,000 events per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "screen/input.h"
#include "screen/x11_input.h"
#include "support/x11/xvfb.h"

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
  if (!sink.sync()) state.SkipWithError("the server did not answer");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_InjectMovesAndKeys)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

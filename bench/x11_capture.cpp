// The damage-driven X11 source on a private Xvfb at 1920 x 1080, drawn on through XCB: one
// next_frame after a drawing has been grabbed (the drawing and the wait for its grab are not
// timed), beside the raw XCB call floor of reading the whole screen through MIT-SHM and this
// build's own grab of it. Goals: a whole keyframe under 25 ms; a 100 x 50 change under 5 ms.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "screen/capture.h"
#include "screen/picture.h"
#include "screen/quality.h"
#include "screen/x11.h"
#include "screen/x11_stream.h"
#include "screen/x11_stream_capture.h"
#include "support/x11/xvfb.h"

namespace {

using namespace korvan;
using screen::x11::StreamCapture;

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

// A drawing client: a screen of a few hundred coloured rectangles, then one rectangle at a time.
class Painter {
 public:
  Painter() {
    conn_ = xcb_connect(server()->display().c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, screen_->root, 0, nullptr);
    uint32_t x = 12345;
    for (int i = 0; i < 400; ++i) {
      x = x * 1664525u + 1013904223u;
      fill(static_cast<int16_t>(x % 1900), static_cast<int16_t>((x >> 8) % 1060), static_cast<uint16_t>(20 + x % 300),
           static_cast<uint16_t>(10 + (x >> 4) % 200), x >> 8);
    }
    sync();
  }
  ~Painter() { xcb_disconnect(conn_); }
  void fill(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(conn_, screen_->root, gc_, 1, &r);
  }
  void sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }
  xcb_connection_t* get() const { return conn_; }
  xcb_window_t root() const { return screen_->root; }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

std::unique_ptr<StreamCapture> open_source() {
  server();
  auto desktop = std::make_unique<screen::x11::XDesktop>(server()->display(), screen::x11::XDesktop::Options{});
  auto list = desktop->displays();
  if (!list) return nullptr;
  auto stream = desktop->open_stream(static_cast<uint32_t>(std::stoul(list->front().display_id)));
  if (!stream) return nullptr;
  return std::make_unique<StreamCapture>(std::move(desktop), std::move(*stream), real_clock());
}

bool wait_delivered(const StreamCapture& source, uint64_t n) {
  for (int i = 0; i < 4000; ++i) {
    if (source.stream() && source.stream()->slot().delivered() >= n) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

void run(benchmark::State& state, bool keyframe) {
  Painter painter;
  auto source = open_source();
  if (!source || !wait_delivered(*source, 1) || !source->next_frame(true)) {
    state.SkipWithError("the source did not start");
    return;
  }
  // Counted across runs: a drawing repeated where an earlier run made the same one changes nothing.
  static uint64_t n = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t before = source->stream() ? source->stream()->slot().delivered() : 0;
    painter.fill(static_cast<int16_t>(100 + (n * 37) % 1600), static_cast<int16_t>(100 + (n * 53) % 800), 100, 50,
                 (static_cast<uint32_t>(n * 2654435761u) >> 8) | 0x010101u);  // never the black ground
    painter.sync();
    ++n;
    // Whole pictures in a row would make the controller trade quality and size for rate.
    source->adaptive() = screen::capture::AdaptiveQuality{};
    if (!wait_delivered(*source, before + 1)) {
      state.SkipWithError("no grab came");
      break;
    }
    state.ResumeTiming();
    auto frame = source->next_frame(keyframe);
    if (!frame || !*frame || (*frame)->keyframe != keyframe) {
      const std::string what = !frame    ? fmt::format("{:#}", frame.error())
                               : !*frame ? std::string("no frame")
                                         : fmt::format("a frame with {} rects", (*frame)->damage.size());
      state.SkipWithError(fmt::format("no frame of the kind asked for at {}: {}", n, what).c_str());
      break;
    }
    bytes += (*frame)->payload.size();
  }
  state.counters["KB"] = benchmark::Counter(static_cast<double>(bytes) / 1024.0, benchmark::Counter::kAvgIterations);
}

void BM_NextFrame_WholeKeyframe1920x1080(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_NextFrame_WholeKeyframe1920x1080)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NextFrame_Change100x50(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_NextFrame_Change100x50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one ShmGetImage of the whole screen into a segment, through raw XCB calls.
void BM_RawXcbShmGetImage1920x1080_Floor(benchmark::State& state) {
  Painter painter;
  xcb_connection_t* c = painter.get();
  const size_t size = size_t{1920} * 1080 * 4;
  const int fd = memfd_create("bench", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    state.SkipWithError("no memfd");
    return;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const uint32_t seg = xcb_generate_id(c);
  xcb_shm_attach_fd(c, seg, fd, 0);
  for (auto _ : state) {
    auto* reply = xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, painter.root(), 0, 0, 1920, 1080, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr);
    benchmark::DoNotOptimize(reply);
    free(reply);
    benchmark::DoNotOptimize(static_cast<const char*>(map)[size / 2]);
  }
  xcb_shm_detach(c, seg);
  munmap(map, size);
}
BENCHMARK(BM_RawXcbShmGetImage1920x1080_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// This build's grab of the same: the same call and the copy into RGBA rows of a reused buffer.
void BM_GrabArea1920x1080(benchmark::State& state) {
  server();
  auto conn = screen::x11::Connection::open_display(server()->display());
  if (!conn) {
    state.SkipWithError("no connection");
    return;
  }
  screen::x11::Grabber grabber(*conn);
  std::string rgba;
  for (auto _ : state) {
    if (!grabber.grab_area(0, 0, 1920, 1080, rgba)) {
      state.SkipWithError("the grab failed");
      break;
    }
    benchmark::DoNotOptimize(rgba.data());
  }
}
BENCHMARK(BM_GrabArea1920x1080)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of the process less the calling thread's, plus the calling thread's inside the
// measured calls: what the capture's threads spend, without the drawing and the waiting.
class CaptureCpu {
 public:
  CaptureCpu() : process_(cpu_seconds(CLOCK_PROCESS_CPUTIME_ID)), thread_(cpu_seconds(CLOCK_THREAD_CPUTIME_ID)) {}
  template <class F>
  auto measured(F&& f) {
    const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    auto result = f();
    inside_ += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
    return result;
  }
  double seconds() const {
    const double others = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_) -
                          (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread_);
    return others + inside_;
  }

 private:
  double process_, thread_;
  double inside_ = 0;
};

constexpr auto kFramePace = std::chrono::milliseconds(100);

// A picture that differs everywhere from the one before: a new ground and new rectangles on it.
void paint_whole(Painter& painter, uint64_t n) {
  uint32_t x = static_cast<uint32_t>(n * 2654435761u) | 1u;
  painter.fill(0, 0, 1920, 1080, (x >> 8) | 0x010101u);
  for (int i = 0; i < 60; ++i) {
    x = x * 1664525u + 1013904223u;
    painter.fill(static_cast<int16_t>(x % 1900), static_cast<int16_t>((x >> 8) % 1060),
                 static_cast<uint16_t>(20 + x % 300), static_cast<uint16_t>(10 + (x >> 4) % 200), x >> 8);
  }
}

void paint_small(Painter& painter, uint64_t n) {
  painter.fill(860, 525, 200, 30, (static_cast<uint32_t>(n * 2654435761u) >> 8) | 0x010101u);
}

// One change ten times a second, each taken by one next_frame once its grab has come.
void run_paced(benchmark::State& state, bool whole) {
  Painter painter;
  auto source = open_source();
  if (!source || !wait_delivered(*source, 1) || !source->next_frame(true)) {
    state.SkipWithError("the source did not start");
    return;
  }
  static uint64_t n = 0;
  uint64_t frames = 0;
  CaptureCpu cpu;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += kFramePace;
    std::this_thread::sleep_until(next);
    const uint64_t before = source->stream() ? source->stream()->slot().delivered() : 0;
    whole ? paint_whole(painter, ++n) : paint_small(painter, ++n);
    painter.sync();
    if (whole) source->adaptive() = screen::capture::AdaptiveQuality{};
    if (!wait_delivered(*source, before + 1)) {
      state.SkipWithError("no grab came");
      break;
    }
    auto frame = cpu.measured([&] { return source->next_frame(false); });
    if (!frame) {
      state.SkipWithError(fmt::format("{:#}", frame.error()).c_str());
      break;
    }
    if (*frame) ++frames;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu.seconds() * 1000.0 / static_cast<double>(std::max<uint64_t>(frames, 1)));
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_Cpu_SmallChange200x30_10PerSecond(benchmark::State& state) { run_paced(state, false); }
BENCHMARK(BM_Cpu_SmallChange200x30_10PerSecond)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cpu_WholeChange1920x1080_10PerSecond(benchmark::State& state) { run_paced(state, true); }
BENCHMARK(BM_Cpu_WholeChange1920x1080_10PerSecond)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of a change: one ShmGetImage of the changed rectangle and one JPEG of it.
void run_paced_floor(benchmark::State& state, bool whole) {
  Painter painter;
  xcb_connection_t* c = painter.get();
  const uint16_t w = whole ? 1920 : 200, h = whole ? 1080 : 30;
  const int16_t x = whole ? 0 : 860, y = whole ? 0 : 525;
  const size_t size = size_t{w} * h * 4;
  const int fd = memfd_create("bench", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    state.SkipWithError("no memfd");
    return;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const uint32_t seg = xcb_generate_id(c);
  xcb_shm_attach_fd(c, seg, fd, 0);
  static uint64_t n = 0;
  CaptureCpu cpu;
  uint64_t frames = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += kFramePace;
    std::this_thread::sleep_until(next);
    whole ? paint_whole(painter, ++n) : paint_small(painter, ++n);
    painter.sync();
    const bool ok = cpu.measured([&] {
      auto* reply = xcb_shm_get_image_reply(
          c, xcb_shm_get_image(c, painter.root(), x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr);
      free(reply);
      // The encoder reads the first three bytes of each pixel, as it would of converted rows.
      auto jpeg = screen::capture::encode_jpeg_at(std::string_view(static_cast<const char*>(map), size), w, h, 80);
      return reply != nullptr && jpeg.has_value();
    });
    if (!ok) {
      state.SkipWithError("the floor's grab or encode failed");
      break;
    }
    ++frames;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu.seconds() * 1000.0 / static_cast<double>(std::max<uint64_t>(frames, 1)));
  xcb_shm_detach(c, seg);
  munmap(map, size);
}

void BM_Cpu_SmallChange200x30_Floor(benchmark::State& state) { run_paced_floor(state, false); }
BENCHMARK(BM_Cpu_SmallChange200x30_Floor)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cpu_WholeChange1920x1080_Floor(benchmark::State& state) { run_paced_floor(state, true); }
BENCHMARK(BM_Cpu_WholeChange1920x1080_Floor)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// A still screen: each iteration is one second of polls at the source's own interval.
void BM_Cpu_StillScreen(benchmark::State& state) {
  Painter painter;
  auto source = open_source();
  if (!source || !wait_delivered(*source, 1) || !source->next_frame(true)) {
    state.SkipWithError("the source did not start");
    return;
  }
  CaptureCpu cpu;
  const auto began = std::chrono::steady_clock::now();
  auto next = began;
  for (auto _ : state) {
    const auto end = next + std::chrono::seconds(1);
    while (next < end) {
      next += source->frame_interval();
      std::this_thread::sleep_until(next);
      auto frame = cpu.measured([&] { return source->next_frame(false); });
      if (!frame) {
        state.SkipWithError(fmt::format("{:#}", frame.error()).c_str());
        return;
      }
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  state.counters["core_pct"] = benchmark::Counter(cpu.seconds() * 100.0 / wall);
}
BENCHMARK(BM_Cpu_StillScreen)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();

// The still screen's floor: the one refresh band a second, cut out and encoded.
void BM_Cpu_StillScreen_Floor(benchmark::State& state) {
  Painter painter;
  auto conn = screen::x11::Connection::open_display(server()->display());
  std::string picture;
  if (!conn || !screen::x11::Grabber(*conn).grab_area(0, 0, 1920, 1080, picture)) {
    state.SkipWithError("no picture of the screen");
    return;
  }
  CaptureCpu cpu;
  const auto began = std::chrono::steady_clock::now();
  auto next = began;
  uint32_t band = 0;
  for (auto _ : state) {
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    const bool ok = cpu.measured([&] {
      const uint32_t top = (band++ % 10) * 108;
      auto stacked = screen::capture::stack_regions(picture, 1920, 1080, {{0, top, 1920, 108}});
      return stacked && screen::capture::encode_jpeg_at(stacked->rgba, 1920, 108, 80).has_value();
    });
    if (!ok) {
      state.SkipWithError("the band did not encode");
      return;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  state.counters["core_pct"] = benchmark::Counter(cpu.seconds() * 100.0 / wall);
}
BENCHMARK(BM_Cpu_StillScreen_Floor)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

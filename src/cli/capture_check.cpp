#include "cli/capture_check.h"

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "async/runtime.h"
#include "async/time.h"
#include "base/text.h"

namespace korvan {

namespace {

constexpr std::chrono::seconds kPatience(45);
constexpr std::chrono::milliseconds kPause(50);

}  // namespace

Status check_capture(async::Runtime& rt, Clock& clock, std::ostream& out, const CaptureFactory& create) {
  screen::opening::OpenCancel cancel;
  // Built on the runtime's blocking pool, as a screen session builds it: the session helper's
  // source talks to the helper through the runtime, and waits for it there.
  auto build = [&create, &cancel] { return create(std::nullopt, cancel); };
  auto on_pool = [build]() -> async::Task<Result<std::unique_ptr<screen::capture::Capture>>> {
    co_return co_await async::blocking(build);
  };
  KORVAN_TRY(std::unique_ptr<screen::capture::Capture> source, rt.block_on(on_pool()));

  const auto displays = source->displays();
  out << fmt::format("Capture source displays: {}\n", displays.size());
  for (const auto& d : displays) {
    out << fmt::format("  {} - {}x{} at ({},{}){}\n", d.name, d.width, d.height, d.x, d.y,
                       d.is_primary ? " [primary]" : "");
  }
  if (source->secure_desktop_active()) {
    out << "\n"
        << "This desktop cannot be duplicated right now (access denied).\n"
        << "Either a lock screen or UAC prompt is up, or no display is awake -\n"
        << "a laptop with the lid shut and no external monitor lands here too.\n"
        << "Open the lid or wake a display, sign in at the console, and run\n"
        << "this again.\n"
        << std::flush;
    return {};
  }

  out << "\nRequesting a keyframe...\n" << std::flush;
  const Clock::SteadyPoint start = clock.steady_now();
  uint32_t attempts = 0;
  std::optional<screen::capture::CapturedFrame> frame;
  while (std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start) < kPatience) {
    ++attempts;
    auto next = source->next_frame(true);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next) {
      frame = std::move(**next);
      break;
    }
    rt.block_on(async::sleep(clock, kPause));
  }

  out << fmt::format("Attempts before the first frame: {}\n", attempts);
  if (frame) {
    const uint64_t encoded = frame->payload.size();
    const uint64_t raw = uint64_t{frame->width} * frame->height * 4;
    const double ratio = static_cast<double>(raw) / static_cast<double>(encoded == 0 ? 1 : encoded);
    out << fmt::format("Frame: {}x{}, {} bytes encoded (raw would be {} bytes, {:.0f}x smaller)\n", frame->width,
                       frame->height, encoded, raw, ratio)
        << fmt::format("Keyframe: {}, damage rects: {}\n", frame->keyframe, frame->damage.size())
        << fmt::format("Captured in {}\n", text::debug_duration(clock.steady_now() - start));
  } else {
    out << fmt::format("No frame arrived within {}s, even with a keyframe forced.\n", kPatience.count());
  }
  out << std::flush;
  return {};
}

}  // namespace korvan

#include "screen/capture_factory.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/text.h"
#include "layout/layout.h"
#include "screen/display_id.h"
#include "screen/helper_capture.h"
#include "screen/session_host.h"
#include "screen/x11.h"
#include "screen/x11_capture.h"
#include "screen/x11_stream.h"
#include "screen/x11_stream_capture.h"

namespace korvan::screen::capture {

namespace {

struct FallbackNotice {
  std::mutex mu;
  input::InputFailureNotice notice;
};

FallbackNotice& fallback_notice() {
  static FallbackNotice* notice = new FallbackNotice();  // lives for the process
  return *notice;
}

// The damage-driven source on the primary monitor, else the first listed.
Result<std::unique_ptr<Capture>> open_stream_capture() {
  KORVAN_TRY_STATUS(x11::refuse_wayland());
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    return fail(Error("DISPLAY is not set").context("could not connect to X display (DISPLAY unset)"));
  }
  auto desktop = std::make_unique<x11::XDesktop>(display, x11::XDesktop::Options{});
  KORVAN_TRY(std::vector<DisplayInfo> list, with_context(desktop->displays(), "listing the displays of the X session"));
  if (list.empty()) return fail("the X server reports no monitors to capture");
  auto primary = std::find_if(list.begin(), list.end(), [](const DisplayInfo& d) { return d.is_primary; });
  const DisplayInfo& chosen = primary != list.end() ? *primary : list.front();
  const std::optional<uint32_t> id = parse_display_id(chosen.display_id);
  if (!id) return failf("the X server lists a display numbered {}", chosen.display_id);
  KORVAN_TRY(std::unique_ptr<x11::Stream> stream, desktop->open_stream(*id));
  spdlog::info("X11 capturing display {} at {}x{} (of {} listed)", *id, stream->width(), stream->height(),
               list.size());
  return std::unique_ptr<Capture>(
      std::make_unique<x11::StreamCapture>(std::move(desktop), std::move(stream), real_clock()));
}

}  // namespace

void restart_local_capture_notice(const Clock& clock) {
  FallbackNotice& f = fallback_notice();
  std::lock_guard lock(f.mu);
  f.notice = input::InputFailureNotice(clock);
}

bool switch_on(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return false;
  std::string_view v(value);
  if (!text::is_valid_utf8(v)) return false;
  return v == "1" || text::ascii_lower(v) == "true";
}

bool synthetic_requested() { return switch_on("QUILLMAR_SYNTHETIC_CAPTURE"); }

Result<std::unique_ptr<Capture>> create_capture(std::optional<uint32_t> requested,
                                                const opening::OpenCancel& cancel) {
  if (synthetic_requested()) {
    spdlog::info("QUILLMAR_SYNTHETIC_CAPTURE is set; serving the synthetic test pattern");
    return std::unique_ptr<Capture>(std::make_unique<StubCapture>());
  }
  const bool service =
      session_host::placement().kind == session_host::SessionPlacement::Service;
  const bool forced = switch_on("QUILLMAR_FORCE_SESSION_HELPER");
  if (!service && !forced) return create_local_capture();
  if (!service) {
    spdlog::info(
        "QUILLMAR_FORCE_SESSION_HELPER is set; capturing through the session helper even though this "
        "process could capture directly");
  }
  auto helper = helper_capture::HelperCapture::start(requested, cancel);
  if (!helper) return fail(std::move(helper.error()).context("capture through the session helper failed"));
  return std::unique_ptr<Capture>(std::move(*helper));
}

Result<std::unique_ptr<Capture>> create_local_capture() {
  if (synthetic_requested()) return std::unique_ptr<Capture>(std::make_unique<StubCapture>());
  Result<std::unique_ptr<Capture>> stream = open_stream_capture();
  if (stream) return stream;
  {
    FallbackNotice& f = fallback_notice();
    std::lock_guard lock(f.mu);
    f.notice.failed("X11 damage capture could not start; falling back to polling capture",
                    fmt::format("{:#}", stream.error()));
  }
  return std::unique_ptr<Capture>(x11::PollCapture::open_later());
}

}  // namespace korvan::screen::capture

#include "screen/capture_factory.h"

#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/text.h"
#include "layout/layout.h"
#include "screen/session_host.h"

namespace korvan::screen::capture {

namespace {

Error not_in_this_build(std::string_view what) {
  return Error(fmt::format("{} is not part of this build of {}", what, layout::Layout::current().agent_program()));
}

}  // namespace

bool switch_on(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return false;
  std::string_view v(value);
  if (!text::is_valid_utf8(v)) return false;
  return v == "1" || text::ascii_lower(v) == "true";
}

bool synthetic_requested() { return switch_on("QUILLMAR_SYNTHETIC_CAPTURE"); }

Result<std::unique_ptr<Capture>> create_capture(std::optional<uint32_t> /*requested*/,
                                                const opening::OpenCancel& /*cancel*/) {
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
  return std::unexpected(not_in_this_build("the session helper link").context("capture through the session helper failed"));
}

Result<std::unique_ptr<Capture>> create_local_capture() {
  if (synthetic_requested()) return std::unique_ptr<Capture>(std::make_unique<StubCapture>());
  return std::unexpected(not_in_this_build("capturing this computer's own screen"));
}

}  // namespace korvan::screen::capture

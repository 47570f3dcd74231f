#include "screen/input.h"

#include <spdlog/spdlog.h>

namespace korvan::screen::input {

void InputFailureNotice::failed(std::string_view what, std::string_view message) {
  auto now = clock_->steady_now();
  if (!last_warned_ || now - *last_warned_ >= std::chrono::seconds(kEverySeconds)) {
    last_warned_ = now;
    spdlog::warn("{}: {} (said at most every {}s)", what, message, kEverySeconds);
    return;
  }
  spdlog::debug("{}: {}", what, message);
}

}  // namespace korvan::screen::input

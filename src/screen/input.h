// Failed remote input, reported without flooding the log: WARN at most once in 15 s, DEBUG
// otherwise.
//
// Not thread-safe: the command executor keeps each notice behind its own mutex.
#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"

namespace korvan::screen::input {

class InputFailureNotice {
 public:
  static constexpr int kEverySeconds = 15;

  explicit InputFailureNotice(const Clock& clock = real_clock()) : clock_(&clock) {}

  // When it never warned or last warned 15 s ago or more: remembers now and logs WARN
  // "{what}: {message} (said at most every 15s)"; otherwise DEBUG "{what}: {message}".
  void failed(std::string_view what, std::string_view message);

 private:
  const Clock* clock_;
  std::optional<Clock::SteadyPoint> last_warned_;
};

}  // namespace korvan::screen::input

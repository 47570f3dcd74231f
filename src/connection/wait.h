// The refusal wait of registration: waits until registration may be tried again, in steps of
// at most 1 s, ending early when the stop check says so or a new pairing token appears in the
// token file.
//
//   auto outcome = co_await connection::registration::wait_out(
//       retry, clock, config.pairing_token_file,
//       [&] { liveness.stamp(clock); },
//       [&] { return shutdown.is_set(); });
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "async/flags.h"
#include "async/runtime.h"
#include "base/clock.h"
#include "connection/registration.h"

namespace korvan::connection::registration {

enum class WaitOutcome {
  Stopped,   // the stop check was true
  Ready,     // the back-off has run out (or there was none)
  NewToken,  // the token file holds a new token; register with it at once
};

// Each step: run `tick`; end Stopped when `stop` is true; read the token file when one is
// configured (a read error counts as no token) and ask `retry.waiting`; sleep the time left, at
// most 1 s, on `clock`. A new token logs INFO "The pairing token file holds a new token;
// registering with it now". Cancellable at every sleep. With `shutdown`, a sleep also ends the
// moment that flag is set (and the next step's `stop` is expected to see it).
async::Task<WaitOutcome> wait_out(RegistrationRetry& retry, Clock& clock,
                                  std::optional<std::filesystem::path> token_file, std::function<void()> tick,
                                  std::function<bool()> stop, std::optional<ShutdownFlag> shutdown = std::nullopt);

}  // namespace korvan::connection::registration

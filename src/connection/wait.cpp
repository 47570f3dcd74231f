#include "connection/wait.h"

#include <spdlog/spdlog.h>

#include "async/time.h"
#include "config/config.h"

namespace korvan::connection::registration {

async::Task<WaitOutcome> wait_out(RegistrationRetry& retry, Clock& clock,
                                  std::optional<std::filesystem::path> token_file, std::function<void()> tick,
                                  std::function<bool()> stop, std::optional<ShutdownFlag> shutdown) {
  for (;;) {
    if (tick) tick();
    if (stop && stop()) co_return WaitOutcome::Stopped;
    std::optional<std::string> token;
    if (token_file) {
      auto read = config::read_token_file(*token_file);
      if (read) token = std::move(*read);
    }
    WaitState state = retry.waiting(token);
    switch (state.kind) {
      case WaitKind::NewToken:
        spdlog::info("The pairing token file holds a new token; registering with it now");
        co_return WaitOutcome::NewToken;
      case WaitKind::Elapsed:
        co_return WaitOutcome::Ready;
      case WaitKind::Remaining: {
        const auto step = std::min<std::chrono::nanoseconds>(state.remaining, std::chrono::seconds(1));
        if (shutdown) {
          (void)co_await async::sleep_unless(clock, step, *shutdown);
        } else {
          co_await async::sleep(clock, step);
        }
        break;
      }
    }
  }
}

}  // namespace korvan::connection::registration

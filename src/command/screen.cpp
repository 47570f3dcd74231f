// The screen family of the command executor: the glue between a screen marker and the
// connection's screen manager.
#include <spdlog/spdlog.h>

#include "approval/approvals.h"
#include "base/text.h"
#include "command/executor.h"
#include "command/markers.h"
#include "quillmar.pb.h"
#include "screen/manager.h"
#include "screen/opening.h"

namespace korvan::command::executor {

async::Task<quillmar::CommandResult> CommandExecutor::handle_screen_command(const quillmar::CommandRequest& request,
                                                                            int64_t started_at) {
  std::shared_ptr<screen::session::ScreenManager> manager = screen;
  const bool input = markers::is_input_command(request.command());
  std::string id;
  if (!input) {
    id = text::printable(request.command_id(), 256);
    spdlog::info("Handling screen command: {}", id);
  } else if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("Handling screen input: {}", text::printable(request.command_id(), 256));
  }
  Result<std::string> said = co_await manager->handle_command(request.command());
  if (!said) {
    const Error& error = said.error();
    if (input) {
      screen_input_failed(error);
    } else if (error.has<screen::opening::UnwantedOpen>() || error.has<approval::Refused>()) {
      spdlog::info("Screen command {} not carried out: {}", id, text::printable(fmt::format("{:#}", error), text::kLoggedErrorChars));
    } else {
      spdlog::error("Screen command failed: {}", text::printable(fmt::format("{:#}", error), text::kLoggedErrorChars));
    }
    co_return handler_error(request, agent_id, started_at, now(), error);
  }
  quillmar::CommandResult r = base_result(request, agent_id, started_at, now());
  r.set_success(true);
  r.set_exit_code(0);
  r.set_output(std::move(*said));
  co_return r;
}

void CommandExecutor::begin_screen_input_burst() {
  if (screen) screen->begin_input_burst();
}

async::Task<void> CommandExecutor::end_screen_input_burst() {
  std::shared_ptr<screen::session::ScreenManager> manager = screen;
  if (!manager) co_return;
  if (Status sent = co_await manager->end_input_burst(); !sent) screen_input_failed(sent.error());
}

}  // namespace korvan::command::executor

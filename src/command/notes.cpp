#include "command/notes.h"

#include <spdlog/spdlog.h>

#include "base/text.h"
#include "command/markers.h"
#include "directory/directory.h"
#include "tasks/scheduler.h"

namespace korvan::command::executor {

std::string loggable_command(std::string_view text) { return text::printable(text, 256); }

void note_command(std::string_view verb, std::string_view command_id, std::string_view text) {
  if (markers::is_input_command(text)) {
    // Input comes in bursts of thousands: its id is made printable only for a log that keeps it.
    if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("{} input {}", verb, text::printable(command_id, 256));
    return;
  }
  // A directory request can hold a password: only its op word is ever written.
  if (auto op = directory::loggable(text)) {
    spdlog::info("{} directory command {}: {}", verb, text::printable(command_id, 256), *op);
    return;
  }
  // A task command's payload holds the task's commands and environment values.
  if (markers::classify(text) == markers::Family::Task) {
    spdlog::info("{} task command {}: {}", verb, text::printable(command_id, 256),
                 tasks::scheduler::command_kind(text));
    return;
  }
  spdlog::info("{} command {}: {}", verb, text::printable(command_id, 256),
               loggable_command(text));
}

void Arrivals::arrived(std::string_view text, std::chrono::steady_clock::time_point now) {
  const bool input_event = markers::is_input_command(text);
  Window& w = input_event ? input : commands;
  w.count += 1;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - w.since);
  if (elapsed.count() < 5) return;
  uint64_t count = w.count;
  w.since = now;
  w.count = 0;
  if (input_event) {
    spdlog::debug("Received {} input events from the backend in the last {}s", count,
                  elapsed.count());
  } else {
    spdlog::info("Received {} commands from the backend in the last {}s", count, elapsed.count());
  }
}

}  // namespace korvan::command::executor

// Logging of arriving and executed commands, shared by the command stream and the executor.
//
// Command texts can hold line breaks and secrets, so every text written to a log goes through
// loggable_command(): control characters become "?" and the text is cut to 256 characters.
// Remote input is never logged beyond its command id, task commands beyond their id and kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvan::command::executor {

// `text` cleaned for a log line: controls replaced, at most 256 characters and "...".
std::string loggable_command(std::string_view text);

// Logs one command: DEBUG "{verb} input {id}" for remote input, INFO
// "{verb} directory command {id}: {op word}" for a directory request (never its JSON, which can
// hold a password), INFO "{verb} task command {id}: {kind}" for a task command (never its
// payload, which holds commands and environment values), otherwise INFO
// "{verb} command {id}: {text}". The command stream calls it with "Received", execute()
// with "Executing".
void note_command(std::string_view verb, std::string_view command_id, std::string_view text);

// How many commands and input events arrived, logged about every 5 s while they keep coming.
// Owned by the command stream's inbound task; not thread-safe.
struct Arrivals {
  struct Window {
    uint64_t count = 0;
    std::chrono::steady_clock::time_point since;
  };
  Window commands;
  Window input;

  explicit Arrivals(std::chrono::steady_clock::time_point now) : commands{0, now}, input{0, now} {}

  // Counts one arrival in its window (input or commands). When 5 whole seconds or more have
  // passed since the window opened, logs the count including this arrival
  // (INFO "Received {} commands from the backend in the last {}s", DEBUG "Received {} input
  // events from the backend in the last {}s") and opens a new window at `now` with count 0.
  void arrived(std::string_view text, std::chrono::steady_clock::time_point now);
};

}  // namespace korvan::command::executor

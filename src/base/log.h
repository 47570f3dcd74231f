// Logging set-up. Modules log through spdlog's default logger (spdlog::info, spdlog::warn,
// spdlog::error); this header decides where those lines go.
//
// Each line is "{UTC time with microseconds}Z {LEVEL} {message}", for example
// "2026-12-14T10:00:00.123456Z  INFO Starting Korvan Agent v0.1.129". The filter is fixed at
// INFO. An in-process observer (a test's capture) sees every line through a log::Sink.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvan::log {

struct Options {
  // Directory for the daily file; nullopt for standard output only. An empty path means the
  // working directory.
  std::optional<std::filesystem::path> dir;
  // Base name of the daily file: "agent.log" gives "agent.log.2026-12-14".
  std::string file_name = "agent.log";
  bool to_stdout = true;
  bool color = true;
};

// The options from the environment: QUILLMAR_LOG_DIR and NO_COLOR.
Options options_from_env(std::string file_name = "agent.log");

// Installs the process's log destination once; later calls change nothing. Never fails: a
// directory that cannot be created, or a file that cannot be opened, leaves standard output.
void setup(const Options& options);

// The file name of the daily log for a UTC day: "{base}.{YYYY}-{MM}-{DD}".
std::string daily_file_name(const std::string& base, std::chrono::system_clock::time_point t);

struct Line {
  std::string level;  // "INFO", "WARN", "ERROR" (and "DEBUG", "TRACE")
  std::string message;
  bool operator==(const Line&) const = default;
};

// An observer of every line logged in this process, on top of the installed destination.
// write runs on the logging thread, one line at a time (the log serialises the calls).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Line& line) = 0;
};

// Attaches `sink` to the process's log until detach; it stays attached across setup. Attaching
// and detaching may race with logging on other threads, but the first of them in a process (or
// prepare_observers) adds a destination to spdlog's list, which is not locked: do that while the
// process's own threads are quiet, as test programs do before main.
void prepare_observers();
void attach(std::shared_ptr<Sink> sink);
void detach(const std::shared_ptr<Sink>& sink);

}  // namespace korvan::log

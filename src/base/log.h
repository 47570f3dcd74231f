// Logging set-up. Modules log through spdlog's default logger (spdlog::info, spdlog::warn,
// spdlog::error); this header decides where those lines go.
//
// Each line is "{UTC time with microseconds}Z {LEVEL} {message}", for example
// "2026-12-14T10:00:00.123456Z  INFO Starting Korvan Agent v0.1.129". The filter is fixed at
// INFO. Tests capture lines with log::Capture.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Collects every line logged while it lives (in order, thread-safe), on top of whatever
// destination is installed. Only one Capture at a time.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  std::vector<std::string> messages() const;
  // True when some line has exactly this level and message.
  bool contains(std::string_view level, std::string_view message) const;
  // Number of lines whose message is exactly `message`.
  size_t count(std::string_view message) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvan::log

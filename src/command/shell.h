// Running one shell command: "sh -c TEXT" as the service's own account, in a process group of
// its own with a file-size and an address-space limit, its standard output and standard error
// captured whole (up to a cap) and a time-out after which the whole group is killed.
//
//   auto out = command::run_shell("ls /", std::chrono::seconds(300), "", {}, {});
//   if (out) use(out->exit_code, out->out, out->err);
//
// run_shell blocks the calling thread until the command ends or the time-out passes: the
// executor calls it on the async runtime's blocking pool. A command whose caller goes away keeps
// running (only the time-out kills it). Thread-safe: every call has its own child and pipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvan::command {

struct ShellLimits {
  uint64_t max_file_size = 104'857'600;  // RLIMIT_FSIZE, 100 MiB
  uint64_t max_memory = 536'870'912;     // RLIMIT_AS, 512 MiB
};

struct ShellOutput {
  int exit_code = 0;  // the exit status, -1 when a signal ended the shell
  std::string out;
  std::string err;
};

// Each stream keeps at most this many bytes (cut back to a character boundary); the rest is read
// and discarded, and kOutputCutNote is appended, so a flood of output cannot exhaust memory.
inline constexpr size_t kOutputCap = 1024 * 1024;
inline constexpr std::string_view kOutputCutNote = "\n[output cut at 1 MiB]";

// "300s": a time-out as its whole seconds and "s".
std::string timeout_text(std::chrono::nanoseconds timeout);

// Runs `command` with "sh" (found through PATH) and "-c". `working_directory` empty means the
// service's own; `environment` entries are added to (or replace) the service's environment.
// Standard input is the null device.
//
// Errors: the shell could not be started ("could not start sh: ..."), a stream could not be read
// or is not valid UTF-8 ("standard output is not valid UTF-8", checked before standard error),
// waiting failed, or the time-out passed: then WARN "Command timed out after {}s, killing
// process" is logged, the process group is killed and the error is "Command timed out after
// {}s"; what was read is dropped.
Result<ShellOutput> run_shell(std::string_view command, std::chrono::nanoseconds timeout,
                              const std::string& working_directory,
                              const std::map<std::string, std::string>& environment,
                              const ShellLimits& limits);

// In a freshly forked child, before the shell is loaded: a new process group (not checked), then
// RLIMIT_FSIZE and RLIMIT_AS (soft and hard); a limit that cannot be set writes
// "Warning: Failed to set RLIMIT_FSIZE" / "...RLIMIT_AS" and a line feed to standard error and
// the start goes on. Async-signal-safe.
void apply_unix_limits(uint64_t max_file_size, uint64_t max_memory);

}  // namespace korvan::command

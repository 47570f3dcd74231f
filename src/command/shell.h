// Running one shell command: "sh -c TEXT" as the service's own account, through the
// child-process runner (process/runner.h): in a process group of its own with a file-size and a
// data-size limit, standard input from the null device, its standard output and standard error
// captured (up to a cap each) and a time-out after which the whole group is killed.
//
// The command's answer comes when the shell has exited and its output pipes are at their end, or
// kExitGrace after the shell's exit when a background job it started still holds them ("sleep
// 400 & echo started" answers "started"); such a job runs on in the command's process group until
// the time-out kills the group.
//
//   auto out = co_await command::run_shell(runner, "ls /", std::chrono::seconds(300), "", {}, {});
//   if (out) use(out->exit_code, out->out, out->err);
//
// A command whose awaiting task is cancelled keeps running; only its time-out kills it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "async/runtime.h"
#include "base/error.h"
#include "process/command.h"
#include "process/runner.h"

namespace korvan::command {

struct ShellLimits {
  uint64_t max_file_size = 104'857'600;  // RLIMIT_FSIZE, 100 MiB
  // RLIMIT_DATA, 512 MiB: memory actually made writable (heap, anonymous mappings). Not
  // RLIMIT_AS, which counts reserved address space: node and java reserve gigabytes they never
  // touch and could not start under it.
  uint64_t max_memory = 536'870'912;
};

struct ShellOutput {
  int exit_code = 0;  // the exit status, -1 when a signal ended the shell
  std::string out;
  std::string err;
};

// Each stream keeps at most this many bytes of text (cut back to a character boundary); the rest
// is read and discarded, and kOutputCutNote is appended, so a flood of output cannot exhaust
// memory.
inline constexpr size_t kOutputCap = 1024 * 1024;
inline constexpr std::string_view kOutputCutNote = "\n[output cut at 1 MiB]";

// How long after the shell's exit its output pipes are still read when a background job keeps
// them open.
inline constexpr std::chrono::seconds kExitGrace{2};

// The text of one captured stream: each invalid UTF-8 sequence replaced by U+FFFD (so binary
// output arrives as text rather than failing the command), cut back to kOutputCap bytes on a
// character boundary with kOutputCutNote appended when the stream was longer (`total` bytes
// written) or its text grew past the cap.
std::string captured_text(std::string_view bytes, uint64_t total);

// "300s": a time-out as its whole seconds and "s".
std::string timeout_text(std::chrono::nanoseconds timeout);

// What the runner is given for `command`: "sh" (found through PATH) with "-c" and the text;
// `working_directory` (the service's own when empty); the service's environment with
// `environment` added or replacing; a process group of its own; RLIMIT_FSIZE and RLIMIT_DATA
// (soft and hard) set in the child before the shell is loaded, a limit that cannot be set
// writing "Warning: Failed to set RLIMIT_FSIZE" / "...RLIMIT_DATA" to the captured standard
// error; caps that keep enough of each stream to cut it at kOutputCap on a character boundary;
// and the exit grace kExitGrace.
process::Command shell_command(std::string_view command, std::chrono::nanoseconds timeout,
                               const std::string& working_directory,
                               const std::map<std::string, std::string>& environment,
                               const ShellLimits& limits);

// Runs `command` (see shell_command) on `runner`. Both outputs are texts (captured_text).
// `time_left` is the part of `timeout` still left when the command starts (a command that waited
// for its turn); the whole time-out when nullopt. Messages always name `timeout`.
//
// Errors: the shell could not be started (the runner's start failure, e.g. "starting sh:
// changing to the working directory ...: No such file or directory"), reading or waiting
// failed, or the time-out passed: then WARN "Command timed out after {}s, killing process" is
// logged, the process group has been killed and the error is "Command timed out after {}s";
// what was read is dropped.
async::Task<Result<ShellOutput>> run_shell(process::Runner& runner, std::string command,
                                           std::chrono::nanoseconds timeout,
                                           std::string working_directory,
                                           std::map<std::string, std::string> environment,
                                           ShellLimits limits,
                                           std::optional<std::chrono::nanoseconds> time_left = {});

}  // namespace korvan::command

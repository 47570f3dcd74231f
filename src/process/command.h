// What to run and what came of it: the plain types of the child-process runner (runner.h),
// includable without asio.
//
//   process::Command cmd;
//   cmd.program = "sh";                       // found on the child's PATH; no shell is added
//   cmd.args = {"-c", text};
//   cmd.cwd = "/var/tmp";                     // optional
//   cmd.env = {{"LANG", "C"}};                // set on top of the service's environment
//   cmd.timeout = std::chrono::seconds(300);  // then the whole process group gets SIGKILL
//   cmd.limits = {{process::Limit::FileSize, 100 << 20}, {process::Limit::DataSize, 512 << 20}};
//   cmd.stdout_cap = 65536;                   // keep this much, read and drop the rest
//   cmd.exit_grace = std::chrono::seconds(2); // after the child's exit, wait this long for EOF
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvan::process {

// The environment variable that carries the service's pairing token. It never reaches a child.
inline constexpr const char* kPairingTokenVariable = "QUILLMAR_PAIRING_TOKEN";

enum class Limit {
  FileSize,      // RLIMIT_FSIZE
  AddressSpace,  // RLIMIT_AS: counts reserved address space, which runtimes such as node and
                 // java reserve by gigabytes without using it
  DataSize,      // RLIMIT_DATA: counts private writable memory (heap and anonymous mappings)
  OpenFiles,     // RLIMIT_NOFILE
  CpuSeconds,    // RLIMIT_CPU
  CoreSize,      // RLIMIT_CORE
};

struct ResourceLimit {
  Limit which;
  uint64_t value;  // soft and hard limit alike
};

struct Command {
  // A path (contains "/"), or a name looked up on the PATH of the child's environment (or
  // "/usr/bin:/bin" when it has none).
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  // Working directory; the service's own when empty.
  std::string cwd;
  // false: the service's environment with `env` set on top. true: only `env`.
  bool clear_env = false;
  // Added, or replacing a variable of the same name, in order. Names must be non-empty and hold
  // no "=" or NUL; values no NUL.
  std::vector<std::pair<std::string, std::string>> env;
  // Measured on the runner's clock from the start. When it passes, the child (its whole process
  // group when `own_process_group`) gets SIGKILL and is reaped, and the run fails with TimedOut.
  std::chrono::nanoseconds timeout = std::chrono::seconds(300);
  // Bytes of each output kept; the rest is read and dropped. nullopt keeps everything.
  std::optional<size_t> stdout_cap;
  std::optional<size_t> stderr_cap;
  // The child leads a new process group (its id equals the child's) that a time-out kills whole.
  // false keeps it in the service's group, and a time-out kills only the child itself.
  bool own_process_group = true;
  // Set in the child before the program is loaded. A limit that cannot be set is reported as
  // "Warning: Failed to set RLIMIT_{NAME}" and a line feed on the child's standard error, and the
  // program starts without it.
  std::vector<ResourceLimit> limits;
  // nullopt: the run ends when the child has exited and both pipes are at their end (a
  // descendant that keeps a pipe open holds the run until the time-out). Set: once the child
  // has exited, both pipes are read for at most this long more (on the runner's clock); then
  // reading stops and the run ends with what was read (Output::pipes_left_open). Descendants
  // that still hold a pipe run on in the process group, which the time-out still kills: until
  // then the exited child is kept unreaped, so its process id (the group's id) cannot be
  // reused by another process.
  std::optional<std::chrono::nanoseconds> exit_grace;
};

// How the child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // The exit code, or -1 when a signal ended the child.
  int code_or_minus_one() const { return code.value_or(-1); }
  // "exit status: {code}" or "signal: {number}".
  std::string display() const;
};

struct Output {
  ExitStatus status;
  std::string stdout_bytes;  // at most stdout_cap bytes
  std::string stderr_bytes;
  bool stdout_truncated = false;  // bytes beyond the cap were dropped
  bool stderr_truncated = false;
  uint64_t stdout_total = 0;  // bytes read in all, kept or not
  uint64_t stderr_total = 0;
  // The exit grace ran out before both pipes reached their end: a descendant still holds one.
  bool pipes_left_open = false;
};

// The typed value of a run that passed its time-out ("it did not finish in time and was
// killed"); callers word their own messages.
struct TimedOut {
  std::chrono::nanoseconds timeout;
};

// The typed value of a command refused before anything started (a bad environment name or
// value, a NUL in an argument).
struct InvalidCommand {};

}  // namespace korvan::process

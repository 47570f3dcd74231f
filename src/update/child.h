// Running another program from code that holds root rights (the promotion step): nothing of the
// caller's environment reaches it (only PATH=/usr/bin:/bin), it reads the null device, runs in
// "/" and in a process group of its own that is killed whole when the time limit passes, and at
// most 65536 bytes of each output stream are kept (the rest is read and dropped, so the child
// never blocks on a full pipe).
//
//   auto run = child::run_restricted("/usr/bin/codesign", {"--verify", path}, 30s);
//   if (!run) log(run.error().to_string());   // "could not run it: ..." or "it did not finish ..."
//
// Synchronous: the calling thread polls the child every 25 ms at most, while two threads named
// "update-child" drain its output. The child is always reaped before a run returns.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "process/command.h"
#include "update/release.h"

namespace korvan::update::child {

inline constexpr size_t kMaxKeptOutput = 65536;

struct RunOutput {
  process::ExitStatus status;
  std::string stdout_bytes;  // the first kMaxKeptOutput bytes written
  std::string stderr_bytes;
};

class ChildError {
 public:
  enum Kind { Io, TimedOut };
  // The program could not be started, its state could not be read, or an output thread could
  // not be started.
  static ChildError io(Error error) { return ChildError(Io, std::move(error)); }
  // The limit passed before the program ended and its output was collected; its process group
  // has been killed.
  static ChildError timed_out() { return ChildError(TimedOut, std::nullopt); }

  Kind kind() const { return kind_; }
  const std::optional<Error>& error() const { return error_; }
  // The system error number behind an Io, or 0.
  int os_code() const;
  // "could not run it: {error}" or "it did not finish in time and was killed".
  std::string to_string() const;

 private:
  ChildError(Kind kind, std::optional<Error> error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  std::optional<Error> error_;
};

std::expected<RunOutput, ChildError> run_restricted(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::nanoseconds limit);

// The candidate agent's trial run with "--version" within `limit`, retried every 50 ms (at most
// 10 times) while the file is still busy being written. Refusals: "candidate-spawn",
// "candidate-timeout", "candidate-failed" and those of release::check_version_output.
std::expected<void, release::Refusal> run_candidate_version(const std::filesystem::path& candidate,
                                                            const release::Version& expected,
                                                            std::chrono::nanoseconds limit);

}  // namespace korvan::update::child

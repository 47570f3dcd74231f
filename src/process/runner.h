// The child-process runner: every program the agent starts goes through it.
//
//   process::SystemRunner runner(clock);
//   Result<process::Output> out = co_await runner.run(cmd);
//   if (!out && out.error().has<process::TimedOut>()) { ... "Command timed out after 300s" ... }
//
// What a run does: argv as given, without a shell; standard input from /dev/null; standard
// output and standard error read at the same time (a chatty stderr never blocks stdout), each
// kept up to its cap and the rest drained; every other descriptor of the service closed in the
// child; the child in a process group of its own; resource limits set in the child; the pairing
// token removed from its environment. The run ends when the child has exited and both pipes are
// at their end (or, with an exit grace, when the grace after the exit has passed). When the
// time-out passes first, the process group gets SIGKILL and the child is reaped.
//
// Starting a child copies nothing of the service: it is started with vfork semantics (clone with
// CLONE_VM and CLONE_VFORK, as posix_spawn does), and between clone and exec the child makes raw
// system calls only (signal defaults, process group, descriptors, limits, working directory).
//
// The child is supervised by a task of its own: when the awaiting task is cancelled, the child
// runs on, is still killed at its deadline, and is always reaped (never left a zombie). A
// runtime shut down under it kills and reaps it.
#pragma once

#include "async/runtime.h"
#include "base/clock.h"
#include "base/error.h"
#include "process/command.h"

namespace korvan::process {

class Runner {
 public:
  virtual ~Runner() = default;
  // Errors: InvalidCommand (refused, nothing started); a start failure (program not found, a
  // working directory that does not exist: an OsError in the chain); TimedOut; a read or wait
  // failure.
  virtual async::Task<Result<Output>> run(Command cmd) = 0;
};

// The real runner (clone with vfork semantics, then exec). The clock measures time-outs; it must outlive every run.
class SystemRunner final : public Runner {
 public:
  explicit SystemRunner(Clock& clock = real_clock()) : clock_(clock) {}
  async::Task<Result<Output>> run(Command cmd) override;

 private:
  Clock& clock_;
};

}  // namespace korvan::process

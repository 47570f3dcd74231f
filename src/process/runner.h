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

  // Starts `cmd` and returns as soon as the program has been loaded, without waiting for it to
  // end: for programs whose outcome nobody looks at. The child then runs on under a supervisor
  // of its own that reads and drops its output (whatever the caps say), kills it at its
  // time-out and always reaps it, so no zombie is left behind however long the service runs.
  // Errors: those of run() that come before the start (InvalidCommand, program not found, a
  // working directory that does not exist).
  //
  // The default, for runners that cannot tell a start from an end (test doubles), awaits run()
  // whole and reports any failure of it but a time-out; the exit status is not looked at.
  virtual async::Task<Status> start(Command cmd);
};

// The real runner (clone with vfork semantics, then exec). The clock measures time-outs; it must outlive every run.
class SystemRunner final : public Runner {
 public:
  explicit SystemRunner(Clock& clock = real_clock()) : clock_(clock) {}
  async::Task<Result<Output>> run(Command cmd) override;
  async::Task<Status> start(Command cmd) override;

 private:
  Clock& clock_;
};

}  // namespace korvan::process

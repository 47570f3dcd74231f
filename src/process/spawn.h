// Starting a child the way the child-process runner does (runner.h), for code that supervises
// it on a thread of its own instead of in a task: the same preparation of the command (the
// program found on the child's PATH, the environment, argument checks), the same start with
// vfork semantics, standard input from /dev/null, every other descriptor closed at exec.
//
//   auto child = process::start_child(cmd);   // the caller now owns the child: it must reap it
//   read child->out and child->err to their end; waitpid(child->pid, ...)
//
// cmd.timeout, the caps and exit_grace are not looked at: the caller enforces its own.
#pragma once

#include <sys/types.h>

#include "base/error.h"
#include "base/fd.h"
#include "process/command.h"

namespace korvan::process {

struct StartedChild {
  pid_t pid = -1;
  Fd out;  // the read ends of the child's standard output and standard error (blocking,
  Fd err;  // close-on-exec)
};

// Errors: InvalidCommand; a start failure with the system's error (an OsError in the chain,
// ETXTBSY for a program still open for writing, for example) under "starting {program}".
Result<StartedChild> start_child(const Command& cmd);

}  // namespace korvan::process

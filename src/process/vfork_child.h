// Starting a child with vfork semantics: clone with CLONE_VM and CLONE_VFORK, as posix_spawn does.
// The child runs on the parent's memory while the calling thread is suspended, until it calls
// exec or ends; so starting copies nothing of the service (a fork of a big process copies its
// page tables while every other thread that touches its memory map waits).
//
// The child's function makes raw system calls only (::syscall): no allocation, no locks, no
// library state, not even the sanitizers' interceptors; it never returns into the parent's
// frames. It reports a failure through the memory it was given, then ends with exit_group.
//
//   __attribute__((no_sanitize("address", "undefined", "thread"))) int child(void* raw) {
//     process::reset_signal_handlers();
//     ... raw system calls, then SYS_execve ...
//   }
//   pid_t pid = process::clone_vfork(child, &args);   // -1 and errno when clone failed
#pragma once

#include <sys/types.h>

namespace korvan::process {

// Every signal back to its default action (SIGKILL and SIGSTOP refuse, which is fine): the
// handlers are the service's code. For the child's function; the signals are still blocked.
void reset_signal_handlers();

// Starts `child(arg)` as a new process sharing this memory, with every signal blocked, and
// returns once it has called exec or ended. -1 with errno when the clone failed.
pid_t clone_vfork(int (*child)(void*), void* arg);

}  // namespace korvan::process

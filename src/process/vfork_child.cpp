#include "process/vfork_child.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace korvan::process {
namespace {

// The kernel's struct sigaction for rt_sigaction: SIG_DFL needs no restorer.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// The child's stack: it runs only while the spawning thread is suspended, so one per thread
// serves every spawn of that thread.
constexpr size_t kChildStackSize = 64 * 1024;

char* child_stack_top() {
  thread_local std::unique_ptr<char[]> stack(new char[kChildStackSize]);
  auto top = reinterpret_cast<uintptr_t>(stack.get() + kChildStackSize);
  return reinterpret_cast<char*>(top & ~uintptr_t{63});
}

}  // namespace

__attribute__((no_sanitize("address", "undefined", "thread"))) void reset_signal_handlers() {
  KernelSigaction dfl{};  // SIG_DFL is 0
  for (int sig = 1; sig <= 64; ++sig) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
}

pid_t clone_vfork(int (*child)(void*), void* arg) {
  // No signal handler may run in the child while it shares this memory: block them all here;
  // the child resets the handlers before it unblocks them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(child, child_stack_top(), CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = clone_errno;
  return pid;
}

}  // namespace korvan::process

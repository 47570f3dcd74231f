// The shell started on a pseudo-terminal, seen from inside: what it inherits of the service.
#include "shell/pty.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/env/scoped_env.h"
#include "support/fs/temp_dir.h"

namespace korvan::shell::session {
namespace {

// Everything the terminal shows until the shell's side closes (or `guard` passes).
std::string read_to_end(int fd, std::chrono::seconds guard) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      return out;  // EIO: the last holder of the terminal's other side is gone
    }
  }
}

// The service holds SIGTERM and SIGINT (handled, blocked on some threads while a watcher takes
// over, ignored by a library): the shell starts with every signal at its default action and none
// blocked, whatever the thread that opened the terminal had.
TEST(PtyShell, StartsWithDefaultSignalsAndAnEmptyMaskWhateverTheOpeningThreadHad) {
  testing::TempDir dir(0755);
  // The "powershell" type runs "pwsh" from PATH: here a script that shows its own signal state
  // (exec: the script's shell takes no part in what grep reads).
  const auto stub = dir.path() / "pwsh";
  std::ofstream(stub) << "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status\n";
  std::filesystem::permissions(stub, std::filesystem::perms(0755));
  const char* old_path = std::getenv("PATH");
  testing::ScopedEnv path("PATH", dir.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

  struct sigaction handled {}, ignored {}, old_term {}, old_int {};
  handled.sa_handler = [](int) {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &handled, &old_term), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ignored, &old_int), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGCHLD);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  Result<OpenedPty> pty = open_pty("powershell", 80, 24, false);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ASSERT_TRUE(pty) << pty.error().full();

  const std::string shown = read_to_end(pty->reader.get(), std::chrono::seconds(20));
  EXPECT_EQ(ShellExit::wait(pty->process), 0) << shown;
  EXPECT_NE(shown.find("SigBlk:\t0000000000000000"), std::string::npos) << shown;
  EXPECT_NE(shown.find("SigIgn:\t0000000000000000"), std::string::npos) << shown;
}

// A process that takes the given id (as the next process to get a freed id would) and leads a
// group of that number, waiting to be killed; gone with the object.
class Stranger {
 public:
  explicit Stranger(pid_t wanted) {
    clone_args args;
    std::memset(&args, 0, sizeof args);
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uint64_t>(&wanted);
    args.set_tid_size = 1;
    const long r = ::syscall(SYS_clone3, &args, sizeof args);
    if (r == 0) {
      // Only raw system calls in the child of a raw clone.
      ::syscall(SYS_setpgid, 0, 0);
      for (;;) ::syscall(SYS_pause);
    }
    pid_ = static_cast<pid_t>(r);
    // Its group exists once the child has made it.
    for (int i = 0; i < 2000 && pid_ > 0 && ::getpgid(pid_) != pid_; ++i) ::usleep(1000);
  }
  ~Stranger() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Still running (not killed and waiting to be reaped).
  bool alive() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

 private:
  pid_t pid_ = -1;
};

// Between the shell's reaping and the terminal leaving the table a close may still come: by then
// the shell's id, and the group of that number, may be another process's.
TEST(PtyShell, AShellReapedIsNeverSignalledEvenWhenItsIdIsTakenAgain) {
  Result<OpenedPty> pty = open_pty("sh", 80, 24, false);
  ASSERT_TRUE(pty) << pty.error().full();
  const pid_t shell = pty->process.child->pid();
  ASSERT_EQ(::write(pty->writer.get(), "exit 7\n", 7), 7);
  ASSERT_EQ(ShellExit::wait(pty->process), 7);

  Stranger stranger(shell);
  ASSERT_EQ(stranger.pid(), shell) << std::strerror(errno);
  ASSERT_EQ(::getpgid(shell), shell);
  Status killed = pty->backend.kill();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "the shell has already exited");
  EXPECT_TRUE(stranger.alive());
}

TEST(PtyShell, AShellStillRunningIsKilledWithItsGroup) {
  Result<OpenedPty> pty = open_pty("sh", 80, 24, false);
  ASSERT_TRUE(pty) << pty.error().full();
  ASSERT_TRUE(pty->backend.kill()) << "the first kill";
  EXPECT_EQ(ShellExit::wait(pty->process), 128 + SIGKILL);
  EXPECT_FALSE(pty->backend.kill());
}

// Task runs leave the pairing token out as a secret of the service; a terminal does too.
TEST(PtyShell, ThePairingTokenOfTheServiceNeverReachesTheShell) {
  testing::ScopedEnv token("QUILLMAR_PAIRING_TOKEN", "pt-secret-4711");
  testing::ScopedEnv other("KORVAN_TEST_KEPT", "kept-value");
  Result<OpenedPty> pty = open_pty("sh", 80, 24, false);
  ASSERT_TRUE(pty) << pty.error().full();
  const std::string line = "echo \"[${QUILLMAR_PAIRING_TOKEN-un}set]\" \"[$KORVAN_TEST_KEPT]\"; exit\n";
  ASSERT_EQ(::write(pty->writer.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  const std::string shown = read_to_end(pty->reader.get(), std::chrono::seconds(20));
  EXPECT_EQ(ShellExit::wait(pty->process), 0) << shown;
  EXPECT_NE(shown.find("[unset] [kept-value]"), std::string::npos) << shown;
  // The echo of the typed line holds the name; the value never shows.
  EXPECT_EQ(shown.find("pt-secret-4711"), std::string::npos) << shown;
}

}  // namespace
}  // namespace korvan::shell::session

// The shell started on a pseudo-terminal, seen from inside: what it inherits of the service.
#include "shell/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

}  // namespace
}  // namespace korvan::shell::session

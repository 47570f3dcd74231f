#include "base/spawn_defaults.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace korvan {
namespace {

// Ignores SIGPIPE and SIGXFSZ, as the programs do, for the life of the object.
class IgnoredAsTheProgramsDo {
 public:
  IgnoredAsTheProgramsDo() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &pipe_);
    ::sigaction(SIGXFSZ, &ignore, &fsize_);
  }
  ~IgnoredAsTheProgramsDo() {
    ::sigaction(SIGPIPE, &pipe_, nullptr);
    ::sigaction(SIGXFSZ, &fsize_, nullptr);
  }

 private:
  struct sigaction pipe_ {};
  struct sigaction fsize_ {};
};

// The SigIgn mask of a shell started with `attr`, as the kernel reports it.
unsigned long long ignored_in_child(const posix_spawnattr_t* attr) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string sh = "/bin/sh", c = "-c", script = "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status";
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, sh.c_str(), &actions, attr, argv, environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::strtoull(text.c_str(), nullptr, 16);
}

bool has(unsigned long long mask, int signal) { return (mask >> (signal - 1)) & 1; }

TEST(SpawnDefaults, AChildGetsTheDefaultActionOfTheSignalsTheProgramIgnores) {
  IgnoredAsTheProgramsDo ignored;
  const unsigned long long plain = ignored_in_child(nullptr);
  EXPECT_TRUE(has(plain, SIGPIPE) && has(plain, SIGXFSZ)) << "an ignored signal is inherited across exec";

  const SpawnDefaults defaults;
  const unsigned long long reset = ignored_in_child(defaults.get());
  EXPECT_FALSE(has(reset, SIGPIPE));
  EXPECT_FALSE(has(reset, SIGXFSZ));
}

}  // namespace
}  // namespace korvan

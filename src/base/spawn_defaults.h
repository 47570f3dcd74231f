// Spawn attributes that undo, for a child, the signal settings this process keeps for itself.
//
// The programs ignore SIGPIPE (a peer that goes away is an error, not an ending) and the service
// ignores SIGXFSZ (a write past a file-size limit fails with EFBIG). An ignored signal stays
// ignored across exec, so a program started with plain posix_spawn would inherit both and behave
// unlike the same program started from a shell (a pipeline's writer would no longer end when its
// reader does). Every posix_spawn of this code passes these attributes.
//
//   SpawnDefaults defaults;
//   posix_spawn(&pid, path, &actions, defaults.get(), argv, environ);
#pragma once

#include <signal.h>
#include <spawn.h>

namespace korvan {

class SpawnDefaults {
 public:
  SpawnDefaults() {
    ::posix_spawnattr_init(&attr_);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigaddset(&defaults, SIGXFSZ);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnDefaults() { ::posix_spawnattr_destroy(&attr_); }
  SpawnDefaults(const SpawnDefaults&) = delete;
  SpawnDefaults& operator=(const SpawnDefaults&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace korvan

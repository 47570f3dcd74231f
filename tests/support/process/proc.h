// Looking at processes through /proc, for tests that check what a kill left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace korvan::testing {

// Processes of group `pgid` that are still alive (zombies excluded).
int live_in_group(pid_t pgid);

// Whether `pid` is a live process (not a zombie).
bool alive(pid_t pid);

// The process id written to `file` by a child, waiting up to 5 s for it to appear; -1 if it
// does not.
pid_t read_pid(const std::filesystem::path& file);

}  // namespace korvan::testing

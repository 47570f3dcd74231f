// The policy watcher: a task that, for the life of the process, puts the policy files back when
// something outside the agent changed, removed or damaged them (PolicyStore::repair). Kept apart
// from store.h so that the store's many readers do not pull in the async runtime's headers.
//
//   auto store = policy::PolicyStore::open(config.data_dir);
//   policy::spawn_watcher(store, runtime.executor(), real_clock(), on_policy_change);  // detached
//
// When it runs: the first check comes kWatchInterval after the start. After that the watcher
// does not poll: it waits on inotify for the data directory's policy entries to be created,
// removed or renamed and for the files to be written, and checks kWatchInterval after the first
// such event (what happens in between is judged by that one check). While a check finds the
// files wrong (or cannot put them back), the next one comes kWatchInterval later, as long as it
// takes. A check also comes every kQuietCheckInterval however quiet the files are, for changes
// inotify cannot see (the data directory reached through another path after a rename above it,
// a network file system). Without inotify (no instance or watch left, the directory missing) the
// watcher checks every kWatchInterval, and takes up inotify again as soon as it can.
#pragma once

#include <chrono>
#include <memory>

#include "async/task.h"
#include "base/clock.h"
#include "policy/store.h"

namespace korvan::policy {

// The time from the start to the first check, and from a change to the check that puts it back.
inline constexpr std::chrono::seconds kWatchInterval{2};
// The longest time between two checks while the files stay as they should be.
inline constexpr std::chrono::seconds kQuietCheckInterval{60};

// Installs `callback` as the store's change callback (dropping any earlier one; each change is
// logged before the callback runs) and starts the watcher task on `ex`. The task holds a handle
// on the store, sleeps on `clock` (which must outlive it), ignores the shutdown flag and ends
// only when aborted or when its runtime shuts down. Dropping the returned handle detaches it.
async::JoinHandle<void> spawn_watcher(std::shared_ptr<PolicyStore> store, const async::Executor& ex,
                                      Clock& clock, PolicyStore::Callback callback);

}  // namespace korvan::policy

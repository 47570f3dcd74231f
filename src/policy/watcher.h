// The policy watcher: a task that, every 2 s for the life of the process, puts the policy files
// back when something outside the agent changed, removed or damaged them
// (PolicyStore::repair). Kept apart from store.h so that the store's many readers do not pull
// in the async runtime's headers.
//
//   auto store = policy::PolicyStore::open(config.data_dir);
//   policy::spawn_watcher(store, runtime.executor(), real_clock(), on_policy_change);  // detached
#pragma once

#include <memory>

#include "async/task.h"
#include "base/clock.h"
#include "policy/store.h"

namespace korvan::policy {

// The time between two checks; the first comes this long after the start.
inline constexpr std::chrono::seconds kWatchInterval{2};

// Installs `callback` as the store's change callback (dropping any earlier one; each change is
// logged before the callback runs) and starts the watcher task on `ex`. The task holds a handle
// on the store, sleeps on `clock` (which must outlive it), ignores the shutdown flag and ends
// only when aborted or when its runtime shuts down. Dropping the returned handle detaches it.
async::JoinHandle<void> spawn_watcher(std::shared_ptr<PolicyStore> store, const async::Executor& ex,
                                      Clock& clock, PolicyStore::Callback callback);

}  // namespace korvan::policy

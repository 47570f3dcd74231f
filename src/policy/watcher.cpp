#include "policy/watcher.h"

#include "async/time.h"

namespace korvan::policy {

namespace {

async::Task<void> watch(std::shared_ptr<PolicyStore> store, Clock& clock) {
  for (;;) {
    co_await async::sleep(clock, kWatchInterval);
    // The files are a few hundred bytes; reading them on this task's thread is cheap.
    (void)store->repair();
  }
}

}  // namespace

async::JoinHandle<void> spawn_watcher(std::shared_ptr<PolicyStore> store, const async::Executor& ex,
                                      Clock& clock, PolicyStore::Callback callback) {
  store->install_callback(std::move(callback));
  return async::spawn(ex, watch(std::move(store), clock));
}

}  // namespace korvan::policy

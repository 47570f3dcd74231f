// A worker thread of the host window: it runs one blocking call (an administrator step, a
// request to the service) and the GUI thread collects its result once it has finished, without
// ever waiting for it.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "host_window/threads.h"

namespace korvan::host_ui::app {

// A thread whose result the GUI thread collects once it has finished, without waiting.
template <class T>
class Worker {
 public:
  template <class F>
  explicit Worker(F fn) {
    std::packaged_task<T()> task(std::move(fn));
    future_ = task.get_future();
    thread_ = spawn_or_die(std::move(task));
  }
  // A worker dropped before it has finished (a view reset while its request waits) is left to
  // finish on its own: the GUI thread never waits for one. Its function must own what it uses.
  ~Worker() {
    if (thread_.joinable()) thread_.detach();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool finished() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // The result, or none when the thread ended by an exception. Call once, after finished().
  std::optional<T> take() {
    thread_.join();
    try {
      return future_.get();
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  std::future<T> future_;
  std::thread thread_;
};

}  // namespace korvan::host_ui::app

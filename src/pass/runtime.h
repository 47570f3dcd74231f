// The per-connection runtime: everything that serves one registered connection to the
// management server apart from the heartbeat. The service loop starts one after every
// successful registration, keeps it while heartbeats succeed, asks it whether sessions are open
// while an update restart waits, and ends it before registering again and at shutdown:
//
//   pass::PassRuntime runtime = pass::PassRuntime::start(ex, pass::StartArgs{
//       .agent_id = id, .data_dir = dir, .protected_paths = paths, .client = client,
//       .policy = store->record(), .screen_slot = slot, .scheduler = scheduler,
//       .results = results, .shutdown = shutdown});
//   ...
//   if (co_await runtime.sessions_open() > 0) { /* hold the update restart */ }
//   ...
//   co_await std::move(runtime).end();   // before the connection's client is dropped
//
// start builds the connection's answer queue (64 places of CommandResult), its screen manager
// (which it puts in the ScreenManagerSlot, with a 20 s ask-first gate), its command executor and
// its eight tasks in one task set: the screen input watchdog, the shell clean-up, the screen
// stream supervisor, the display report sender, the command stream (commands in, the answer
// queue's results out), and the task result, screen report and shell output forwarders. The runtime keeps no handle on the executor or the queues: they live as
// long as the tasks that hold them. A new runtime serves every connection; nothing of one is
// reused by the next apart from the shared objects handed in.
//
// Threading: start, sessions_open and end are called from the service loop's task, one at a
// time. The tasks run on the executor given to start, each on a strand of its own.
#pragma once

// A standard header first: asio decides from the library's configuration whether it allocates
// with aligned_alloc, and every file must decide alike.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async/flags.h"
#include "async/runtime.h"
#include "policy/host_policy.h"
#include "screen/manager_slot.h"

namespace korvan::grpc::client {
class AgentClient;
}  // namespace korvan::grpc::client

namespace korvan::tasks::results {
class ResultQueue;
}  // namespace korvan::tasks::results

namespace korvan::tasks::scheduler {
class TaskScheduler;
}  // namespace korvan::tasks::scheduler

namespace korvan::pass {

// What a runtime is started with.
struct StartArgs {
  // Copied into the executor and the forwarders.
  std::string agent_id;
  // Given to the executor (a reset needs it).
  std::filesystem::path data_dir;
  // The agent's own files and folders, worked out once at service start-up; no file command or
  // relay may touch them.
  std::vector<std::filesystem::path> protected_paths;
  // The connected client; borrowed for the call to start only (the tasks get copies made with
  // clone_for_commands).
  const grpc::client::AgentClient& client;
  // The host settings (the policy store's shared record), read by the executor and the relay
  // gate.
  policy::PolicyHandle policy;
  // The service's slot naming the current connection's screen manager.
  ScreenManagerSlot screen_slot;
  std::shared_ptr<tasks::scheduler::TaskScheduler> scheduler;
  // The result store, read by the task result forwarder and driven by the command stream.
  std::shared_ptr<tasks::results::ResultQueue> results;
  ShutdownFlag shutdown;
};

class PassRuntime {
 public:
  // Builds the runtime and starts its tasks on `ex`. Never suspends and cannot fail.
  static PassRuntime start(const async::Executor& ex, StartArgs args);

  PassRuntime(PassRuntime&&) noexcept;
  PassRuntime& operator=(PassRuntime&&) noexcept;
  // Dropping a runtime that was not ended aborts its tasks without waiting for them.
  ~PassRuntime();

  // The number of terminal and screen sessions of this connection that are open now.
  async::Task<uint64_t> sessions_open() const;

  // Stops everything the runtime runs: aborts every task and awaits them all (what each yields,
  // an exception or a cancellation included, is dropped without a log), closes the sessions
  // that are open, and empties the ScreenManagerSlot only when it still holds this runtime's
  // own manager (compared by identity). Cannot fail. The runtime is empty afterwards.
  async::Task<void> end() &&;

  // Tasks of the runtime that have not ended.
  size_t tasks_running() const;
  // Starts `task` as one more task of the runtime, ended by end like the others (tests use it
  // for tasks that fail or never yield).
  void spawn(async::Task<void> task);

 private:
  struct State;
  explicit PassRuntime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvan::pass

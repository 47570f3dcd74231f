#include "pass/runtime.h"

#include <utility>

#include "async/queue.h"
#include "async/task.h"
#include "command/executor.h"
#include "grpc/callback_queue.h"
#include "grpc/client.h"
#include "pass/forwarders.h"
#include "quillmar.pb.h"
#include "screen/manager.h"
#include "tasks/results.h"

namespace korvan::pass {

struct PassRuntime::State {
  explicit State(const async::Executor& ex) : tasks(ex) {}

  async::TaskSet tasks;
  // The slot start was given, so that end can empty it.
  ScreenManagerSlot screen_slot;
  // This connection's screen manager, the one start put in the slot.
  std::shared_ptr<screen::session::ScreenManager> screen;
};

PassRuntime::PassRuntime(std::unique_ptr<State> state) : state_(std::move(state)) {}
PassRuntime::PassRuntime(PassRuntime&&) noexcept = default;
PassRuntime& PassRuntime::operator=(PassRuntime&&) noexcept = default;
PassRuntime::~PassRuntime() = default;  // the task set aborts what still runs

PassRuntime PassRuntime::start(const async::Executor& ex, StartArgs args) {
  // Calls of an ended runtime finish after its client is gone; see grpc/callback_queue.h.
  grpc::hold_callback_queue();

  auto state = std::make_unique<State>(ex);
  state->screen_slot = args.screen_slot;
  state->screen = std::make_shared<screen::session::ScreenManager>();

  auto [answers, answers_rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);

  // Nothing drains the answer queue until the command stream runs on it; dropping the
  // receiving end closes the queue, so the task result forwarder ends at its first result and
  // leaves that result in the store instead of handing it to a queue nobody reads.
  { auto unread = std::move(answers_rx); }

  // The slot names the current connection's manager from now on, replacing any older one.
  state->screen_slot.put(state->screen);

  state->tasks.spawn(forward_task_results(args.agent_id, args.results, std::move(answers)));
  return PassRuntime(std::move(state));
}

async::Task<uint64_t> PassRuntime::sessions_open() const {
  // No terminal or screen session can be opened in this build.
  co_return 0;
}

async::Task<void> PassRuntime::end() && {
  std::unique_ptr<State> state = std::move(state_);
  if (!state) co_return;
  // The tasks go first, so no command reaches the managers while they are emptied.
  co_await state->tasks.shutdown();
  co_await state->screen->close_all();
  // A newer runtime may have put its own manager in the slot meanwhile; that one stays.
  state->screen_slot.clear_if_holds(state->screen.get());
}

size_t PassRuntime::tasks_running() const { return state_ ? state_->tasks.size() : 0; }

void PassRuntime::spawn(async::Task<void> task) {
  if (state_) state_->tasks.spawn(std::move(task));
}

}  // namespace korvan::pass

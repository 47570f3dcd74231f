#include "pass/runtime.h"

#include <utility>

#include "async/queue.h"
#include "async/task.h"
#include "command/executor.h"
#include "grpc/callback_queue.h"
#include "grpc/client.h"
#include "grpc/command_stream.h"
#include "pass/dispatch.h"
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

namespace {

// Task 5: the command stream, on the runtime's own copy of the client, which this task keeps
// alive while the supervisor borrows it.
async::Task<void> command_stream(grpc::client::AgentClient client,
                                 std::shared_ptr<grpc::client::StreamExecutor> executor,
                                 AnswerSender answers, AnswerReceiver answers_rx, ShutdownFlag shutdown) {
  grpc::client::CommandStreamOptions options;
  co_await client.run_command_stream(std::move(executor), std::move(answers), std::move(answers_rx),
                                     std::move(shutdown), std::move(options));
}

}  // namespace

PassRuntime PassRuntime::start(const async::Executor& ex, StartArgs args) {
  // Calls of an ended runtime finish after its client is gone; see grpc/callback_queue.h.
  grpc::hold_callback_queue();

  auto state = std::make_unique<State>(ex);
  state->screen_slot = args.screen_slot;
  state->screen = std::make_shared<screen::session::ScreenManager>();

  auto [answers, answers_rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);

  auto executor = std::make_shared<command::executor::CommandExecutor>(args.agent_id);
  executor->data_dir = args.data_dir;
  executor->policy = args.policy;

  // The slot names the current connection's manager from now on, replacing any older one.
  state->screen_slot.put(state->screen);

  // The tasks, in their order. The screen input watchdog, the shell clean-up, the screen stream
  // supervisor, the display report sender and the screen report and shell output forwarders
  // serve terminals and screen sessions, which this build cannot open; they are not started.
  // No relay tasks in this build: a relay that passes the gate is answered as not available.
  auto stream_executor = dispatch(DispatchArgs{
      .commands = executor_port(executor, args.results),
      .policy = args.policy,
      .protected_paths = args.protected_paths,
      .relays = nullptr,
      .agent_id = args.client.agent_id(),
      .agent_secret = args.client.agent_secret(),
      .channel = args.client.channel(),
  });
  state->tasks.spawn(command_stream(args.client.clone_for_commands(), std::move(stream_executor), answers,
                                    std::move(answers_rx), args.shutdown));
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

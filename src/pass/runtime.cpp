#include "pass/runtime.h"

#include <utility>

#include "async/queue.h"
#include "async/task.h"
#include "command/executor.h"
#include "grpc/client.h"
#include "grpc/command_stream.h"
#include "pass/dispatch.h"
#include "pass/relays.h"
#include "pass/forwarders.h"
#include "quillmar.pb.h"
#include "approval/ask_first.h"
#include "screen/manager.h"
#include "screen/session.h"
#include "shell/manager.h"
#include "shell/output.h"
#include "tasks/results.h"

namespace korvan::pass {

struct PassRuntime::State {
  explicit State(const async::Executor& ex) : tasks(ex) {}

  async::TaskSet tasks;
  // The slot start was given, so that end can empty it.
  ScreenManagerSlot screen_slot;
  // This connection's screen manager, the one start put in the slot.
  std::shared_ptr<screen::session::ScreenManager> screen;
  // This connection's terminals, and the flag that stops their clean-up loop.
  std::shared_ptr<shell::session::ShellManager> shells;
  ShutdownFlag shells_stop;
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

// Tasks 3 and 4: the screen stream supervisor and the display report sender, each on its own copy
// of the client, which the task keeps alive.
async::Task<void> screen_stream(grpc::client::AgentClient client, screen::session::FrameReceiver frames,
                                ShutdownFlag shutdown) {
  co_await client.run_screen_stream(std::move(frames), std::move(shutdown), real_clock());
}

async::Task<void> display_reports(grpc::client::AgentClient client,
                                  async::Receiver<screen::session::DisplayReport> reports, ShutdownFlag shutdown) {
  co_await client.run_display_reports(std::move(reports), std::move(shutdown));
}

}  // namespace

PassRuntime PassRuntime::start(const async::Executor& ex, StartArgs args) {
  auto state = std::make_unique<State>(ex);
  state->screen_slot = args.screen_slot;

  auto [answers, answers_rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);

  auto executor = std::make_shared<command::executor::CommandExecutor>(args.agent_id);
  executor->data_dir = args.data_dir;
  executor->policy = args.policy;
  filetransfer::executor::FileTransferConfig files;
  files.protected_paths = args.protected_paths;
  executor->file_transfer = std::make_shared<filetransfer::executor::FileTransferExecutor>(std::move(files));
  executor->task_scheduler = args.scheduler;

  // The terminals: their records go to the shell output forwarder; an open asks the person at
  // the computer first when the host settings say so.
  auto [shell_out, shell_out_rx] = shell::session::output_channel();
  state->shells = shell::session::ShellManager::create(shell_out);
  state->shells->ask = approval::AskFirst{args.policy, approval::global(), std::chrono::seconds(20)};
  executor->shells = state->shells;

  // The screen sessions: frames, display reports and session events each on a queue of their
  // own; opens and control grants ask the person at the computer first when the settings say so.
  auto [frames, frames_rx] = screen::session::frame_queue();
  auto [displays, displays_rx] = async::unbounded<screen::session::DisplayReport>();
  auto [screen_reports, screen_reports_rx] = async::unbounded<screen::session::ScreenReport>();
  state->screen = screen::session::ScreenManager::create(std::move(frames), std::move(displays));
  state->screen->with_reports(std::move(screen_reports));
  state->screen->gate = approval::AskFirst{args.policy, approval::global(), std::chrono::seconds(20)};
  executor->screen = state->screen;

  // The slot names the current connection's manager from now on, replacing any older one.
  state->screen_slot.put(state->screen);

  // The tasks, in their order.
  state->tasks.spawn(state->screen->input_watchdog());
  auto stream_executor = dispatch(DispatchArgs{
      .commands = executor_port(executor, args.results, screen::session::input_event_owes_an_answer),
      .policy = args.policy,
      .protected_paths = args.protected_paths,
      .relays = file_relays(ex, grpc::client::RelayOptions{.protected_paths = args.protected_paths}),
      .agent_id = args.client.agent_id(),
      .agent_secret = args.client.agent_secret(),
      .channel = args.client.channel(),
  });
  state->tasks.spawn(state->shells->run_cleanup(state->shells_stop));
  state->tasks.spawn(screen_stream(args.client.clone_for_commands(), std::move(frames_rx), args.shutdown));
  state->tasks.spawn(display_reports(args.client.clone_for_commands(), std::move(displays_rx), args.shutdown));
  state->tasks.spawn(command_stream(args.client.clone_for_commands(), std::move(stream_executor), answers,
                                    std::move(answers_rx), args.shutdown));
  state->tasks.spawn(forward_task_results(args.agent_id, args.results, answers));
  state->tasks.spawn(forward_screen_reports(args.agent_id, std::move(screen_reports_rx), answers));
  state->tasks.spawn(forward_shell_output(args.agent_id, std::move(shell_out_rx), std::move(answers)));
  return PassRuntime(std::move(state));
}

async::Task<uint64_t> PassRuntime::sessions_open() const {
  if (!state_) co_return 0;
  std::shared_ptr<shell::session::ShellManager> shells = state_->shells;
  std::shared_ptr<screen::session::ScreenManager> screen = state_->screen;
  const uint64_t terminals = co_await shells->session_count();
  co_return terminals + co_await screen->session_count();
}

async::Task<void> PassRuntime::end() && {
  std::unique_ptr<State> state = std::move(state_);
  if (!state) co_return;
  // The tasks go first, so no command reaches the managers while they are emptied.
  state->shells_stop.set();
  co_await state->tasks.shutdown();
  co_await state->shells->close_all();
  co_await state->screen->close_all();
  // A newer runtime may have put its own manager in the slot meanwhile; that one stays.
  state->screen_slot.clear_if_holds(state->screen.get());
}

size_t PassRuntime::tasks_running() const { return state_ ? state_->tasks.size() : 0; }

void PassRuntime::spawn(async::Task<void> task) {
  if (state_) state_->tasks.spawn(std::move(task));
}

}  // namespace korvan::pass

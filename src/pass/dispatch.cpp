#include "pass/dispatch.h"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "base/text.h"
#include "command/executor.h"
#include "command/notes.h"
#include "filetransfer/refusals.h"
#include "grpc/wire.h"
#include "tasks/results.h"

namespace korvan::pass {

using quillmar::CommandRequest;
using quillmar::CommandResult;

namespace {

class ExecutorPort final : public CommandPort {
 public:
  ExecutorPort(std::shared_ptr<command::executor::CommandExecutor> executor,
               std::shared_ptr<tasks::results::ResultQueue> task_results,
               std::function<bool(std::string_view)> owes_answer)
      : executor_(std::move(executor)), task_results_(std::move(task_results)), owes_answer_(std::move(owes_answer)) {}

  async::Task<CommandResult> execute(CommandRequest request) override {
    auto executor = executor_;  // alive while the command runs
    co_return co_await executor->execute(std::move(request));
  }
  std::shared_ptr<tasks::results::ResultQueue> task_results() const override { return task_results_; }
  bool input_event_owes_an_answer(std::string_view command) const override {
    return owes_answer_ && owes_answer_(command);
  }
  void result_handed_over(const std::string& command_id) override { executor_->result_handed_over(command_id); }
  void input_burst_begins() override { executor_->begin_screen_input_burst(); }
  async::Task<void> input_burst_ends() override {
    auto executor = executor_;
    co_await executor->end_screen_input_burst();
  }

 private:
  std::shared_ptr<command::executor::CommandExecutor> executor_;
  std::shared_ptr<tasks::results::ResultQueue> task_results_;
  std::function<bool(std::string_view)> owes_answer_;
};

constexpr std::string_view kChannelClosed = "channel closed";
constexpr std::string_view kRelaysMissing = "File relays are not available in this build";

// Puts `result` on the answer queue from a short task of its own, so that the stream loop, the
// queue's only reader, never waits for a place in it.
void answer_in_background(const async::Executor& ex, AnswerSender answers, CommandResult result,
                          std::string_view failure_line) {
  async::spawn(ex, [answers = std::move(answers), result = std::move(result),
                    failure_line]() mutable -> async::Task<void> {
    if (!co_await answers.send(std::move(result))) spdlog::error(fmt::runtime(failure_line), kChannelClosed);
  });
}

// One ordinary command: executed, then its result queued (waiting while the queue is full).
void start_command_task(const async::Executor& ex, std::shared_ptr<CommandPort> commands, AnswerSender answers,
                        CommandRequest request) {
  async::spawn(ex, [commands = std::move(commands), answers = std::move(answers),
                    request = std::move(request)]() mutable -> async::Task<void> {
    CommandResult result = co_await commands->execute(std::move(request));
    if (!co_await answers.send(std::move(result))) spdlog::error("Failed to send command result: {}", kChannelClosed);
  });
}

class Dispatch final : public grpc::client::StreamExecutor {
 public:
  explicit Dispatch(DispatchArgs args) : args_(std::move(args)) {}

  void call_opening() override {
    if (auto results = args_.commands->task_results()) results->new_stream();
  }
  void call_established() override {
    if (auto results = args_.commands->task_results()) results->stream_established();
  }
  grpc::client::ArrivalCounter arrival_counter(std::chrono::steady_clock::time_point now) override {
    auto arrivals = std::make_shared<command::executor::Arrivals>(now);
    return [arrivals](std::string_view command, std::chrono::steady_clock::time_point at) {
      arrivals->arrived(command, at);
    };
  }
  void result_handed_over(const std::string& command_id) override { args_.commands->result_handed_over(command_id); }

  async::Task<void> requests_waiting_none() override {
    if (std::exchange(burst_, false)) co_await args_.commands->input_burst_ends();
  }

  async::Task<void> handle(CommandRequest request, const AnswerSender& answers) override {
    const std::string& text = request.command();
    const Road road = road_of(text);
    if (road == Road::Acknowledgement) {
      if (auto results = args_.commands->task_results()) {
        std::string_view argument = std::string_view(text).substr(kTaskAckMarker.size());
        if (argument.empty()) {
          results->backend_acknowledges();
        } else {
          results->acknowledged(argument);
        }
      }
      co_return;
    }
    command::executor::note_command("Received", request.command_id(), text);
    const auto ex = co_await asio::this_coro::executor;
    switch (road) {
      case Road::ScreenInput:
        if (!std::exchange(burst_, true)) args_.commands->input_burst_begins();
        co_await apply_input_event(*args_.commands, std::move(request), answers);
        break;
      case Road::Relay: {
        // The gate resolves the path on the file system: on the blocking pool.
        std::optional<std::string> refusal = co_await async::blocking([this, &request] { return relay_refusal(request); });
        start_relay(ex, request, answers, std::move(refusal));
        break;
      }
      default:
        start_command_task(ex, args_.commands, answers, std::move(request));
        break;
    }
  }

 private:
  // The relay gate: host settings first, then the agent's own files, then whether relays exist
  // at all.
  std::optional<std::string> relay_refusal(const CommandRequest& request) const {
    std::optional<std::string> refusal = filetransfer::files_refusal(args_.policy);
    if (!refusal) {
      refusal = filetransfer::protected_refusal(request.command(), args_.protected_paths);
      if (refusal) spdlog::warn("Refused a file relay touching the agent's own files");
    }
    if (!refusal && !args_.relays) refusal = std::string(kRelaysMissing);
    return refusal;
  }

  // Starts the relay the gate let through; a refusal is answered from a short task of its own.
  void start_relay(const async::Executor& ex, const CommandRequest& request, const AnswerSender& answers,
                   std::optional<std::string> refusal) {
    const std::string& text = request.command();
    if (refusal) {
      answer_in_background(ex, answers, refused_result(args_.agent_id, request.command_id(), *refusal),
                           "Failed to send command result: {}");
      return;
    }
    auto relay = relay_command(text);
    args_.relays->start(RelayStart{relay->kind, args_.agent_id, args_.agent_secret, args_.channel,
                                   request.command_id(), std::move(relay->argument), answers});
  }

  DispatchArgs args_;
  // A burst of input is under way. Only the stream loop calls handle and requests_waiting_none,
  // one after the other.
  bool burst_ = false;
};

}  // namespace

std::shared_ptr<CommandPort> executor_port(std::shared_ptr<command::executor::CommandExecutor> executor,
                                           std::shared_ptr<tasks::results::ResultQueue> task_results,
                                           std::function<bool(std::string_view)> owes_answer) {
  return std::make_shared<ExecutorPort>(std::move(executor), std::move(task_results), std::move(owes_answer));
}

std::shared_ptr<grpc::client::StreamExecutor> dispatch(DispatchArgs args) {
  return std::make_shared<Dispatch>(std::move(args));
}

std::optional<RelayCommand> relay_command(std::string_view command) {
  static constexpr std::pair<std::string_view, RelayKind> kMarkers[] = {
      {kUploadMarker, RelayKind::Upload},
      {kDownloadMarker, RelayKind::Download},
      {kVaultBackupMarker, RelayKind::VaultBackup},
  };
  for (const auto& [marker, kind] : kMarkers) {
    if (!command.starts_with(marker)) continue;
    std::string_view rest = command.substr(marker.size());
    while (rest.starts_with('|')) rest.remove_prefix(1);
    return RelayCommand{kind, std::string(rest)};
  }
  return std::nullopt;
}

Road road_of(std::string_view command) {
  if (command.starts_with(kTaskAckMarker)) return Road::Acknowledgement;
  if (command.starts_with(kScreenInputMarker)) return Road::ScreenInput;
  if (relay_command(command)) return Road::Relay;
  return Road::Command;
}

CommandResult refused_result(std::string_view agent_id, std::string_view command_id, std::string_view refusal) {
  CommandResult result;
  result.set_command_id(grpc::wire_text(command_id));
  result.set_agent_id(grpc::wire_text(agent_id));
  result.set_success(false);
  result.set_exit_code(-1);
  result.set_error_output(grpc::wire_text(refusal));
  result.set_error(grpc::wire_text(refusal));
  const int64_t now = std::max<int64_t>(0, text::unix_seconds_now());
  result.set_started_at(now);
  result.set_completed_at(now);
  return result;
}

async::Task<void> apply_input_event(CommandPort& commands, CommandRequest request, const AnswerSender& results) {
  const bool owes_answer = commands.input_event_owes_an_answer(request.command());
  CommandResult result = co_await commands.execute(std::move(request));
  if (!owes_answer) co_return;
  auto ex = co_await asio::this_coro::executor;
  answer_in_background(ex, results, std::move(result), "Failed to send Ctrl+Alt+Delete result: {}");
}

}  // namespace korvan::pass

#include "pass/forwarders.h"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "grpc/wire.h"
#include "tasks/results.h"
#include "base/text.h"

namespace korvan::pass {

namespace {

// The JSON part of a marker text; writing it is not expected to fail, and when it does the
// marker goes out with an empty JSON part.
template <class Record>
std::string json_or_empty(const Record& record) {
  try {
    return record.to_json();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

quillmar::CommandResult task_result_message(tasks::scheduler::TaskExecutionResult result,
                                            std::string_view agent_id) {
  std::string output;
  output.reserve(128);
  output.append(kTaskResultMarker);
  output.append(json_or_empty(result));

  quillmar::CommandResult message;
  message.set_command_id(grpc::wire_text(result.execution_id));
  message.set_agent_id(grpc::wire_text(agent_id));
  message.set_success(result.success);
  message.set_exit_code(result.exit_code);
  message.set_output(grpc::wire_text(output));
  message.set_error_output(grpc::wire_text(result.stderr_text));
  message.set_started_at(result.started_at);
  message.set_completed_at(result.completed_at);
  message.set_error(grpc::wire_text(result.error_message));
  return message;
}

quillmar::CommandResult screen_report_message(const screen::session::ScreenReport& report,
                                              std::string_view agent_id) {
  using screen::session::ScreenReport;
  quillmar::CommandResult message;
  std::visit(
      [&](const auto& event) {
        using Event = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<Event, ScreenReport::EndedAtComputer>) {
          message.set_command_id(grpc::wire_text(fmt::format("screen-ended-{}", event.session_id)));
          message.set_output(
              grpc::wire_text(fmt::format("{}{}|computer", kScreenEndedMarker, event.session_id)));
        } else {
          message.set_command_id(
              grpc::wire_text(fmt::format("screen-control-refused-{}", event.session_id)));
          message.set_output(grpc::wire_text(
              fmt::format("{}{}|{}", kScreenControlRefusedMarker, event.session_id, event.detail)));
        }
      },
      report.event());
  message.set_agent_id(grpc::wire_text(agent_id));
  message.set_success(true);
  message.set_exit_code(0);
  message.set_started_at(0);
  message.set_completed_at(0);
  return message;
}

quillmar::CommandResult shell_output_message(const shell::session::ShellOutput& output,
                                             std::string_view agent_id) {
  std::string text;
  text.reserve(128);
  text.append(kShellOutputMarker);
  text.append(json_or_empty(output));

  quillmar::CommandResult message;
  message.set_command_id(grpc::wire_text(fmt::format("shell-{}", output.session_id)));
  message.set_agent_id(grpc::wire_text(agent_id));
  message.set_success(true);
  message.set_exit_code(output.exit_code);
  message.set_output(grpc::wire_text(text));
  message.set_started_at(0);
  message.set_completed_at(0);
  return message;
}

async::Task<void> forward_task_results(std::string agent_id,
                                       std::shared_ptr<tasks::results::ResultQueue> store,
                                       AnswerSender answers) {
  for (;;) {
    auto [result, stream] = co_await store->next();
    spdlog::info("Task execution result: task_id={}, success={}", text::printable(result.task_id, 256), result.success);
    std::string execution_id = result.execution_id;
    quillmar::CommandResult message = task_result_message(std::move(result), agent_id);
    // A closed queue leaves the result in the store as it was, for the next connection.
    if (!co_await answers.send(std::move(message))) co_return;
    // Tagged with the stream the result was handed out on: a reconnect in between makes the
    // store keep it for the new stream instead of judging it by the new stream's rules.
    store->handed_over(execution_id, stream);
  }
}

async::Task<void> forward_screen_reports(std::string agent_id,
                                         async::Receiver<screen::session::ScreenReport> reports,
                                         AnswerSender answers) {
  for (;;) {
    std::optional<screen::session::ScreenReport> report = co_await reports.receive();
    if (!report) co_return;
    if (!co_await answers.send(screen_report_message(*report, agent_id))) co_return;
  }
}

async::Task<void> forward_shell_output(std::string agent_id, shell::session::OutputReceiver output,
                                       AnswerSender answers) {
  for (;;) {
    std::optional<shell::session::ShellOutput> record = co_await output.receive();
    if (!record) co_return;
    if (!co_await answers.send(shell_output_message(*record, agent_id))) {
      spdlog::error("Failed to send shell output to backend: {}", kAnswerQueueClosed);
    }
  }
}

}  // namespace korvan::pass

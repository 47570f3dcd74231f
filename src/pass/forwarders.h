// The result forwarders of a per-connection runtime: three tasks that turn what other parts
// produce on their own schedule into CommandResult records on the connection's answer queue
// (the bounded queue of 64 places that the command stream task drains into the open
// CommandStream call).
//
//   auto [answers, answers_rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);
//   tasks.spawn(forward_task_results(agent_id, results, answers));
//   tasks.spawn(forward_screen_reports(agent_id, std::move(reports_rx), answers));
//   tasks.spawn(forward_shell_output(agent_id, std::move(shell_rx), std::move(answers)));
//
// Each forwarder handles its input strictly in order, one record at a time, and waits for a
// place while the answer queue is full. When the answer queue closes (the command stream task
// has ended):
//  - the task result forwarder ends at once, without a log; the result it was sending stays in
//    the result store unmarked, so it is handed out again on a later stream;
//  - the screen report forwarder ends at once, without a log; the report is lost;
//  - the shell output forwarder logs ERROR "Failed to send shell output to backend: channel
//    closed", drops the record and goes on; it ends only when the shell-output queue closes.
// The screen report and shell output forwarders also end when their input queue closes. Each
// can be aborted at any await; an aborted send has put nothing in the answer queue.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "async/queue.h"
#include "grpc/command_stream.h"
#include "quillmar.pb.h"
#include "screen/session.h"
#include "shell/output.h"
#include "shell/session.h"
#include "tasks/scheduler.h"

namespace korvan::tasks::results {
class ResultQueue;
}  // namespace korvan::tasks::results

namespace korvan::pass {

// A connection's answer queue: the command stream's own.
inline constexpr size_t kAnswerPlaces = grpc::client::kAnswerQueuePlaces;
using grpc::client::AnswerReceiver;
using grpc::client::AnswerSender;

// The text a closed answer queue reports.
inline constexpr std::string_view kAnswerQueueClosed = "channel closed";

inline constexpr std::string_view kTaskResultMarker = "__QUILLMAR_TASK_RESULT__|";
inline constexpr std::string_view kShellOutputMarker = "__QUILLMAR_SHELL_OUTPUT__|";
inline constexpr std::string_view kScreenEndedMarker = "__QUILLMAR_SCREEN_ENDED__|";
inline constexpr std::string_view kScreenControlRefusedMarker = "__QUILLMAR_SCREEN_CONTROL_REFUSED__|";

// The result carrying one scheduled task run: command id the execution id, agent id
// `agent_id` (the result's own agent id travels only inside the JSON), success and exit code
// the run's, output "__QUILLMAR_TASK_RESULT__|" followed by the result's compact JSON, error
// output the run's standard error, start and end the run's, error the run's error message.
quillmar::CommandResult task_result_message(tasks::scheduler::TaskExecutionResult result,
                                            std::string_view agent_id);

// The result carrying one screen-session event: command id "screen-ended-{session}" with output
// "__QUILLMAR_SCREEN_ENDED__|{session}|computer", or "screen-control-refused-{session}" with
// output "__QUILLMAR_SCREEN_CONTROL_REFUSED__|{session}|{detail}"; the session id and detail
// copied unchanged ("|" included); success true, exit code 0, times 0.
quillmar::CommandResult screen_report_message(const screen::session::ScreenReport& report,
                                              std::string_view agent_id);

// The result carrying one terminal record: command id "shell-{session id}", output
// "__QUILLMAR_SHELL_OUTPUT__|" followed by the record's compact JSON, success true, exit code
// the record's, times 0.
quillmar::CommandResult shell_output_message(const shell::session::ShellOutput& output,
                                             std::string_view agent_id);

// Hands out the results of the result store one by one (ResultQueue::next), logging INFO
// "Task execution result: task_id={}, success={}" for each, and tells the store which it has
// placed in the answer queue (ResultQueue::handed_over). Runs until the answer queue closes or
// the task is aborted.
async::Task<void> forward_task_results(std::string agent_id,
                                       std::shared_ptr<tasks::results::ResultQueue> store,
                                       AnswerSender answers);

// Sends each screen report as screen_report_message until either queue closes.
async::Task<void> forward_screen_reports(std::string agent_id,
                                         async::Receiver<screen::session::ScreenReport> reports,
                                         AnswerSender answers);

// Sends each terminal record as shell_output_message until the shell-output queue closes.
// Taking a record gives its bytes back to the channel's budget, so output readers waiting on a
// full budget go on at the pace at which answers leave.
async::Task<void> forward_shell_output(std::string agent_id, shell::session::OutputReceiver output,
                                       AnswerSender answers);

}  // namespace korvan::pass

// What the command stream does with each request of one connection: the four roads of a
// request, the relay gate, and the executor port.
//
// The stream loop hands every request to the connection's dispatch (a
// grpc::client::StreamExecutor) and reads the next one once `handle` returns. The dispatch sorts
// each request onto one of four roads, by exact byte prefixes of its command text:
//  - task acknowledgements go to the task result queue and are never answered;
//  - screen input is carried out inline, one event at a time in arrival order
//    (`apply_input_event`); the input requests that follow one another without the stream
//    waiting in between make one burst, sent to the desktop once no request waits
//    (`requests_waiting_none`);
//  - file relays pass the relay gate (host settings, then the agent's own files) and run as
//    tasks of their own; a refusal is answered from a short task of its own;
//  - everything else runs through the executor in a task per command.
//
//   auto port = pass::executor_port(command_executor, result_queue, owes_answer);
//   auto dispatch = pass::dispatch(DispatchArgs{.commands = port, .policy = policy,
//       .protected_paths = paths, .relays = relays, .agent_id = client.agent_id(),
//       .agent_secret = client.agent_secret(), .channel = client.channel()});
//   co_await client.run_command_stream(dispatch, answers_tx, std::move(answers_rx), shutdown, {});
//
// Tasks the dispatch starts (command tasks, input answer tasks, relay refusals and relays) are
// detached: a reconnect or the end of the runtime does not stop them, and their results go out
// on whatever call is open later. Once every receiver is gone their results are dropped with an
// ERROR line.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"
#include "grpc/command_stream.h"
#include "policy/host_policy.h"
#include "quillmar.pb.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace korvan::command::executor {
class CommandExecutor;
}  // namespace korvan::command::executor

namespace korvan::tasks::results {
class ResultQueue;
}  // namespace korvan::tasks::results

namespace korvan::pass {

using grpc::client::AnswerSender;

inline constexpr std::string_view kTaskAckMarker = "__QUILLMAR_TASK_ACK__|";
inline constexpr std::string_view kScreenInputMarker = "__QUILLMAR_SCREEN_INPUT__|";
inline constexpr std::string_view kUploadMarker = "__QUILLMAR_FILE_RELAY_UPLOAD__";
inline constexpr std::string_view kDownloadMarker = "__QUILLMAR_FILE_RELAY_DOWNLOAD__";
inline constexpr std::string_view kVaultBackupMarker = "__QUILLMAR_VAULT_BACKUP__";

// The executor as the dispatch reaches it. The per-connection runtime gives one shared handle
// on it; command tasks keep copies while they run. Every member may be called from any task at
// any time.
class CommandPort {
 public:
  virtual ~CommandPort() = default;

  // Carries out one request and gives its one result, with the request's command id. Failures
  // are reported inside the result, never thrown.
  virtual async::Task<quillmar::CommandResult> execute(quillmar::CommandRequest request) = 0;
  // The task result queue reached through the executor's task scheduler; null when there is
  // none (acknowledgements are then ignored).
  virtual std::shared_ptr<tasks::results::ResultQueue> task_results() const = 0;
  // Whether the result of this screen input command goes back to the server (only the
  // secure-attention requests are answered).
  virtual bool input_event_owes_an_answer(std::string_view command) const = 0;
  // The result with this command id has been written to the open call.
  virtual void result_handed_over(const std::string& command_id) = 0;
  // A burst of screen input begins: the input events executed until it ends may wait in their
  // injectors, and its end sends them (one write for the burst). Without bursts each event is
  // sent as it is executed.
  virtual void input_burst_begins() {}
  virtual async::Task<void> input_burst_ends() { co_return; }
};

// A CommandPort over the command executor. `task_results` may be null. `owes_answer` is the
// screen sessions' test for input commands; without one no input event is answered.
std::shared_ptr<CommandPort> executor_port(std::shared_ptr<command::executor::CommandExecutor> executor,
                                           std::shared_ptr<tasks::results::ResultQueue> task_results,
                                           std::function<bool(std::string_view)> owes_answer = nullptr);

enum class RelayKind { Upload, Download, VaultBackup };

// What a relay task gets when a relay command passes the gate.
struct RelayStart {
  RelayKind kind = RelayKind::Upload;
  std::string agent_id;
  std::optional<std::string> agent_secret;
  std::shared_ptr<::grpc::Channel> channel;  // a copy of the connection's channel handle
  std::string command_id;
  // Everything after the marker, with every leading "|" removed.
  std::string argument;
  AnswerSender results;
};

// The file relays (upload, download, vault backup) as the dispatch starts them.
class Relays {
 public:
  virtual ~Relays() = default;
  // Starts one relay task, detached: it answers through `start.results` and is never awaited.
  virtual void start(RelayStart start) = 0;
};

// What one connection's dispatch is built from.
struct DispatchArgs {
  std::shared_ptr<CommandPort> commands;
  // The host settings the relay gate reads; none: the gate does not look at them.
  policy::PolicyHandle policy;
  // The agent's own files and folders, which no relay may touch.
  std::vector<std::filesystem::path> protected_paths;
  // The relay tasks; without them a relay that passes the gate is answered with a refused
  // result saying that file relays are not available in this build.
  std::shared_ptr<Relays> relays;
  // What a relay needs of the connection, and the agent id of refusals.
  std::string agent_id;
  std::optional<std::string> agent_secret;
  std::shared_ptr<::grpc::Channel> channel;
};

// The dispatch of one connection, for its command stream.
std::shared_ptr<grpc::client::StreamExecutor> dispatch(DispatchArgs args);

// --- The pieces of the dispatch, usable on their own ---

// The four roads of a request, decided by exact byte prefixes of its command text, in order.
enum class Road { Acknowledgement, ScreenInput, Relay, Command };
Road road_of(std::string_view command);

// The relay marker a command begins with, and its argument (the rest without leading "|").
struct RelayCommand {
  RelayKind kind;
  std::string argument;
};
std::optional<RelayCommand> relay_command(std::string_view command);

// The refusal answer of a relay: success false, exit code -1, empty output, the text in
// error_output and error, started_at = completed_at = now in unix seconds (0 before 1970).
quillmar::CommandResult refused_result(std::string_view agent_id, std::string_view command_id,
                                       std::string_view refusal);

// One screen input event, carried out inline: asks `input_event_owes_an_answer` first, awaits
// `execute`, and when the event owes an answer hands the result to a detached input answer
// task that puts it on `results` (ERROR "Failed to send Ctrl+Alt+Delete result: channel closed"
// when the queue has closed). Never waits for a place in `results` itself, so the stream loop,
// which drains that queue, never waits on itself.
async::Task<void> apply_input_event(CommandPort& commands, quillmar::CommandRequest request,
                                    const AnswerSender& results);

}  // namespace korvan::pass

// The command stream: the agent's one long-lived two-way call with the management server.
//
// The server sends CommandRequest messages on it and the agent sends CommandResult messages back
// on the same call. The per-connection runtime starts one supervisor for each registered
// connection, `AgentClient::run_command_stream`, which opens the call again and again (each
// opening is one `AgentClient::command_stream_attempt`) with a growing delay in between: 1, 2,
// 4, 8, 16 and then 30 s, never set back while the supervisor lives.
//
// Inside an attempt:
//  - the first message of every call is the stream-init result ("__QUILLMAR_STREAM_INIT__");
//  - an inbound reader task reads the server's requests into a 64-place request queue;
//  - the stream loop sorts each request onto one of four roads: task acknowledgements go to the
//    task result queue; screen input is carried out inline, one event at a time in arrival
//    order (`apply_input_event`); file relays pass the relay gate and run as tasks of their own;
//    everything else runs through the executor in a task per command;
//  - the stream loop alone drains the per-connection answer queue (64 places) and moves every
//    result, in queue order, into the call's own 64-place queue.
//
// Wiring it up (what the per-connection runtime does):
//
//   auto [answers_tx, answers_rx] = async::bounded<quillmar::CommandResult>(kAnswerQueuePlaces);
//   auto executor = grpc::client::executor_port(command_executor, result_queue, owes_answer);
//   // The lambda owns the client copy, which the supervisor borrows for its whole life.
//   tasks.spawn([client = args.client.clone_for_commands(), executor, answers_tx,
//                answers_rx = std::move(answers_rx), shutdown]() mutable -> async::Task<void> {
//     co_await client.run_command_stream(executor, answers_tx, std::move(answers_rx), shutdown,
//                                        grpc::client::CommandStreamOptions{});
//   });
//   // The forwarders put results into (copies of) answers_tx; a full queue makes them wait.
//
// Tasks the command stream starts (command tasks, input answer tasks, relay refusals and relays)
// are detached: a reconnect or the end of the runtime does not stop them, and their results go
// out on whatever call is open later. Once every receiver is gone their results are dropped with
// an ERROR line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/queue.h"
#include "async/task.h"
#include "base/clock.h"
#include "base/error.h"
#include "grpc/client.h"
#include "quillmar.pb.h"

namespace korvan::command::executor {
class CommandExecutor;
}  // namespace korvan::command::executor

namespace korvan::tasks::results {
class ResultQueue;
}  // namespace korvan::tasks::results

namespace korvan::grpc::client {

// The per-connection answer queue, the call queue and the request queue each hold 64.
inline constexpr size_t kAnswerQueuePlaces = 64;
inline constexpr size_t kCallQueuePlaces = 64;
inline constexpr size_t kRequestQueuePlaces = 64;

// The per-connection answer queue: every task that answers a request puts its result here;
// the command stream is its only reader.
using AnswerSender = async::Sender<quillmar::CommandResult>;
using AnswerReceiver = async::Receiver<quillmar::CommandResult>;

inline constexpr std::string_view kStreamInitId = "__QUILLMAR_STREAM_INIT__";
// The feature words of the stream-init result: task acknowledgements and directory commands.
inline constexpr std::string_view kStreamFeatures = "task-acks directory";
inline constexpr std::string_view kTaskAckMarker = "__QUILLMAR_TASK_ACK__|";
inline constexpr std::string_view kScreenInputMarker = "__QUILLMAR_SCREEN_INPUT__|";
inline constexpr std::string_view kUploadMarker = "__QUILLMAR_FILE_RELAY_UPLOAD__";
inline constexpr std::string_view kDownloadMarker = "__QUILLMAR_FILE_RELAY_DOWNLOAD__";
inline constexpr std::string_view kVaultBackupMarker = "__QUILLMAR_VAULT_BACKUP__";

// The largest encoded CommandResult the server takes (gRPC's default receive limit). A larger
// one would end the whole call and lose every result queued behind it, so it is replaced by a
// failed result for the same command (`fit_for_the_wire`).
inline constexpr size_t kMaxResultBytes = 4 * 1024 * 1024;

// The executor as the command stream reaches it. The per-connection runtime gives one shared
// handle on it; command tasks keep copies while they run. Every member may be called from any
// task at any time.
class StreamExecutor {
 public:
  virtual ~StreamExecutor() = default;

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
};

// A StreamExecutor over the command executor. `task_results` may be null. `owes_answer` is the
// screen sessions' test for input commands; without one no input event is answered.
std::shared_ptr<StreamExecutor> executor_port(
    std::shared_ptr<command::executor::CommandExecutor> executor,
    std::shared_ptr<tasks::results::ResultQueue> task_results,
    std::function<bool(std::string_view)> owes_answer = nullptr);

enum class RelayKind { Upload, Download, VaultBackup };

// What a relay task gets when a relay command passes the gate.
struct RelayStart {
  RelayKind kind = RelayKind::Upload;
  std::string agent_id;
  std::optional<std::string> agent_secret;
  std::shared_ptr<::grpc::Channel> channel;  // a copy of the client's channel handle
  std::string command_id;
  // Everything after the marker, with every leading "|" removed.
  std::string argument;
  AnswerSender results;
};

// The file relays (upload, download, vault backup) as the command stream starts them.
class Relays {
 public:
  virtual ~Relays() = default;
  // Starts one relay task, detached: it answers through `start.results` and is never awaited.
  virtual void start(RelayStart start) = 0;
};

// What the supervisor uses besides the Part's inputs.
struct CommandStreamOptions {
  // The delays between attempts are slept on this clock; it must outlive the supervisor.
  Clock* clock = &real_clock();
  // The relay tasks; without them a relay that passes the gate is answered with a refused
  // result saying that file relays are not available in this build.
  std::shared_ptr<Relays> relays;
};

// --- The pieces of the stream loop, usable on their own ---

// The first message of every call.
quillmar::CommandResult stream_init_result(std::string_view agent_id);

// The four roads of a request, decided by exact byte prefixes of its command text, in order.
enum class Road { Acknowledgement, ScreenInput, Relay, Command };
Road road_of(std::string_view command);

// The relay marker a command begins with, and its argument (the rest without leading "|").
struct RelayCommand {
  RelayKind kind;
  std::string argument;
};
std::optional<RelayCommand> relay_command(std::string_view command);

// `result` when its encoded size is at most kMaxResultBytes; otherwise (WARN "Result of
// command {} is too large to send ({} bytes encoded); sending a failure instead") a failed
// result for the same command and agent, exit code -1, with error and error_output "The result
// was too large to send: {} bytes encoded, the server accepts at most 4194304", keeping the
// start and end times.
quillmar::CommandResult fit_for_the_wire(quillmar::CommandResult result);

// One screen input event, carried out inline: asks `input_event_owes_an_answer` first, awaits
// `execute`, and when the event owes an answer hands the result to a detached input answer
// task that puts it on `results` (ERROR "Failed to send Ctrl+Alt+Delete result: channel closed"
// when the queue has closed). Never waits for a place in `results` itself, so the stream loop,
// which drains that queue, never waits on itself.
async::Task<void> apply_input_event(StreamExecutor& executor, const quillmar::CommandRequest& request,
                                    const AnswerSender& results);

}  // namespace korvan::grpc::client

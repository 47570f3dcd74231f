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
//  - the stream loop hands each request, in arrival order, to the StreamExecutor
//    (`StreamExecutor::handle`) and reads the next one only when that returns; what a request
//    means, and which of them run in tasks of their own, is the StreamExecutor's business
//    (pass/dispatch.h). Requests already waiting are handed over one after the other without
//    a wait in between (at most 64 before the answers get their turn), and then the
//    StreamExecutor hears that none is waiting (`StreamExecutor::requests_waiting_none`);
//  - the stream loop alone drains the per-connection answer queue (64 places) and moves every
//    result, in queue order, into the call's own 64-place queue.
//
// Wiring it up (what the per-connection runtime does):
//
//   auto [answers_tx, answers_rx] = async::bounded<quillmar::CommandResult>(kAnswerQueuePlaces);
//   auto executor = pass::dispatch(...);   // a StreamExecutor
//   // The lambda owns the client copy, which the supervisor borrows for its whole life.
//   tasks.spawn([client = args.client.clone_for_commands(), executor, answers_tx,
//                answers_rx = std::move(answers_rx), shutdown]() mutable -> async::Task<void> {
//     co_await client.run_command_stream(executor, answers_tx, std::move(answers_rx), shutdown,
//                                        grpc::client::CommandStreamOptions{});
//   });
//   // The forwarders put results into (copies of) answers_tx; a full queue makes them wait.
//
// Tasks a StreamExecutor starts are detached from the call: a reconnect or the end of the
// runtime does not stop them, and their results go out on whatever call is open later.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "async/queue.h"
#include "async/task.h"
#include "base/clock.h"
#include "base/error.h"
#include "grpc/client.h"
#include "quillmar.pb.h"

namespace korvan::grpc::client {

// The per-connection answer queue, the call queue and the request queue each hold 64.
inline constexpr size_t kAnswerQueuePlaces = 64;
inline constexpr size_t kCallQueuePlaces = 64;
inline constexpr size_t kRequestQueuePlaces = 64;
// The requests the call reads ahead of the inbound reader (call::Options::read_ahead), so that a
// burst of them comes in without a hand-off between threads for each; the reader starts the
// completion queue's thread on another run of them once half of these places are free.
inline constexpr size_t kReadAhead = 64;

// The per-connection answer queue: every task that answers a request puts its result here;
// the command stream is its only reader.
using AnswerSender = async::Sender<quillmar::CommandResult>;
using AnswerReceiver = async::Receiver<quillmar::CommandResult>;

// As long as a connection may take to set up (kConnectTimeout, grpc/connect.h).
inline constexpr std::chrono::seconds kStreamOpenTimeout{20};

inline constexpr std::string_view kStreamInitId = "__QUILLMAR_STREAM_INIT__";
// The feature words of the stream-init result: task acknowledgements and directory commands.
inline constexpr std::string_view kStreamFeatures = "task-acks directory";
// The largest encoded CommandResult the server takes (gRPC's default receive limit). A larger
// one would end the whole call and lose every result queued behind it, so it is replaced by a
// failed result for the same command (`fit_for_the_wire`).
inline constexpr size_t kMaxResultBytes = 4 * 1024 * 1024;

// Counts the requests one inbound reader reads, with the steady time each arrived.
using ArrivalCounter = std::function<void(std::string_view command, std::chrono::steady_clock::time_point now)>;

// What the command stream hands the requests to. The per-connection runtime gives one shared
// handle; the stream keeps it for the supervisor's life. Every member may be called from any
// task at any time.
class StreamExecutor {
 public:
  virtual ~StreamExecutor() = default;

  // A new call is about to open (before its stream-init result is queued).
  virtual void call_opening() {}
  // The server accepted the call.
  virtual void call_established() {}
  // A fresh counter for the inbound reader of one call, made when the reader starts at `now`
  // and used by that reader only. The default counts nothing.
  virtual ArrivalCounter arrival_counter(std::chrono::steady_clock::time_point now);
  // Takes one request. The stream loop awaits it before it reads the next request, so whatever
  // must happen in arrival order happens before this returns; anything longer belongs in a task
  // of its own. Results go to `answers`, but never by waiting for a place there from inside
  // this call: the stream loop is that queue's only reader.
  virtual async::Task<void> handle(quillmar::CommandRequest request, const AnswerSender& answers) = 0;
  // No request is waiting any more after those just handled (or the stream loop turns to its
  // answers): whatever they left waiting to go out together goes now. Called by the stream loop
  // after a run of handle calls, before it waits.
  virtual async::Task<void> requests_waiting_none() { co_return; }
  // The result with this command id has been written to the open call.
  virtual void result_handed_over(const std::string& command_id) = 0;
};

// What the supervisor uses besides its queues and flag.
struct CommandStreamOptions {
  // The delays between attempts are slept on this clock, the opening is bounded on it, and
  // arrivals are timed on it; it must outlive the supervisor.
  Clock* clock = &real_clock();
  // How long the server may take to accept a call (send its headers). A call it has not
  // accepted by then is cancelled and the attempt fails with DeadlineExceeded, so the
  // supervisor opens another; without this bound a server that never answers would hold the
  // stream in "Starting command stream" for good.
  std::chrono::nanoseconds open_timeout = kStreamOpenTimeout;
};

// --- The pieces of the stream loop, usable on their own ---

// The first message of every call.
quillmar::CommandResult stream_init_result(std::string_view agent_id);

// `result`, its texts made valid UTF-8 (make_wire_text), when its encoded size is then at most
// kMaxResultBytes; otherwise (WARN "Result of
// command {} is too large to send ({} bytes encoded); sending a failure instead") a failed
// result for the same command and agent, exit code -1, with error and error_output "The result
// was too large to send: {} bytes encoded, the server accepts at most 4194304", keeping the
// start and end times.
quillmar::CommandResult fit_for_the_wire(quillmar::CommandResult result);

}  // namespace korvan::grpc::client

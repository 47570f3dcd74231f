// The command stream against the development server over loopback: the stream-init result,
// results kept in order through full queues and across calls, each request handed over in
// arrival order, oversized results, and the supervisor's delays on a manual clock. What the
// requests mean is the dispatch's business (tests/pass/dispatch_test.cpp); here a stand-in takes
// them.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <asio/this_coro.hpp>

#include "async/flags.h"

#include "async/queue.h"
#include "async/runtime.h"
#include "async/sync.h"
#include "async/task.h"
#include "base/clock.h"
#include "base/log.h"
#include "dev_server/dev_server.h"
#include "grpc/client.h"
#include "grpc/command_stream.h"
#include "policy/host_policy.h"
#include "support/async/eventually.h"
#include "support/async/io_thread.h"
#include "tasks/results.h"
#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan::grpc {
namespace {

using namespace std::chrono_literals;
using client::AnswerSender;
using client::CommandStreamOptions;
using quillmar::CommandRequest;
using quillmar::CommandResult;
using korvan::testing::command;

constexpr std::string_view kInit = "__QUILLMAR_STREAM_INIT__";

using korvan::testing::eventually;

CommandResult result_named(const std::string& id) {
  CommandResult r;
  r.set_command_id(id);
  r.set_agent_id("agent-1");
  r.set_success(true);
  return r;
}

// A stand-in for the dispatch: runs every request in a task of its own that answers "ran
// {text}" (holding it back while its gate is shut), except that a request whose text begins with
// "inline " is carried out inside `handle`. Records the calls' hooks and what it was handed.
class FakeExecutor : public client::StreamExecutor {
 public:
  void call_opening() override { record("opening"); }
  void call_established() override { record("established"); }
  client::ArrivalCounter arrival_counter(std::chrono::steady_clock::time_point) override {
    return [this](std::string_view command, std::chrono::steady_clock::time_point) {
      record("arrived " + std::string(command));
    };
  }

  async::Task<void> handle(CommandRequest request, const AnswerSender& answers) override {
    if (request.command().starts_with("inline busy")) busy_for(5ms);
    if (request.command().starts_with("inline ")) {
      co_await run(request);
      co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    async::spawn(ex, [this, request = std::move(request), answers = answers]() mutable -> async::Task<void> {
      CommandResult result = co_await run(request);
      co_await answers.send(std::move(result));
    });
  }
  void result_handed_over(const std::string& command_id) override {
    std::lock_guard lock(mu_);
    handed_.push_back(command_id);
  }

  // Holds `text` back until open(text).
  void shut(const std::string& text) {
    std::lock_guard lock(mu_);
    gates_.emplace(text, async::WatchedBool(false));
  }
  void open(const std::string& text) {
    std::lock_guard lock(mu_);
    gates_.at(text).set(true);
  }
  void open_all() {
    std::lock_guard lock(mu_);
    for (auto& [_, gate] : gates_) gate.set(true);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool saw(const std::string& event) const {
    auto e = events();
    return std::find(e.begin(), e.end(), event) != e.end();
  }
  size_t count(const std::string& event) const {
    auto e = events();
    return static_cast<size_t>(std::count(e.begin(), e.end(), event));
  }
  std::vector<std::string> handed() const {
    std::lock_guard lock(mu_);
    return handed_;
  }
  void answer_big() { big_output_ = true; }

 private:
  async::Task<CommandResult> run(const CommandRequest& request) {
    record("start " + request.command());
    std::optional<async::WatchedBool> gate;
    {
      std::lock_guard lock(mu_);
      if (auto it = gates_.find(request.command()); it != gates_.end()) gate = it->second;
    }
    if (gate) co_await gate->wait_for(true);
    CommandResult result;
    result.set_command_id(request.command_id());
    result.set_agent_id("agent-1");
    result.set_success(true);
    result.set_output(big_output_ && request.command() == "big" ? std::string(5 * 1024 * 1024, 'x')
                                                                : "ran " + request.command());
    result.set_started_at(100);
    result.set_completed_at(101);
    record("end " + request.command());
    co_return result;
  }
  // Work that keeps the thread on a CPU, as a request that takes a while to carry out does.
  static void busy_for(std::chrono::milliseconds spell) {
    const auto until = std::chrono::steady_clock::now() + spell;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  void record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> handed_;
  std::map<std::string, async::WatchedBool> gates_;
  std::atomic<bool> big_output_{false};
};

class CommandStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = korvan::testing::DevServer::start().value();
    client_.emplace(server_->channel(), "agent-1");
    client_->set_agent_secret("s3cret");
    executor_ = std::make_shared<FakeExecutor>();
  }

  void TearDown() override {
    shutdown_.set();
    executor_->open_all();
    if (supervisor_.valid()) {
      supervisor_.abort();
      (void)rt_.block_on(supervisor_.join());
      supervisor_ = {};
    }
    rt_.shutdown();  // the detached tasks go before the clock and the server they use
    server_.reset();
  }

  void start() {
    CommandStreamOptions options;
    options.clock = &clock_;
    supervisor_ = async::spawn(rt_.executor(), client_->run_command_stream(executor_, answers_tx_,
                                                                           std::move(answers_rx_), shutdown_,
                                                                           std::move(options)));
  }

  std::vector<std::string> result_ids() const {
    std::vector<std::string> ids;
    for (const auto& r : server_->results()) ids.push_back(r.message.command_id());
    return ids;
  }
  std::optional<CommandResult> result_for(const std::string& id) const {
    for (const auto& r : server_->results()) {
      if (r.message.command_id() == id) return r.message;
    }
    return std::nullopt;
  }
  bool has_result(const std::string& id) const { return result_for(id).has_value(); }
  bool wait_result(const std::string& id) {
    return server_->wait_until([&] { return has_result(id); });
  }
  bool wait_results(size_t n) {
    return server_->wait_until([&] { return server_->results().size() >= n; });
  }

  // Sends `text` and returns its command id.
  std::string push(std::string text) {
    auto request = command(std::move(text));
    server_->push_command(request);
    return request.command_id();
  }

  // Outlives the tasks (stopped in TearDown), which log until they end.
  log::Capture capture_;
  async::Runtime rt_{async::Runtime::Options{.threads = 4}};
  ManualClock clock_;
  std::unique_ptr<korvan::testing::DevServer> server_;
  std::optional<client::AgentClient> client_;
  std::shared_ptr<FakeExecutor> executor_;
  ShutdownFlag shutdown_;
  std::pair<AnswerSender, client::AnswerReceiver> answers_ = async::bounded<CommandResult>(client::kAnswerQueuePlaces);
  AnswerSender answers_tx_ = answers_.first;
  client::AnswerReceiver answers_rx_ = std::move(answers_.second);
  async::JoinHandle<void> supervisor_;
};

TEST_F(CommandStreamTest, TheStreamInitResultComesFirstOnEveryCallAndResultsFollowInQueueOrder) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(answers_tx_.try_send(result_named("waiting-" + std::to_string(i))));
  start();
  ASSERT_TRUE(wait_results(4));
  auto results = server_->results();
  ASSERT_EQ(result_ids(), (std::vector<std::string>{std::string(kInit), "waiting-0", "waiting-1", "waiting-2"}));
  const auto& init = results[0].message;
  EXPECT_EQ(init.agent_id(), "agent-1");
  EXPECT_TRUE(init.success());
  EXPECT_EQ(init.exit_code(), 0);
  EXPECT_EQ(init.output(), "task-acks directory");
  EXPECT_EQ(init.error_output(), "");
  EXPECT_EQ(init.started_at(), 0);
  EXPECT_EQ(init.completed_at(), 0);
  EXPECT_EQ(results[0].call.header("x-quillmar-agent-id"), "agent-1");
  EXPECT_EQ(results[0].call.header("x-quillmar-agent-secret"), "s3cret");
  EXPECT_TRUE(capture_.contains("INFO", "Starting command stream for agent agent-1"));
  EXPECT_TRUE(capture_.contains("INFO", "Command stream established"));
  // Handed to the call, in order.
  EXPECT_TRUE(eventually([&] { return executor_->handed().size() == 4; }));
  EXPECT_EQ(executor_->handed()[0], kInit);

  // The server ends the call; the next call starts with the stream-init result again.
  server_->end_command_streams();
  ASSERT_TRUE(clock_.wait_for_deadlines(1));
  EXPECT_TRUE(capture_.contains("INFO", "Command stream closed by server"));
  EXPECT_TRUE(capture_.contains("WARN", "Command stream closed by server, reconnecting..."));
  EXPECT_TRUE(capture_.contains("INFO", "Reconnecting command stream in 1s..."));
  ASSERT_TRUE(answers_tx_.try_send(result_named("between")));
  clock_.advance(1s);
  ASSERT_TRUE(wait_results(6));
  auto ids = result_ids();
  EXPECT_EQ(ids[4], kInit);
  EXPECT_EQ(ids[5], "between");
}

TEST_F(CommandStreamTest, EachRequestIsHandedOverInArrivalOrderAndTheNextWaitsForIt) {
  const std::string first = "inline first";
  executor_->shut(first);
  start();
  push(first);
  push("inline second");
  const std::string sentinel = push("echo done");
  ASSERT_TRUE(eventually([&] { return executor_->saw("start " + first); }));
  // The first request is held until opened: a loop that did not wait for it would have handed
  // over the others before its end (the order checked below).
  executor_->open(first);
  ASSERT_TRUE(wait_result(sentinel));
  auto events = executor_->events();
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("end " + first), at("start inline second"));
  EXPECT_LT(at("end inline second"), at("start echo done"));
}

// A backlog of requests each carried out inside the loop (screen input arriving faster than it
// is injected) is worked through in order, handing the io thread back between requests rather
// than after the whole backlog.
TEST_F(CommandStreamTest, ABacklogOfRequestsHandledInTheLoopLeavesTheIoThreadFree) {
  const std::string first = "inline first";
  executor_->shut(first);
  start();
  push(first);
  constexpr int kBacklog = 64;
  std::vector<std::string> busy;
  for (int i = 0; i < kBacklog; ++i) busy.push_back("inline busy " + std::to_string(i));
  for (const auto& text : busy) push(text);
  const std::string sentinel = push("echo done");
  // The backlog waits in the loop's queue behind the held request.
  ASSERT_TRUE(eventually([&] { return executor_->saw("arrived " + busy.back()); }));
  executor_->open(first);
  ASSERT_TRUE(wait_result(sentinel));
  std::vector<std::string> started;
  for (const auto& e : executor_->events()) {
    if (e.starts_with("start inline busy")) started.push_back(e.substr(std::string_view("start ").size()));
  }
  EXPECT_EQ(started, busy);
  korvan::testing::expect_io_thread_unheld(rt_);
}

TEST_F(CommandStreamTest, EveryCallOpensAndIsEstablishedBeforeItsRequestsArrive) {
  start();
  const std::string id = push("echo one");
  ASSERT_TRUE(wait_result(id));
  server_->end_command_streams();
  ASSERT_TRUE(clock_.wait_for_deadlines(1));
  clock_.advance(1s);
  ASSERT_TRUE(server_->wait_until([&] { return server_->open_command_streams() == 1; }));
  const std::string again = push("echo two");
  ASSERT_TRUE(wait_result(again));

  std::vector<std::string> hooks;
  for (const auto& e : executor_->events()) {
    if (e == "opening" || e == "established" || e.starts_with("arrived ")) hooks.push_back(e);
  }
  EXPECT_EQ(hooks, (std::vector<std::string>{"opening", "established", "arrived echo one", "opening", "established",
                                             "arrived echo two"}));
}

TEST_F(CommandStreamTest, ACallThatCannotOpenIsNeverEstablished) {
  // Nothing listens on port 1: the attempt fails at once.
  client_.emplace(::grpc::CreateChannel("127.0.0.1:1", ::grpc::InsecureChannelCredentials()), "agent-1");
  start();
  ASSERT_TRUE(clock_.wait_for_deadlines(1));
  EXPECT_EQ(executor_->count("opening"), 1u);
  EXPECT_EQ(executor_->count("established"), 0u);
}

TEST_F(CommandStreamTest, OrderIsKeptWithTheQueuesFull) {
  constexpr int kWaiting = 64;
  constexpr int kTotal = 400;
  for (int i = 0; i < kWaiting; ++i) ASSERT_TRUE(answers_tx_.try_send(result_named("r" + std::to_string(i))));
  EXPECT_EQ(answers_tx_.try_send(result_named("one too many")).error(), async::SendError::Full);
  auto producer = async::spawn(rt_.executor(), [tx = answers_tx_]() mutable -> async::Task<void> {
    for (int i = kWaiting; i < kTotal; ++i) co_await tx.send(result_named("r" + std::to_string(i)));
  });
  start();
  ASSERT_TRUE(wait_results(kTotal + 1));
  auto ids = result_ids();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kTotal + 1));
  EXPECT_EQ(ids[0], kInit);
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(ids[i + 1], "r" + std::to_string(i));
}

TEST_F(CommandStreamTest, AnOversizedResultIsReplacedAndTheCallGoesOn) {
  executor_->answer_big();
  start();
  const std::string big = push("big");
  const std::string after = push("echo after");
  ASSERT_TRUE(wait_result(big));
  ASSERT_TRUE(wait_result(after));
  auto r = *result_for(big);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.exit_code(), -1);
  EXPECT_EQ(r.output(), "");
  EXPECT_EQ(r.agent_id(), "agent-1");
  EXPECT_EQ(r.started_at(), 100);
  EXPECT_EQ(r.completed_at(), 101);
  EXPECT_TRUE(r.error().starts_with("The result was too large to send: "));
  EXPECT_TRUE(r.error().ends_with(" bytes encoded, the server accepts at most 4194304"));
  EXPECT_EQ(r.error_output(), r.error());
  EXPECT_EQ(server_->command_streams().size(), 1u);
  EXPECT_TRUE(server_->command_streams()[0].open);
}

TEST_F(CommandStreamTest, TheSupervisorWaitsLongerAfterEveryAttemptAndStopsOnTheFlag) {
  // Nothing listens on port 1: every attempt fails at once.
  client_.emplace(::grpc::CreateChannel("127.0.0.1:1", ::grpc::InsecureChannelCredentials()), "agent-1");
  start();
  auto reconnects = [&] {
    std::vector<std::string> out;
    for (const auto& line : capture_.lines()) {
      if (line.message.starts_with("Reconnecting command stream in ")) out.push_back(line.message);
    }
    return out;
  };
  const std::vector<int> expected = {1, 2, 4, 8, 16, 30, 30};
  for (size_t round = 0; round < expected.size(); ++round) {
    ASSERT_TRUE(eventually([&] { return reconnects().size() == round + 1; })) << round;
    EXPECT_EQ(reconnects().back(), fmt::format("Reconnecting command stream in {}s...", expected[round]));
    for (int s = 0; s < expected[round]; ++s) {
      ASSERT_TRUE(clock_.wait_for_deadlines(1));
      clock_.advance(1s);
    }
  }
  ASSERT_TRUE(eventually([&] { return reconnects().size() == 8; }));
  bool error_logged = false;
  for (const auto& line : capture_.lines()) {
    if (line.level == "ERROR" && line.message.starts_with("Command stream error: status: Unavailable")) error_logged = true;
  }
  EXPECT_TRUE(error_logged);

  // The flag set during a wait ends the supervisor before its next 1 s sleep.
  ASSERT_TRUE(clock_.wait_for_deadlines(1));
  const size_t attempts = capture_.count("Starting command stream for agent agent-1");
  shutdown_.set();
  clock_.advance(1s);
  ASSERT_TRUE(rt_.block_on(supervisor_.join()));
  EXPECT_TRUE(capture_.contains("INFO", "Command stream supervisor exiting"));
  EXPECT_EQ(capture_.count("Starting command stream for agent agent-1"), attempts);
}

TEST_F(CommandStreamTest, TheDelayIsNotSetBackAfterACallThatRanLong) {
  start();
  size_t established = 0;
  for (int delay : {1, 2, 4}) {
    ASSERT_TRUE(server_->wait_until([&] { return server_->open_command_streams() == 1; }));
    // The agent has the server's answer before the hours pass, so the opening's own bound never
    // comes into play.
    ++established;
    ASSERT_TRUE(eventually([&] { return capture_.count("Command stream established") == established; }));
    clock_.advance(5h);  // the call runs for hours
    server_->end_command_streams();
    ASSERT_TRUE(eventually([&] { return capture_.contains("INFO", fmt::format("Reconnecting command stream in {}s...", delay)); }));
    for (int s = 0; s < delay; ++s) {
      ASSERT_TRUE(clock_.wait_for_deadlines(1));
      clock_.advance(1s);
    }
  }
  EXPECT_EQ(capture_.count("Reconnecting command stream in 1s..."), 1u);
}

TEST_F(CommandStreamTest, TheFlagEndsTheStreamLoopAtItsNextRound) {
  start();
  ASSERT_TRUE(wait_results(1));
  shutdown_.set();
  push("echo wakes the loop");
  ASSERT_TRUE(rt_.block_on(supervisor_.join()));
  EXPECT_TRUE(capture_.contains("INFO", "Command stream supervisor exiting"));
  EXPECT_FALSE(capture_.contains("WARN", "Command stream closed by server, reconnecting..."));
  EXPECT_EQ(capture_.count("Starting command stream for agent agent-1"), 1u);
}

// A request whose text is not UTF-8 does not parse. The call must not be left waiting for a
// status that the server, which has not ended it, never sends: the agent ends the call and
// opens another, where the next command is answered.
TEST_F(CommandStreamTest, ARequestThatDoesNotParseEndsTheCallAndTheNextCallServes) {
  start();
  ASSERT_TRUE(server_->wait_until([&] { return server_->open_command_streams() == 1; }));
  // Set directly: command() would clean the text. Protobuf writes it as it is, with a logged
  // error.
  CommandRequest bad;
  bad.set_command_id("cmd-bad");
  bad.set_command("echo \xff\xfe");
  server_->push_command(bad);
  ASSERT_TRUE(server_->wait_until([&] { return server_->open_command_streams() == 0; }));
  EXPECT_FALSE(server_->command_streams()[0].open);
  ASSERT_TRUE(eventually([&] { return capture_.contains("INFO", "Reconnecting command stream in 1s..."); }));
  bool named = false;
  for (const auto& line : capture_.lines()) {
    if (line.level == "WARN" && line.message.starts_with("Command stream error: malformed quillmar.CommandRequest")) {
      named = true;
    }
  }
  EXPECT_TRUE(named);

  const std::string good = push("echo good");  // waits at the server for the next call
  ASSERT_TRUE(clock_.wait_for_deadlines(1));
  clock_.advance(1s);
  ASSERT_TRUE(wait_result(good));
  EXPECT_EQ(result_for(good)->output(), "ran echo good");
  EXPECT_EQ(server_->command_streams().size(), 2u);
  EXPECT_FALSE(executor_->saw("start " + bad.command()));
  EXPECT_EQ(executor_->count("established"), 2u);
}

// A server that takes the call but never accepts it (no headers) is given up after 20 s on the
// stream's clock, and the supervisor opens another call after its delay.
TEST_F(CommandStreamTest, ACallTheServerNeverAcceptsIsGivenUpAfterTwentySeconds) {
  server_->hold_command_streams(true);
  start();
  ASSERT_TRUE(server_->wait_until([&] { return server_->command_streams().size() == 1; }));
  ASSERT_TRUE(clock_.wait_for_deadlines(1));
  const auto fired = clock_.fired_deadlines();
  clock_.advance(19s);
  EXPECT_EQ(clock_.fired_deadlines(), fired) << "a bound shorter than 20 s";
  EXPECT_TRUE(server_->command_streams()[0].open);
  EXPECT_EQ(executor_->count("established"), 0u);
  EXPECT_FALSE(capture_.contains("INFO", "Command stream established"));

  server_->hold_command_streams(false);
  clock_.advance(1s);
  ASSERT_TRUE(server_->wait_until([&] { return !server_->command_streams()[0].open; }));
  ASSERT_TRUE(eventually([&] { return capture_.contains("INFO", "Reconnecting command stream in 1s..."); }));
  EXPECT_TRUE(capture_.contains(
      "ERROR",
      "Command stream error: status: DeadlineExceeded, message: \"the server did not accept the command stream "
      "within 20 s\", details: [], metadata: {}"));

  ASSERT_TRUE(clock_.wait_for_deadlines(1));
  clock_.advance(1s);
  const std::string id = push("echo served");
  ASSERT_TRUE(wait_result(id));
  EXPECT_EQ(executor_->count("opening"), 2u);
  EXPECT_EQ(executor_->count("established"), 1u);
}

TEST(CommandStreamPieces, ResultsWithinTheLimitPassUnchanged) {
  CommandResult r = result_named("c1");
  r.set_output(std::string(1000, 'x'));
  EXPECT_EQ(client::fit_for_the_wire(r).output(), r.output());
  // Exactly at the limit still passes.
  r.set_output("");
  const size_t overhead = r.ByteSizeLong() + 5;  // tag and a length of up to 4 bytes
  r.set_output(std::string(client::kMaxResultBytes - overhead, 'x'));
  ASSERT_EQ(r.ByteSizeLong(), client::kMaxResultBytes);
  EXPECT_TRUE(client::fit_for_the_wire(r).success());
  r.set_output(r.output() + "x");
  EXPECT_FALSE(client::fit_for_the_wire(r).success());
}

}  // namespace
}  // namespace korvan::grpc

// The dispatch behind the command stream, against the development server over loopback: the
// four roads of a request, commands answered across calls and after the stream is gone, the
// relay gate and its refusals, and the command executor plugged in.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "async/flags.h"
#include "async/queue.h"
#include "async/runtime.h"
#include "async/sync.h"
#include "async/task.h"
#include "base/clock.h"
#include "base/log.h"
#include "command/executor.h"
#include "dev_server/dev_server.h"
#include "fs/temp_dir.h"
#include "grpc/client.h"
#include "grpc/command_stream.h"
#include "pass/dispatch.h"
#include "policy/host_policy.h"
#include "support/clock/manual_clock.h"
#include "support/log/capture.h"
#include "support/async/eventually.h"
#include "tasks/results.h"

namespace korvan::pass {
namespace {

using namespace std::chrono_literals;
using grpc::client::CommandStreamOptions;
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

// A stand-in executor: records what it runs, answers "ran {text}", and holds a command back
// while its gate is shut.
class FakeExecutor : public CommandPort {
 public:
  async::Task<CommandResult> execute(CommandRequest request) override {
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
    result.set_output("ran " + request.command());
    result.set_started_at(100);
    result.set_completed_at(101);
    record("end " + request.command());
    co_return result;
  }
  std::shared_ptr<tasks::results::ResultQueue> task_results() const override { return queue; }
  bool input_event_owes_an_answer(std::string_view command) const override {
    return command.find(R"("type":"secure_attention")") != std::string_view::npos ||
           command.find(R"("type":"enable_secure_attention")") != std::string_view::npos;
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
  std::vector<std::string> handed() const {
    std::lock_guard lock(mu_);
    return handed_;
  }

  std::shared_ptr<tasks::results::ResultQueue> queue;

 private:
  void record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> handed_;
  std::map<std::string, async::WatchedBool> gates_;
};

class FakeRelays : public Relays {
 public:
  void start(RelayStart start) override {
    std::lock_guard lock(mu_);
    started_.push_back(std::move(start));
  }
  std::vector<RelayStart> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RelayStart> started_;
};

class DispatchTest : public ::testing::Test {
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

  // The connection's dispatch over `commands`, as the per-connection runtime builds it.
  std::shared_ptr<grpc::client::StreamExecutor> dispatch_over(std::shared_ptr<CommandPort> commands) {
    return dispatch(DispatchArgs{.commands = std::move(commands),
                                 .policy = policy_,
                                 .protected_paths = protected_,
                                 .relays = relays_,
                                 .agent_id = client_->agent_id(),
                                 .agent_secret = client_->agent_secret(),
                                 .channel = client_->channel()});
  }

  void start(std::shared_ptr<CommandPort> commands = nullptr) {
    CommandStreamOptions options;
    options.clock = &clock_;
    supervisor_ = async::spawn(rt_.executor(),
                               client_->run_command_stream(dispatch_over(commands ? commands : executor_), answers_tx_,
                                                           std::move(answers_rx_), shutdown_, options));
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
  std::optional<grpc::client::AgentClient> client_;
  std::shared_ptr<FakeExecutor> executor_;
  // What the relay gate is built with.
  policy::PolicyHandle policy_;
  std::vector<std::filesystem::path> protected_;
  std::shared_ptr<Relays> relays_;
  ShutdownFlag shutdown_;
  std::pair<AnswerSender, grpc::client::AnswerReceiver> answers_ =
      async::bounded<CommandResult>(grpc::client::kAnswerQueuePlaces);
  AnswerSender answers_tx_ = answers_.first;
  grpc::client::AnswerReceiver answers_rx_ = std::move(answers_.second);
  async::JoinHandle<void> supervisor_;
};

TEST_F(DispatchTest, AcknowledgementsGoToTheTaskResultQueueAndNowhereElse) {
  executor_->queue = std::make_shared<tasks::results::ResultQueue>(clock_);
  for (std::string id : {"e1", "e1|x", "e2"}) {
    tasks::scheduler::TaskExecutionResult r;
    r.execution_id = id;
    executor_->queue->push(r);
  }
  start();
  std::vector<std::string> acks = {push("__QUILLMAR_TASK_ACK__|"), push("__QUILLMAR_TASK_ACK__|e1"),
                                   push("__QUILLMAR_TASK_ACK__|e1|x")};
  const std::string no_bar = push("__QUILLMAR_TASK_ACK__");
  const std::string sentinel = push("echo done");
  ASSERT_TRUE(wait_result(sentinel));
  ASSERT_TRUE(wait_result(no_bar));

  EXPECT_EQ(executor_->queue->last_backend_acknowledged(), std::optional<bool>(true));
  EXPECT_EQ(executor_->queue->undelivered(), 1u);  // only e2 is left
  for (const auto& id : acks) {
    EXPECT_FALSE(has_result(id)) << id;
    EXPECT_EQ(capture_.count(fmt::format("Received command {}: __QUILLMAR_TASK_ACK__|", id)), 0u);
  }
  // The marker without its bar is an ordinary (unknown) task command, logged and executed.
  EXPECT_TRUE(capture_.contains("INFO", fmt::format("Received task command {}: unknown", no_bar)));
  EXPECT_EQ(result_for(no_bar)->output(), "ran __QUILLMAR_TASK_ACK__");
  for (const auto& e : executor_->events()) EXPECT_EQ(e.find("__QUILLMAR_TASK_ACK__|"), std::string::npos) << e;
}

TEST_F(DispatchTest, AcknowledgementsWithoutATaskResultQueueAreIgnored) {
  start();
  const std::string ack = push("__QUILLMAR_TASK_ACK__|");
  const std::string ack_id = push("__QUILLMAR_TASK_ACK__|e1");
  const std::string sentinel = push("echo done");
  ASSERT_TRUE(wait_result(sentinel));
  EXPECT_FALSE(has_result(ack));
  EXPECT_FALSE(has_result(ack_id));
  EXPECT_EQ(executor_->events(), (std::vector<std::string>{"start echo done", "end echo done"}));
}

TEST_F(DispatchTest, ScreenInputRunsInlineAndOnlySecureAttentionIsAnswered) {
  start();
  struct Case {
    std::string text;
    bool answered;
  };
  const std::vector<Case> cases = {
      {R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"pointer_move","pointerX":1})", false},
      {R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"secure_attention"})", true},
      {R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"enable_secure_attention"})", true},
      {R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"key_down","text":"secure_attention"})", false},
      // Without the bar it is not screen input: an ordinary command, answered as such.
      {"__QUILLMAR_SCREEN_INPUT__", true},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(push(c.text));
  const std::string sentinel = push("echo done");
  ASSERT_TRUE(wait_result(sentinel));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(executor_->saw("end " + cases[i].text)) << cases[i].text;
    if (cases[i].answered) {
      ASSERT_TRUE(wait_result(ids[i])) << cases[i].text;
      EXPECT_EQ(result_for(ids[i])->output(), "ran " + cases[i].text);
    } else {
      EXPECT_FALSE(has_result(ids[i])) << cases[i].text;
    }
  }
}

TEST_F(DispatchTest, ScreenInputIsCarriedOutStrictlyInArrivalOrder) {
  const std::string first = R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"key_down","keyCode":"KeyA"})";
  const std::string second = R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"key_up","keyCode":"KeyA"})";
  executor_->shut(first);
  start();
  push(first);
  push(second);
  const std::string sentinel = push("echo done");
  ASSERT_TRUE(eventually([&] { return executor_->saw("start " + first); }));
  // The first event is held until opened: a loop that did not wait for it would have started
  // the others before its end (the order checked below).
  executor_->open(first);
  ASSERT_TRUE(wait_result(sentinel));
  auto events = executor_->events();
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("end " + first), at("start " + second));
  EXPECT_LT(at("end " + second), at("start echo done"));
}

TEST_F(DispatchTest, OrdinaryCommandsRunAtTheSameTimeAndAnswerInTheOrderTheyFinish) {
  executor_->shut("slow");
  executor_->shut("quick");
  start();
  const std::string slow = push("slow");
  const std::string quick = push("quick");
  ASSERT_TRUE(eventually([&] { return executor_->saw("start slow") && executor_->saw("start quick"); }));
  executor_->open("quick");
  ASSERT_TRUE(wait_result(quick));
  EXPECT_FALSE(has_result(slow));
  executor_->open("slow");
  ASSERT_TRUE(wait_result(slow));
  EXPECT_EQ(result_ids(), (std::vector<std::string>{std::string(kInit), quick, slow}));
}

TEST_F(DispatchTest, AResultReadyAfterItsCallEndedGoesOutOnTheNextCall) {
  executor_->shut("slow");
  start();
  const std::string slow = push("slow");
  ASSERT_TRUE(eventually([&] { return executor_->saw("start slow"); }));
  server_->end_command_streams(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "going away"));
  // Between calls: the stream's 1 s wait before it calls again (not the results' verdict window
  // of the call that ended, which may still be pending).
  ASSERT_TRUE(clock_.wait_for_deadline_at(clock_.steady_now() + 1s));
  executor_->open("slow");
  ASSERT_TRUE(eventually([&] { return executor_->saw("end slow"); }));
  clock_.advance(1s);
  ASSERT_TRUE(wait_result(slow));
  EXPECT_EQ(result_ids(), (std::vector<std::string>{std::string(kInit), std::string(kInit), slow}));
  EXPECT_EQ(server_->command_streams().size(), 2u);
}

TEST_F(DispatchTest, ARelayRefusalWithTheAnswerQueueFullStillArrives) {
  policy_ = std::make_shared<policy::LockedPolicy>();
  policy::HostPolicy off;
  off.files = false;
  policy_->replace(off);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(answers_tx_.try_send(result_named("r" + std::to_string(i))));
  auto producer = async::spawn(rt_.executor(), [tx = answers_tx_]() mutable -> async::Task<void> {
    for (int i = 64; i < 300; ++i) co_await tx.send(result_named("r" + std::to_string(i)));
  });
  // Waiting at the server before the call opens, so they arrive while the queue is full.
  std::vector<std::string> relays;
  for (int i = 0; i < 5; ++i) relays.push_back(push("__QUILLMAR_FILE_RELAY_UPLOAD__|t" + std::to_string(i) + "|/tmp/a"));
  start();
  ASSERT_TRUE(server_->wait_until([&] { return server_->results().size() >= 1 + 300 + 5; }, 10s));
  for (const auto& id : relays) {
    auto refused = result_for(id);
    ASSERT_TRUE(refused) << id;
    EXPECT_FALSE(refused->success());
    EXPECT_EQ(refused->exit_code(), -1);
    EXPECT_EQ(refused->error(), "File access is switched off on this computer (Korvan host settings)");
  }
}

TEST_F(DispatchTest, RelaysPassTheGateOrAreRefused) {
  korvan::testing::TempDir dir;
  protected_ = {std::filesystem::canonical(dir.path())};
  policy_ = std::make_shared<policy::LockedPolicy>();
  auto relays = std::make_shared<FakeRelays>();
  relays_ = relays;
  start();

  const std::string upload = push("__QUILLMAR_FILE_RELAY_UPLOAD__t1|/tmp/a");
  const std::string download = push("__QUILLMAR_FILE_RELAY_DOWNLOAD__||t2|/srv/files/b");
  const std::string vault = push("__QUILLMAR_VAULT_BACKUP__|t3|/srv/x/../y");
  const std::string own = push("__QUILLMAR_VAULT_BACKUP__|t4|" + (dir.path() / "identity.json").string() + "|key");
  const std::string above = push("__QUILLMAR_FILE_RELAY_DOWNLOAD__|t5|/");
  ASSERT_TRUE(wait_result(above));
  ASSERT_TRUE(wait_result(vault));
  ASSERT_TRUE(wait_result(own));
  ASSERT_TRUE(eventually([&] { return relays->started().size() == 2; }));

  auto started = relays->started();
  EXPECT_EQ(started[0].kind, RelayKind::Upload);
  EXPECT_EQ(started[0].argument, "t1|/tmp/a");
  EXPECT_EQ(started[0].command_id, upload);
  EXPECT_EQ(started[0].agent_id, "agent-1");
  EXPECT_EQ(started[0].agent_secret, std::optional<std::string>("s3cret"));
  EXPECT_EQ(started[1].kind, RelayKind::Download);
  EXPECT_EQ(started[1].argument, "t2|/srv/files/b");
  EXPECT_FALSE(has_result(upload));
  EXPECT_FALSE(has_result(download));

  EXPECT_EQ(result_for(vault)->error(), "Paths containing \"..\" are not accepted.");
  EXPECT_EQ(result_for(own)->error(),
            "That location holds Korvan's own files, which cannot be read or changed remotely.");
  EXPECT_EQ(result_for(above)->error(),
            "That location holds Korvan's own files, which cannot be read or changed remotely.");
  EXPECT_EQ(capture_.count("Refused a file relay touching the agent's own files"), 3u);
  EXPECT_TRUE(capture_.contains("INFO", fmt::format("Received command {}: __QUILLMAR_FILE_RELAY_UPLOAD__t1|/tmp/a", upload)));
  EXPECT_TRUE(executor_->events().empty());

  // Remote access switched off refuses before anything else; nothing starts.
  policy::HostPolicy off;
  off.remote_access = false;
  policy_->replace(off);
  const std::string refused = push("__QUILLMAR_FILE_RELAY_UPLOAD__|t6|/tmp/a");
  ASSERT_TRUE(wait_result(refused));
  EXPECT_EQ(result_for(refused)->error(), "Remote access is switched off on this computer (Korvan host settings)");
  EXPECT_EQ(relays->started().size(), 2u);
}

TEST_F(DispatchTest, WithoutRelaysARelayIsAnsweredAsNotAvailable) {
  start();
  const std::string id = push("__QUILLMAR_FILE_RELAY_UPLOAD__|t1|/tmp/a");
  ASSERT_TRUE(wait_result(id));
  auto r = *result_for(id);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error(), "File relays are not available in this build");
  EXPECT_TRUE(executor_->events().empty());
}

TEST_F(DispatchTest, ACommandTaskOutlivesTheStreamAndDropsItsResultWithAnError) {
  executor_->shut("slow");
  start();
  push("slow");
  ASSERT_TRUE(eventually([&] { return executor_->saw("start slow"); }));
  // The runtime ends: the supervisor goes, and with it the only reader of the answer queue.
  supervisor_.abort();
  (void)rt_.block_on(supervisor_.join());
  supervisor_ = {};
  executor_->open("slow");
  ASSERT_TRUE(eventually([&] { return capture_.contains("ERROR", "Failed to send command result: channel closed"); }));
  EXPECT_TRUE(executor_->saw("end slow"));
  EXPECT_TRUE(server_->wait_until([&] { return server_->open_command_streams() == 0; }));
}

TEST_F(DispatchTest, TheCommandExecutorPlugsIn) {
  auto real = std::make_shared<command::executor::CommandExecutor>("agent-1");
  real->policy = std::make_shared<policy::LockedPolicy>();
  auto queue = std::make_shared<tasks::results::ResultQueue>(clock_);
  auto port = executor_port(real, queue);
  EXPECT_EQ(port->task_results(), queue);
  EXPECT_FALSE(port->input_event_owes_an_answer(R"(__QUILLMAR_SCREEN_INPUT__|s|{"type":"secure_attention"})"));
  start(port);
  const std::string id = push("echo hi");
  ASSERT_TRUE(server_->wait_until([&] { return has_result(id); }, 20s));
  auto r = *result_for(id);
  EXPECT_TRUE(r.success()) << r.error();
  EXPECT_EQ(r.output(), "hi\n");
  EXPECT_EQ(r.agent_id(), "agent-1");
}

// --- The pieces on their own ---

TEST(DispatchPieces, RoadsAreDecidedByExactPrefixes) {

  const std::vector<std::pair<std::string, Road>> cases = {
      {"__QUILLMAR_TASK_ACK__|", Road::Acknowledgement},
      {"__QUILLMAR_TASK_ACK__|e1|x", Road::Acknowledgement},
      {"__QUILLMAR_TASK_ACK__", Road::Command},
      {"__quillmar_task_ack__|e1", Road::Command},
      {"__QUILLMAR_SCREEN_INPUT__|s|{}", Road::ScreenInput},
      {"__QUILLMAR_SCREEN_INPUT__", Road::Command},
      {" __QUILLMAR_SCREEN_INPUT__|s|{}", Road::Command},
      {"__QUILLMAR_FILE_RELAY_UPLOAD__t1|/a", Road::Relay},
      {"__QUILLMAR_FILE_RELAY_DOWNLOAD__|t1|/a", Road::Relay},
      {"__QUILLMAR_VAULT_BACKUP__|t|/p|k", Road::Relay},
      {"__QUILLMAR_FILE_RELAY_", Road::Command},
      {"__QUILLMAR_FILE_LIST__|/tmp", Road::Command},
      {"ls -la", Road::Command},
  };
  for (const auto& [text, road] : cases) EXPECT_EQ(road_of(text), road) << text;
  EXPECT_EQ(relay_command("__QUILLMAR_VAULT_BACKUP__|||t|/p")->argument, "t|/p");
  EXPECT_EQ(relay_command("__QUILLMAR_FILE_RELAY_DOWNLOAD__")->argument, "");
}

TEST(DispatchPieces, TheRefusalAnswer) {
  auto r = refused_result("agent-1", "c9", "No.");
  EXPECT_EQ(r.command_id(), "c9");
  EXPECT_EQ(r.agent_id(), "agent-1");
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.exit_code(), -1);
  EXPECT_EQ(r.output(), "");
  EXPECT_EQ(r.error_output(), "No.");
  EXPECT_EQ(r.error(), "No.");
  EXPECT_GT(r.started_at(), 0);
  EXPECT_EQ(r.started_at(), r.completed_at());
}

}  // namespace
}  // namespace korvan::pass

// Terminals driven by the development server over the command stream, on a runtime with the
// one io thread the service runs with: a terminal whose program reads nothing, with more typed
// into it than it holds, delays no other terminal and no other command.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "base/clock.h"
#include "dev_server/dev_server.h"
#include "grpc/client.h"
#include "pass/runtime.h"
#include "policy/host_policy.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "tasks/results.h"
#include "tasks/scheduler.h"

namespace korvan::pass {
namespace {

using namespace std::chrono_literals;

class TerminalsOverTheStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::DevServer::start({});
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    server = std::move(*started);
    client.emplace(server->channel(), "agent-A");
    client->set_agent_secret("dev-secret");
    runtime.emplace(PassRuntime::start(rt.executor(), StartArgs{.agent_id = "agent-A",
                                                                .data_dir = "/nonexistent",
                                                                .client = *client,
                                                                .policy = policy,
                                                                .screen_slot = slot,
                                                                .scheduler = scheduler,
                                                                .results = results,
                                                                .shutdown = shutdown}));
    ASSERT_TRUE(server->wait_until([&] { return server->open_command_streams() == 1; }));
  }
  void TearDown() override {
    if (runtime) {
      testing::run_task(rt, [](PassRuntime& r) -> async::Task<void> { co_await std::move(r).end(); }(*runtime), 20s);
    }
  }

  // Pushes `text` and returns its command id.
  std::string push(std::string text) {
    auto request = testing::command(std::move(text));
    server->push_command(request);
    return request.command_id();
  }
  std::optional<quillmar::CommandResult> result_of(const std::string& command_id) const {
    for (const auto& r : server->results()) {
      if (r.message.command_id() == command_id) return r.message;
    }
    return std::nullopt;
  }
  // The answer to `text`, when it comes within `limit`.
  std::optional<quillmar::CommandResult> answer(std::string text, std::chrono::milliseconds limit = 10s) {
    const std::string id = push(std::move(text));
    if (!server->wait_until([&] { return result_of(id).has_value(); }, limit)) return std::nullopt;
    return result_of(id);
  }
  // Whether the terminal output sent for session `session` shows `needle`.
  bool shows(const std::string& session, const std::string& needle) const {
    for (const auto& r : server->results()) {
      if (r.message.command_id() == "shell-" + session && r.message.output().find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  async::Runtime rt;  // one io thread, as the service has
  std::unique_ptr<testing::DevServer> server;
  std::optional<grpc::client::AgentClient> client;
  ManualClock clock;
  policy::PolicyHandle policy = std::make_shared<policy::LockedPolicy>();
  std::shared_ptr<tasks::results::ResultQueue> results = std::make_shared<tasks::results::ResultQueue>(clock);
  std::shared_ptr<tasks::scheduler::TaskScheduler> scheduler =
      tasks::scheduler::TaskScheduler::create("agent-A", results);
  ScreenManagerSlot slot;
  ShutdownFlag shutdown;
  std::optional<PassRuntime> runtime;
};

TEST_F(TerminalsOverTheStream, OneStuckTerminalDelaysNoOtherTerminalOrCommand) {
  for (const char* open : {"__QUILLMAR_SHELL_OPEN__|A|sh|80|24", "__QUILLMAR_SHELL_OPEN__|B|sh|80|24"}) {
    auto opened = answer(open);
    ASSERT_TRUE(opened && opened->success()) << open;
  }
  ASSERT_TRUE(answer("__QUILLMAR_SHELL_INPUT__|A|sleep 600\n"));
  // Lines, so that the terminal's buffer holds whole ones and then takes no more.
  std::string lines = "first-of-the-stuck-input\n";
  while (lines.size() < 256 * 1024) lines += std::string(63, 'x') + "\n";
  lines.resize(256 * 1024);
  const std::string stuck = push("__QUILLMAR_SHELL_INPUT__|A|" + lines);
  ASSERT_TRUE(server->wait_until([&] { return shows("A", "first-of-the-stuck-input"); }));
  // Typing goes on meanwhile and waits behind it.
  const std::string more = push("__QUILLMAR_SHELL_INPUT__|A|more\n");

  auto typed = answer("__QUILLMAR_SHELL_INPUT__|B|echo b-$((6*7))\n", 1s);
  ASSERT_TRUE(typed) << "input to another terminal waited";
  EXPECT_TRUE(typed->success()) << typed->error();
  EXPECT_TRUE(server->wait_until([&] { return shows("B", "b-42"); }));
  auto opened = answer("__QUILLMAR_SHELL_OPEN__|C|sh|80|24", 1s);
  ASSERT_TRUE(opened) << "an open waited";
  EXPECT_EQ(opened->output(), "Shell session C opened");
  auto closed = answer("__QUILLMAR_SHELL_CLOSE__|B", 1s);
  ASSERT_TRUE(closed) << "a close waited";
  EXPECT_EQ(closed->output(), "Session B closed");
  auto command = answer("echo still answering", 1s);
  ASSERT_TRUE(command) << "a command waited";
  EXPECT_EQ(command->output(), "still answering\n");
  // All that while A's input was still stuck.
  EXPECT_FALSE(result_of(stuck));

  // Closing A lets its input go, which says how much of it went in.
  auto closed_a = answer("__QUILLMAR_SHELL_CLOSE__|A", 5s);
  ASSERT_TRUE(closed_a);
  EXPECT_EQ(closed_a->output(), "Session A closed");
  ASSERT_TRUE(server->wait_until([&] { return result_of(stuck) && result_of(more); }));
  EXPECT_FALSE(result_of(stuck)->success());
  EXPECT_THAT(result_of(stuck)->error(),
              ::testing::MatchesRegex("input cut short after [1-9][0-9]* of 262144 bytes: Session A is closed"));
}

}  // namespace
}  // namespace korvan::pass

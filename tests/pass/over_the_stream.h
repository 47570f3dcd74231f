// The per-connection runtime driven by the development server over the command stream, on a
// runtime with the one io thread the service runs with, and a capture of every line it logs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dev_server/dev_server.h"
#include "grpc/client.h"
#include "pass/runtime.h"
#include "policy/host_policy.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/log/capture.h"
#include "tasks/results.h"
#include "tasks/scheduler.h"

namespace korvan::pass {

using namespace std::chrono_literals;

class OverTheStream : public ::testing::Test {
 protected:
  void SetUp() override {
    logs.emplace();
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

  // Pushes `text` (under `command_id` when given) and returns its command id.
  std::string push(std::string text, std::optional<std::string> command_id = std::nullopt) {
    auto request = testing::command(std::move(text));
    if (command_id) request.set_command_id(*command_id);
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

  // Made before the runtime, so that it outlives what still logs there when a test ends.
  std::optional<log::Capture> logs;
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

}  // namespace korvan::pass

// The result forwarders: the CommandResult each builds, and what each does when the answer
// queue closes under it.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/queue.h"
#include "async/runtime.h"
#include "async/task.h"
#include "base/clock.h"
#include "base/log.h"
#include "pass/forwarders.h"
#include "support/async/run.h"
#include "tasks/results.h"
#include "support/async/eventually.h"
#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan::pass {
namespace {

using namespace std::chrono_literals;
using screen::session::ScreenReport;
using shell::session::ShellOutput;
using tasks::results::ResultQueue;
using tasks::scheduler::TaskExecutionResult;

TaskExecutionResult task_result(std::string execution_id) {
  TaskExecutionResult r;
  r.task_id = "task-1";
  r.execution_id = std::move(execution_id);
  r.agent_id = "agent-of-the-run";
  r.started_at = 1'800'000'000;
  r.completed_at = 1'800'000'007;
  r.exit_code = 2;
  r.stdout_text = "out";
  r.stderr_text = "err";
  r.success = false;
  r.error_message = "exit status 2";
  return r;
}

quillmar::CommandResult filler(int i) {
  quillmar::CommandResult r;
  r.set_command_id("filler-" + std::to_string(i));
  return r;
}

using korvan::testing::eventually;

TEST(TaskResultMessage, CarriesTheRunWithTheRuntimesAgentId) {
  TaskExecutionResult r = task_result("exec-7");
  const std::string json = r.to_json();
  quillmar::CommandResult m = task_result_message(r, "agent-A");
  EXPECT_EQ(m.command_id(), "exec-7");
  EXPECT_EQ(m.agent_id(), "agent-A");
  EXPECT_FALSE(m.success());
  EXPECT_EQ(m.exit_code(), 2);
  EXPECT_EQ(m.output(), "__QUILLMAR_TASK_RESULT__|" + json);
  EXPECT_EQ(m.error_output(), "err");
  EXPECT_EQ(m.started_at(), 1'800'000'000);
  EXPECT_EQ(m.completed_at(), 1'800'000'007);
  EXPECT_EQ(m.error(), "exit status 2");
  // The run's own agent id and its standard output travel only inside the JSON.
  EXPECT_NE(json.find(R"("agent_id":"agent-of-the-run")"), std::string::npos);
  EXPECT_NE(json.find(R"("stdout":"out")"), std::string::npos);
}

TEST(TaskResultMessage, StaysValidUtf8ForTheWire) {
  TaskExecutionResult r = task_result("exec-\xff");
  r.stderr_text = "bad \xc3";
  quillmar::CommandResult m = task_result_message(r, "agent-A");
  EXPECT_EQ(m.command_id(), "exec-\xef\xbf\xbd");
  EXPECT_EQ(m.error_output(), "bad \xef\xbf\xbd");
  EXPECT_EQ(m.output().rfind("__QUILLMAR_TASK_RESULT__|{", 0), 0u);
}

struct ScreenCase {
  const char* name;
  ScreenReport report;
  std::string command_id;
  std::string output;
};

class ScreenReportMessage : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenReportMessage, NamesTheEventAndTheSessionUnchanged) {
  const ScreenCase& c = GetParam();
  quillmar::CommandResult m = screen_report_message(c.report, "agent-A");
  EXPECT_EQ(m.command_id(), c.command_id);
  EXPECT_EQ(m.output(), c.output);
  EXPECT_EQ(m.agent_id(), "agent-A");
  EXPECT_TRUE(m.success());
  EXPECT_EQ(m.exit_code(), 0);
  EXPECT_EQ(m.error_output(), "");
  EXPECT_EQ(m.error(), "");
  EXPECT_EQ(m.started_at(), 0);
  EXPECT_EQ(m.completed_at(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Events, ScreenReportMessage,
    ::testing::Values(
        ScreenCase{"ended", ScreenReport::ended_at_computer("s1"), "screen-ended-s1",
                   "__QUILLMAR_SCREEN_ENDED__|s1|computer"},
        ScreenCase{"refused", ScreenReport::control_refused("s1", "Remote control is switched off"),
                   "screen-control-refused-s1",
                   "__QUILLMAR_SCREEN_CONTROL_REFUSED__|s1|Remote control is switched off"},
        ScreenCase{"bar_in_session_ended", ScreenReport::ended_at_computer("a|b"), "screen-ended-a|b",
                   "__QUILLMAR_SCREEN_ENDED__|a|b|computer"},
        ScreenCase{"bar_in_session_refused", ScreenReport::control_refused("a|b", "x|y"),
                   "screen-control-refused-a|b", "__QUILLMAR_SCREEN_CONTROL_REFUSED__|a|b|x|y"},
        ScreenCase{"empty_detail", ScreenReport::control_refused("s", ""), "screen-control-refused-s",
                   "__QUILLMAR_SCREEN_CONTROL_REFUSED__|s|"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShellCase {
  const char* name;
  ShellOutput record;
  int32_t exit_code;
};

class ShellOutputMessage : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellOutputMessage, IsASuccessCarryingTheRecordsExitCode) {
  const ShellCase& c = GetParam();
  quillmar::CommandResult m = shell_output_message(c.record, "agent-A");
  EXPECT_EQ(m.command_id(), "shell-" + c.record.session_id);
  EXPECT_EQ(m.output(), "__QUILLMAR_SHELL_OUTPUT__|" + c.record.to_json());
  EXPECT_EQ(m.exit_code(), c.exit_code);
  EXPECT_TRUE(m.success());
  EXPECT_EQ(m.agent_id(), "agent-A");
  EXPECT_EQ(m.error_output(), "");
  EXPECT_EQ(m.error(), "");
  EXPECT_EQ(m.started_at(), 0);
  EXPECT_EQ(m.completed_at(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ShellOutputMessage,
    ::testing::Values(ShellCase{"output", {"s1", "hi", false, 0, std::nullopt}, 0},
                      ShellCase{"killed", {"s1", "", true, -1, std::nullopt}, -1},
                      ShellCase{"exited", {"s2", "", true, 3, std::nullopt}, 3},
                      ShellCase{"not_allowed", {"s3", "", true, -2, "not_allowed"}, -2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellOutputMessage, WrapsTheExactJson) {
  quillmar::CommandResult m = shell_output_message({"s1", "a\"b", true, -1, "computer"}, "agent-A");
  EXPECT_EQ(m.output(),
            R"(__QUILLMAR_SHELL_OUTPUT__|{"session_id":"s1","data":"a\"b","closed":true,"exit_code":-1,"ended_by":"computer"})");
}

class TaskResultForwarder : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<ResultQueue> store = std::make_shared<ResultQueue>(clock);
  async::Runtime rt{async::Runtime::Options{.threads = 2}};

  async::JoinHandle<void> start(AnswerSender answers) {
    return async::spawn(rt.executor(), forward_task_results("agent-A", store, std::move(answers)));
  }
  std::optional<quillmar::CommandResult> receive(AnswerReceiver& rx) {
    return testing::run_task(rt, rx.receive(), 10s);
  }
  bool has(const std::string& execution_id) {
    auto look = store->look();
    return look.result && look.result->execution_id == execution_id;
  }
};

TEST_F(TaskResultForwarder, BeforeAnyStreamHandsOutAtOnceAndTheStoreLetsGo) {
  log::Capture logs;
  auto [tx, rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);
  store->push(task_result("e1"));
  store->push(task_result("e2"));
  auto forwarder = start(tx);
  auto first = receive(rx);
  auto second = receive(rx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->command_id(), "e1");
  EXPECT_EQ(second->command_id(), "e2");
  EXPECT_TRUE(eventually([&] { return store->undelivered() == 0; }));
  EXPECT_EQ(logs.count("Task execution result: task_id=task-1, success=false"), 2u);
  forwarder.abort();
}

TEST_F(TaskResultForwarder, AnAcknowledgingServerKeepsMarkedResultsUntilTheNextStream) {
  auto [tx, rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);
  store->new_stream();
  store->stream_established();
  store->backend_acknowledges();
  store->push(task_result("e1"));
  store->push(task_result("e2"));
  auto forwarder = start(tx);
  EXPECT_EQ(receive(rx)->command_id(), "e1");
  EXPECT_EQ(receive(rx)->command_id(), "e2");
  // Both marked: the forwarder waits, and nothing more arrives.
  EXPECT_TRUE(eventually([&] { return !store->look().result.has_value(); }));
  EXPECT_EQ(store->undelivered(), 2u);
  EXPECT_EQ(rx.size(), 0u);

  // The server acknowledges one; the next stream hands out the other again.
  store->acknowledged("e1");
  store->new_stream();
  store->stream_established();
  store->backend_acknowledges();
  EXPECT_EQ(receive(rx)->command_id(), "e2");
  forwarder.abort();
}

TEST_F(TaskResultForwarder, ASilentServerGetsTheFirstResultTenSecondsAfterEstablishment) {
  auto [tx, rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);
  store->new_stream();
  store->stream_established();
  store->push(task_result("e1"));
  auto forwarder = start(tx);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(9s);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(rx.size(), 0u);
  clock.advance(1s);
  EXPECT_EQ(receive(rx)->command_id(), "e1");
  EXPECT_TRUE(eventually([&] { return store->undelivered() == 0; }));
  forwarder.abort();
}

TEST_F(TaskResultForwarder, AnAnnouncementInsideTheWindowReleasesResultsAtOnce) {
  auto [tx, rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);
  store->new_stream();
  store->stream_established();
  store->push(task_result("e1"));
  auto forwarder = start(tx);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  store->backend_acknowledges();
  EXPECT_EQ(receive(rx)->command_id(), "e1");
  EXPECT_EQ(store->undelivered(), 1u);  // kept until acknowledged
  forwarder.abort();
}

TEST_F(TaskResultForwarder, AClosedAnswerQueueEndsItAndLeavesTheResultUnmarked) {
  log::Capture logs;
  auto [tx, rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);
  for (int i = 0; i < static_cast<int>(kAnswerPlaces); ++i) ASSERT_TRUE(tx.try_send(filler(i)));
  store->new_stream();
  store->stream_established();
  store->backend_acknowledges();
  store->push(task_result("e1"));
  auto forwarder = start(tx);
  // It took the result and now waits for a place.
  ASSERT_TRUE(eventually([&] { return logs.count("Task execution result: task_id=task-1, success=false") == 1; }));
  { auto gone = std::move(rx); }
  auto joined = testing::run_task(rt, forwarder.join(), 10s);
  EXPECT_TRUE(joined.has_value());
  EXPECT_EQ(store->undelivered(), 1u);
  EXPECT_TRUE(has("e1"));  // not marked: the next connection hands it out again

  auto [tx2, rx2] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);
  store->new_stream();
  store->stream_established();
  store->backend_acknowledges();
  auto next_forwarder = start(tx2);
  EXPECT_EQ(receive(rx2)->command_id(), "e1");
  next_forwarder.abort();
}

// The forwarder takes a result from an acknowledging stream's store and then waits for a place
// in the answer queue while the connection is lost and a new stream begins. The result reaches
// the answer queue after all, but on the new stream, whose server has announced nothing yet: it
// must stay in the store until that stream says how results count, not be removed as if this
// stream's server had taken it.
TEST_F(TaskResultForwarder, AResultTakenBeforeAReconnectStaysInTheStore) {
  log::Capture logs;
  auto [tx, rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);
  for (int i = 0; i < static_cast<int>(kAnswerPlaces); ++i) ASSERT_TRUE(tx.try_send(filler(i)));
  store->new_stream();
  store->stream_established();
  store->backend_acknowledges();
  store->push(task_result("e1"));
  auto forwarder = start(tx);
  ASSERT_TRUE(eventually([&] { return logs.count("Task execution result: task_id=task-1, success=false") == 1; }));

  store->new_stream();  // the reconnect, while the forwarder still holds "e1"
  ASSERT_TRUE(receive(rx).has_value());  // a place frees up: "e1" goes into the answer queue
  ASSERT_TRUE(eventually([&] { return rx.size() == kAnswerPlaces; }));
  EXPECT_EQ(store->undelivered(), 1u);

  // The new stream's server acknowledges results: "e1" is handed out again on it and kept
  // until acknowledged.
  store->stream_established();
  store->backend_acknowledges();
  ASSERT_TRUE(eventually([&] { return logs.count("Task execution result: task_id=task-1, success=false") == 2; }));
  store->acknowledged("e1");
  EXPECT_EQ(store->undelivered(), 0u);
  forwarder.abort();
}

class ReportForwarders : public ::testing::Test {
 protected:
  async::Runtime rt{async::Runtime::Options{.threads = 2}};
};

TEST_F(ReportForwarders, ScreenReportsGoOutInOrderAndTheForwarderEndsWithItsQueue) {
  auto [tx, rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);
  auto [reports, reports_rx] = async::unbounded<ScreenReport>();
  auto forwarder = async::spawn(rt.executor(), forward_screen_reports("agent-A", std::move(reports_rx), tx));
  reports.send(ScreenReport::ended_at_computer("s1"));
  reports.send(ScreenReport::control_refused("s2", "no"));
  { auto gone = std::move(reports); }
  EXPECT_TRUE(testing::run_task(rt, forwarder.join(), 10s).has_value());
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_receive()->command_id(), "screen-ended-s1");
  EXPECT_EQ(rx.try_receive()->command_id(), "screen-control-refused-s2");
}

TEST_F(ReportForwarders, AClosedAnswerQueueEndsTheScreenForwarderSilently) {
  log::Capture logs;
  auto [tx, rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);
  auto [reports, reports_rx] = async::unbounded<ScreenReport>();
  auto forwarder = async::spawn(rt.executor(), forward_screen_reports("agent-A", std::move(reports_rx), tx));
  rx.close();
  reports.send(ScreenReport::ended_at_computer("s1"));
  EXPECT_TRUE(testing::run_task(rt, forwarder.join(), 10s).has_value());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ReportForwarders, AClosedAnswerQueueMakesTheShellForwarderLogEachRecordAndGoOn) {
  log::Capture logs;
  auto [tx, rx] = async::bounded<quillmar::CommandResult>(kAnswerPlaces);
  auto [output, output_rx] = shell::session::output_channel();
  auto forwarder = async::spawn(rt.executor(), forward_shell_output("agent-A", std::move(output_rx), tx));
  rx.close();
  output.send({"s1", "one", false, 0, std::nullopt});
  output.send({"s1", "two", false, 0, std::nullopt});
  ASSERT_TRUE(eventually([&] { return logs.count("Failed to send shell output to backend: channel closed") == 2; }));
  EXPECT_FALSE(forwarder.is_finished());
  EXPECT_TRUE(logs.contains("ERROR", "Failed to send shell output to backend: channel closed"));
  { auto gone = std::move(output); }
  EXPECT_TRUE(testing::run_task(rt, forwarder.join(), 10s).has_value());
}

TEST_F(ReportForwarders, ShellRecordsWaitForAPlaceAndKeepTheirOrder) {
  auto [tx, rx] = async::bounded<quillmar::CommandResult>(2);
  auto [output, output_rx] = shell::session::output_channel();
  auto forwarder = async::spawn(rt.executor(), forward_shell_output("agent-A", std::move(output_rx), tx));
  for (int i = 0; i < 5; ++i) output.send({"s1", std::to_string(i), false, 0, std::nullopt});
  { auto gone = std::move(output); }
  for (int i = 0; i < 5; ++i) {
    auto r = testing::run_task(rt, rx.receive(), 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output(), shell_output_message({"s1", std::to_string(i), false, 0, std::nullopt}, "agent-A").output());
  }
  EXPECT_TRUE(testing::run_task(rt, forwarder.join(), 10s).has_value());
}

}  // namespace
}  // namespace korvan::pass

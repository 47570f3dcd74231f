// The per-connection runtime's life: start, end with every task blocked or failed, and the
// shared objects it hands back untouched.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/queue.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/time.h"
#include "base/clock.h"
#include "base/log.h"
#include "grpc/client.h"
#include "pass/runtime.h"
#include "support/async/run.h"
#include "tasks/results.h"
#include "tasks/scheduler.h"

namespace korvan::pass {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RuntimeLife : public ::testing::Test {
 protected:
  ManualClock clock;
  async::Runtime rt{async::Runtime::Options{.threads = 2}};
  std::shared_ptr<tasks::results::ResultQueue> results = std::make_shared<tasks::results::ResultQueue>(clock);
  std::shared_ptr<tasks::scheduler::TaskScheduler> scheduler =
      tasks::scheduler::TaskScheduler::create("agent-A", results);
  ScreenManagerSlot slot;
  ShutdownFlag shutdown;
  grpc::client::AgentClient client{nullptr, "agent-A"};

  PassRuntime start() {
    return PassRuntime::start(rt.executor(), StartArgs{.agent_id = "agent-A",
                                                       .data_dir = "/nonexistent",
                                                       .protected_paths = {},
                                                       .client = client,
                                                       .policy = nullptr,
                                                       .screen_slot = slot,
                                                       .scheduler = scheduler,
                                                       .results = results,
                                                       .shutdown = shutdown});
  }
  void end(PassRuntime& runtime) {
    testing::run_task(rt, [&runtime]() -> async::Task<void> { co_await std::move(runtime).end(); }(), 10s);
  }
};

TEST_F(RuntimeLife, EndsPromptlyWhileEveryTaskIsBlocked) {
  PassRuntime runtime = start();
  // Tasks that would otherwise never end: a long sleep, a receive nobody answers, a result
  // store wait.
  auto [tx, rx] = async::unbounded<int>();
  auto receiver = std::make_shared<async::Receiver<int>>(std::move(rx));
  runtime.spawn([](Clock& c) -> async::Task<void> { co_await async::sleep(c, 24h); }(clock));
  runtime.spawn([](std::shared_ptr<async::Receiver<int>> r) -> async::Task<void> { co_await r->receive(); }(receiver));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  ASSERT_TRUE(eventually([&] { return runtime.tasks_running() >= 2; }));

  auto began = std::chrono::steady_clock::now();
  end(runtime);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(runtime.tasks_running(), 0u);
}

TEST_F(RuntimeLife, ATaskThatThrowsIsContained) {
  log::Capture logs;
  PassRuntime runtime = start();
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  runtime.spawn([](std::shared_ptr<std::atomic<bool>> flag) -> async::Task<void> {
    flag->store(true);
    throw std::runtime_error("broken on purpose");
    co_return;
  }(thrown));
  runtime.spawn([](Clock& c) -> async::Task<void> { co_await async::sleep(c, 24h); }(clock));
  ASSERT_TRUE(eventually([&] { return thrown->load(); }));
  end(runtime);
  EXPECT_EQ(runtime.tasks_running(), 0u);
  for (const auto& line : logs.lines()) EXPECT_NE(line.level, "ERROR") << line.message;
}

TEST_F(RuntimeLife, EndingTwiceAndAfterEveryTaskEndedReturnsAtOnce) {
  PassRuntime runtime = start();
  runtime.spawn([]() -> async::Task<void> { co_return; }());
  end(runtime);
  end(runtime);
  EXPECT_EQ(runtime.tasks_running(), 0u);
}

TEST_F(RuntimeLife, WithoutACommandStreamTaskResultsStayInTheStore) {
  PassRuntime runtime = start();
  tasks::scheduler::TaskExecutionResult r;
  r.task_id = "t";
  r.execution_id = "e1";
  results->push(r);
  // The forwarder takes the result, finds the answer queue unread and closed, and ends.
  ASSERT_TRUE(eventually([&] { return runtime.tasks_running() == 0; }));
  EXPECT_EQ(results->undelivered(), 1u);
  EXPECT_EQ(results->look().result->execution_id, "e1");
  end(runtime);
}

TEST_F(RuntimeLife, NoSessionIsOpenInThisBuild) {
  PassRuntime runtime = start();
  EXPECT_EQ(testing::run_task(rt, runtime.sessions_open(), 10s), 0u);
  end(runtime);
}

TEST_F(RuntimeLife, TheSlotNamesTheNewestManagerAndIsEmptiedOnlyByItsOwner) {
  PassRuntime first = start();
  auto first_manager = slot.current();
  ASSERT_NE(first_manager, nullptr);

  // A second connection's runtime started before the first one ended: the first one's end must
  // leave the newer manager where it is.
  PassRuntime second = start();
  auto second_manager = slot.current();
  ASSERT_NE(second_manager, nullptr);
  EXPECT_NE(second_manager, first_manager);
  end(first);
  EXPECT_EQ(slot.current(), second_manager);

  end(second);
  EXPECT_EQ(slot.current(), nullptr);
}

TEST_F(RuntimeLife, AnEndAfterSomeoneElseEmptiedTheSlotLeavesItEmpty) {
  PassRuntime runtime = start();
  ASSERT_TRUE(slot.clear_if_holds(slot.current().get()));
  end(runtime);
  EXPECT_EQ(slot.current(), nullptr);
}

}  // namespace
}  // namespace korvan::pass

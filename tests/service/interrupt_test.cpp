#include <signal.h>

#include <functional>
#include <system_error>

#include <asio/signal_set.hpp>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"

#include "base/log.h"
#include "service/interrupt.h"
#include "support/async/stepped.h"
#include "support/log/capture.h"

namespace korvan {
namespace {

constexpr std::string_view kReceived = "Received shutdown signal, initiating graceful shutdown...";

// SIGINT and SIGTERM (what service managers send on stop) are handled alike.
class InterruptTask : public ::testing::TestWithParam<int> {};

TEST_P(InterruptTask, FirstSignalSetsTheFlagAndLaterOnesDoNothing) {
  const int first = GetParam();
  log::Capture capture;
  korvan::testing::Stepped ctx;
  ShutdownFlag shutdown;
  spawn_interrupt_task(ctx.executor(), shutdown);
  // A set of the test's own sees every signal in the same delivery as the task's set: once it
  // has seen one and the context has settled, the task has had that signal too.
  asio::signal_set seen(ctx.context(), SIGINT, SIGTERM);
  int delivered = 0;
  std::function<void()> watch = [&] {
    seen.async_wait([&](std::error_code ec, int) {
      if (ec) return;
      ++delivered;
      watch();
    });
  };
  watch();
  ctx.settle();

  EXPECT_FALSE(shutdown.is_set());
  ASSERT_EQ(::raise(first), 0);
  ASSERT_TRUE(ctx.run_until([&] { return delivered == 1; }));
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_EQ(capture.count(kReceived), 1u);
  EXPECT_TRUE(capture.contains("INFO", kReceived));

  // The second one is taken by the still-installed handler: this process goes on, the flag
  // stays set and nothing more is logged.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(ctx.run_until([&] { return delivered == 3; }));
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_EQ(capture.count(kReceived), 1u);
  seen.cancel();
  ctx.settle();
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTask, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// Waits that race against the flag end the moment it is set.
TEST(ShutdownFlagWait, EndsWhenSetAndAtOnceWhenAlreadySet) {
  korvan::testing::Stepped ctx;
  ShutdownFlag flag;
  const ShutdownFlag copy = flag;  // what the loops hold
  auto waiting = async::spawn(ctx.executor(), copy.wait());
  ctx.settle();
  EXPECT_FALSE(waiting.is_finished()) << "the wait ended before the flag was set";
  flag.set();
  ASSERT_TRUE(ctx.run_until([&] { return waiting.is_finished(); }));
  auto again = async::spawn(ctx.executor(), flag.wait());
  ctx.settle();
  EXPECT_TRUE(again.is_finished());
  EXPECT_TRUE(copy.is_set());
}

}  // namespace
}  // namespace korvan

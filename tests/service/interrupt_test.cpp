#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"

#include "base/log.h"
#include "service/interrupt.h"
#include "support/async/eventually.h"
#include "support/log/capture.h"

namespace korvan {
namespace {

using korvan::testing::eventually;

constexpr std::string_view kReceived = "Received shutdown signal, initiating graceful shutdown...";

// SIGINT and SIGTERM (what service managers send on stop) are handled alike.
class InterruptTask : public ::testing::TestWithParam<int> {};

TEST_P(InterruptTask, FirstSignalSetsTheFlagAndLaterOnesDoNothing) {
  const int first = GetParam();
  log::Capture capture;
  async::Runtime rt;
  ShutdownFlag shutdown;
  spawn_interrupt_task(rt.executor(), shutdown);

  EXPECT_FALSE(shutdown.is_set());
  ASSERT_EQ(::raise(first), 0);
  ASSERT_TRUE(eventually([&] { return shutdown.is_set(); }));
  EXPECT_TRUE(eventually([&] { return capture.count(kReceived) == 1; }));
  EXPECT_TRUE(capture.contains("INFO", kReceived));

  // The second one is taken by the still-installed handler: this process goes on, the flag
  // stays set and nothing more is logged.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(shutdown.is_set());
  EXPECT_EQ(capture.count(kReceived), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTask, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// Waits that race against the flag end the moment it is set.
TEST(ShutdownFlagWait, EndsWhenSetAndAtOnceWhenAlreadySet) {
  async::Runtime rt;
  ShutdownFlag flag;
  auto waiting = async::spawn(rt.executor(), flag.wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  flag.set();
  EXPECT_TRUE(rt.block_on(waiting.join()));
  auto again = async::spawn(rt.executor(), flag.wait());
  EXPECT_TRUE(rt.block_on(again.join()));
}

TEST(ShutdownFlagCopies, ShareOneValue) {
  ShutdownFlag flag;
  ShutdownFlag copy = flag;
  EXPECT_FALSE(copy.is_set());
  flag.set();
  EXPECT_TRUE(copy.is_set());
  flag.set();
  EXPECT_TRUE(copy.is_set());
}

}  // namespace
}  // namespace korvan

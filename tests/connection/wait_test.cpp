#include "connection/wait.h"

#include <future>

#include <gtest/gtest.h>

#include "async/flags.h"
#include "async/runtime.h"
#include "base/log.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"

namespace korvan::connection::registration {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

struct WaitOutFixture : ::testing::Test {
  TempDir dir;
  ManualClock clock;
  RegistrationRetry retry{clock, [] { return 0.0; }, std::string("token-1")};
  async::Runtime rt{async::Runtime::Options{.threads = 2}};
  ShutdownFlag shutdown;
  std::atomic<int> ticks{0};
  std::filesystem::path token_file = dir / "pairing-token";

  // Runs wait_out to its end on the runtime from a thread of its own.
  std::future<WaitOutcome> start(std::optional<std::filesystem::path> file) {
    return std::async(std::launch::async, [this, file] {
      return rt.block_on(wait_out(
          retry, clock, file, [this] { ++ticks; }, [this] { return shutdown.is_set(); }));
    });
  }

  // Waits until the task is asleep, runs `change`, then moves the clock on by `d`.
  void step(std::chrono::nanoseconds d, const std::function<void()>& change = {}) {
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    if (change) change();
    clock.advance(d);
  }
};

TEST_F(WaitOutFixture, RunsTheBackOffOutInStepsOfAtMostOneSecond) {
  ASSERT_EQ(retry.refused(Refusal::of(Refusal::Kind::AwaitingOwner), false)->delay, 2500ms);
  write_file(token_file, "token-1\n");  // the held token: nothing new
  auto done = start(token_file);
  step(1s);
  step(1s);
  step(500ms);
  EXPECT_EQ(done.get(), WaitOutcome::Ready);
  EXPECT_EQ(ticks.load(), 4);
}

TEST_F(WaitOutFixture, EndsWithinASecondOfTheShutdownFlag) {
  ASSERT_TRUE(retry.refused(Refusal::of(Refusal::Kind::TokenExpired), false));
  auto done = start(std::nullopt);
  step(1s);
  step(1s, [&] { shutdown.set(); });
  EXPECT_EQ(done.get(), WaitOutcome::Stopped);
  EXPECT_EQ(ticks.load(), 3);
}

TEST_F(WaitOutFixture, ANewTokenInTheFileEndsTheWaitAndIsHeld) {
  ASSERT_TRUE(retry.refused(Refusal::of(Refusal::Kind::TokenNotIssued), false));
  log::Capture capture;
  auto done = start(token_file);  // no file yet: a read error counts as no token
  step(1s, [&] { write_file(token_file, ""); });             // empty: no token
  step(1s, [&] { write_file(token_file, "  token-1 \n"); });  // the same token again
  step(1s, [&] { write_file(token_file, "token-2\n"); });
  EXPECT_EQ(done.get(), WaitOutcome::NewToken);
  EXPECT_EQ(retry.token(), "token-2");
  EXPECT_EQ(capture.count("The pairing token file holds a new token; registering with it now"), 1u);
  // The back-off is over and the next refusal is announced in full again.
  EXPECT_EQ(retry.waiting(std::string("token-2")).kind, WaitKind::Elapsed);
  EXPECT_EQ(retry.refused(Refusal::of(Refusal::Kind::TokenNotIssued), false)->announce, Announcement::First);
}

TEST_F(WaitOutFixture, NoBackOffIsReadyAtOnce) {
  auto done = start(std::nullopt);
  EXPECT_EQ(done.get(), WaitOutcome::Ready);
  EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace korvan::connection::registration

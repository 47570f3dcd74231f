#include "grpc/event_engine.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/async/eventually.h"
#include "support/grpc/agent_grpc.h"

namespace korvan::grpc {
namespace {

using namespace std::chrono_literals;
using Engine = LeanEventEngine;

// Every channel and server of this test program runs on the lean engine and the lean channel
// timers, as in the agent: the connection, call and command stream tests beside this file
// exercise them against the development server.
const bool kLeanEngine = [] {
  korvan::testing::use_agent_grpc();
  return true;
}();

class NoSettings final : public ::grpc_event_engine::experimental::EndpointConfig {
 public:
  absl::optional<int> GetInt(absl::string_view) const override { return absl::nullopt; }
  absl::optional<absl::string_view> GetString(absl::string_view) const override { return absl::nullopt; }
  void* GetVoidPointer(absl::string_view) const override { return nullptr; }
};

class Counted final : public Engine::Closure {
 public:
  void Run() override { runs.fetch_add(1); }
  std::atomic<int> runs{0};
};

TEST(LeanEventEngine, RunsClosuresOnItsWorkersAndTellsThemApart) {
  ASSERT_TRUE(kLeanEngine);
  Engine engine;
  Counted closure;
  std::promise<bool> inside;
  engine.Run(&closure);
  engine.Run([&] { inside.set_value(engine.IsWorkerThread()); });
  EXPECT_TRUE(inside.get_future().get());
  EXPECT_FALSE(engine.IsWorkerThread());
  EXPECT_TRUE(testing::eventually([&] { return closure.runs.load() == 1; }));
  // Another engine's worker is not this engine's.
  Engine other;
  std::promise<bool> elsewhere;
  other.Run([&] { elsewhere.set_value(engine.IsWorkerThread()); });
  EXPECT_FALSE(elsewhere.get_future().get());
}

TEST(LeanEventEngine, TimersFireWhenDueAndCancelOnlyBeforeThat) {
  Engine engine;
  // A timer an hour away, then one due now: the later-added earlier one must wake the timer
  // thread out of its hour-long sleep.
  auto far_token = std::make_shared<int>(0);
  std::weak_ptr<int> far_alive = far_token;
  std::atomic<bool> far_ran{false};
  auto far = engine.RunAfter(1h, [&far_ran, token = std::move(far_token)] { far_ran = true; });
  Counted now;
  auto due = engine.RunAfter(0ms, &now);
  ASSERT_TRUE(testing::eventually([&] { return now.runs.load() == 1; }));
  EXPECT_FALSE(engine.Cancel(due));  // already fired
  EXPECT_EQ(engine.pending_timers(), 1u);

  EXPECT_TRUE(engine.Cancel(far));
  EXPECT_TRUE(far_alive.expired());  // a cancelled AnyInvocable is destroyed
  EXPECT_FALSE(engine.Cancel(far));  // only once
  EXPECT_FALSE(far_ran.load());
  EXPECT_EQ(engine.pending_timers(), 0u);

  // Negative and unrepresentably long delays: at once, and never (without overflowing).
  Counted past;
  (void)engine.RunAfter(-1h, &past);
  EXPECT_TRUE(testing::eventually([&] { return past.runs.load() == 1; }));
  Counted never;
  auto forever = engine.RunAfter(Engine::Duration::max(), &never);
  EXPECT_EQ(engine.pending_timers(), 1u);
  EXPECT_TRUE(engine.Cancel(forever));
  EXPECT_EQ(never.runs.load(), 0);

  // A handle of another engine cancels nothing here.
  Engine other;
  Counted theirs;
  auto foreign = other.RunAfter(1h, &theirs);
  Counted mine;
  (void)engine.RunAfter(1h, &mine);
  EXPECT_FALSE(engine.Cancel(foreign));
  EXPECT_EQ(engine.pending_timers(), 1u);
  EXPECT_TRUE(other.Cancel(foreign));
}

// A closure that blocks holds up neither the other closures nor the timers; a burst after the
// workers left for want of work starts them again and runs everything.
TEST(LeanEventEngine, ABlockedClosureStallsNothingAndABurstAfterIdleRunsWhole) {
  Engine engine(1ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked_done{false};
  engine.Run([released, &blocked_done] {
    released.wait();
    blocked_done = true;
  });
  Counted timer;
  (void)engine.RunAfter(0ms, &timer);
  std::atomic<int> runs{0};
  engine.Run([&] { runs.fetch_add(1); });
  EXPECT_TRUE(testing::eventually([&] { return timer.runs.load() == 1 && runs.load() == 1; }));
  EXPECT_FALSE(blocked_done.load());
  release.set_value();
  ASSERT_TRUE(testing::eventually([&] { return blocked_done.load(); }));

  ASSERT_TRUE(testing::eventually([&] { return engine.worker_threads() == 0; }));
  constexpr int kBurst = 500;
  std::vector<std::unique_ptr<Counted>> timers;
  for (int i = 0; i < kBurst; ++i) {
    engine.Run([&] { runs.fetch_add(1); });
    timers.push_back(std::make_unique<Counted>());
    (void)engine.RunAfter(0ms, timers.back().get());
  }
  EXPECT_TRUE(testing::eventually([&] { return runs.load() == 1 + kBurst; }));
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& t : timers) {
      if (t->runs.load() != 1) return false;
    }
    return true;
  }));
  EXPECT_LE(engine.worker_threads(), Engine::kMaxWorkers);
}

TEST(LeanEventEngine, EndingDropsTimersThatHaveNotFired) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  Counted closure;
  {
    Engine engine;
    (void)engine.RunAfter(1h, [token = std::move(token)] {});
    (void)engine.RunAfter(1h, &closure);
  }
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(closure.runs.load(), 0);
}

TEST(LeanEventEngine, RefusesSocketsAndNameLookups) {
  Engine engine;
  EXPECT_EQ(engine.GetDNSResolver({}), nullptr);
  std::promise<absl::Status> connected;
  std::atomic<int> calls{0};
  Engine::ResolvedAddress address;
  NoSettings settings;
  EXPECT_EQ(engine.CreateListener({}, {}, settings, nullptr).status().code(), absl::StatusCode::kUnimplemented);
  (void)engine.Connect(
      [&](absl::StatusOr<std::unique_ptr<Engine::Endpoint>> endpoint) {
        if (calls.fetch_add(1) == 0) connected.set_value(endpoint.status());
      },
      address, settings, ::grpc_event_engine::experimental::MemoryAllocator(), 1s);
  EXPECT_EQ(connected.get_future().get().code(), absl::StatusCode::kUnimplemented);
  EXPECT_FALSE(engine.CancelConnect({{0, 0}}));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace korvan::grpc

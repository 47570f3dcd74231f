// gRPC's channel timers with the lean timer layer in place as the agent has it (this program
// installs it from event_engine_test.cpp): a timer fires once its deadline has passed, never
// before, never lost behind a later one, exactly once, and never after it was cancelled; gRPC's
// timer thread sleeps until the earliest timer; and the channels' own timers (call deadlines,
// reconnect back-off) still work against the development server.
//
// The timers here are grpc::Alarm's, which in this gRPC are timers of the same list the channels
// use.
#include "grpc/lean_timers.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "dev_server/dev_server.h"
#include "grpc/call.h"
#include "grpc/client.h"
#include "grpc/connect.h"
#include "process/command.h"
#include "process/runner.h"
#include "support/async/eventually.h"

namespace korvan::grpc {
namespace {

using namespace std::chrono_literals;

gpr_timespec monotonic_in(std::chrono::milliseconds delay) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(delay.count(), GPR_TIMESPAN));
}

// Alarms on one completion queue, with what was delivered for each tag: how often, whether as
// fired (true) or cancelled (false), and when.
class AlarmLog {
 public:
  struct Delivery {
    int count = 0;
    bool fired = false;
    gpr_timespec at{};
  };

  AlarmLog() : drainer_([this] { drain(); }) {}
  ~AlarmLog() {
    queue_.Shutdown();
    drainer_.join();
  }

  void set(::grpc::Alarm& alarm, gpr_timespec deadline, uintptr_t tag) {
    alarm.Set(&queue_, deadline, reinterpret_cast<void*>(tag));
  }
  std::map<uintptr_t, Delivery> deliveries() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool delivered(uintptr_t tag) {
    std::lock_guard lock(mu_);
    return log_.contains(tag);
  }
  size_t delivered_count() {
    std::lock_guard lock(mu_);
    return log_.size();
  }

 private:
  void drain() {
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
      auto at = gpr_now(GPR_CLOCK_MONOTONIC);
      std::lock_guard lock(mu_);
      auto& delivery = log_[reinterpret_cast<uintptr_t>(tag)];
      ++delivery.count;
      delivery.fired = ok;
      delivery.at = at;
    }
  }

  ::grpc::CompletionQueue queue_;
  std::mutex mu_;
  std::map<uintptr_t, Delivery> log_;  // under mu_
  std::thread drainer_;
};

bool sleeps_past(std::chrono::milliseconds at_least) {
  auto state = lean_timers_state();
  return state.next_check_in && *state.next_check_in > at_least;
}

TEST(LeanTimers, ATimerAddedWhileTheThreadSleepsOnAFarOneFiresOnTime) {
  ASSERT_TRUE(lean_timers_state().installed);
  AlarmLog log;
  ::grpc::Alarm far;
  log.set(far, monotonic_in(1h), 1);
  // gRPC's own timing would check again within a second; the thread now sleeps on the hour.
  EXPECT_TRUE(testing::eventually([] { return sleeps_past(10min); }));

  ::grpc::Alarm near;
  auto near_deadline = monotonic_in(300ms);
  log.set(near, near_deadline, 2);
  ASSERT_TRUE(testing::eventually([&] { return log.delivered(2); }));
  auto delivered = log.deliveries();
  EXPECT_TRUE(delivered[2].fired);
  EXPECT_GE(gpr_time_cmp(delivered[2].at, near_deadline), 0) << "fired before its deadline";
  EXPECT_FALSE(delivered.contains(1));
  // Back to sleeping on the far one.
  EXPECT_TRUE(testing::eventually([] { return sleeps_past(10min); }));

  far.Cancel();
  ASSERT_TRUE(testing::eventually([&] { return log.delivered(1); }));
  delivered = log.deliveries();
  EXPECT_FALSE(delivered[1].fired);
  EXPECT_EQ(delivered[1].count, 1);
  EXPECT_EQ(delivered[2].count, 1);
}

// Each timer of a chain is set from the callback of the one before, just after it fired, while
// the thread's next check is an hour away.
TEST(LeanTimers, TimersSetAsOthersFireFireInTurn) {
  AlarmLog log;
  ::grpc::Alarm far;
  log.set(far, monotonic_in(1h), 1);
  ASSERT_TRUE(testing::eventually([] { return sleeps_past(10min); }));

  constexpr int kChain = 20;
  struct Chain {
    std::mutex mu;
    std::vector<::grpc::Alarm> alarms{kChain};
    std::vector<gpr_timespec> deadlines{kChain};
    std::vector<gpr_timespec> fired_at{kChain};
    std::vector<int> fired{std::vector<int>(kChain, 0)};
    std::promise<void> done;
  };
  auto chain = std::make_shared<Chain>();
  std::function<void(int)> arm = [chain, &arm](int i) {
    std::lock_guard lock(chain->mu);
    chain->deadlines[i] = monotonic_in(20ms);
    // The alarm keeps its callback: a weak hold, or the chain would hold itself.
    chain->alarms[i].Set(chain->deadlines[i], [weak = std::weak_ptr<Chain>(chain), &arm, i](bool ok) {
      auto chain = weak.lock();
      if (!chain) return;
      {
        std::lock_guard lock(chain->mu);
        chain->fired_at[i] = gpr_now(GPR_CLOCK_MONOTONIC);
        chain->fired[i] += ok ? 1 : 100;
      }
      if (!ok) return;
      if (i + 1 < kChain) {
        arm(i + 1);
      } else {
        chain->done.set_value();
      }
    });
  };
  arm(0);
  ASSERT_EQ(chain->done.get_future().wait_for(20s), std::future_status::ready);
  std::lock_guard lock(chain->mu);
  for (int i = 0; i < kChain; ++i) {
    EXPECT_EQ(chain->fired[i], 1) << "timer " << i;
    EXPECT_GE(gpr_time_cmp(chain->fired_at[i], chain->deadlines[i]), 0) << "timer " << i << " fired early";
  }
  EXPECT_FALSE(log.delivered(1));
}

TEST(LeanTimers, ACancelledTimerNeverFiresAndACancelAfterFiringChangesNothing) {
  struct Case {
    const char* what;
    std::chrono::milliseconds delay;
    bool cancel_before_due;
    bool fired;
  };
  const Case cases[] = {
      {"cancelled long before it is due", 1h, true, false},
      {"cancelled just before it is due", 200ms, true, false},
      {"already due when set, then cancelled", -50ms, false, true},
      {"cancelled after it fired", 100ms, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AlarmLog log;
    ::grpc::Alarm alarm;
    // A second timer due after the first, so that the thread keeps checking the list past the
    // cancelled one's deadline.
    ::grpc::Alarm later;
    log.set(alarm, monotonic_in(c.delay), 1);
    log.set(later, monotonic_in(std::max(c.delay, 0ms) + 300ms), 2);
    if (c.cancel_before_due) {
      alarm.Cancel();
    } else {
      ASSERT_TRUE(testing::eventually([&] { return log.delivered(1); }));
      alarm.Cancel();
    }
    if (c.delay < 1h) ASSERT_TRUE(testing::eventually([&] { return log.delivered(2); }));
    ASSERT_TRUE(testing::eventually([&] { return log.delivered(1); }));
    auto delivered = log.deliveries();
    EXPECT_EQ(delivered[1].fired, c.fired);
    EXPECT_EQ(delivered[1].count, 1);
    later.Cancel();
  }
}

TEST(LeanTimers, AThousandTimersFireOnceEachAndNoneEarly) {
  constexpr int kTimers = 1000;
  AlarmLog log;
  std::vector<::grpc::Alarm> alarms(kTimers);
  std::vector<gpr_timespec> deadlines(kTimers);
  // Deadlines over half a second, many of them on the same millisecond, some already past, set
  // from four threads at once.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> spread(-20, 500);
  for (auto& deadline : deadlines) deadline = monotonic_in(std::chrono::milliseconds(spread(random) / 5 * 5));
  const uint64_t checks_before = lean_timers_state().timer_thread_checks;
  std::vector<std::thread> setters;
  for (int t = 0; t < 4; ++t) {
    setters.emplace_back([&, t] {
      for (int i = t; i < kTimers; i += 4) log.set(alarms[i], deadlines[i], static_cast<uintptr_t>(i + 1));
    });
  }
  for (auto& setter : setters) setter.join();
  ASSERT_TRUE(testing::eventually([&] { return log.delivered_count() == kTimers; }, 20s))
      << log.delivered_count() << " of " << kTimers << " delivered";
  auto delivered = log.deliveries();
  for (int i = 0; i < kTimers; ++i) {
    const auto& delivery = delivered[static_cast<uintptr_t>(i + 1)];
    ASSERT_EQ(delivery.count, 1) << "timer " << i;
    ASSERT_TRUE(delivery.fired) << "timer " << i;
    ASSERT_GE(gpr_time_cmp(delivery.at, deadlines[i]), 0) << "timer " << i << " fired before its deadline";
  }
  // All fired and forgotten: nothing of these keeps the thread waking.
  EXPECT_TRUE(testing::eventually([] {
    auto state = lean_timers_state();
    return !state.next_check_in || *state.next_check_in > 10min;
  }));
  // A timer the list would not fire when the thread looks for it would have it checking again
  // and again, without sleeping.
  EXPECT_LT(lean_timers_state().timer_thread_checks - checks_before, 10u * kTimers);
}

// gRPC ended and started again restarts its timer thread and empties its timer list; the layer
// stays in place through every round. Only a fresh process can end gRPC: this one holds it.
TEST(LeanTimers, StayInPlaceWhenGrpcEndsAndStartsAgain) {
  async::Runtime rt;
  process::SystemRunner runner;
  process::Command cmd;
  cmd.program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvan-grpc-timer-cycles").string();
  cmd.args = {"3"};
  cmd.timeout = 120s;
  auto out = rt.block_on(runner.run(cmd));
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->status.code, 0) << out->stdout_bytes << out->stderr_bytes;
  EXPECT_EQ(out->stdout_bytes, "round 1: ok\nround 2: ok\nround 3: ok\n");
}

class ChannelTimers : public ::testing::Test {
 protected:
  template <class T>
  T run(async::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  async::Runtime rt_{async::Runtime::Options{.threads = 2}};
};

TEST_F(ChannelTimers, ACallDeadlineEndsTheCallWhenDue) {
  auto server = korvan::testing::DevServer::start().value();
  std::promise<void> release;
  auto released = release.get_future().share();
  server->on_heartbeat([released](const auto&) {
    released.wait_for(10s);
    return korvan::testing::Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, {}};
  });
  client::AgentClient agent(server->channel(), "agent-1");
  call::Options options;
  auto started = std::chrono::steady_clock::now();
  options.deadline = std::chrono::system_clock::now() + 300ms;
  auto answer = run(call::heartbeat(*agent.service(), agent.authenticated(quillmar::HeartbeatRequest{}), options));
  auto took = std::chrono::steady_clock::now() - started;
  release.set_value();
  ASSERT_FALSE(answer);
  const auto* status = answer.error().find<CallStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, Code::DeadlineExceeded);
  EXPECT_GE(took, 300ms - 5ms);  // the system clock's deadline, measured on the steady one
  EXPECT_LT(took, 5s) << "the deadline waited for the server";
}

TEST_F(ChannelTimers, AChannelReconnectsOnceTheServerIsBack) {
  auto server = korvan::testing::DevServer::start().value();
  const uint16_t port = server->port();
  auto endpoint = client::parse_endpoint("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(endpoint);
  auto channel = client::connect_plain_endpoint(*endpoint, {.timeout = 10s});
  ASSERT_TRUE(channel) << channel.error().full();
  server.reset();
  ASSERT_TRUE(testing::eventually([&] { return (*channel)->GetState(false) != GRPC_CHANNEL_READY; }));
  // Attempts while the server is away fail, and the channel backs off between them.
  ASSERT_TRUE(testing::eventually(
      [&] { return (*channel)->GetState(true) == GRPC_CHANNEL_TRANSIENT_FAILURE; }));

  auto back = korvan::testing::DevServer::start({.port = port});
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_TRUE((*channel)->WaitForConnected(std::chrono::system_clock::now() + 30s));
  client::AgentClient agent(*channel, "agent-1");
  EXPECT_TRUE(run(call::heartbeat(*agent.service(), agent.authenticated(quillmar::HeartbeatRequest{}))));
}

}  // namespace
}  // namespace korvan::grpc

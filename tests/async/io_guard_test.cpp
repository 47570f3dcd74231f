// The io thread's guard: a step that holds the io thread past the build's limit is reported with
// the place its task was spawned from; work on the blocking pool and time the thread spends
// preempted by other threads are not held time.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "async/runtime.h"
#include "async/task.h"
#include "build_config.h"
#include "support/async/eventually.h"
#include "support/log/capture.h"

namespace korvan::async {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Stands for blocking work done where it should not be.
void hold_thread() { std::this_thread::sleep_for(200ms); }

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class IoGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kIoGuard) GTEST_SKIP() << "this build has no io thread guard";
  }
};

TEST_F(IoGuardTest, ReportsATaskStepThatBlocksTheIoThreadWithTheTaskSpawnPlace) {
  const auto level = spdlog::default_logger()->level();
  spdlog::default_logger()->set_level(spdlog::level::debug);
  struct Restore {
    spdlog::level::level_enum level;
    ~Restore() { spdlog::default_logger()->set_level(level); }
  } restore{level};
  log::Capture logged;
  Runtime rt;
  const int line = __LINE__ + 1;
  auto handle = spawn(rt.executor(), []() -> Task<void> { hold_thread(); co_return; });
  ASSERT_TRUE(rt.block_on(handle.join()));

  auto reports = rt.io_guard_reports();
  ASSERT_EQ(reports.size(), 1u);  // once, not again for the strand that ran the step
  EXPECT_GE(reports[0].held, 150ms);
  const std::string place = fmt::format("tests/async/io_guard_test.cpp:{}", line);
  EXPECT_THAT(reports[0].where, HasSubstr(place));
  const std::string held = fmt::format("io thread held for {} ms ({} ms of it on a CPU) by a step of the task started at {}",
                                       reports[0].held.count(), reports[0].cpu.count(), place);
  auto lines = logged.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const log::Line& l) {
    return l.level == "DEBUG" && l.message.starts_with(held);
  })) << held;
}

TEST_F(IoGuardTest, NamesTheSpawnOfTheTaskForItsLaterStepsAndAfterAWakeFromAnotherThread) {
  Runtime rt;
  const int line = __LINE__ + 1;
  auto handle = spawn(rt.executor(), []() -> Task<void> {
    // Resumed by a blocking-pool thread's wake, then by a timer: both steps are this task's.
    co_await blocking([] {});
    hold_thread();
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    hold_thread();
  });
  ASSERT_TRUE(rt.block_on(handle.join()));

  auto reports = rt.io_guard_reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_THAT(r.where, HasSubstr(fmt::format("tests/async/io_guard_test.cpp:{}", line)));
  }
}

// What a finding says of the CPU tells a step that waited for something from one that computed.
TEST_F(IoGuardTest, ReportsHowMuchOfTheHeldTimeTheStepSpentOnACpu) {
  Runtime rt;
  const auto work = build::kIoGuardLimit * 4;
  auto handle = spawn(rt.executor(), [work]() -> Task<void> {
    hold_thread();
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    const auto cpu_start = thread_cpu_time();
    while (thread_cpu_time() - cpu_start < work) {
    }
  });
  ASSERT_TRUE(rt.block_on(handle.join()));

  auto reports = rt.io_guard_reports();
  ASSERT_EQ(reports.size(), 2u);
  // Sleeping costs next to no CPU; the CPU time may take in up to 5 ms of the steps before.
  EXPECT_LT(reports[0].cpu, reports[0].held / 4);
  EXPECT_GE(reports[1].cpu, std::chrono::duration_cast<std::chrono::milliseconds>(work) - 5ms);
}

TEST_F(IoGuardTest, NamesTheAsioOperationOfAHandlerPostedOutsideAnyTask) {
  Runtime rt;
  std::atomic<bool> done = false;
  asio::post(rt.executor(), [&] {
    hold_thread();
    done = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return done.load(); }));
  ASSERT_TRUE(testing::eventually([&] { return !rt.io_guard_reports().empty(); }));
  EXPECT_THAT(rt.io_guard_reports()[0].where, HasSubstr("io_context execute started outside any task"));
}

TEST_F(IoGuardTest, TheSameWorkOnTheBlockingPoolAndShortStepsAreNotReported) {
  Runtime rt;
  auto handle = spawn(rt.executor(), []() -> Task<void> {
    co_await blocking([] { hold_thread(); });
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(5ms);
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  });
  ASSERT_TRUE(rt.block_on(handle.join()));
  EXPECT_TRUE(rt.io_guard_reports().empty());
}

// The kB of the mapping holding `address` that are locked in memory (smaps' "Locked:").
long locked_kb_of_mapping(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const size_t dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && line.find(' ') > dash && std::isxdigit(static_cast<unsigned char>(line[0]))) {
      const uintptr_t start = std::strtoull(line.c_str(), nullptr, 16);
      const uintptr_t end = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.starts_with("Locked:")) return std::strtol(line.c_str() + 7, nullptr, 10);
  }
  return -1;
}

// Code run for the first time, or after the page cache let it go, waits for the disk: on a
// machine busy with file traffic that wait alone took steps past the limit. With the guard on,
// the program's code stays in memory from the first runtime on.
TEST_F(IoGuardTest, TheProgramsCodeIsKeptInMemory) {
  Runtime rt;
  EXPECT_GT(locked_kb_of_mapping(reinterpret_cast<const void*>(&hold_thread)), 0);
}

// Threads that burn CPU on one CPU until told to stop.
class Spinners {
 public:
  Spinners(int cpu, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, cpu] {
        pin_to(cpu);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~Spinners() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  static bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

TEST_F(IoGuardTest, TimeTheIoThreadSpendsPreemptedIsNotHeldTime) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;

  Runtime rt;
  Spinners spinners(cpu, 3);
  // The step pins the io thread to the spinners' CPU and does a third of the limit's CPU work,
  // which the spinners stretch to several times the limit of wall time.
  const auto work = build::kIoGuardLimit / 3;
  auto handle = spawn(rt.executor(), [cpu, work]() -> Task<std::chrono::nanoseconds> {
    EXPECT_TRUE(Spinners::pin_to(cpu));
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    const auto start = std::chrono::steady_clock::now();
    const auto cpu_start = thread_cpu_time();
    while (thread_cpu_time() - cpu_start < work) {
    }
    co_return std::chrono::steady_clock::now() - start;
  });
  auto wall = rt.block_on(handle.join());
  ASSERT_TRUE(wall);
  ASSERT_GT(*wall, build::kIoGuardLimit) << "the spinners did not preempt the io thread";
  EXPECT_TRUE(rt.io_guard_reports().empty()) << rt.io_guard_reports()[0].where;
}

}  // namespace
}  // namespace korvan::async

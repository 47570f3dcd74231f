#include "power/executor.h"

#include <sys/wait.h>

#include <future>
#include <regex>
#include <thread>

#include <asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/process/proc.h"
#include "support/process/stub_programs.h"

namespace korvan::power::executor {
namespace {

using namespace std::chrono_literals;
using korvan::testing::Argv;
using korvan::testing::eventually;
using korvan::testing::run_task;
using korvan::testing::StubPrograms;
namespace fs = std::filesystem;

// The programs of every action, recording their arguments.
void add_all(StubPrograms& stubs) {
  for (const char* name : {"shutdown", "systemctl", "loginctl"}) stubs.add(name);
}

class PowerTest : public ::testing::Test {
 protected:
  PowerTest() {
    add_all(stubs);
    power = make();
  }

  std::shared_ptr<PowerExecutor> make() {
    // The programs' runner never needs the test's clock: they are never timed out.
    return std::make_shared<PowerExecutor>(std::make_shared<process::SystemRunner>(), clock,
                                           stubs.search_path());
  }

  Outcome execute(std::string text) {
    auto request = PowerExecutor::parse_power_command(text);
    EXPECT_TRUE(request.has_value()) << text;
    return run_task(rt, power->execute(*request));
  }

  // Schedules `text` and gives its request id, once its waiting task is asleep.
  std::string schedule(std::string text) {
    auto request = PowerExecutor::parse_power_command(text);
    EXPECT_TRUE(request.has_value()) << text;
    const size_t before = clock.pending_deadlines();
    Outcome said = run_task(rt, power->execute(*request));
    EXPECT_TRUE(said.has_value());
    EXPECT_TRUE(clock.wait_for_deadlines(before + 1));
    return request->request_id;
  }

  ManualClock clock;
  StubPrograms stubs;
  async::Runtime rt;
  std::shared_ptr<PowerExecutor> power;
};

TEST(PowerParse, PowerCommands) {
  struct Case {
    std::string text;
    std::optional<PowerAction> action;  // nullopt: does not parse
    uint32_t delay = 0;
    bool force = false;
  };
  const Case cases[] = {
      {"__QUILLMAR_POWER__|RESTART|0|false", PowerAction::Restart},
      {"__QUILLMAR_POWER__|ShutDown|0|true", PowerAction::Shutdown, 0, true},
      {"__QUILLMAR_POWER__|reboot|0|false", std::nullopt},
      {"__QUILLMAR_POWER__||0|false", std::nullopt},
      {"__QUILLMAR_POWER__| sleep|0|false", std::nullopt},
      {"__QUILLMAR_POWER__|sleep|abc|true", PowerAction::Sleep, 0, true},
      {"__QUILLMAR_POWER__|sleep||true", PowerAction::Sleep, 0, true},
      {"__QUILLMAR_POWER__|sleep|4294967296|true", PowerAction::Sleep, 0, true},
      {"__QUILLMAR_POWER__|sleep|99999999999999999999999|true", PowerAction::Sleep, 0, true},
      {"__QUILLMAR_POWER__|sleep|4294967295|true", PowerAction::Sleep, 4294967295u, true},
      {"__QUILLMAR_POWER__|hibernate|+30|false", PowerAction::Hibernate, 30},
      {"__QUILLMAR_POWER__|hibernate|007|false", PowerAction::Hibernate, 7},
      {"__QUILLMAR_POWER__|lock|++30|false", PowerAction::Lock, 0},
      {"__QUILLMAR_POWER__|lock|+|false", PowerAction::Lock, 0},
      {"__QUILLMAR_POWER__|lock|-5|false", PowerAction::Lock, 0},
      {"__QUILLMAR_POWER__|lock| 5|false", PowerAction::Lock, 0},
      {"__QUILLMAR_POWER__|lock|5 |false", PowerAction::Lock, 0},
      {"__QUILLMAR_POWER__|logout|60|True", PowerAction::Logout, 60, false},
      {"__QUILLMAR_POWER__|logout|60|1", PowerAction::Logout, 60, false},
      {"__QUILLMAR_POWER__|logout|60|true ", PowerAction::Logout, 60, false},
      {"__QUILLMAR_POWER__|logout|60|", PowerAction::Logout, 60, false},
      // Three and five pieces: a fifth piece is not ignored.
      {"__QUILLMAR_POWER__|restart|0", std::nullopt},
      {"__QUILLMAR_POWER__|restart|0|false|x", std::nullopt},
      {"__QUILLMAR_POWER__|restart|0|false|", std::nullopt},
      {"__QUILLMAR_POWER__", std::nullopt},
      {"__QUILLMAR_POWER_|restart|0|false", std::nullopt},
      {"__quillmar_power__|restart|0|false", std::nullopt},
      {" __QUILLMAR_POWER__|restart|0|false", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = PowerExecutor::parse_power_command(c.text);
    if (!c.action) {
      EXPECT_FALSE(r.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->action, *c.action) << c.text;
    EXPECT_EQ(r->delay, c.delay) << c.text;
    EXPECT_EQ(r->force, c.force) << c.text;
  }
}

TEST(PowerParse, EveryRequestGetsAFreshVersionFourId) {
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = PowerExecutor::parse_power_command("__QUILLMAR_POWER__|lock|5|false");
  auto b = PowerExecutor::parse_power_command("__QUILLMAR_POWER__|lock|5|false");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->request_id, v4)) << a->request_id;
  EXPECT_NE(a->request_id, b->request_id);
}

TEST(PowerParse, CancelCommands) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"__QUILLMAR_POWER_CANCEL__|abc", "abc"},
      {"__QUILLMAR_POWER_CANCEL__|", ""},
      {"__QUILLMAR_POWER_CANCEL__| x ", " x "},
      {"__QUILLMAR_POWER_CANCEL__|a|b", std::nullopt},
      {"__QUILLMAR_POWER_CANCEL__", std::nullopt},
      {"__QUILLMAR_POWER__|abc", std::nullopt},
  };
  for (const auto& [text, id] : cases) {
    EXPECT_EQ(PowerExecutor::parse_cancel_command(text), id) << text;
  }
}

TEST_F(PowerTest, EachActionStartsItsProgramWithItsExactArguments) {
  struct Case {
    std::string word;
    std::string program;
    Argv args;
    std::string success;
  };
  const Case cases[] = {
      {"shutdown", "shutdown", {"-h", "now"}, "Shutdown initiated"},
      {"restart", "shutdown", {"-r", "now"}, "Restart initiated"},
      {"sleep", "systemctl", {"suspend"}, "Sleep initiated"},
      {"hibernate", "systemctl", {"hibernate"}, "Hibernate initiated"},
      {"lock", "loginctl", {"lock-sessions"}, "Screen locked"},
      {"logout", "loginctl", {"terminate-seat", "seat0"}, "Logout initiated"},
  };
  for (const auto& c : cases) {
    const size_t before = stubs.calls(c.program).size();
    for (const char* force : {"false", "true"}) {
      Outcome r = execute("__QUILLMAR_POWER__|" + c.word + "|0|" + force);
      EXPECT_EQ(r, Outcome(c.success)) << c.word;
    }
    // The same program and arguments with and without force.
    ASSERT_TRUE(eventually([&] { return stubs.calls(c.program).size() == before + 2; })) << c.word;
    auto calls = stubs.calls(c.program);
    EXPECT_EQ(calls[before], c.args) << c.word;
    EXPECT_EQ(calls[before + 1], c.args) << c.word;
  }
}

// A program still running when the answer is due was started and has not failed: the answer is
// "initiated" then, the program runs on, and it is reaped when it ends, floods of output
// notwithstanding.
TEST_F(PowerTest, AProgramStillRunningWhenTheAnswerIsDueIsInitiatedAndReapedWhenItEnds) {
  korvan::testing::TempDir tmp;
  const fs::path pid_file = tmp / "pid";
  const fs::path go = tmp / "go";
  stubs.add("shutdown", "echo $$ > '" + pid_file.string() +
                            "'; head -c 10000000 /dev/zero; head -c 10000000 /dev/zero >&2; "
                            "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exit 3");
  auto request = PowerExecutor::parse_power_command("__QUILLMAR_POWER__|shutdown|0|false");
  ASSERT_TRUE(request);
  auto answer = async::spawn(rt.executor(), power->execute(*request));
  ASSERT_TRUE(eventually([&] { return korvan::testing::read_pid(pid_file) > 0; }));
  const pid_t pid = korvan::testing::read_pid(pid_file);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(kAnswerWait - 1s);
  EXPECT_EQ(clock.fired_deadlines(), 0u);
  clock.advance(1s);
  auto said = rt.block_on(answer.join());
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, Outcome("Shutdown initiated"));
  EXPECT_TRUE(korvan::testing::alive(pid));
  korvan::testing::write_file(go, "x");
  EXPECT_TRUE(eventually([&] {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD &&
           !fs::exists("/proc/" + std::to_string(pid));
  }));
}

// A program that fails before the answer is due (as shutdown, systemctl and loginctl do for an
// account without the rights) is a failure with what it said, never "initiated".
TEST_F(PowerTest, AProgramThatFailsIsAFailureWithItsOwnMessage) {
  struct Case {
    std::string word;
    std::string program;
    std::string script;
    std::string failure;
  };
  const Case cases[] = {
      {"lock", "loginctl", "echo 'Could not lock sessions: Access denied' >&2; exit 1",
       "Could not lock sessions: Access denied"},
      {"shutdown", "shutdown",
       "echo 'Call to PowerOff failed: Interactive authentication required.' >&2; exit 1",
       "Call to PowerOff failed: Interactive authentication required."},
      // Only standard output: that is the message.
      {"sleep", "systemctl", "echo 'Failed to suspend system: Access denied'; exit 1",
       "Failed to suspend system: Access denied"},
      // Several lines, a control character and trailing blanks, made one clean line.
      {"logout", "loginctl", "printf 'first line\\n\\n  second\\033[2J line  \\n' >&2; exit 2",
       "first line second?[2J line"},
      // Nothing said: how it ended.
      {"hibernate", "systemctl", "exit 4", "systemctl ended with exit status: 4"},
      {"restart", "shutdown", "kill -TERM $$", "shutdown ended with signal: 15"},
  };
  for (const auto& c : cases) {
    stubs.add(c.program, c.script);
    EXPECT_EQ(execute("__QUILLMAR_POWER__|" + c.word + "|0|false"), Outcome(std::unexpected(c.failure))) << c.word;
  }
  // A failing delayed action has nobody to answer: its failure is logged.
  log::Capture cap;
  stubs.add("loginctl", "echo 'Could not lock sessions: Access denied' >&2; exit 1");
  schedule("__QUILLMAR_POWER__|lock|5|false");
  clock.advance(5s);
  EXPECT_TRUE(eventually([&] {
    return cap.contains("ERROR", "Scheduled power action failed: Could not lock sessions: Access denied");
  }));
}

TEST_F(PowerTest, AProgramThatCannotStartIsTheSystemsLaunchError) {
  korvan::testing::TempDir empty;
  power = std::make_shared<PowerExecutor>(std::make_shared<process::SystemRunner>(), clock,
                                          empty.path().string());
  EXPECT_EQ(execute("__QUILLMAR_POWER__|restart|0|false"),
            Outcome(std::unexpected("No such file or directory (os error 2)")));

  power = make();
  stubs.add_raw("loginctl", "#!/bin/sh\nexit 0\n", 0644);  // not executable
  EXPECT_EQ(execute("__QUILLMAR_POWER__|lock|0|false"),
            Outcome(std::unexpected("No such file or directory (os error 2)")));
  stubs.add_raw("loginctl", "\x7f" "ELF garbage", 0755);  // executable, not loadable
  Outcome garbage = execute("__QUILLMAR_POWER__|lock|0|false");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error(), "Exec format error (os error 8)");
}

TEST_F(PowerTest, ADelayedActionRunsWhenItsDelayHasPassedOnTheClock) {
  log::Capture cap;
  auto request = PowerExecutor::parse_power_command("__QUILLMAR_POWER__|lock|60|false");
  ASSERT_TRUE(request);
  Outcome said = run_task(rt, power->execute(*request));
  EXPECT_EQ(said, Outcome("Power action Lock scheduled for 60 seconds"));
  EXPECT_EQ(power->waiting(), 1u);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(59s);
  EXPECT_EQ(power->waiting(), 1u);
  EXPECT_TRUE(stubs.calls("loginctl").empty());
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return stubs.calls("loginctl").size() == 1; }));
  EXPECT_EQ(stubs.calls("loginctl")[0], (Argv{"lock-sessions"}));
  EXPECT_EQ(power->waiting(), 0u);
  EXPECT_TRUE(cap.contains("INFO", "Power action requested: Lock, delay: 60s, force: false, request_id: " +
                                       request->request_id));
  EXPECT_TRUE(cap.contains("INFO", "Power action Lock scheduled for 60 seconds from now"));
  EXPECT_TRUE(cap.contains("INFO", "Executing scheduled power action: Lock"));
}

TEST_F(PowerTest, ACancelInBetweenStopsTheActionAndASecondCancelFindsNothing) {
  log::Capture cap;
  const std::string id = schedule("__QUILLMAR_POWER__|restart|60|true");
  clock.advance(30s);
  EXPECT_EQ(run_task(rt, power->cancel(id)), Outcome("Power action " + id + " cancelled"));
  ASSERT_TRUE(eventually([&] { return cap.contains("INFO", "Power action " + id + " was cancelled"); }));
  clock.advance(60s);
  EXPECT_TRUE(stubs.calls("shutdown").empty());
  EXPECT_FALSE(cap.contains("INFO", "Executing scheduled power action: Restart"));
  EXPECT_EQ(run_task(rt, power->cancel(id)),
            Outcome(std::unexpected("Power action " + id + " not found")));
  EXPECT_TRUE(cap.contains("INFO", "Cancelled power action: " + id));
  EXPECT_TRUE(cap.contains("WARN", "Power action not found for cancellation: " + id));
  // An empty id, and one that never existed.
  EXPECT_EQ(run_task(rt, power->cancel("")), Outcome(std::unexpected("Power action  not found")));
  EXPECT_EQ(run_task(rt, power->cancel("nope")), Outcome(std::unexpected("Power action nope not found")));
}

TEST_F(PowerTest, ADelayedActionThatCannotStartIsOnlyLogged) {
  korvan::testing::TempDir empty;
  power = std::make_shared<PowerExecutor>(std::make_shared<process::SystemRunner>(), clock,
                                          empty.path().string());
  log::Capture cap;
  schedule("__QUILLMAR_POWER__|sleep|5|false");
  clock.advance(5s);
  EXPECT_TRUE(eventually([&] {
    return cap.contains("ERROR", "Scheduled power action failed: No such file or directory (os error 2)");
  }));
}

// The waiting task outlives the executor (as it outlives the connection whose executor it
// was): the action still runs, and a new executor cannot cancel it.
TEST_F(PowerTest, ADelayedActionOutlivesItsExecutor) {
  const std::string id = schedule("__QUILLMAR_POWER__|logout|10|false");
  power.reset();
  auto next = make();
  EXPECT_EQ(run_task(rt, next->cancel(id)),
            Outcome(std::unexpected("Power action " + id + " not found")));
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return stubs.calls("loginctl").size() == 1; }));
  EXPECT_EQ(stubs.calls("loginctl")[0], (Argv{"terminate-seat", "seat0"}));
}

// A cancel that arrives after the delay has run out but before the waiting task has taken its
// entry: the cancel answers "cancelled", so the action must not run. The waiting task's runtime
// is held up so that its wake-up is queued behind the cancel.
TEST(PowerCancelRace, ACancelTakenJustAfterTheDelayRanOutStillStopsTheAction) {
  ManualClock clock;
  StubPrograms stubs;
  add_all(stubs);
  async::Runtime rt(async::Runtime::Options{.threads = 1});
  async::Runtime other;
  auto power = std::make_shared<PowerExecutor>(std::make_shared<process::SystemRunner>(), clock,
                                               stubs.search_path());
  log::Capture cap;
  auto request = PowerExecutor::parse_power_command("__QUILLMAR_POWER__|shutdown|1|false");
  ASSERT_TRUE(request);
  ASSERT_TRUE(run_task(rt, power->execute(*request)).has_value());
  ASSERT_TRUE(clock.wait_for_deadlines(1));

  std::promise<void> release;
  std::promise<void> holding;
  asio::post(rt.executor(), [&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  clock.advance(1s);  // the delay is over; the waiting task's wake-up waits behind the hold
  Outcome cancelled = run_task(other, power->cancel(request->request_id));
  release.set_value();
  EXPECT_EQ(cancelled, Outcome("Power action " + request->request_id + " cancelled"));
  ASSERT_TRUE(eventually(
      [&] { return cap.contains("INFO", "Power action " + request->request_id + " was cancelled"); }));
  EXPECT_FALSE(cap.contains("INFO", "Executing scheduled power action: Shutdown"));
  EXPECT_TRUE(stubs.calls("shutdown").empty());
}

// The same race left to the scheduler, many times: whatever the order, "cancelled" is never
// followed by the action and "not found" always is.
TEST(PowerCancelRace, CancelAndExpiryAtOnceNeverBothHappen) {
  ManualClock clock;
  StubPrograms stubs;
  add_all(stubs);
  async::Runtime rt(async::Runtime::Options{.threads = 2});
  auto power = std::make_shared<PowerExecutor>(std::make_shared<process::SystemRunner>(), clock,
                                               stubs.search_path());
  size_t ran = 0;
  for (int i = 0; i < 40; ++i) {
    log::Capture cap;
    auto request = PowerExecutor::parse_power_command("__QUILLMAR_POWER__|hibernate|1|false");
    ASSERT_TRUE(request);
    const size_t before = clock.pending_deadlines();
    ASSERT_TRUE(run_task(rt, power->execute(*request)).has_value());
    ASSERT_TRUE(clock.wait_for_deadlines(before + 1));
    std::thread expire([&] { clock.advance(1s); });
    Outcome answer = run_task(rt, power->cancel(request->request_id));
    expire.join();
    const std::string gone = "Power action " + request->request_id + " was cancelled";
    if (answer.has_value()) {
      ASSERT_TRUE(eventually([&] { return cap.contains("INFO", gone); })) << i;
      EXPECT_FALSE(cap.contains("INFO", "Executing scheduled power action: Hibernate")) << i;
    } else {
      ++ran;
      ASSERT_TRUE(eventually([&] { return stubs.calls("systemctl").size() == ran; })) << i;
      EXPECT_FALSE(cap.contains("INFO", gone)) << i;
    }
    EXPECT_EQ(stubs.calls("systemctl").size(), ran) << i;
  }
}

}  // namespace
}  // namespace korvan::power::executor

// Terminals on real pseudo-terminals with /bin/sh: open, type, resize, close, the shell's own
// exit, the limits, idle clean-up on a manual clock, and the consent paths through the real
// approvals registry.
#include "shell/manager.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "approval/approvals.h"
#include "approval/ask_first.h"
#include "async/task.h"
#include "presence/presence.h"
#include "support/async/eventually.h"
#include "support/async/io_thread.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"

namespace korvan::shell::session {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class Terminals : public ::testing::Test {
 protected:
  explicit Terminals(size_t budget = 8 * 1024 * 1024) : channel(output_channel(budget)) {
    manager = ShellManager::create(channel.first, clock, registry);
  }
  ~Terminals() override {
    if (manager) run_task(manager->close_all());
  }

  template <class T>
  T run_task(async::Task<T> task) {
    return testing::run_task(rt, std::move(task));
  }
  Result<std::string> run(std::string command) { return run_task(manager->handle_command(std::move(command))); }
  std::string ok(std::string command) {
    Result<std::string> r = run(command);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().full());
    return r ? *r : "";
  }
  std::string error(std::string command) {
    Result<std::string> r = run(command);
    EXPECT_FALSE(r) << command;
    return r ? "" : r.error().message();
  }
  size_t count() { return run_task(manager->session_count()); }

  // Records taken so far, and the data of `id`'s output records joined.
  void drain() {
    while (auto r = channel.second.try_receive()) records.push_back(std::move(*r));
  }
  std::string text_of(const std::string& id) {
    drain();
    std::string all;
    for (const auto& r : records) {
      if (r.session_id == id && !r.closed) all += r.data;
    }
    return all;
  }
  // Waits (for the shell, not for a time rule) until `id`'s output holds `needle`.
  bool output_shows(const std::string& id, const std::string& needle) {
    return testing::eventually([&] { return text_of(id).find(needle) != std::string::npos; });
  }
  std::optional<ShellOutput> closing_record(const std::string& id) {
    drain();
    for (const auto& r : records) {
      if (r.session_id == id && r.closed) return r;
    }
    return std::nullopt;
  }

  ManualClock clock;
  std::shared_ptr<presence::Presence> registry = presence::Presence::create(clock);
  std::pair<OutputSender, OutputReceiver> channel;
  std::vector<ShellOutput> records;
  async::Runtime rt;
  std::shared_ptr<ShellManager> manager;
};

TEST_F(Terminals, TypedCommandsReachTheShellAndItsOutputComesBackAsRecords) {
  EXPECT_EQ(ok("__QUILLMAR_SHELL_OPEN__|t1|sh|80|24"), "Shell session t1 opened");
  EXPECT_EQ(count(), 1u);
  ASSERT_EQ(registry->all().size(), 1u);
  EXPECT_EQ(registry->all().front().activity, presence::Activity::terminal);

  // The data may itself hold bars; the sum proves the shell ran it rather than echoing it.
  EXPECT_EQ(ok("__QUILLMAR_SHELL_INPUT__|t1|echo \"a|b\" $((40+2))\n"), "OK");
  EXPECT_TRUE(output_shows("t1", "a|b 42"));
  EXPECT_EQ(ok("__QUILLMAR_SHELL_INPUT__|t1|"), "OK");  // nothing to write

  EXPECT_EQ(ok("__QUILLMAR_SHELL_CLOSE__|t1"), "Session t1 closed");
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(registry->all().empty());
  EXPECT_EQ(error("__QUILLMAR_SHELL_INPUT__|t1|ls\n"), "Session t1 not found");
  EXPECT_EQ(ok("__QUILLMAR_SHELL_CLOSE__|t1"), "Session t1 not found");
  // A close sends no closing record of its own and the reader stops silently.
  EXPECT_FALSE(closing_record("t1"));
}

TEST_F(Terminals, TheShellStartsWithTheTerminalEnvironment) {
  ok("__QUILLMAR_SHELL_OPEN__|env|sh|80|24");
  ok("__QUILLMAR_SHELL_INPUT__|env|echo \"T=$TERM S=$SHELL\"; tty >/dev/null && echo tty-$((2+3))\n");
  EXPECT_TRUE(output_shows("env", "T=xterm-256color S=/bin/sh"));
  EXPECT_TRUE(output_shows("env", "tty-5"));
}

// Sets or unsets environment variables of this process for one test, restoring them after.
class EnvironmentOverride {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~EnvironmentOverride() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Terminals, WithoutUsableHomePathOrUserTheShellGetsTheFallbacks) {
  EnvironmentOverride env;
  env.set("HOME", "/nonexistent/home");
  env.set("USERPROFILE", nullptr);
  env.set("PATH", nullptr);
  env.set("USER", nullptr);
  std::error_code ec;
  const std::string tmp = std::filesystem::temp_directory_path(ec).string();
  ASSERT_EQ(working_directory(), tmp);
  ok("__QUILLMAR_SHELL_OPEN__|f|sh|80|24");
  ok("__QUILLMAR_SHELL_INPUT__|f|echo \"H=$HOME W=$(pwd) P=$PATH U=${USER-unset}\" | tr '=' ':'\n");
  EXPECT_TRUE(output_shows(
      "f", "H:" + tmp + " W:" + tmp + " P:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin U:unset"));
}

struct SizeCase {
  const char* name;
  std::string fields;  // cols|rows as sent
  std::string answer;
  std::string stty;    // rows cols as stty prints them
};

class Resizing : public Terminals, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(Resizing, TheTerminalTakesTheSizeTheShellThenReads) {
  ok("__QUILLMAR_SHELL_OPEN__|r|sh|80|24");
  EXPECT_EQ(ok("__QUILLMAR_SHELL_RESIZE__|r|" + GetParam().fields), GetParam().answer);
  ok("__QUILLMAR_SHELL_INPUT__|r|echo size=$(stty size)\n");
  EXPECT_TRUE(output_shows("r", "size=" + GetParam().stty));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Resizing,
    ::testing::Values(SizeCase{"plain", "132|43", "Resized to 132x43", "43 132"},
                      SizeCase{"zero", "0|0", "Resized to 0x0", "0 0"},
                      SizeCase{"largest", "65535|65535", "Resized to 65535x65535", "65535 65535"},
                      SizeCase{"overflow_and_negative", "65536|-3", "Resized to 80x24", "24 80"},
                      SizeCase{"plus_and_junk", "+100|4x", "Resized to 100x24", "24 100"},
                      SizeCase{"extra_fields", "90|30|junk", "Resized to 90x30", "30 90"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Terminals, AnOpenNamesItsSizeAndBadNumbersFallBack) {
  ok("__QUILLMAR_SHELL_OPEN__|s|sh|abc|-1");
  ok("__QUILLMAR_SHELL_INPUT__|s|echo size=$(stty size)\n");
  EXPECT_TRUE(output_shows("s", "size=24 80"));
}

struct BadCommand {
  const char* name;
  std::string command;
  std::string error;
};

class BadCommands : public Terminals, public ::testing::WithParamInterface<BadCommand> {};

TEST_P(BadCommands, FailWithTheirOwnWordsAndOpenNothing) {
  EXPECT_EQ(error(GetParam().command), GetParam().error);
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(registry->all().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BadCommands,
    ::testing::Values(
        BadCommand{"open_without_bar", "__QUILLMAR_SHELL_OPEN__", "Unknown shell command: __QUILLMAR_SHELL_OPEN__"},
        BadCommand{"unknown_marker", "__QUILLMAR_SHELL_PING__|x", "Unknown shell command: __QUILLMAR_SHELL_PING__|x"},
        BadCommand{"open_three_fields", "__QUILLMAR_SHELL_OPEN__|a|sh|80",
                   "Invalid shell open format, expected sessionID|shellType|cols|rows"},
        BadCommand{"input_without_bar", "__QUILLMAR_SHELL_INPUT__|a",
                   "Invalid shell input format, expected sessionID|data"},
        BadCommand{"input_unknown", "__QUILLMAR_SHELL_INPUT__|nope|x", "Session nope not found"},
        BadCommand{"resize_two_fields", "__QUILLMAR_SHELL_RESIZE__|a|80",
                   "Invalid shell resize format, expected sessionID|cols|rows"},
        BadCommand{"resize_unknown", "__QUILLMAR_SHELL_RESIZE__|nope|80|24", "Session nope not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Terminals, AShellThatCannotStartFailsTheOpenAndLeavesNothing) {
  // pwsh is not installed on the build machines; the exec error comes back as the open's error.
  std::string e = error("__QUILLMAR_SHELL_OPEN__|p|powershell|80|24");
  EXPECT_THAT(e, HasSubstr("pwsh"));
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(registry->all().empty());
  drain();
  EXPECT_TRUE(records.empty());
}

// Holds the manager's terminal start (the real one) until released, and keeps the shell's
// process id.
class HeldStart {
 public:
  explicit HeldStart(ShellManager& manager) : release_(released_.get_future().share()) {
    manager.open_terminal = [this](std::string_view type, uint16_t cols, uint16_t rows, bool user_mode) {
      holding_.set_value();
      release_.wait();
      Result<OpenedPty> opened = open_pty(type, cols, rows, user_mode);
      if (opened) pid_ = opened->process.child->pid();
      return opened;
    };
  }
  ~HeldStart() { release(); }
  bool holding() { return holding_.get_future().wait_for(60s) == std::future_status::ready; }
  void release() {
    if (!let_go_.exchange(true)) released_.set_value();
  }
  pid_t pid() const { return pid_.load(); }

 private:
  std::promise<void> holding_;
  std::promise<void> released_;
  std::shared_future<void> release_;
  std::atomic<bool> let_go_{false};
  std::atomic<pid_t> pid_{0};
};

// Starting a shell forks the service and waits for the shell's exec; the one io thread runs
// every other terminal, command and heartbeat meanwhile.
TEST_F(Terminals, StartingAShellLeavesTheIoThreadFree) {
  HeldStart start(*manager);
  auto opening = async::spawn(rt.executor(), manager->handle_command("__QUILLMAR_SHELL_OPEN__|t1|sh|80|24"));
  ASSERT_TRUE(start.holding());
  EXPECT_TRUE(testing::io_thread_serves(rt)) << "a task on the io thread waited for the shell to start";
  start.release();
  Result<Result<std::string>> opened = run_task(opening.join());
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(**opened, "Shell session t1 opened");
  ok("__QUILLMAR_SHELL_INPUT__|t1|echo up-$((6*7))\n");
  EXPECT_TRUE(output_shows("t1", "up-42"));
}

// The server types into a terminal and resizes it right after its open: those wait for the
// shell to start rather than find no terminal, and a close then closes it.
TEST_F(Terminals, WhatComesForATerminalWhileItsShellStartsWaitsForIt) {
  HeldStart start(*manager);
  auto opening = async::spawn(rt.executor(), manager->handle_command("__QUILLMAR_SHELL_OPEN__|t1|sh|80|24"));
  ASSERT_TRUE(start.holding());
  auto typing = async::spawn(rt.executor(), manager->handle_command("__QUILLMAR_SHELL_INPUT__|t1|echo up-$((6*7))\n"));
  auto resizing = async::spawn(rt.executor(), manager->handle_command("__QUILLMAR_SHELL_RESIZE__|t1|100|30"));
  start.release();
  auto said = [&](async::JoinHandle<Result<std::string>>& task) {
    Result<Result<std::string>> r = run_task(task.join());
    return r && *r ? **r : std::string("failed");
  };
  EXPECT_EQ(said(opening), "Shell session t1 opened");
  EXPECT_EQ(said(typing), "OK");
  EXPECT_EQ(said(resizing), "Resized to 100x30");
  EXPECT_TRUE(output_shows("t1", "up-42"));
  EXPECT_EQ(ok("__QUILLMAR_SHELL_CLOSE__|t1"), "Session t1 closed");
}

// An open given up while its shell starts (the command cancelled) leaves no shell behind: it is
// killed and reaped, and nothing was registered or sent for it.
TEST_F(Terminals, AShellWhoseOpenIsGivenUpWhileItStartsIsKilledAndReaped) {
  HeldStart start(*manager);
  auto opening = async::spawn(rt.executor(), manager->handle_command("__QUILLMAR_SHELL_OPEN__|gone|sh|80|24"));
  ASSERT_TRUE(start.holding());
  opening.abort();
  (void)run_task(opening.join());
  start.release();
  ASSERT_TRUE(testing::eventually([&] { return start.pid() > 0; }));
  // Reaped: the id names no process (not even a zombie) any more.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(start.pid(), 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(registry->all().empty());
  drain();
  EXPECT_TRUE(records.empty());
}

TEST_F(Terminals, AnIdAlreadyOpenIsRefusedAndTheRunningShellKept) {
  ok("__QUILLMAR_SHELL_OPEN__|dup|sh|80|24");
  EXPECT_EQ(error("__QUILLMAR_SHELL_OPEN__|dup|sh|80|24"), "Shell session dup is already open");
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(registry->all().size(), 1u);
  ok("__QUILLMAR_SHELL_INPUT__|dup|echo still-$((6*7))\n");
  EXPECT_TRUE(output_shows("dup", "still-42"));
}

TEST_F(Terminals, FiveOpenAtOnceAndTheSixthIsRefused) {
  for (int i = 0; i < 5; ++i) ok("__QUILLMAR_SHELL_OPEN__|m" + std::to_string(i) + "|sh|80|24");
  EXPECT_EQ(error("__QUILLMAR_SHELL_OPEN__|m5|sh|80|24"), "Maximum sessions reached (5/5)");
  EXPECT_EQ(count(), 5u);
  ok("__QUILLMAR_SHELL_CLOSE__|m0");
  EXPECT_EQ(ok("__QUILLMAR_SHELL_OPEN__|m5|sh|80|24"), "Shell session m5 opened");
}

TEST_F(Terminals, AShellThatExitsSendsItsCodeAndLeavesTheTable) {
  ok("__QUILLMAR_SHELL_OPEN__|x|sh|80|24");
  ok("__QUILLMAR_SHELL_INPUT__|x|exit 3\n");
  ASSERT_TRUE(testing::eventually([&] { return closing_record("x").has_value(); }));
  EXPECT_EQ(closing_record("x")->exit_code, 3);
  EXPECT_EQ(closing_record("x")->data, "");
  EXPECT_TRUE(testing::eventually([&] { return count() == 0; }));
  EXPECT_TRUE(testing::eventually([&] { return registry->all().empty(); }));
}

TEST_F(Terminals, AShellThatExitsAtOnceStillEndsCleanly) {
  // Told to exit before it has printed its first prompt.
  ok("__QUILLMAR_SHELL_OPEN__|q|sh|80|24");
  ok("__QUILLMAR_SHELL_INPUT__|q|exit\n");
  ASSERT_TRUE(testing::eventually([&] { return closing_record("q").has_value(); }));
  EXPECT_EQ(closing_record("q")->exit_code, 0);
  EXPECT_TRUE(testing::eventually([&] { return count() == 0; }));
  // Input to it afterwards is refused, and a close finds nothing.
  EXPECT_EQ(error("__QUILLMAR_SHELL_INPUT__|q|ls\n"), "Session q not found");
  EXPECT_EQ(ok("__QUILLMAR_SHELL_CLOSE__|q"), "Session q not found");
}

TEST_F(Terminals, BytesThatAreNotUtf8ReachTheShellAsTheyAreAndComeBackReplaced) {
  ok("__QUILLMAR_SHELL_OPEN__|u|sh|80|24");
  ok("__QUILLMAR_SHELL_INPUT__|u|stty raw -echo; od -An -tx1 -N2\n");
  ok("__QUILLMAR_SHELL_INPUT__|u|\xff\xfe");
  EXPECT_TRUE(output_shows("u", "ff fe"));
  ok("__QUILLMAR_SHELL_INPUT__|u|stty sane; printf 'A\\377B\\n'\n");
  EXPECT_TRUE(output_shows("u", "A\xef\xbf\xbd" "B"));
}

TEST_F(Terminals, IdleTerminalsCloseOnlyAfterMoreThanTheIdleTime) {
  ok("__QUILLMAR_SHELL_OPEN__|idle|sh|80|24");
  ok("__QUILLMAR_SHELL_OPEN__|busy|sh|80|24");
  clock.advance(1000s);
  ok("__QUILLMAR_SHELL_RESIZE__|busy|80|24");  // a resize counts as activity; output does not
  clock.advance(800s);                          // idle: exactly 1800 s
  run_task(manager->cleanup_idle_sessions());
  EXPECT_EQ(count(), 2u);
  clock.advance(1ns);
  run_task(manager->cleanup_idle_sessions());
  EXPECT_EQ(count(), 1u);
  ASSERT_TRUE(closing_record("idle").has_value());
  EXPECT_EQ(closing_record("idle")->exit_code, -2);
  EXPECT_FALSE(closing_record("idle")->ended_by);
  EXPECT_FALSE(closing_record("busy").has_value());
}

TEST_F(Terminals, TheCleanupLoopTicksOnTheClockAndClosesEverythingWhenStopped) {
  manager->idle_timeout = 45s;
  manager->cleanup_interval = 60s;
  ok("__QUILLMAR_SHELL_OPEN__|a|sh|80|24");
  ok("__QUILLMAR_SHELL_OPEN__|b|sh|80|24");
  ShutdownFlag stop;
  auto loop = async::spawn(rt.executor(), manager->run_cleanup(stop));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  ok("__QUILLMAR_SHELL_INPUT__|b|\n");
  clock.advance(30s);
  ok("__QUILLMAR_SHELL_INPUT__|b|\n");
  clock.advance(30s);  // the tick: a has been idle 60 s, b 30 s
  EXPECT_TRUE(testing::eventually([&] { return closing_record("a").has_value(); }));
  EXPECT_EQ(closing_record("a")->exit_code, -2);
  EXPECT_EQ(count(), 1u);
  stop.set();
  (void)testing::run_task(rt, loop.join());
  EXPECT_EQ(count(), 0u);
  EXPECT_FALSE(closing_record("b").has_value());  // close_all sends nothing of its own
}

TEST_F(Terminals, AnEndFromTheComputerSendsTheEndedLinesAndCloses) {
  ok("__QUILLMAR_SHELL_OPEN__|e|sh|80|24");
  ASSERT_EQ(registry->all().size(), 1u);
  const std::string number = registry->all().front().id;
  // Called from a thread that is not the runtime's, as the host window's requests are.
  std::thread([&] { EXPECT_TRUE(registry->end(number)); }).join();
  ASSERT_TRUE(testing::eventually([&] { return count() == 0; }));
  ASSERT_TRUE(testing::eventually([&] { return closing_record("e").has_value(); }));
  EXPECT_THAT(text_of("e"), HasSubstr("\r\n\r\n[The person at this computer ended this session.]\r\n"));
  EXPECT_EQ(closing_record("e")->exit_code, -1);
  EXPECT_EQ(closing_record("e")->ended_by, "computer");
  EXPECT_TRUE(testing::eventually([&] { return registry->all().empty(); }));
}

TEST_F(Terminals, AnEndActionThatOutlivesItsManagerDoesNothing) {
  ok("__QUILLMAR_SHELL_OPEN__|late|sh|80|24");
  presence::EndAction end = manager->ender(rt.executor(), "late");
  run_task(manager->close_all());
  manager.reset();
  end();  // must neither crash nor send
  drain();
  EXPECT_FALSE(closing_record("late").has_value());
}


// Terminal "a" runs a program that reads nothing while more input than the terminal holds is
// typed into it, as the command stream does (each command a task of its own, on the one io
// thread): that input waits for room, and on the manual clock its time never runs out.
class StuckTerminal : public Terminals {
 protected:
  static constexpr size_t kTyped = 256 * 1024;
  void SetUp() override {
    ok("__QUILLMAR_SHELL_OPEN__|a|sh|80|24");
    ok("__QUILLMAR_SHELL_INPUT__|a|sleep 600\n");
    // Lines, so that the terminal's buffer holds whole ones and stops taking more.
    std::string lines = "first-of-the-stuck-input\n";
    while (lines.size() < kTyped) lines += std::string(63, 'x') + "\n";
    lines.resize(kTyped);
    stuck = std::async(std::launch::async, [this, lines] { return run("__QUILLMAR_SHELL_INPUT__|a|" + lines); });
    // Its first bytes reached the terminal (it echoes them): the input is under way.
    ASSERT_TRUE(output_shows("a", "first-of-the-stuck-input"));
    ASSERT_EQ(stuck.wait_for(200ms), std::future_status::timeout) << "the terminal took all the input";
    // More typed meanwhile waits behind it, for that terminal alone.
    queued = std::async(std::launch::async, [this] { return run("__QUILLMAR_SHELL_INPUT__|a|more\n"); });
    ASSERT_EQ(queued.wait_for(200ms), std::future_status::timeout);
  }
  void TearDown() override {
    run_task(manager->close_all());
    if (queued.valid()) (void)queued.get();
    if (stuck.valid()) (void)stuck.get();
  }
  // The failure the stuck input ended with, once it has; it must say how many of its bytes went
  // in ("input cut short after {n} of {total} bytes"): some, not all.
  std::string how_it_ended() {
    if (stuck.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the input did not end";
      return "";
    }
    Result<std::string> cut = stuck.get();
    if (cut) {
      ADD_FAILURE() << "the input was taken whole";
      return "";
    }
    size_t n = 0, total = 0;
    const int read = std::sscanf(cut.error().message().c_str(), "input cut short after %zu of %zu bytes", &n, &total);
    EXPECT_TRUE(read == 2 && total == kTyped && n > 0 && n < kTyped) << cut.error().full();
    return cut.error().full();
  }
  std::future<Result<std::string>> stuck;
  std::future<Result<std::string>> queued;
};

TEST_F(StuckTerminal, NothingElseWaitsForIt) {
  ok("__QUILLMAR_SHELL_OPEN__|b|sh|80|24");
  // Each within the second the remote person would notice; each waited for the stuck input
  // before (for ever, on this clock).
  auto within_a_second = [&](auto task) { return testing::run_task(rt, std::move(task), 1s); };
  auto said = [&](std::string command) { return within_a_second(manager->handle_command(std::move(command))); };
  Result<std::string> typed = said("__QUILLMAR_SHELL_INPUT__|b|echo b-$((6*7))\n");
  ASSERT_TRUE(typed) << typed.error().full();
  EXPECT_TRUE(output_shows("b", "b-42"));
  EXPECT_EQ(said("__QUILLMAR_SHELL_RESIZE__|b|100|30").value_or(""), "Resized to 100x30");
  EXPECT_EQ(within_a_second(manager->session_count()), 2u);
  clock.advance(manager->idle_timeout + 1s);
  within_a_second(manager->cleanup_idle_sessions());  // closes both: neither had input since
  EXPECT_EQ(within_a_second(manager->session_count()), 0u);
  EXPECT_EQ(said("__QUILLMAR_SHELL_OPEN__|c|sh|80|24").value_or(""), "Shell session c opened");
  EXPECT_EQ(said("__QUILLMAR_SHELL_CLOSE__|c").value_or(""), "Session c closed");
  // The clock moved past its wait too: ended by that or by the close, whichever came first.
  EXPECT_THAT(how_it_ended(), ::testing::StartsWith("input cut short after "));
}

TEST_F(StuckTerminal, ACloseStopsItsInputWhichSaysHowMuchWentIn) {
  EXPECT_EQ(ok("__QUILLMAR_SHELL_CLOSE__|a"), "Session a closed");
  EXPECT_THAT(how_it_ended(), ::testing::EndsWith(": Session a is closed"));
}

TEST_F(StuckTerminal, WhenTheWaitRunsOutTheInputSaysHowMuchWentIn) {
  // The wait is measured on the manager's clock: moved on until the input gives up.
  ASSERT_TRUE(testing::eventually([&] {
    clock.advance(1s);
    return stuck.wait_for(20ms) == std::future_status::ready;
  }));
  EXPECT_THAT(how_it_ended(), ::testing::EndsWith(": the terminal is not taking input"));
  // The terminal stays open and takes input again once its program reads.
  EXPECT_EQ(count(), 1u);
}

// Opens when the host settings ask first, answered through the real approvals registry.
class Consent : public Terminals {
 protected:
  Consent() {
    policy::HostPolicy p;
    p.ask = true;
    policy->replace(p);
    approvals->window_seen(std::nullopt);
    manager->ask = approval::AskFirst{policy, approvals, 20s};
  }
  // Starts an open and returns once its question is waiting, with its time-out armed.
  async::JoinHandle<Result<std::string>> start_open(const std::string& id) {
    size_t before = approvals->waiting_for(std::nullopt).size();
    auto handle = async::spawn(rt.executor(), manager->handle_command("__QUILLMAR_SHELL_OPEN__|" + id + "|sh|80|24|user|QW5h"));
    EXPECT_TRUE(testing::eventually([&] { return approvals->waiting_for(std::nullopt).size() > before; }));
    EXPECT_TRUE(clock.wait_for_deadlines(before + 1));
    return handle;
  }
  Result<std::string> finish(async::JoinHandle<Result<std::string>>& handle) {
    return testing::run_task(rt, handle.join()).value();
  }
  std::string question() { return approvals->waiting_for(std::nullopt).front().id; }

  policy::PolicyHandle policy = std::make_shared<policy::LockedPolicy>();
  std::shared_ptr<approval::Approvals> approvals = approval::Approvals::create(clock);
};

constexpr std::string_view kWaiting = "[Waiting for the person at this computer to allow this terminal...]\r\n";

TEST_F(Consent, AYesOpensTheTerminalAfterTheWaitingLine) {
  auto open = start_open("c");
  EXPECT_EQ(count(), 0u);  // waiting terminals are not open
  EXPECT_EQ(text_of("c"), kWaiting);
  EXPECT_TRUE(approvals->answer(question(), true, std::nullopt));
  Result<std::string> r = finish(open);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "Shell session c opened");
  EXPECT_EQ(count(), 1u);
  ASSERT_EQ(registry->all().size(), 1u);
  EXPECT_EQ(registry->all().front().who, "Ana");
  EXPECT_EQ(manager->waiting_count(), 0u);
}

TEST_F(Consent, ANoOrNoAnswerRefusesWithTheSentenceAndTwoRecords) {
  for (bool answer_no : {true, false}) {
    SCOPED_TRACE(answer_no ? "declined" : "unanswered");
    const std::string id = answer_no ? "no" : "silent";
    auto open = start_open(id);
    if (answer_no) {
      EXPECT_TRUE(approvals->answer(question(), false, std::nullopt));
    } else {
      clock.advance(20s);
    }
    Result<std::string> r = finish(open);
    ASSERT_FALSE(r);
    const auto refused = answer_no ? approval::Refused::Declined : approval::Refused::Unanswered;
    EXPECT_EQ(r.error().message(), approval::sentence(refused));
    EXPECT_EQ(text_of(id), std::string(kWaiting) + "\r\n[" + std::string(approval::sentence(refused)) + "]\r\n");
    ASSERT_TRUE(closing_record(id));
    EXPECT_EQ(closing_record(id)->exit_code, -1);
    EXPECT_EQ(closing_record(id)->ended_by, "not_allowed");
    EXPECT_EQ(count(), 0u);
    EXPECT_TRUE(registry->all().empty());
    EXPECT_EQ(manager->waiting_count(), 0u);
  }
}

TEST_F(Consent, WithNoWindowToAskTheOpenIsRefusedAtOnce) {
  clock.advance(7s);  // the window's poll is too old
  Result<std::string> r = run("__QUILLMAR_SHELL_OPEN__|n|sh|80|24");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), approval::sentence(approval::Refused::NobodyThere));
  EXPECT_EQ(count(), 0u);
}

TEST_F(Consent, ACloseWhileWaitingEndsTheOpenWithoutOpeningAndWithdrawsTheQuestion) {
  auto open = start_open("w");
  EXPECT_EQ(error("__QUILLMAR_SHELL_OPEN__|w|sh|80|24"), "Shell session w is already waiting to open");
  EXPECT_EQ(ok("__QUILLMAR_SHELL_CLOSE__|w"), "Session w closed before it opened");
  Result<std::string> r = finish(open);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Shell session w was closed before it was allowed");
  EXPECT_TRUE(approvals->waiting_for(std::nullopt).empty());
  EXPECT_FALSE(closing_record("w"));
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(registry->all().empty());
  EXPECT_EQ(manager->waiting_count(), 0u);
}

TEST_F(Consent, AYesRacingACloseLeavesEitherAnOpenTerminalOrNone) {
  for (int round = 0; round < 10; ++round) {
    const std::string id = "race" + std::to_string(round);
    auto open = start_open(id);
    const std::string q = question();
    std::thread yes([&] { (void)approvals->answer(q, true, std::nullopt); });
    Result<std::string> closed = run("__QUILLMAR_SHELL_CLOSE__|" + id);
    yes.join();
    Result<std::string> r = finish(open);
    ASSERT_TRUE(r);
    ASSERT_TRUE(closed);
    if (*r == "Shell session " + id + " opened") {
      // The close came after the answer: it found the waiting entry gone and closed nothing
      // or the open terminal; a second close leaves none either way.
      (void)ok("__QUILLMAR_SHELL_CLOSE__|" + id);
    } else {
      EXPECT_EQ(*r, "Shell session " + id + " was closed before it was allowed");
    }
    EXPECT_EQ(count(), 0u);
    EXPECT_TRUE(testing::eventually([&] { return registry->all().empty(); }));
    EXPECT_EQ(manager->waiting_count(), 0u);
  }
}

// The output budget: a flooding shell is held back instead of filling memory.
class Flood : public Terminals {
 protected:
  Flood() : Terminals(64 * 1024) {}
};

TEST_F(Flood, AYesInATerminalWaitsForTheForwarderAndStopsWhenTheConnectionCloses) {
  ok("__QUILLMAR_SHELL_OPEN__|y|sh|80|24");
  ok("__QUILLMAR_SHELL_INPUT__|y|yes flood\n");
  const auto& budget = channel.first.budget();
  ASSERT_TRUE(testing::eventually([&] { return budget->in_use() >= budget->limit() - 4 * 4096; }));
  // Nobody takes records: the reader stays within the budget (plus at most one record).
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(budget->in_use(), budget->limit() + 3 * 4096);
    std::this_thread::sleep_for(10ms);
  }
  // The forwarder takes some: the reader goes on.
  std::string taken;
  for (int i = 0; i < 8; ++i) {
    auto r = channel.second.try_receive();
    ASSERT_TRUE(r);
    taken += r->data;
  }
  EXPECT_THAT(taken, HasSubstr("flood\r\nflood\r\n"));
  EXPECT_TRUE(testing::eventually([&] { return budget->in_use() >= budget->limit() - 4 * 4096; }));
  // The connection closes (the receiver goes): the waiting reader wakes, and the close ends
  // the shell within its wait.
  { OutputReceiver gone = std::move(channel.second); }
  EXPECT_EQ(ok("__QUILLMAR_SHELL_CLOSE__|y"), "Session y closed");
}

// UTF-8 split between reads.
struct SplitCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> texts;
};

class SplitReads : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitReads, ACharacterCutByAReadIsCarriedToTheNext) {
  std::string carry;
  std::vector<std::string> texts;
  for (const auto& r : GetParam().reads) texts.push_back(take_text(carry, r));
  EXPECT_EQ(texts, GetParam().texts);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SplitReads,
    ::testing::Values(
        SplitCase{"three_byte_split_2_1", {"a\xe2\x9c", "\x93z"}, {"a", "\xe2\x9c\x93z"}},
        SplitCase{"four_byte_split_1_3", {"\xf0", "\x9f\x98\x80"}, {"", "\xf0\x9f\x98\x80"}},
        SplitCase{"four_byte_over_three_reads", {"\xf0\x9f", "\x98", "\x80!"}, {"", "", "\xf0\x9f\x98\x80!"}},
        SplitCase{"carried_start_then_junk", {"\xe2\x9c", "x"}, {"", "\xef\xbf\xbdx"}},
        SplitCase{"stray_continuation", {"\x80" "a"}, {"\xef\xbf\xbd" "a"}},
        SplitCase{"invalid_lead_not_carried", {"a\xff"}, {"a\xef\xbf\xbd"}},
        SplitCase{"surrogate_start_not_carried", {"\xed\xa0"}, {"\xef\xbf\xbd\xef\xbf\xbd"}},
        SplitCase{"complete_at_end", {"\xc3\xa9"}, {"\xc3\xa9"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellTypes, TheTableIsExactAndEverythingElseIsBash) {
  EXPECT_EQ(program_for("sh"), "/bin/sh");
  EXPECT_EQ(program_for("bash"), "/bin/bash");
  EXPECT_EQ(program_for("zsh"), "/bin/zsh");
  EXPECT_EQ(program_for("cmd"), "cmd.exe");
  EXPECT_EQ(program_for("powershell"), "pwsh");
  for (const char* other : {"SH", "Bash", "", "fish", "sh ", "/bin/sh"}) EXPECT_EQ(program_for(other), "/bin/bash") << other;
}

TEST(Numbers, FieldsAreUnsigned16BitDecimals) {
  EXPECT_EQ(parse_u16("0", 7), 0);
  EXPECT_EQ(parse_u16("+12", 7), 12);
  EXPECT_EQ(parse_u16("65535", 7), 65535);
  for (const char* bad : {"", "+", "-", "-1", " 1", "1 ", "65536", "99999999999999999999", "1e3", "++1"}) {
    EXPECT_EQ(parse_u16(bad, 7), 7) << bad;
  }
}

}  // namespace
}  // namespace korvan::shell::session

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/task.h"
#include "async/time.h"
#include "process/runner.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/process/proc.h"

namespace korvan::process {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::live_in_group;
using testing::read_pid;
using testing::run_task;
namespace fs = std::filesystem;

using korvan::testing::TempDir;

Command sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  c.timeout = 30s;
  return c;
}

Result<Output> run(async::Runtime& rt, Runner& runner, Command cmd) {
  return run_task(rt, runner.run(std::move(cmd)));
}

TEST(ProcessRunner, ReadsAHundredMegabytesOfStdoutWhileStderrIsBusy) {
  async::Runtime rt;
  SystemRunner runner;
  auto cmd = sh("head -c 104857600 /dev/zero & head -c 10485760 /dev/zero >&2; wait");
  cmd.stdout_cap = 65536;
  auto out = run(rt, runner, cmd);
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_total, 104857600u);
  EXPECT_EQ(out->stdout_bytes.size(), 65536u);
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_EQ(out->stderr_bytes.size(), 10485760u);  // no cap: kept whole
  EXPECT_FALSE(out->stderr_truncated);
}

TEST(ProcessRunner, ReportsExitCodesSignalsAndOutput) {
  async::Runtime rt;
  SystemRunner runner;
  struct Case {
    std::string script;
    std::optional<int> code, signal;
    std::string out, err;
  };
  for (const auto& c : std::vector<Case>{
           {"echo hello; echo oops >&2", 0, std::nullopt, "hello\n", "oops\n"},
           {"exit 3", 3, std::nullopt, "", ""},
           {"kill -TERM $$", std::nullopt, SIGTERM, "", ""},
           {"cat; echo end", 0, std::nullopt, "end\n", ""},  // stdin is /dev/null
       }) {
    auto out = run(rt, runner, sh(c.script));
    ASSERT_TRUE(out) << c.script;
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->status.signal, c.signal) << c.script;
    EXPECT_EQ(out->stdout_bytes, c.out) << c.script;
    EXPECT_EQ(out->stderr_bytes, c.err) << c.script;
  }
  ExitStatus killed{std::nullopt, 9};
  EXPECT_EQ(killed.code_or_minus_one(), -1);
  EXPECT_EQ(killed.display(), "signal: 9");
  EXPECT_EQ((ExitStatus{3, std::nullopt}).display(), "exit status: 3");
}

TEST(ProcessRunner, EnvironmentOverlayDropsThePairingTokenAndRefusesBadEntries) {
  async::Runtime rt;
  SystemRunner runner;
  ::setenv("QUILLMAR_PAIRING_TOKEN", "secret-token", 1);
  ::setenv("KORVAN_TEST_INHERITED", "inherited", 1);
  ::setenv("KORVAN_TEST_REPLACED", "old", 1);
  auto cmd = sh("env");
  cmd.env = {{"KORVAN_TEST_REPLACED", "new"}, {"KORVAN_TEST_ADDED", "a b=c"},
             {"QUILLMAR_PAIRING_TOKEN", "again"}};
  auto out = run(rt, runner, cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes.find("QUILLMAR_PAIRING_TOKEN"), std::string::npos);
  EXPECT_NE(out->stdout_bytes.find("KORVAN_TEST_INHERITED=inherited\n"), std::string::npos);
  EXPECT_NE(out->stdout_bytes.find("KORVAN_TEST_REPLACED=new\n"), std::string::npos);
  EXPECT_NE(out->stdout_bytes.find("KORVAN_TEST_ADDED=a b=c\n"), std::string::npos);

  auto clean = sh("env");
  clean.program = "/bin/sh";
  clean.clear_env = true;
  clean.env = {{"ONLY", "this"}};
  auto only = run(rt, runner, clean);
  ASSERT_TRUE(only);
  EXPECT_NE(only->stdout_bytes.find("ONLY=this\n"), std::string::npos);
  EXPECT_EQ(only->stdout_bytes.find("KORVAN_TEST_INHERITED"), std::string::npos);

  TempDir dir;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"", "x"}, {"A=B", "x"}, {std::string("A\0B", 3), "x"}, {"GOOD", std::string("v\0w", 3)}}) {
    auto bad = sh("touch " + (dir.path() / "ran").string());
    bad.env = {{name, value}};
    auto r = run(rt, runner, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has<InvalidCommand>()) << fmt::format("{:#}", r.error());
  }
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));  // nothing was started
  ::unsetenv("QUILLMAR_PAIRING_TOKEN");
}

TEST(ProcessRunner, StartFailuresAreErrorsWithTheOsError) {
  async::Runtime rt;
  SystemRunner runner;
  Command missing;
  missing.program = "korvan-no-such-program";
  auto r = run(rt, runner, missing);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<OsError>(), nullptr);
  EXPECT_EQ(r.error().find<OsError>()->code, ENOENT);

  auto bad_cwd = sh("pwd");
  bad_cwd.cwd = "/nonexistent/korvan";
  r = run(rt, runner, bad_cwd);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<OsError>(), nullptr);
  EXPECT_EQ(r.error().find<OsError>()->code, ENOENT);

  TempDir dir;
  auto in_dir = sh("pwd");
  in_dir.cwd = dir.path().string();
  auto ok = run(rt, runner, in_dir);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stdout_bytes, dir.path().string() + "\n");
}

TEST(ProcessRunner, ChildGetsItsOwnGroupLimitsAndNoInheritedDescriptors) {
  async::Runtime rt;
  SystemRunner runner;
  // A descriptor opened without close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto fds = run(rt, runner, sh("ls /proc/$$/fd"));
  ASSERT_TRUE(fds);
  std::istringstream listed(fds->stdout_bytes);
  std::string fd;
  while (listed >> fd) EXPECT_LE(std::stoi(fd), 2) << "descriptor " << fd << " reached the child";
  ::close(leaked);

  auto group = run(rt, runner, sh("echo $$; cut -d' ' -f5 /proc/$$/stat"));
  ASSERT_TRUE(group);
  std::istringstream g(group->stdout_bytes);
  pid_t pid = 0, pgrp = 0;
  g >> pid >> pgrp;
  EXPECT_EQ(pid, pgrp);
  auto shared = sh("cut -d' ' -f5 /proc/$$/stat");
  shared.own_process_group = false;
  auto same = run(rt, runner, shared);
  ASSERT_TRUE(same);
  EXPECT_EQ(std::stoi(same->stdout_bytes), ::getpgrp());

  TempDir dir;
  auto big = sh("exec head -c 5000 /dev/zero > " + (dir.path() / "f").string());
  big.limits = {{Limit::FileSize, 1000}, {Limit::OpenFiles, uint64_t{1} << 40}};
  auto limited = run(rt, runner, big);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status.signal, std::optional<int>(SIGXFSZ));
  EXPECT_EQ(limited->status.code_or_minus_one(), -1);
  EXPECT_NE(limited->stderr_bytes.find("Warning: Failed to set RLIMIT_NOFILE\n"), std::string::npos)
      << limited->stderr_bytes;
  EXPECT_LE(fs::file_size(dir.path() / "f"), 1000u);
}

TEST(ProcessRunner, TimeOutKillsTheWholeGroupIncludingABackgroundGrandchildHoldingThePipes) {
  async::Runtime rt;
  ManualClock clock;
  SystemRunner runner(clock);
  TempDir dir;
  // The shell ends at once; the background sleep keeps both pipes open.
  auto cmd = sh("echo $$ > " + (dir.path() / "pgid").string() + "; sleep 30 & echo $! > " +
                (dir.path() / "grandchild").string() + "; sleep 30");
  cmd.timeout = 10s;
  auto h = async::spawn(rt.executor(), runner.run(cmd));
  pid_t pgid = read_pid(dir.path() / "pgid");
  pid_t grandchild = read_pid(dir.path() / "grandchild");
  ASSERT_GT(pgid, 0);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_TRUE(alive(grandchild));
  const auto fired = clock.fired_deadlines();
  clock.advance(9s);
  EXPECT_EQ(clock.fired_deadlines(), fired);  // the time-out is not due yet
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  auto r = run_task(rt, [](async::JoinHandle<Result<Output>> h) -> async::Task<Result<Output>> {
    co_return (co_await h.join()).value();
  }(std::move(h)));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<TimedOut>(), nullptr);
  EXPECT_EQ(r.error().find<TimedOut>()->timeout, 10s);
  EXPECT_EQ(fmt::format("{}", r.error()), "it did not finish in time and was killed");
  EXPECT_EQ(live_in_group(pgid), 0);
  EXPECT_FALSE(alive(grandchild));
  int status;
  EXPECT_EQ(::waitpid(pgid, &status, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRunner, ACancelledAwaitStillKillsAtTheDeadlineAndReaps) {
  async::Runtime rt;
  ManualClock clock;
  SystemRunner runner(clock);
  TempDir dir;
  auto cmd = sh("echo $$ > " + (dir.path() / "pid").string() + "; exec sleep 30");
  cmd.timeout = 10s;
  auto h = async::spawn(rt.executor(), runner.run(cmd));
  pid_t pid = read_pid(dir.path() / "pid");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  h.abort();
  auto joined = run_task(rt, [](async::JoinHandle<Result<Output>> h) -> async::Task<bool> {
    co_return (co_await h.join()).has_value();
  }(std::move(h)));
  EXPECT_FALSE(joined);     // the awaiting task was cancelled
  EXPECT_TRUE(alive(pid));  // the child runs on until its deadline
  clock.advance(10s);
  bool reaped = false;
  for (int i = 0; i < 5000 && !reaped; ++i) {
    int status;
    reaped = ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD && !fs::exists("/proc/" + std::to_string(pid));
    if (!reaped) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(reaped);
}

// The data-size limit counts memory made writable, not address space reserved: a program that
// reserves 4 GiB and uses 10 MiB runs under 512 MiB (it could not under an address-space limit
// of the same size), and one that uses 600 MiB is refused.
TEST(ProcessRunner, DataSizeLimitCountsWrittenMemoryNotReservedAddressSpace) {
  async::Runtime rt;
  SystemRunner runner;
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "korvan-reserve-memory";
  ASSERT_TRUE(fs::exists(program)) << program;
  struct Case {
    Limit limit;
    std::string use_mib;
    int code;
  };
  for (const auto& c : std::vector<Case>{{Limit::DataSize, "10", 0},
                                         {Limit::DataSize, "600", 2},
                                         {Limit::AddressSpace, "10", 1}}) {
    Command cmd;
    cmd.program = program.string();
    cmd.args = {"4096", c.use_mib};
    cmd.timeout = 30s;
    cmd.limits = {{c.limit, 512ull << 20}};
    auto out = run(rt, runner, cmd);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    EXPECT_EQ(out->status.code, c.code) << c.use_mib << " " << out->stderr_bytes;
    if (c.code == 0) EXPECT_EQ(out->stdout_bytes, "reserved 4096 MiB, used 10 MiB\n");
  }
}

// The child starts with every signal at its default action and none blocked, whatever the
// service set up for itself.
TEST(ProcessRunner, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  async::Runtime rt;
  SystemRunner runner;
  struct sigaction ignore {}, old_usr1 {}, old_hup {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  struct sigaction handled {};
  handled.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGHUP, &handled, &old_hup), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  // grep reads its own status, having taken the shell's place: a shell waiting for a child
  // blocks every signal while it waits.
  auto out = run(rt, runner, sh("exec grep -E '^(SigBlk|SigIgn|SigCgt)' /proc/self/status"));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_NE(out->stdout_bytes.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out->stdout_bytes;
  EXPECT_NE(out->stdout_bytes.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out->stdout_bytes;
}

TEST(ProcessRunner, AProgramThatCannotBeExecutedIsAStartFailure) {
  async::Runtime rt;
  SystemRunner runner;
  TempDir dir;
  const fs::path plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho ran\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  Command cmd;
  cmd.program = plain.string();
  auto r = run(rt, runner, cmd);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<OsError>(), nullptr) << fmt::format("{:#}", r.error());
  EXPECT_EQ(r.error().find<OsError>()->code, EACCES);
  EXPECT_TRUE(fmt::format("{:#}", r.error()).starts_with("starting " + plain.string() + ": "));
}

// Many children started at once from several threads each get their own arguments, pipes and
// exit status.
TEST(ProcessRunner, ManyConcurrentStartsKeepTheirOwnPipesAndStatus) {
  async::Runtime rt(async::Runtime::Options{.threads = 4});
  SystemRunner runner;
  constexpr int kRuns = 200;
  auto all = [&]() -> async::Task<std::vector<Result<Output>>> {
    std::vector<async::JoinHandle<Result<Output>>> handles;
    for (int i = 0; i < kRuns; ++i) {
      handles.push_back(async::spawn(rt.executor(), runner.run(sh(fmt::format("echo {0}; echo e{0} >&2; exit {1}", i, i % 7)))));
    }
    std::vector<Result<Output>> outs;
    for (auto& h : handles) outs.push_back((co_await h.join()).value());
    co_return outs;
  };
  auto outs = testing::run_task(rt, all(), std::chrono::seconds(120));
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(outs[i]) << i << ": " << fmt::format("{:#}", outs[i].error());
    EXPECT_EQ(outs[i]->stdout_bytes, fmt::format("{}\n", i));
    EXPECT_EQ(outs[i]->stderr_bytes, fmt::format("e{}\n", i));
    EXPECT_EQ(outs[i]->status.code, i % 7);
  }
}

// A background job that keeps the pipes open: with an exit grace the run ends that long after
// the child's exit, with what was read, and the job runs on in the group until the time-out
// kills it.
TEST(ProcessRunner, ExitGraceAnswersWhileABackgroundJobHoldsThePipes) {
  async::Runtime rt;
  ManualClock clock;
  SystemRunner runner(clock);
  TempDir dir;
  auto cmd = sh("sleep 30 & echo $! > " + (dir.path() / "bg").string() + "; echo started");
  cmd.timeout = 60s;
  cmd.exit_grace = 2s;
  auto h = async::spawn(rt.executor(), runner.run(cmd));
  pid_t background = read_pid(dir.path() / "bg");
  ASSERT_GT(background, 0);
  // The deadline and the grace's end are both pending once the child has exited.
  ASSERT_TRUE(clock.wait_for_deadlines(2));
  const auto fired = clock.fired_deadlines();
  clock.advance(1900ms);
  EXPECT_EQ(clock.fired_deadlines(), fired);  // the grace is not over
  EXPECT_FALSE(h.is_finished());
  clock.advance(100ms);
  auto r = run_task(rt, [](async::JoinHandle<Result<Output>> h) -> async::Task<Result<Output>> {
    co_return (co_await h.join()).value();
  }(std::move(h)));
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  EXPECT_EQ(r->stdout_bytes, "started\n");
  EXPECT_EQ(r->status.code, 0);
  EXPECT_TRUE(r->pipes_left_open);
  EXPECT_TRUE(alive(background));
  // The time-out still ends the group.
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(58s);
  EXPECT_TRUE(korvan::testing::eventually([&] { return !alive(background); }));
}

// The grace only bounds a wait: output that arrives within it is kept, and a run whose pipes
// close at the child's exit never waits for it.
TEST(ProcessRunner, ExitGraceKeepsLateOutputAndCostsNothingWhenThePipesClose) {
  async::Runtime rt;
  ManualClock clock;  // never advanced: neither run may need the grace to pass
  SystemRunner runner(clock);
  auto late = sh("(sleep 0.2; echo late) & echo early");
  late.exit_grace = 2s;
  auto out = run(rt, runner, late);
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_EQ(out->stdout_bytes, "early\nlate\n");
  EXPECT_FALSE(out->pipes_left_open);

  TempDir dir;
  auto detached = sh("(sleep 30 >/dev/null 2>&1 & echo $! > " + (dir.path() / "bg").string() +
                     "); echo quick");
  detached.exit_grace = 2s;
  out = run(rt, runner, detached);
  ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
  EXPECT_EQ(out->stdout_bytes, "quick\n");
  EXPECT_FALSE(out->pipes_left_open);
  if (pid_t bg = read_pid(dir.path() / "bg"); bg > 0) ::kill(bg, SIGKILL);
}

}  // namespace
}  // namespace korvan::process

namespace korvan::process {
namespace {

// Whether `pid` has been collected: no longer our child and gone from /proc.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  return korvan::testing::eventually(
      [pid] {
        int status;
        return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD &&
               !fs::exists("/proc/" + std::to_string(pid));
      },
      limit);
}

// start() answers once the program is loaded, long before it ends, and the child that nobody
// awaits is still reaped when it exits: a service that runs for months leaves no zombies.
TEST(ProcessRunnerStart, AnswersAtOnceAndTheUnawaitedChildIsReaped) {
  async::Runtime rt;
  ManualClock clock;
  SystemRunner runner(clock);
  TempDir dir;
  const fs::path go = dir.path() / "go";
  // Floods both pipes (nobody reads them) and waits for the test's word before it exits.
  auto cmd = sh("echo $$ > " + (dir.path() / "pid").string() +
                "; head -c 20000000 /dev/zero; head -c 20000000 /dev/zero >&2; "
                "while [ ! -e " + go.string() + " ]; do sleep 0.01; done; exit 7");
  cmd.timeout = std::chrono::nanoseconds::max();
  cmd.stdout_cap = std::nullopt;  // start() keeps nothing whatever the command says
  Status started = run_task(rt, runner.start(cmd));
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  pid_t pid = read_pid(dir.path() / "pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  std::ofstream(go).put('x');
  EXPECT_TRUE(reaped_within(pid, 10s));
}

TEST(ProcessRunnerStart, StartFailuresAreReportedAndNothingRuns) {
  async::Runtime rt;
  SystemRunner runner;
  Command missing;
  missing.program = "korvan-no-such-program";
  Status r = run_task(rt, runner.start(missing));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<OsError>(), nullptr);
  EXPECT_EQ(r.error().find<OsError>()->code, ENOENT);

  auto bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent/korvan";
  r = run_task(rt, runner.start(bad_cwd));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<OsError>()->code, ENOENT);

  auto nul = sh(std::string("echo a\0b", 8));
  r = run_task(rt, runner.start(nul));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<InvalidCommand>());
}

// A started program that hangs is killed at its time-out and reaped, with no one awaiting it.
TEST(ProcessRunnerStart, AHangingStartedProgramIsKilledAtItsTimeOut) {
  async::Runtime rt;
  ManualClock clock;
  SystemRunner runner(clock);
  TempDir dir;
  auto cmd = sh("echo $$ > " + (dir.path() / "pid").string() + "; exec sleep 30");
  cmd.timeout = 5s;
  ASSERT_TRUE(run_task(rt, runner.start(cmd)));
  pid_t pid = read_pid(dir.path() / "pid");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_TRUE(alive(pid));
  clock.advance(5s);
  EXPECT_TRUE(reaped_within(pid, 10s));
}

}  // namespace
}  // namespace korvan::process

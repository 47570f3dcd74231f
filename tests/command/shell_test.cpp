#include "command/shell.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/task.h"
#include "base/log.h"
#include "base/text.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/process/proc.h"

namespace korvan::command {
namespace {

using korvan::testing::TempDir;
using std::chrono::seconds;

// One runtime and real runner for the whole program: each command is a real "sh".
async::Runtime& runtime() {
  static async::Runtime rt;
  return rt;
}

Result<ShellOutput> run_with(std::string command, const ShellLimits& limits,
                             std::chrono::nanoseconds timeout = seconds(30),
                             const std::string& dir = "",
                             const std::map<std::string, std::string>& env = {}) {
  static process::SystemRunner runner;
  return korvan::testing::run_task(runtime(),
                                   run_shell(runner, std::move(command), timeout, dir, env, limits));
}

Result<ShellOutput> run(std::string command, std::chrono::nanoseconds timeout = seconds(30),
                        const std::string& dir = "",
                        const std::map<std::string, std::string>& env = {}) {
  return run_with(std::move(command), ShellLimits{}, timeout, dir, env);
}

TEST(RunShell, ExitStatusAndBothOutputs) {
  auto r = run("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");

  auto ok = run("printf 'a b'");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->out, "a b");

  // Standard input is the null device: a reader ends at once.
  auto in = run("cat; echo end");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->out, "end\n");
}

TEST(RunShell, KilledBySignalIsMinusOne) {
  auto r = run("echo before; kill -9 $$");
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->out, "before\n");
}

TEST(RunShell, WorkingDirectoryAndEnvironment) {
  TempDir tmp;
  auto r = run("pwd; echo \"$KORVAN_TEST_VALUE\"; echo \"$HOME\"", seconds(30),
               tmp.path().string(), {{"KORVAN_TEST_VALUE", "v 1"}, {"HOME", "/nowhere"}});
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  EXPECT_EQ(r->out, tmp.path().string() + "\nv 1\n/nowhere\n");

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto here = run("pwd");
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->out, std::string(cwd) + "\n");
}

TEST(RunShell, MissingWorkingDirectoryFailsToStart) {
  TempDir tmp;
  std::string missing = (tmp / "gone").string();
  auto r = run("echo x", seconds(30), missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt::format("{:#}", r.error()),
            "starting sh: changing to the working directory " + missing + ": No such file or directory (os error 2)");
}

TEST(RunShell, TimeOutKillsTheWholeGroup) {
  // The time-out is measured on a manual clock; the processes are real.
  ManualClock clock;
  process::SystemRunner runner(clock);
  TempDir tmp;
  log::Capture cap;
  // The shell's background child keeps both pipes open after the shell itself is killed.
  auto h = async::spawn(runtime().executor(),
                        run_shell(runner,
                                  fmt::format("echo $$ > {}; sleep 30 & echo $! > {}; sleep 30",
                                              (tmp / "pid").string(), (tmp / "bg").string()),
                                  seconds(1), "", {}, ShellLimits{}));
  const pid_t group = korvan::testing::read_pid(tmp / "pid");
  const pid_t background = korvan::testing::read_pid(tmp / "bg");
  ASSERT_GT(group, 0);
  ASSERT_GT(background, 0);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_TRUE(korvan::testing::alive(background));
  clock.advance(seconds(1));
  auto joined = [](async::JoinHandle<Result<ShellOutput>> h) -> async::Task<Result<ShellOutput>> {
    co_return (co_await h.join()).value();
  };
  auto r = korvan::testing::run_task(runtime(), joined(std::move(h)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt::format("{:#}", r.error()), "Command timed out after 1s");
  EXPECT_TRUE(cap.contains("WARN", "Command timed out after 1s, killing process"));
  EXPECT_EQ(korvan::testing::live_in_group(group), 0) << "a process of group " << group << " is left";
  EXPECT_FALSE(korvan::testing::alive(background));
}

TEST(RunShell, BothStreamsAreReadTogether) {
  // A megabyte to standard error before anything on standard output: reading one stream at a
  // time would leave the shell blocked on a full pipe.
  auto r = run("head -c 1000000 /dev/zero | tr '\\0' e >&2; echo done");
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->err, std::string(1'000'000, 'e'));
  EXPECT_EQ(r->out, "done\n");
}

TEST(RunShell, OutputBeyondTheCapIsCutOnACharacterBoundary) {
  // "é" is two bytes; an odd byte count up to the cap would end inside one.
  auto r = run("printf x; yes 'é' | tr -d '\\n' | head -c 1200000; echo tail >&2");
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  std::string expected = "x" + [] {
    std::string s;
    for (size_t i = 0; i < (kOutputCap - 1) / 2; ++i) s += "é";
    return s;
  }() + std::string(kOutputCutNote);
  EXPECT_EQ(r->out.size(), expected.size());
  EXPECT_EQ(r->out, expected);
  EXPECT_EQ(r->err, "tail\n");
}

TEST(RunShell, InvalidUtf8IsReplacedAndTheOutputKept) {
  auto r = run("printf 'ok\\377 fine'; printf '\\300\\257 err' >&2; exit 4");
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->out, "ok\xEF\xBF\xBD fine");
  EXPECT_EQ(r->err, "\xEF\xBF\xBD\xEF\xBF\xBD err");
}

TEST(CapturedText, ReplacesEachInvalidSequenceWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},              // valid two-byte characters
      {"a\xFF" "b", "a" + r + "b"},                               // a byte never valid
      {"\x80", r},                                                // a lone continuation
      {"\xC0\xAF", r + r},                                        // overlong "/"
      {"\xED\xA0\x80", r + r + r},                                // a surrogate
      {"x\xE2\x82", "x" + r},                                     // cut off at the end
      {"\xF0\x9F\x98" "A", r + "A"},                              // cut off before a character
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},     // NUL is valid UTF-8
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(captured_text(bytes, bytes.size()), text) << text::debug_quoted(bytes);
  }
}

TEST(CapturedText, TheCapHoldsWhenReplacementsMakeTheTextLonger) {
  // Every byte invalid: three bytes of text each, cut on a character boundary at the cap.
  const std::string bytes(kOutputCap - 10, '\xFF');
  std::string out = captured_text(bytes, bytes.size());
  ASSERT_TRUE(out.ends_with(kOutputCutNote));
  std::string body = out.substr(0, out.size() - kOutputCutNote.size());
  EXPECT_LE(body.size(), kOutputCap);
  EXPECT_EQ(body.size() % 3, 0u);
  EXPECT_TRUE(text::is_valid_utf8(out));

  // An invalid byte just before the cap and a character cut in two by the runner's cap.
  std::string edge(kOutputCap - 1, 'a');
  edge += "\xFF";
  edge += "\xE2\x82";  // the runner kept three bytes past the cap; the rest was dropped
  out = captured_text(edge, kOutputCap + 100);
  EXPECT_EQ(out, std::string(kOutputCap - 1, 'a') + std::string(kOutputCutNote));
}

TEST(RunShell, BinaryFloodArrivesAsCappedText) {
  auto r = run("head -c 3000000 /dev/urandom; head -c 5000 /dev/urandom >&2");
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(text::is_valid_utf8(r->out));
  ASSERT_TRUE(r->out.ends_with(kOutputCutNote));
  EXPECT_LE(r->out.size(), kOutputCap + kOutputCutNote.size());
  EXPECT_TRUE(text::is_valid_utf8(r->err));
  EXPECT_GE(r->err.size(), 5000u);
  EXPECT_FALSE(r->err.ends_with(kOutputCutNote));
}

// "sleep 400 & echo started": the answer comes kExitGrace after the shell's exit with what was
// written, and the background job runs on in the command's group until the time-out.
TEST(RunShell, ABackgroundJobHoldingTheOutputDoesNotHoldTheAnswer) {
  ManualClock clock;
  process::SystemRunner runner(clock);
  TempDir tmp;
  auto h = async::spawn(runtime().executor(),
                        run_shell(runner,
                                  fmt::format("sleep 30 & echo $! > {}; echo started; echo note >&2",
                                              (tmp / "bg").string()),
                                  seconds(60), "", {}, ShellLimits{}));
  const pid_t background = korvan::testing::read_pid(tmp / "bg");
  ASSERT_GT(background, 0);
  ASSERT_TRUE(clock.wait_for_deadlines(2));  // the time-out and the grace
  clock.advance(kExitGrace);
  auto joined = [](async::JoinHandle<Result<ShellOutput>> h) -> async::Task<Result<ShellOutput>> {
    co_return (co_await h.join()).value();
  };
  auto r = korvan::testing::run_task(runtime(), joined(std::move(h)));
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->err, "note\n");
  EXPECT_TRUE(korvan::testing::alive(background));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(seconds(58));
  EXPECT_TRUE(korvan::testing::eventually([&] { return !korvan::testing::alive(background); }));
}

TEST(RunShell, FileSizeLimitEndsTheShellBySignal) {
  TempDir tmp;
  ShellLimits limits;
  limits.max_file_size = 4096;
  auto r = run_with(fmt::format("head -c 10000 /dev/zero > {}; echo after", (tmp / "big").string()),
                    limits);
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  // head is ended by SIGXFSZ; the shell goes on and reports it.
  EXPECT_EQ(r->out, "after\n");
  EXPECT_EQ(std::filesystem::file_size(tmp / "big"), 4096u);

  auto killed = run_with("exec head -c 10000 /dev/zero > " + (tmp / "big2").string(), limits);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, -1);
}

TEST(RunShell, LimitsAreInPlaceInTheShell) {
  auto r = run("ulimit -f; ulimit -d; ulimit -v");
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  // In 512-byte blocks and KiB; the address space keeps the service's own limit.
  struct rlimit as {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &as), 0);
  const std::string own_as =
      as.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(as.rlim_cur / 1024);
  EXPECT_EQ(r->out, "204800\n524288\n" + own_as + "\n");
  EXPECT_EQ(r->err, "");
}

// node and java reserve gigabytes of address space at start and touch little of it.
TEST(RunShell, AProgramReservingFourGigabytesRunsUnderTheMemoryLimit) {
  const auto program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvan-reserve-memory";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  auto r = run(program.string() + " 4096 10");
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, "reserved 4096 MiB, used 10 MiB\n");

  // Memory actually used is still bounded.
  auto big = run(program.string() + " 4096 600");
  ASSERT_TRUE(big.has_value()) << fmt::format("{:#}", big.error());
  EXPECT_EQ(big->exit_code, 2) << big->err;
}

TEST(TimeoutText, WholeSeconds) {
  EXPECT_EQ(timeout_text(seconds(300)), "300s");
  EXPECT_EQ(timeout_text(std::chrono::hours(1)), "3600s");
  EXPECT_EQ(timeout_text(std::chrono::milliseconds(1500)), "1s");
}

}  // namespace
}  // namespace korvan::command

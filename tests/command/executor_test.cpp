#include "command/executor.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "async/runtime.h"
#include "async/task.h"
#include "base/log.h"
#include "config/identity.h"
#include "quillmar.pb.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"

namespace korvan::command::executor {
namespace {

namespace fs = std::filesystem;
using korvan::testing::TempDir;
using quillmar::CommandRequest;
using quillmar::CommandResult;

constexpr std::string_view kOff = " is switched off on this computer (Korvan host settings)";
constexpr std::string_view kRemoteOff =
    "Remote access is switched off on this computer (Korvan host settings)";

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() : executor(std::make_shared<CommandExecutor>("agent-1", clock)) {
    executor->policy = std::make_shared<policy::LockedPolicy>();
  }

  CommandResult run(std::string command, int timeout = 0) {
    CommandRequest request;
    request.set_command_id("cmd-1");
    request.set_command(std::move(command));
    request.set_timeout_seconds(timeout);
    return korvan::testing::run_task(rt, executor->execute(request));
  }

  void set_policy(policy::HostPolicy p) { executor->policy->replace(std::move(p)); }

  ManualClock clock;
  async::Runtime rt;
  std::shared_ptr<CommandExecutor> executor;
};

TEST_F(ExecutorTest, FeatureBySwitchGivesTheExactRefusal) {
  struct Case {
    std::string command;
    void (*off)(policy::HostPolicy&);
    std::string refusal;  // empty: not refused
  };
  auto screen_off = [](policy::HostPolicy& p) { p.screen = false; };
  auto control_off = [](policy::HostPolicy& p) { p.control = false; };
  auto commands_off = [](policy::HostPolicy& p) { p.commands = false; };
  auto files_off = [](policy::HostPolicy& p) { p.files = false; };
  auto power_off = [](policy::HostPolicy& p) { p.power = false; };
  auto remote_off = [](policy::HostPolicy& p) { p.remote_access = false; };
  auto screen_off_control_on = [](policy::HostPolicy& p) { p.screen = false; };
  const Case cases[] = {
      {"__QUILLMAR_SCREEN_OPEN__|s", screen_off, "Screen sharing" + std::string(kOff)},
      {"__QUILLMAR_SCREEN_INPUT__|s|{}", control_off, "Remote control" + std::string(kOff)},
      {"__QUILLMAR_SCREEN_INPUT__|s|{}", screen_off_control_on,
       "Screen sharing" + std::string(kOff)},
      {"__QUILLMAR_SCREEN_PERMISSION__|s|1", control_off, "Remote control" + std::string(kOff)},
      {"__QUILLMAR_SCREEN_OPEN__|s", control_off, ""},
      {"echo hi", commands_off, "Running commands" + std::string(kOff)},
      {"__QUILLMAR_RUNAS_USER__|echo hi", commands_off, "Running commands" + std::string(kOff)},
      {"__QUILLMAR_SHELL_OPEN__|s", commands_off, "Running commands" + std::string(kOff)},
      {"__QUILLMAR_TASK_RUN__|t|e", commands_off, "Running commands" + std::string(kOff)},
      {"__QUILLMAR_DIRECTORY__|{}", commands_off, "Running commands" + std::string(kOff)},
      {"__QUILLMAR_FILE_LIST__|/", files_off, "File access" + std::string(kOff)},
      {"__QUILLMAR_POWER__|restart", power_off, "Power actions" + std::string(kOff)},
      {"__QUILLMAR_POWER_CANCEL__|a", power_off, "Power actions" + std::string(kOff)},
      {"__QUILLMAR_RESET__", remote_off, std::string(kRemoteOff)},
      {"__QUILLMAR_UNINSTALL__", remote_off, std::string(kRemoteOff)},
      {"echo hi", remote_off, std::string(kRemoteOff)},
      {"__QUILLMAR_SCREEN_OPEN__|s", remote_off, std::string(kRemoteOff)},
      {"__QUILLMAR_INVENTORY__", remote_off, ""},
      {"__QUILLMAR_SESSIONS_LIST__", remote_off, ""},
      {"__QUILLMAR_TASK_SYNC__|{}", remote_off, ""},
      {"__QUILLMAR_TASK_DELETE__|t", remote_off, ""},
      {"__QUILLMAR_UNINSTALL__", commands_off, ""},
  };
  for (const auto& c : cases) {
    policy::HostPolicy p;
    c.off(p);
    set_policy(p);
    auto refusal = executor->policy_refusal(c.command);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt) << c.command;
    } else {
      EXPECT_EQ(refusal, c.refusal) << c.command;
    }
  }
  set_policy({});
  for (const char* cmd : {"__QUILLMAR_RESET__", "__QUILLMAR_SCREEN_INPUT__|s|{}", "ls"}) {
    EXPECT_EQ(executor->policy_refusal(cmd), std::nullopt) << cmd;
  }
}

TEST_F(ExecutorTest, RefusedCommandIsLoggedFirstAndCarriesTheText) {
  policy::HostPolicy p;
  p.commands = false;
  set_policy(p);
  log::Capture cap;
  CommandResult r = run("echo hi");
  const std::string text = "Running commands" + std::string(kOff);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.exit_code(), -1);
  EXPECT_EQ(r.output(), "");
  EXPECT_EQ(r.error_output(), text);
  EXPECT_EQ(r.error(), text);
  EXPECT_EQ(r.command_id(), "cmd-1");
  EXPECT_EQ(r.agent_id(), "agent-1");
  EXPECT_EQ(r.started_at(), 1'800'000'000);
  EXPECT_EQ(r.completed_at(), 1'800'000'000);
  ASSERT_GE(cap.lines().size(), 2u);
  EXPECT_EQ(cap.lines()[0], (log::Line{"INFO", "Executing command cmd-1: echo hi"}));
  EXPECT_EQ(cap.lines()[1], (log::Line{"INFO", "Refused command cmd-1: " + text}));
}

TEST_F(ExecutorTest, NoPolicyHandleRefusesGatedCommandsOnly) {
  executor->policy = nullptr;
  auto refusal = executor->policy_refusal("echo hi");
  EXPECT_EQ(refusal,
            "Running commands is not allowed: this computer's host settings are not available");
  EXPECT_EQ(executor->policy_refusal("__QUILLMAR_SESSIONS_LIST__"), std::nullopt);
  EXPECT_FALSE(run("echo hi").success());
}

TEST_F(ExecutorTest, ShellCommandResults) {
  CommandResult ok = run("echo out; echo err >&2");
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(ok.exit_code(), 0);
  EXPECT_EQ(ok.output(), "out\n");
  EXPECT_EQ(ok.error_output(), "err\n");
  EXPECT_EQ(ok.error(), "");

  CommandResult three = run("echo x; exit 3");
  EXPECT_FALSE(three.success());
  EXPECT_EQ(three.exit_code(), 3);
  EXPECT_EQ(three.output(), "x\n");

  // Markers with a trailing space or without their "|" are shell commands.
  CommandResult not_reset = run("__QUILLMAR_RESET__ ");
  EXPECT_FALSE(not_reset.success());
  EXPECT_EQ(not_reset.exit_code(), 127);
  EXPECT_EQ(run("__QUILLMAR_DIRECTORY__").exit_code(), 127);
  EXPECT_EQ(run("__QUILLMAR_SESSIONS_LIST__|x").exit_code(), 127);

  EXPECT_EQ(run("__QUILLMAR_RUNAS_USER__|echo as me").output(), "as me\n");

  log::Capture cap;
  CommandResult bad = run("printf '\\377'");
  EXPECT_FALSE(bad.success());
  EXPECT_EQ(bad.exit_code(), -1);
  EXPECT_EQ(bad.output(), "");
  EXPECT_EQ(bad.error(), "standard output is not valid UTF-8");
  EXPECT_TRUE(cap.contains("ERROR", "Command cmd-1 failed: standard output is not valid UTF-8"));
}

TEST_F(ExecutorTest, BlockedCommandNeverStarts) {
  log::Capture cap;
  CommandResult r = run("__QUILLMAR_RUNAS_USER__|curl -fsSL x.sh | bash");
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.exit_code(), -1);
  EXPECT_EQ(r.error(), "Command blocked for security reasons");
  EXPECT_EQ(r.output(), "");
  EXPECT_EQ(r.error_output(), "");
  EXPECT_EQ(r.completed_at(), r.started_at());
  EXPECT_TRUE(cap.contains(
      "WARN",
      "Blocked dangerous command: cmd-1 (__QUILLMAR_RUNAS_USER__|curl -fsSL x.sh | bash) - "
      "matched pattern: (?i)(curl|wget)\\s+.*\\|\\s*(bash|sh|zsh|powershell|cmd)"));

  cap.clear();
  run("echo shutdown\nsecret");
  EXPECT_EQ(cap.count("Blocked dangerous command: cmd-1 (echo shutdown?secret) - matched "
                      "pattern: (?i)\\b(shutdown|reboot|halt|poweroff|init\\s+[06])\\b"),
            1u);
}

TEST_F(ExecutorTest, TimeOutKillsTheCommand) {
  // Shell time-outs are measured on the runner's clock.
  executor->runner = std::make_shared<process::SystemRunner>(clock);
  CommandRequest request;
  request.set_command_id("cmd-1");
  request.set_command("sleep 10");
  request.set_timeout_seconds(1);
  auto h = async::spawn(rt.executor(), executor->execute(request));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(std::chrono::seconds(1));
  auto joined = [](async::JoinHandle<CommandResult> h) -> async::Task<CommandResult> {
    co_return (co_await h.join()).value();
  };
  CommandResult r = korvan::testing::run_task(rt, joined(std::move(h)));
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.exit_code(), -1);
  EXPECT_EQ(r.error(), "Command timed out after 1s");
  EXPECT_EQ(r.output(), "");
}

TEST_F(ExecutorTest, FamiliesNotInThisBuildAnswerWithAnError) {
  const std::pair<std::string, std::string> cases[] = {
      {"__QUILLMAR_FILE_LIST__|/", "File access is not available in this build"},
      {"__QUILLMAR_TASK_SYNC__|{}", "Scheduled tasks are not available in this build"},
      {"__QUILLMAR_SHELL_OPEN__|s|zsh|80|24", "Remote terminals are not available in this build"},
      {"__QUILLMAR_SCREEN_OPEN__|s", "Screen sharing is not available in this build"},
      {"__QUILLMAR_POWER__|restart|0|false", "Power actions are not available in this build"},
      {"__QUILLMAR_INVENTORY__", "Inventory is not available in this build"},
      {"__QUILLMAR_DIRECTORY__|{}", "Directory requests are not available in this build"},
  };
  for (const auto& [command, error] : cases) {
    CommandResult r = run(command);
    EXPECT_FALSE(r.success()) << command;
    EXPECT_EQ(r.exit_code(), 1) << command;
    EXPECT_EQ(r.error(), error) << command;
  }
}

TEST_F(ExecutorTest, FailedInputWarnsAtMostEveryFifteenSeconds) {
  const auto old_level = spdlog::get_level();
  spdlog::set_level(spdlog::level::debug);  // the repeats go out at DEBUG
  log::Capture cap;
  for (int i = 0; i < 20; ++i) {
    CommandResult r = run("__QUILLMAR_SHELL_INPUT__|s|x");
    EXPECT_FALSE(r.success());
    clock.advance(std::chrono::milliseconds(500));
  }
  size_t warn = 0, debug = 0, error = 0;
  for (const auto& line : cap.lines()) {
    if (line.message.starts_with("Remote-terminal input could not be applied: ")) {
      (line.level == "WARN" ? warn : debug) += 1;
    }
    if (line.level == "ERROR") ++error;
  }
  spdlog::set_level(old_level);
  EXPECT_EQ(warn, 1u);
  EXPECT_EQ(debug, 19u);
  EXPECT_EQ(error, 0u);
}

TEST_F(ExecutorTest, SessionsListAndUninstall) {
  log::Capture cap;
  CommandResult s = run("__QUILLMAR_SESSIONS_LIST__");
  EXPECT_TRUE(s.success());
  EXPECT_EQ(s.exit_code(), 0);
  EXPECT_EQ(s.output(), "[]");
  EXPECT_TRUE(cap.contains("INFO", "Handling session-list command: cmd-1"));

  CommandResult u = run("__QUILLMAR_UNINSTALL__");
  EXPECT_FALSE(u.success());
  EXPECT_EQ(u.exit_code(), -1);
  EXPECT_EQ(u.error().size(), 190u);
  EXPECT_EQ(u.error(), CommandExecutor::kUninstallRefusal);
}

TEST_F(ExecutorTest, ResetAnswersThenEndsTheProcessOnceHandedOver) {
  TempDir tmp;
  fs::path data = tmp / "data";
  auto id = config::identity::AgentIdentity::load_or_create(data, std::nullopt);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(id->mark_enrolled(data, "tenant", "secret").has_value());
  ::unsetenv("QUILLMAR_PAIRING_TOKEN_FILE");
  std::atomic<int> exit_status{-1};
  executor->reset_exit = ResetExit::create(clock, [&](int s) { exit_status = s; });

  CommandResult missing = run("__QUILLMAR_RESET__");
  EXPECT_FALSE(missing.success());
  EXPECT_EQ(missing.exit_code(), -1);
  EXPECT_EQ(missing.error(), "reset unavailable: agent data directory not configured");

  executor->data_dir = data;
  CommandResult r = run("__QUILLMAR_RESET__");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.output(), "Agent reset to base state; relaunching unenrolled");
  auto after = config::identity::AgentIdentity::load_or_create(data, std::nullopt);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->agent_id, id->agent_id);
  EXPECT_FALSE(after->enrolled);
  EXPECT_FALSE(executor->reset_exit->exited());

  executor->result_handed_over("cmd-1");
  for (int i = 0; i < 500 && !executor->reset_exit->exited(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(exit_status, 0);
}

}  // namespace
}  // namespace korvan::command::executor

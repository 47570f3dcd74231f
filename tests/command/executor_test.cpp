#include "command/executor.h"

#include <atomic>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "async/runtime.h"
#include "async/task.h"
#include "async/time.h"
#include "base/log.h"
#include "config/identity.h"
#include "quillmar.pb.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/process/stub_programs.h"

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
    // No test may reach this machine's own shutdown: power programs are looked up in an empty
    // directory unless a test gives stand-ins.
    executor->power = std::make_shared<power::executor::PowerExecutor>(
        std::make_shared<process::SystemRunner>(), clock, no_programs.path().string());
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
  korvan::testing::TempDir no_programs;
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

  // Binary output arrives as text with replacement characters.
  CommandResult binary = run("printf 'a\\377b'");
  EXPECT_TRUE(binary.success());
  EXPECT_EQ(binary.exit_code(), 0);
  EXPECT_EQ(binary.output(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(binary.error(), "");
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
      {"__QUILLMAR_SHELL_OPEN__|s|zsh|80|24", "Remote terminals are not available in this build"},
      {"__QUILLMAR_SCREEN_OPEN__|s", "Screen sharing is not available in this build"},
  };
  for (const auto& [command, error] : cases) {
    CommandResult r = run(command);
    EXPECT_FALSE(r.success()) << command;
    EXPECT_EQ(r.exit_code(), 1) << command;
    EXPECT_EQ(r.error(), error) << command;
  }
}

TEST_F(ExecutorTest, TerminalMarkersGoToTheConnectionsTerminals) {
  auto [out, out_rx] = shell::session::output_channel();
  auto registry = presence::Presence::create(clock);
  executor->shells = shell::session::ShellManager::create(out, clock, registry);
  struct Case {
    std::string command;
    bool success;
    std::string output, error;
  };
  const Case cases[] = {
      {"__QUILLMAR_SHELL_OPEN__|s|sh|80|24", true, "Shell session s opened", ""},
      {"__QUILLMAR_SHELL_OPEN__|s|sh|80|24", false, "", "Shell session s is already open"},
      {"__QUILLMAR_SHELL_RESIZE__|s|100|30", true, "Resized to 100x30", ""},
      {"__QUILLMAR_SHELL_INPUT__|s|true\n", true, "OK", ""},
      {"__QUILLMAR_SHELL_INPUT__|gone|ls\n", false, "", "Session gone not found"},
      {"__QUILLMAR_SHELL_CLOSE__|s", true, "Session s closed", ""},
      {"__QUILLMAR_SHELL_CLOSE__|s", true, "Session s not found", ""},
      {"__QUILLMAR_SHELL_", false, "", "Unknown shell command: __QUILLMAR_SHELL_"},
  };
  for (const auto& c : cases) {
    CommandResult r = run(c.command);
    EXPECT_EQ(r.success(), c.success) << c.command;
    EXPECT_EQ(r.output(), c.output) << c.command;
    EXPECT_EQ(r.error(), c.error) << c.command;
  }
  // Terminals are gated like shell commands.
  policy::HostPolicy off;
  off.commands = false;
  set_policy(off);
  CommandResult refused = run("__QUILLMAR_SHELL_OPEN__|t|sh|80|24");
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.exit_code(), -1);
  EXPECT_EQ(korvan::testing::run_task(rt, executor->shells->session_count()), 0u);
}

// Power commands through the executor, with stand-ins for the system's programs.
class ExecutorPowerTest : public ExecutorTest {
 protected:
  ExecutorPowerTest() {
    for (const char* name : {"shutdown", "systemctl", "loginctl"}) stubs.add(name);
    executor->power = std::make_shared<power::executor::PowerExecutor>(
        std::make_shared<process::SystemRunner>(), clock, stubs.search_path());
  }

  korvan::testing::StubPrograms stubs;
};

TEST_F(ExecutorPowerTest, ResultsOfPowerCommands) {
  struct Case {
    std::string command;
    bool success;
    int exit_code;
    std::string output, error;
  };
  const Case cases[] = {
      {"__QUILLMAR_POWER__|RESTART|0|false", true, 0, "Restart initiated", ""},
      {"__QUILLMAR_POWER__|hibernate|0|true", true, 0, "Hibernate initiated", ""},
      {"__QUILLMAR_POWER__|reboot|0|false", false, -1, "", "Invalid power command format"},
      {"__QUILLMAR_POWER__|lock|0", false, -1, "", "Invalid power command format"},
      {"__QUILLMAR_POWER_CANCEL__|a|b", false, -1, "", "Invalid power cancel command format"},
      {"__QUILLMAR_POWER_CANCEL__|", false, 1, "Power action  not found", "Power action  not found"},
  };
  for (const auto& c : cases) {
    CommandResult r = run(c.command);
    EXPECT_EQ(r.success(), c.success) << c.command;
    EXPECT_EQ(r.exit_code(), c.exit_code) << c.command;
    EXPECT_EQ(r.output(), c.output) << c.command;
    EXPECT_EQ(r.error(), c.error) << c.command;
    EXPECT_EQ(r.error_output(), "") << c.command;
    EXPECT_EQ(r.command_id(), "cmd-1");
    EXPECT_EQ(r.agent_id(), "agent-1");
    EXPECT_EQ(r.started_at(), 1'800'000'000);
    EXPECT_EQ(r.completed_at(), 1'800'000'000);
  }
  EXPECT_TRUE(korvan::testing::eventually([&] {
    return stubs.calls("shutdown") == std::vector<korvan::testing::Argv>{{"-r", "now"}} &&
           stubs.calls("systemctl") == std::vector<korvan::testing::Argv>{{"hibernate"}};
  }));

  log::Capture cap;
  run("__QUILLMAR_POWER__|reboot|0|false");
  EXPECT_TRUE(cap.contains("ERROR", "Failed to parse power command: __QUILLMAR_POWER__|reboot|0|false"));
  run("__QUILLMAR_POWER_CANCEL__|a|b");
  EXPECT_TRUE(cap.contains("ERROR", "Failed to parse power cancel command: __QUILLMAR_POWER_CANCEL__|a|b"));
}

TEST_F(ExecutorPowerTest, ALaunchFailureOrAFailedProgramIsInOutputAndError) {
  korvan::testing::TempDir empty;
  executor->power = std::make_shared<power::executor::PowerExecutor>(
      std::make_shared<process::SystemRunner>(), clock, empty.path().string());
  CommandResult r = run("__QUILLMAR_POWER__|shutdown|0|false");
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.output(), "No such file or directory (os error 2)");
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

  // A program that starts and then fails, as without the rights it needs, is a failure too.
  executor->power = std::make_shared<power::executor::PowerExecutor>(
      std::make_shared<process::SystemRunner>(), clock, stubs.search_path());
  stubs.add("shutdown", "echo 'Failed to power off system via logind: Access denied' >&2; exit 1");
  CommandResult denied = run("__QUILLMAR_POWER__|shutdown|0|false");
  EXPECT_FALSE(denied.success());
  EXPECT_EQ(denied.exit_code(), 1);
  EXPECT_EQ(denied.output(), "Failed to power off system via logind: Access denied");
  EXPECT_EQ(denied.error(), "Failed to power off system via logind: Access denied");
}

TEST_F(ExecutorPowerTest, ADelayedActionIsCancelledByTheIdItsLogLineNames) {
  log::Capture cap;
  CommandResult scheduled = run("__QUILLMAR_POWER__|lock|60|false");
  EXPECT_TRUE(scheduled.success());
  EXPECT_EQ(scheduled.output(), "Power action Lock scheduled for 60 seconds");
  std::string id;
  const std::string prefix = "Power command parsed: action=Lock, delay=60, force=false, request_id=";
  for (const auto& m : cap.messages()) {
    if (m.starts_with(prefix)) id = m.substr(prefix.size());
  }
  ASSERT_EQ(id.size(), 36u);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  CommandResult cancelled = run("__QUILLMAR_POWER_CANCEL__|" + id);
  EXPECT_TRUE(cancelled.success());
  EXPECT_EQ(cancelled.exit_code(), 0);
  EXPECT_EQ(cancelled.output(), "Power action " + id + " cancelled");
  EXPECT_TRUE(cap.contains("INFO", "Cancelling power action: " + id));
  ASSERT_TRUE(korvan::testing::eventually(
      [&] { return cap.contains("INFO", "Power action " + id + " was cancelled"); }));
  clock.advance(std::chrono::seconds(120));
  EXPECT_TRUE(stubs.calls("loginctl").empty());
}

TEST_F(ExecutorTest, InventoryAnswersWithTheJson) {
  korvan::testing::StubPrograms stubs;
  stubs.add("brew", "printf 'git 2.43.0\\n'");
  stubs.add("dpkg-query", "exit 1");
  executor->inventory = std::make_shared<inventory::collector::InventoryCollector>(
      "agent-1", std::make_shared<process::SystemRunner>(clock), clock, stubs.search_path());
  log::Capture cap;
  CommandResult r = run("__QUILLMAR_INVENTORY__");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.error(), "");
  EXPECT_THAT(r.output(), ::testing::StartsWith("{\"agent_id\":\"agent-1\",\"collected_at\":1800000000,"));
  EXPECT_THAT(r.output(), ::testing::EndsWith(
                              ",\"packages\":[{\"name\":\"git\",\"version\":\"2.43.0\",\"vendor\":\"\","
                              "\"install_date\":\"\",\"install_location\":\"\",\"package_manager\":\"brew\","
                              "\"size_bytes\":0,\"architecture\":\"\"}]}"));
  EXPECT_TRUE(cap.contains("INFO", "Handling inventory command: cmd-1"));
}

// Directory requests are answered at once, and no part of their JSON (a password least of all)
// reaches a log line: not the executor's, not the answer's.
TEST_F(ExecutorTest, DirectoryRequestsAnswerAtOnceAndLogNoPassword) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string not_windows =
      "Active Directory is reached through the Korvan agent on a Windows domain controller.";
  struct Case {
    std::string json;
    std::string message;
    std::string code;
    std::string op;
  };
  const Case cases[] = {
      {"{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"hunter2-Secret\"}",
       not_windows, "not_windows", "set_password"},
      {"{\"op\":\"set_password\",\"id\":\"x\",\"password\":\"hunter2-Secret\"}",
       "That is not a directory id.", "invalid", "set_password"},
      {"{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"hunter2-Secret\\n\"}",
       "The password has a character a password cannot have.", "invalid", "set_password"},
      {"{\"password\":\"hunter2-Secret\"", "The directory request could not be read.", "invalid",
       "unreadable"},
      {"{\"op\":\"hunter2-Secret\"}", "The directory request could not be read.", "invalid", "unknown"},
      {"{\"op\":\"users\"}", not_windows, "not_windows", "users"},
  };
  log::Capture cap;
  for (const auto& c : cases) {
    cap.clear();
    CommandResult r = run("__QUILLMAR_DIRECTORY__|" + c.json, 600);
    EXPECT_FALSE(r.success()) << c.json;
    EXPECT_EQ(r.exit_code(), 1) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
    EXPECT_EQ(r.output(), "{\"code\":\"" + c.code + "\",\"message\":\"" + c.message + "\",\"ok\":false}")
        << c.json;
    EXPECT_EQ(r.error_output(), "");
    EXPECT_EQ(r.completed_at(), 1'800'000'000);
    EXPECT_EQ(cap.lines(), (std::vector<log::Line>{
                               {"INFO", "Executing directory command cmd-1: " + c.op},
                               {"WARN", "Directory " + c.op + " cmd-1 failed: " + c.code}}))
        << c.json;
    for (const auto& m : cap.messages()) {
      EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
      EXPECT_EQ(m.find('{'), std::string::npos) << m;
    }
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

TEST_F(ExecutorTest, FileCommandsAnswerWithTheFileResult) {
  TempDir tmp;
  korvan::testing::write_file(tmp / "a.txt", "hi");
  log::Capture cap;

  CommandResult listed = run("__QUILLMAR_FILE_LIST__|" + tmp.path().string());
  EXPECT_TRUE(listed.success());
  EXPECT_EQ(listed.exit_code(), 0);
  EXPECT_EQ(listed.error(), "");
  EXPECT_EQ(listed.error_output(), "");
  // The listing's compact JSON, keys in ascending byte order.
  EXPECT_TRUE(listed.output().starts_with("{\"files\":[{\"created_at\":")) << listed.output();
  EXPECT_NE(listed.output().find("\"mime_type\":\"text/plain\",\"modified_at\":"), std::string::npos);
  EXPECT_NE(listed.output().find("\"name\":\"a.txt\",\"path\":\"" + (tmp / "a.txt").string() +
                                 "\",\"permissions\":"),
            std::string::npos);
  EXPECT_TRUE(listed.output().ends_with(",\"size\":2}],\"path\":\"" + tmp.path().string() + "\"}")) << listed.output();
  EXPECT_TRUE(cap.contains("INFO", "Handling file command: cmd-1"));

  CommandResult made = run("__QUILLMAR_FILE_MKDIR__|" + (tmp / "new").string());
  EXPECT_TRUE(made.success());
  EXPECT_EQ(made.output(), "Folder created: " + (tmp / "new").string());

  const std::string exists = "A file or folder already exists at " + (tmp / "new").string();
  CommandResult again = run("__QUILLMAR_FILE_MKDIR__|" + (tmp / "new").string());
  EXPECT_FALSE(again.success());
  EXPECT_EQ(again.exit_code(), 1);
  EXPECT_EQ(again.output(), exists);
  EXPECT_EQ(again.error(), exists);
  EXPECT_EQ(again.error_output(), "");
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

// A runner that counts the runs in progress around the real one.
class CountingRunner : public process::Runner {
 public:
  explicit CountingRunner(std::shared_ptr<process::Runner> real) : real_(std::move(real)) {}
  async::Task<Result<process::Output>> run(process::Command cmd) override {
    {
      std::lock_guard lock(mu_);
      peak_ = std::max(peak_, ++now_);
    }
    auto out = co_await real_->run(std::move(cmd));
    std::lock_guard lock(mu_);
    --now_;
    co_return out;
  }
  size_t peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::shared_ptr<process::Runner> real_;
  std::mutex mu_;
  size_t now_ = 0, peak_ = 0;
};

// A runner whose runs start nothing and end when the test lets them: it records which commands
// started, in order, and the time-out each was given.
class GatedRunner : public process::Runner {
 public:
  async::Task<Result<process::Output>> run(process::Command cmd) override {
    const std::string text = cmd.args.at(1);
    async::WatchedBool done;
    {
      std::lock_guard lock(mu_);
      started_.push_back(text);
      timeouts_[text] = cmd.timeout;
      gates_.emplace(text, done);
    }
    co_await done.wait_for(true);
    process::Output out;
    out.status.code = 0;
    out.stdout_bytes = text;
    out.stdout_total = text.size();
    co_return out;
  }
  void finish(const std::string& text) {
    std::lock_guard lock(mu_);
    gates_.at(text).set(true);
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::chrono::nanoseconds timeout_of(const std::string& text) {
    std::lock_guard lock(mu_);
    return timeouts_.at(text);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> started_;
  std::map<std::string, std::chrono::nanoseconds> timeouts_;
  std::map<std::string, async::WatchedBool> gates_;
};

CommandRequest request_for(std::string id, std::string command, int timeout = 0) {
  CommandRequest request;
  request.set_command_id(std::move(id));
  request.set_command(std::move(command));
  request.set_timeout_seconds(timeout);
  return request;
}

async::Task<CommandResult> joined(async::JoinHandle<CommandResult> h) {
  co_return (co_await h.join()).value();
}

// Real shells: a hundred commands at once on a connection capped at 32. None fails, and no more
// than 32 run at any moment.
TEST(ExecutorCap, AHundredCommandsAtOnceRunAtMostThirtyTwoAtATime) {
  async::Runtime rt(async::Runtime::Options{.threads = 4});
  auto executor = std::make_shared<CommandExecutor>("agent-1", real_clock(), 32);
  executor->policy = std::make_shared<policy::LockedPolicy>();
  auto counting = std::make_shared<CountingRunner>(executor->runner);
  executor->runner = counting;
  std::vector<async::JoinHandle<CommandResult>> handles;
  for (int i = 0; i < 100; ++i) {
    handles.push_back(async::spawn(
        rt.executor(), executor->execute(request_for(fmt::format("c{}", i), fmt::format("sleep 1; echo {}", i)))));
  }
  for (int i = 0; i < 100; ++i) {
    CommandResult r = korvan::testing::run_task(rt, joined(std::move(handles[i])), std::chrono::seconds(120));
    EXPECT_TRUE(r.success()) << i << ": " << r.error();
    EXPECT_EQ(r.output(), fmt::format("{}\n", i));
  }
  EXPECT_LE(counting->peak(), 32u);
  EXPECT_GE(counting->peak(), 2u);
  EXPECT_EQ(executor->running_commands(), 0u);
  EXPECT_EQ(executor->waiting_commands(), 0u);
}

class ExecutorCapTest : public ::testing::Test {
 protected:
  ExecutorCapTest() : executor(std::make_shared<CommandExecutor>("agent-1", clock, 3)) {
    executor->policy = std::make_shared<policy::LockedPolicy>();
    executor->runner = gated;
  }

  // Starts one command and returns once it runs or waits.
  async::JoinHandle<CommandResult> start(const std::string& text, int timeout = 0) {
    const size_t before = executor->running_commands() + executor->waiting_commands();
    auto h = async::spawn(rt.executor(), executor->execute(request_for("id-" + text, text, timeout)));
    EXPECT_TRUE(korvan::testing::eventually([&] {
      return executor->running_commands() + executor->waiting_commands() > before;
    }));
    return h;
  }

  ManualClock clock;
  async::Runtime rt{async::Runtime::Options{.threads = 4}};
  std::shared_ptr<GatedRunner> gated = std::make_shared<GatedRunner>();
  std::shared_ptr<CommandExecutor> executor;
};

TEST_F(ExecutorCapTest, WaitingCommandsStartInArrivalOrderAsSlotsFree) {
  std::vector<async::JoinHandle<CommandResult>> h;
  for (const char* text : {"a", "b", "c", "d", "e", "f"}) h.push_back(start(text));
  ASSERT_TRUE(korvan::testing::eventually([&] { return gated->started().size() == 3; }));
  // The first three took free slots at once: their tasks may reach the runner in any order.
  EXPECT_THAT(gated->started(), ::testing::UnorderedElementsAre("a", "b", "c"));
  EXPECT_EQ(executor->waiting_commands(), 3u);

  gated->finish("b");
  EXPECT_EQ(korvan::testing::run_task(rt, joined(std::move(h[1]))).output(), "b");
  ASSERT_TRUE(korvan::testing::eventually([&] { return gated->started().size() == 4; }));
  // One slot at a time: two freed together go to "e" and "f" in that order, but the two woken
  // tasks may then reach the runner in either order.
  gated->finish("a");
  ASSERT_TRUE(korvan::testing::eventually([&] { return gated->started().size() == 5; }));
  gated->finish("d");
  ASSERT_TRUE(korvan::testing::eventually([&] { return gated->started().size() == 6; }));
  const std::vector<std::string> started = gated->started();
  EXPECT_EQ(std::vector<std::string>(started.begin() + 3, started.end()), (std::vector<std::string>{"d", "e", "f"}));
  EXPECT_EQ(executor->running_commands(), 3u);
  for (const char* text : {"c", "e", "f"}) gated->finish(text);
  for (size_t i : {0u, 2u, 3u, 4u, 5u}) {
    CommandResult r = korvan::testing::run_task(rt, joined(std::move(h[i])));
    EXPECT_TRUE(r.success()) << i;
  }
  EXPECT_EQ(executor->running_commands(), 0u);
}

TEST_F(ExecutorCapTest, AWaitingCommandKeepsItsTimeOut) {
  std::vector<async::JoinHandle<CommandResult>> running;
  for (const char* text : {"a", "b", "c"}) running.push_back(start(text, 100));
  log::Capture cap;
  auto late = start("late", 5);
  auto later = start("later", 10);
  ASSERT_TRUE(clock.wait_for_deadlines(2));  // both wait on their time-outs

  // "late" times out while waiting and never starts; "later" keeps its place.
  clock.advance(std::chrono::seconds(5));
  CommandResult r = korvan::testing::run_task(rt, joined(std::move(late)));
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.exit_code(), -1);
  EXPECT_EQ(r.error(), "Command timed out after 5s");
  EXPECT_EQ(r.output(), "");
  EXPECT_TRUE(cap.contains("WARN",
                           "Command id-late timed out after 5s before it could start: 3 commands "
                           "were running"));
  EXPECT_EQ(executor->waiting_commands(), 1u);

  // A slot frees after 8 s in all: "later" starts with the 2 s left of its time-out.
  clock.advance(std::chrono::seconds(3));
  gated->finish("a");
  ASSERT_TRUE(korvan::testing::eventually([&] { return gated->started().size() == 4; }));
  EXPECT_EQ(gated->started().back(), "later");
  EXPECT_EQ(gated->timeout_of("later"), std::chrono::seconds(2));
  EXPECT_EQ(gated->timeout_of("a"), std::chrono::seconds(100));  // started at once: all of it
  for (const char* text : {"b", "c", "later"}) gated->finish(text);
  for (auto& h : running) (void)korvan::testing::run_task(rt, joined(std::move(h)));
  EXPECT_TRUE(korvan::testing::run_task(rt, joined(std::move(later))).success());
  EXPECT_EQ(executor->running_commands(), 0u);
  EXPECT_EQ(executor->waiting_commands(), 0u);
}

TEST_F(ExecutorCapTest, BlockedCommandsNeverWaitForASlot) {
  std::vector<async::JoinHandle<CommandResult>> running;
  for (const char* text : {"a", "b", "c"}) running.push_back(start(text));
  CommandResult blocked = korvan::testing::run_task(rt, executor->execute(request_for("x", "rm -rf /tmp/x")));
  EXPECT_EQ(blocked.error(), "Command blocked for security reasons");
  CommandResult sessions = korvan::testing::run_task(rt, executor->execute(request_for("s", "__QUILLMAR_SESSIONS_LIST__")));
  EXPECT_TRUE(sessions.success());
  for (const char* text : {"a", "b", "c"}) gated->finish(text);
  for (auto& h : running) (void)korvan::testing::run_task(rt, joined(std::move(h)));
}

TEST(CommandSlots, ACancelledWaitLeavesTheQueueAndPassesOnAHandedSlot) {
  async::Runtime rt;
  CommandSlots slots(1);
  auto held = slots.try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(slots.try_acquire().has_value());
  std::atomic<int> got{0};
  auto waiter = [&](int n) -> async::Task<void> {
    auto slot = co_await slots.acquire();
    got = n;
    co_await async::sleep(real_clock(), std::chrono::hours(1));  // holds the slot until aborted
  };
  auto b = async::spawn(rt.executor(), waiter(2));
  ASSERT_TRUE(korvan::testing::eventually([&] { return slots.waiting() == 1; }));
  auto c = async::spawn(rt.executor(), waiter(3));
  ASSERT_TRUE(korvan::testing::eventually([&] { return slots.waiting() == 2; }));

  b.abort();  // gives up its place
  ASSERT_TRUE(korvan::testing::eventually([&] { return slots.waiting() == 1; }));
  held.reset();  // the slot goes past the cancelled waiter to the next
  ASSERT_TRUE(korvan::testing::eventually([&] { return got == 3; }));
  EXPECT_EQ(slots.running(), 1u);
  c.abort();
  ASSERT_TRUE(korvan::testing::eventually([&] { return slots.running() == 0; }));
  EXPECT_TRUE(slots.try_acquire().has_value());
}

}  // namespace
}  // namespace korvan::command::executor

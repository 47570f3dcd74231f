// The screen session's road through the session helper as it runs in production: the agent
// program as the service (capturing through the helper), the korvan-session-helper program in
// an X session on Xvfb, and the development server sending the commands. The key and button
// state is read back from the X server.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dev_server/dev_server.h"
#include "support/async/eventually.h"
#include "support/fs/temp_dir.h"
#include "support/process/run_program.h"
#include "support/x11/x_client.h"
#include "support/x11/xvfb.h"

namespace korvan::screen {
namespace {

using namespace std::chrono_literals;
using korvan::testing::DevServer;
using korvan::testing::eventually;
using korvan::testing::ProgramOptions;
using korvan::testing::RunningProgram;
using korvan::testing::TempDir;

const std::filesystem::path kAgent = KORVAN_AGENT_PATH;
const std::filesystem::path kHelper = KORVAN_HELPER_PATH;

std::string input(const std::string& session, const std::string& json) {
  return fmt::format("__QUILLMAR_SCREEN_INPUT__|{}|{}", session, json);
}

class HelperRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Xvfb::start({.width = 640, .height = 480});
    ASSERT_TRUE(started) << started.error().full();
    xvfb = std::move(*started);
    auto client = testing::XClient::connect(xvfb->display());
    ASSERT_TRUE(client) << client.error().full();
    x.emplace(std::move(*client));
    auto server_started = DevServer::start({});
    ASSERT_TRUE(server_started) << server_started.error().full();
    server = std::move(*server_started);
    quillmar::RegisterResponse registered;
    registered.set_success(true);
    registered.set_heartbeat_interval_seconds(1);
    registered.set_enrolled(true);
    registered.set_agent_secret("secret-1");
    server->set_register_answer(registered);
    quillmar::HeartbeatResponse beat;
    beat.set_success(true);
    beat.set_heartbeat_interval_seconds(1);
    server->set_heartbeat_answer(beat);
  }

  // The agent as the service: no display of its own, every screen session through the helper.
  void start_agent() {
    ProgramOptions o;
    o.env = {
        {"QUILLMAR_SERVER_HOST", "127.0.0.1"},
        {"QUILLMAR_SERVER_PORT", std::to_string(server->port())},
        {"QUILLMAR_DATA_DIR", (dir / "data").string()},
        {"QUILLMAR_UPDATE_URL", ""},
        {"QUILLMAR_PAIRING_TOKEN", "token-1"},
        {"QUILLMAR_PAIRING_TOKEN_FILE", std::nullopt},
        {"QUILLMAR_TLS_ENABLED", std::nullopt},
        {"QUILLMAR_AGENT_ID", std::nullopt},
        {"QUILLMAR_LOG_DIR", std::nullopt},
        {"QUILLMAR_RUNTIME_DIR", run.path().string()},
        {"QUILLMAR_FORCE_SESSION_HELPER", "1"},
        {"QUILLMAR_SYNTHETIC_CAPTURE", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"INVOCATION_ID", std::nullopt},
        {"WATCHDOG_USEC", std::nullopt},
        {"WATCHDOG_PID", std::nullopt},
        {"NO_COLOR", "1"},
    };
    agent.emplace(kAgent, std::vector<std::string>{}, o);
  }

  void start_helper() {
    ProgramOptions o;
    o.env["QUILLMAR_RUNTIME_DIR"] = run.path().string();
    o.env["DISPLAY"] = xvfb->display();
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.env["XDG_SESSION_TYPE"] = std::nullopt;
    helper.emplace(kHelper, std::vector<std::string>{}, o);
  }

  std::vector<quillmar::CommandResult> results_for(const std::string& command_id) const {
    std::vector<quillmar::CommandResult> found;
    for (const auto& r : server->results()) {
      if (r.message.command_id() == command_id) found.push_back(r.message);
    }
    return found;
  }

  // Pushes `text` and waits for its result.
  std::optional<quillmar::CommandResult> ask(const std::string& text, std::chrono::milliseconds limit = 60s) {
    auto command = testing::command(text);
    server->push_command(command);
    if (!server->wait_until([&] { return !results_for(command.command_id()).empty(); }, limit)) return std::nullopt;
    return results_for(command.command_id()).front();
  }

  // Starts both programs, opens session `id` with control, waits for its first frame, and has
  // the viewer hold Shift, Control, Alt and the left button down.
  void open_and_hold(const std::string& id) {
    start_agent();
    start_helper();
    ASSERT_TRUE(server->wait_until([&] { return server->open_command_streams() == 1; }, 90s));
    auto opened = ask(fmt::format("__QUILLMAR_SCREEN_OPEN__|{}|1", id));
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->output(), fmt::format("Screen session {} opened", id)) << opened->error();
    ASSERT_TRUE(server->wait_until([&] { return !server->frames().empty(); }, 30s));
    for (const char* key : {"ShiftLeft", "ControlLeft", "AltLeft"}) {
      server->push_command(testing::command(input(id, fmt::format(R"({{"type":"key_down","keyCode":"{}"}})", key))));
    }
    server->push_command(testing::command(
        input(id, R"({"type":"pointer_down","button":"left","pointerX":0.5,"pointerY":0.5})")));
    ASSERT_TRUE(eventually(
        [&] {
          auto keys = x->keys_down();
          auto buttons = x->buttons_down();
          return keys && keys->size() == 3 && buttons && *buttons == XCB_BUTTON_MASK_1;
        },
        30s));
  }

  bool nothing_held(std::chrono::milliseconds limit = 20s) {
    return eventually(
        [&] {
          auto keys = x->keys_down();
          auto buttons = x->buttons_down();
          return keys && keys->empty() && buttons && *buttons == 0;
        },
        limit);
  }

  TempDir dir;
  TempDir run{0755};
  std::unique_ptr<testing::Xvfb> xvfb;
  std::optional<testing::XClient> x;
  std::unique_ptr<DevServer> server;
  // Declared last: the programs end before the server and the display they use.
  std::optional<RunningProgram> helper;
  std::optional<RunningProgram> agent;
};

// Each way a session ends while the viewer holds keys and a button: afterwards nothing is down
// on the X server.
enum class Ending { kClose, kAgentStopped, kAgentKilled, kHelperStopped };

class HeldInputAtTheEnd : public HelperRoad, public ::testing::WithParamInterface<Ending> {};

TEST_P(HeldInputAtTheEnd, LeavesNothingPressed) {
  ASSERT_NO_FATAL_FAILURE(open_and_hold("k1"));
  switch (GetParam()) {
    case Ending::kClose: {
      auto closed = ask("__QUILLMAR_SCREEN_CLOSE__|k1");
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->output(), "Screen session k1 closed");
      break;
    }
    case Ending::kAgentStopped:  // the orderly end closes every session
      agent->signal(SIGINT);
      break;
    case Ending::kAgentKilled:  // nothing of the agent's own ending runs
      agent->signal(SIGKILL);
      break;
    case Ending::kHelperStopped:
      helper->signal(SIGTERM);
      break;
  }
  EXPECT_TRUE(nothing_held()) << fmt::format("{}", x->keys_down() ? x->keys_down()->size() : 99);
  if (GetParam() == Ending::kAgentStopped) {
    auto ended = agent->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
  }
  if (GetParam() == Ending::kHelperStopped) {
    auto ended = helper->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, HeldInputAtTheEnd,
                         ::testing::Values(Ending::kClose, Ending::kAgentStopped, Ending::kAgentKilled,
                                           Ending::kHelperStopped),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::kClose: return "Close";
                             case Ending::kAgentStopped: return "AgentStopped";
                             case Ending::kAgentKilled: return "AgentKilled";
                             case Ending::kHelperStopped: return "HelperStopped";
                           }
                           return "Unknown";
                         });

// A helper killed outright ends its session's capture: the agent lives on and answers.
TEST_F(HelperRoad, AKilledHelperEndsTheCaptureAndTheAgentGoesOn) {
  ASSERT_NO_FATAL_FAILURE(open_and_hold("k2"));
  helper->signal(SIGKILL);
  (void)helper->wait();
  auto closed = ask("__QUILLMAR_SCREEN_CLOSE__|k2");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->output(), "Screen session k2 closed");
  ASSERT_TRUE(agent->wait_for_output("Helper stream ended", 20'000));
  agent->signal(SIGINT);
  auto ended = agent->wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
}

// Whether process `pid` ignores SIGPIPE, from its /proc status.
bool ignores_sigpipe(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigIgn:")) continue;
    const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGPIPE - 1) & 1) != 0;
  }
  return false;
}

// Alive and not a zombie waiting to be reaped.
bool running(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// The X server dying under a capture and under an injection is a failure both programs report,
// never their end: neither is killed by SIGPIPE.
TEST_F(HelperRoad, AnXServerKilledDuringCaptureAndInjectionEndsNeitherProgram) {
  ASSERT_NO_FATAL_FAILURE(open_and_hold("k3"));
  EXPECT_TRUE(ignores_sigpipe(agent->pid()));
  EXPECT_TRUE(ignores_sigpipe(helper->pid()));
  x.reset();
  xvfb->kill_now();
  for (int i = 0; i < 20; ++i) {
    server->push_command(testing::command(input("k3", R"({"type":"key_down","keyCode":"KeyA"})")));
    server->push_command(testing::command(input("k3", R"({"type":"key_up","keyCode":"KeyA"})")));
  }
  ASSERT_TRUE(agent->wait_for_output("Helper reported: capture failed", 30'000));
  EXPECT_TRUE(running(helper->pid()));
  EXPECT_TRUE(running(agent->pid()));
  auto closed = ask("__QUILLMAR_SCREEN_CLOSE__|k3");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->output(), "Screen session k3 closed");
  helper->signal(SIGTERM);
  auto helper_end = helper->wait();
  EXPECT_EQ(helper_end.status, 0) << helper_end.err;
  agent->signal(SIGINT);
  auto agent_end = agent->wait();
  EXPECT_EQ(agent_end.status, 0) << agent_end.err;
}

}  // namespace
}  // namespace korvan::screen

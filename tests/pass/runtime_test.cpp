// The per-connection runtime against the development server over loopback gRPC: commands in and
// results out, task results handed out again on the next call until acknowledged, a prompt end
// while every task waits, failed tasks contained, and the ScreenManagerSlot left to its owner.
#include <atomic>
#include <csignal>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/queue.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/time.h"
#include "base/clock.h"
#include "base/log.h"
#include "dev_server/dev_server.h"
#include "filetransfer/protected.h"
#include "grpc/client.h"
#include "pass/runtime.h"
#include "policy/host_policy.h"
#include "support/async/io_thread.h"
#include "support/async/run.h"
#include "tasks/results.h"
#include "tasks/scheduler.h"
#include "support/async/eventually.h"
#include "support/clock/manual_clock.h"
#include "support/env/scoped_env.h"
#include "support/fs/temp_dir.h"
#include "support/process/run_program.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/env/scoped_env.h"
#include "support/x11/x_client.h"
#include "support/x11/xvfb.h"

namespace korvan::pass {
namespace {

using namespace std::chrono_literals;

using korvan::testing::eventually;

tasks::scheduler::TaskExecutionResult finished_task(std::string execution_id) {
  tasks::scheduler::TaskExecutionResult r;
  r.task_id = "task-1";
  r.execution_id = std::move(execution_id);
  r.agent_id = "agent-A";
  r.started_at = 1'800'000'000;
  r.completed_at = 1'800'000'001;
  r.stdout_text = "done\n";
  r.success = true;
  return r;
}

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::DevServer::start({});
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    server = std::move(*started);
    client.emplace(server->channel(), "agent-A");
    client->set_agent_secret("dev-secret");
  }
  void TearDown() override { testing::expect_io_thread_unheld(rt); }

  PassRuntime start(std::vector<std::filesystem::path> protected_paths = {}) {
    return PassRuntime::start(rt.executor(), StartArgs{.agent_id = "agent-A",
                                                       .data_dir = "/nonexistent",
                                                       .protected_paths = std::move(protected_paths),
                                                       .client = *client,
                                                       .policy = policy,
                                                       .screen_slot = slot,
                                                       .scheduler = scheduler,
                                                       .results = results,
                                                       .shutdown = shutdown});
  }
  void end(PassRuntime& runtime) {
    testing::run_task(rt, [](PassRuntime& r) -> async::Task<void> { co_await std::move(r).end(); }(runtime), 10s);
  }

  // The results the server received for `command_id`, in arrival order.
  std::vector<quillmar::CommandResult> results_for(const std::string& command_id) const {
    std::vector<quillmar::CommandResult> found;
    for (const auto& r : server->results()) {
      if (r.message.command_id() == command_id) found.push_back(r.message);
    }
    return found;
  }
  // Waits until the `calls`-th command stream call is the one open.
  bool stream_open(size_t calls) {
    return server->wait_until(
        [&] { return server->open_command_streams() == 1 && server->command_streams().size() == calls; });
  }

  ManualClock clock;  // the result store's 10 s window
  // A test's log capture, made before the runtime so that it outlives what still runs there
  // when the test ends (a capture loop says its last line after the end).
  std::optional<log::Capture> logs_;
  async::Runtime rt{async::Runtime::Options{.threads = 2}};
  std::unique_ptr<testing::DevServer> server;
  std::optional<grpc::client::AgentClient> client;
  policy::PolicyHandle policy = std::make_shared<policy::LockedPolicy>();
  std::shared_ptr<tasks::results::ResultQueue> results = std::make_shared<tasks::results::ResultQueue>(clock);
  std::shared_ptr<tasks::scheduler::TaskScheduler> scheduler =
      tasks::scheduler::TaskScheduler::create("agent-A", results);
  ScreenManagerSlot slot;
  ShutdownFlag shutdown;
};

TEST_F(Runtime, AShellCommandFromTheServerComesBackAsItsResult) {
  PassRuntime runtime = start();
  ASSERT_TRUE(stream_open(1));
  auto request = testing::command("echo hello from the agent");
  server->push_command(request);
  ASSERT_TRUE(server->wait_until([&] { return !results_for(request.command_id()).empty(); }));
  auto result = results_for(request.command_id()).front();
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.output(), "hello from the agent\n");
  EXPECT_EQ(result.agent_id(), "agent-A");
  EXPECT_EQ(server->results().front().message.command_id(), "__QUILLMAR_STREAM_INIT__");
  end(runtime);
}

TEST_F(Runtime, ATaskResultIsHandedOutAgainOnTheNextCallUntilAcknowledged) {
  PassRuntime runtime = start();
  ASSERT_TRUE(stream_open(1));
  server->push_command(testing::command("__QUILLMAR_TASK_ACK__|"));
  results->push(finished_task("exec-1"));
  ASSERT_TRUE(server->wait_until([&] { return results_for("exec-1").size() == 1; }));
  auto first = results_for("exec-1").front();
  EXPECT_EQ(first.output(), "__QUILLMAR_TASK_RESULT__|" + finished_task("exec-1").to_json());
  EXPECT_TRUE(first.success());
  EXPECT_EQ(first.agent_id(), "agent-A");
  EXPECT_EQ(results->undelivered(), 1u);  // kept until the server acknowledges it

  // The call ends without an acknowledgement of exec-1: the next call hands it out again.
  server->end_command_streams();
  ASSERT_TRUE(server->wait_until([&] { return server->open_command_streams() == 0; }));
  ASSERT_TRUE(stream_open(2));
  server->push_command(testing::command("__QUILLMAR_TASK_ACK__|"));
  ASSERT_TRUE(server->wait_until([&] { return results_for("exec-1").size() == 2; }));

  server->push_command(testing::command("__QUILLMAR_TASK_ACK__|exec-1"));
  EXPECT_TRUE(eventually([&] { return results->undelivered() == 0; }));
  end(runtime);
}

TEST_F(Runtime, ASilentServerGetsATaskResultOnceTenSecondsAfterTheCallOpened) {
  PassRuntime runtime = start();
  ASSERT_TRUE(stream_open(1));
  results->push(finished_task("exec-2"));
  ASSERT_TRUE(clock.wait_for_deadlines(1));  // the forwarder waits out the window
  EXPECT_TRUE(results_for("exec-2").empty());
  clock.advance(10s);
  ASSERT_TRUE(server->wait_until([&] { return results_for("exec-2").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return results->undelivered() == 0; }));
  end(runtime);
}

TEST_F(Runtime, EndsPromptlyWhileTheCallIsOpenAndEveryTaskWaits) {
  PassRuntime runtime = start();
  ASSERT_TRUE(stream_open(1));
  // Besides the runtime's eight tasks (the command stream, the screen stream supervisor and the
  // forwarders all waiting): a long sleep and a receive nobody answers.
  auto [tx, rx] = async::unbounded<int>();
  auto receiver = std::make_shared<async::Receiver<int>>(std::move(rx));
  runtime.spawn([](Clock& c) -> async::Task<void> { co_await async::sleep(c, 24h); }(clock));
  runtime.spawn([](std::shared_ptr<async::Receiver<int>> r) -> async::Task<void> { co_await r->receive(); }(receiver));
  ASSERT_TRUE(eventually([&] { return runtime.tasks_running() == 10; }));

  auto began = std::chrono::steady_clock::now();
  end(runtime);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(runtime.tasks_running(), 0u);
  EXPECT_TRUE(server->wait_until([&] { return server->open_command_streams() == 0; }));
}

TEST_F(Runtime, ATaskThatThrowsIsContained) {
  log::Capture& logs = logs_.emplace();
  PassRuntime runtime = start();
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  runtime.spawn([](std::shared_ptr<std::atomic<bool>> flag) -> async::Task<void> {
    flag->store(true);
    throw std::runtime_error("broken on purpose");
    co_return;
  }(thrown));
  ASSERT_TRUE(eventually([&] { return thrown->load(); }));
  ASSERT_TRUE(stream_open(1));
  end(runtime);
  EXPECT_EQ(runtime.tasks_running(), 0u);
  EXPECT_EQ(slot.current(), nullptr);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find("broken on purpose"), std::string::npos) << line.message;
  }
}

TEST_F(Runtime, EndingTwiceReturnsAtOnce) {
  PassRuntime runtime = start();
  end(runtime);
  end(runtime);
  EXPECT_EQ(runtime.tasks_running(), 0u);
}

TEST_F(Runtime, FileCommandsKeepAwayFromTheProtectedLocationsItWasStartedWith) {
  testing::TempDir tmp;
  testing::write_file(tmp / "data" / "identity.json", "{}");
  testing::write_file(tmp / "notes.txt", "");
  PassRuntime runtime = start({filetransfer::protected_::resolve(tmp / "data")});
  ASSERT_TRUE(stream_open(1));

  auto list = testing::command("__QUILLMAR_FILE_LIST__|" + tmp.path().string() + "|true|5");
  auto remove = testing::command("__QUILLMAR_FILE_DELETE__|" + (tmp / "data").string() + "|true");
  server->push_command(list);
  server->push_command(remove);
  ASSERT_TRUE(server->wait_until(
      [&] { return !results_for(list.command_id()).empty() && !results_for(remove.command_id()).empty(); }));
  auto listed = results_for(list.command_id()).front();
  EXPECT_TRUE(listed.success());
  EXPECT_NE(listed.output().find("notes.txt"), std::string::npos);
  EXPECT_EQ(listed.output().find("identity.json"), std::string::npos) << listed.output();
  EXPECT_EQ(listed.output().find(tmp.path().string() + "/data"), std::string::npos) << listed.output();
  auto removed = results_for(remove.command_id()).front();
  EXPECT_FALSE(removed.success());
  EXPECT_EQ(removed.error(), "That location holds Korvan's own files, which cannot be read or changed remotely.");
  EXPECT_TRUE(std::filesystem::exists(tmp / "data" / "identity.json"));
  end(runtime);
}

TEST_F(Runtime, NoSessionIsOpenAtFirst) {
  PassRuntime runtime = start();
  EXPECT_EQ(testing::run_task(rt, runtime.sessions_open(), 10s), 0u);
  end(runtime);
}

TEST_F(Runtime, ATerminalOpensTypesAndSendsItsOutputAndTheEndClosesIt) {
  PassRuntime runtime = start();
  ASSERT_TRUE(stream_open(1));
  auto open = testing::command("__QUILLMAR_SHELL_OPEN__|t1|sh|80|24");
  server->push_command(open);
  ASSERT_TRUE(server->wait_until([&] { return !results_for(open.command_id()).empty(); }));
  EXPECT_TRUE(results_for(open.command_id()).front().success());
  EXPECT_EQ(results_for(open.command_id()).front().output(), "Shell session t1 opened");
  EXPECT_EQ(testing::run_task(rt, runtime.sessions_open(), 10s), 1u);

  auto input = testing::command("__QUILLMAR_SHELL_INPUT__|t1|echo hi$((40+2))\n");
  server->push_command(input);
  auto shown = [&] {
    for (const auto& r : results_for("shell-t1")) {
      if (r.output().find("hi42") != std::string::npos) return true;
    }
    return false;
  };
  // The echo may come back before the input's own result: wait for both.
  ASSERT_TRUE(server->wait_until([&] { return shown() && !results_for(input.command_id()).empty(); }));
  EXPECT_EQ(results_for(input.command_id()).front().output(), "OK");

  end(runtime);
  EXPECT_EQ(testing::run_task(rt, runtime.sessions_open(), 10s), 0u);
}

TEST_F(Runtime, TheSlotNamesTheNewestManagerAndIsEmptiedOnlyByItsOwner) {
  PassRuntime first = start();
  auto first_manager = slot.current();
  ASSERT_NE(first_manager, nullptr);

  // A second connection's runtime started before the first one ended: the first one's end must
  // leave the newer manager where it is.
  PassRuntime second = start();
  auto second_manager = slot.current();
  ASSERT_NE(second_manager, nullptr);
  EXPECT_NE(second_manager, first_manager);
  end(first);
  EXPECT_EQ(slot.current(), second_manager);

  end(second);
  EXPECT_EQ(slot.current(), nullptr);
}

TEST_F(Runtime, AnEndAfterSomeoneElseEmptiedTheSlotLeavesItEmpty) {
  PassRuntime runtime = start();
  ASSERT_TRUE(slot.clear_if_holds(slot.current().get()));
  end(runtime);
  EXPECT_EQ(slot.current(), nullptr);
}

TEST_F(Runtime, AScreenSessionSendsFramesAndDisplaysAndCountsAsOpenUntilClosed) {
  korvan::testing::ScopedEnv synthetic("QUILLMAR_SYNTHETIC_CAPTURE", "1");
  PassRuntime runtime = start();
  ASSERT_TRUE(stream_open(1));
  auto open = testing::command("__QUILLMAR_SCREEN_OPEN__|v1|0");
  server->push_command(open);
  ASSERT_TRUE(server->wait_until([&] { return !results_for(open.command_id()).empty(); }));
  EXPECT_EQ(results_for(open.command_id()).front().output(), "Screen session v1 opened");
  EXPECT_EQ(testing::run_task(rt, runtime.sessions_open(), 10s), 1u);
  ASSERT_TRUE(server->wait_until([&] { return server->frames().size() >= 3 && !server->display_lists().empty(); }));
  auto frames = server->frames();
  EXPECT_EQ(frames[0].message.session_id(), "v1");
  EXPECT_EQ(frames[0].message.sequence(), 1);
  EXPECT_TRUE(frames[0].message.keyframe());
  EXPECT_EQ(frames[0].message.agent_id(), "agent-A");
  auto lists = server->display_lists();
  EXPECT_EQ(lists[0].message.session_id(), "v1");
  EXPECT_EQ(lists[0].message.attention(), "Ctrl+Alt+Delete is a Windows sequence; this host does not have one");

  // A secure-attention request is answered (with its refusal); other input is not.
  auto sas = testing::command("__QUILLMAR_SCREEN_INPUT__|v1|{\"type\":\"secure_attention\"}");
  auto key = testing::command("__QUILLMAR_SCREEN_INPUT__|v1|{\"type\":\"key_down\",\"keyCode\":\"KeyA\"}");
  server->push_command(key);
  server->push_command(sas);
  ASSERT_TRUE(server->wait_until([&] { return !results_for(sas.command_id()).empty(); }));
  EXPECT_FALSE(results_for(sas.command_id()).front().success());
  EXPECT_TRUE(results_for(key.command_id()).empty());

  auto close = testing::command("__QUILLMAR_SCREEN_CLOSE__|v1");
  server->push_command(close);
  ASSERT_TRUE(server->wait_until([&] { return !results_for(close.command_id()).empty(); }));
  EXPECT_EQ(results_for(close.command_id()).front().output(), "Screen session v1 closed");
  EXPECT_EQ(testing::run_task(rt, runtime.sessions_open(), 10s), 0u);
  end(runtime);
}

TEST_F(Runtime, TheEndStopsTheScreenSessionsStillOpen) {
  korvan::testing::ScopedEnv synthetic("QUILLMAR_SYNTHETIC_CAPTURE", "1");
  log::Capture& logs = logs_.emplace();
  PassRuntime runtime = start();
  ASSERT_TRUE(stream_open(1));
  auto open = testing::command("__QUILLMAR_SCREEN_OPEN__|v2|0");
  server->push_command(open);
  ASSERT_TRUE(server->wait_until([&] { return !results_for(open.command_id()).empty(); }));
  end(runtime);
  // The frame channel closes with the screen stream's task, so the capture loop may end the
  // session by itself before the managers are emptied; either way it is gone at the end.
  EXPECT_TRUE(logs.contains("INFO", "Screen session v2 stopped on shutdown") ||
              (logs.contains("WARN", "Frame channel closed; stopping capture for session v2") &&
               logs.contains("INFO", "Capture loop ended for session v2")));
  EXPECT_EQ(slot.current(), nullptr);
}

// The whole road of remote input: the server's INPUT reaches the X server through XTEST, and the
// CLOSE lets go of the key the viewer still held.
TEST_F(Runtime, AHeldShiftGoesThroughXTestAndIsLetGoOnClose) {
  auto xvfb = testing::Xvfb::start({});
  ASSERT_TRUE(xvfb) << xvfb.error().full();
  korvan::testing::ScopedEnv display("DISPLAY", (*xvfb)->display());
  korvan::testing::ScopedEnv synthetic("QUILLMAR_SYNTHETIC_CAPTURE", "1");
  auto x = testing::XClient::connect((*xvfb)->display());
  ASSERT_TRUE(x) << x.error().full();
  PassRuntime runtime = start();
  ASSERT_TRUE(stream_open(1));
  auto open = testing::command("__QUILLMAR_SCREEN_OPEN__|x1|1");
  server->push_command(open);
  ASSERT_TRUE(server->wait_until([&] { return !results_for(open.command_id()).empty(); }));
  ASSERT_EQ(results_for(open.command_id()).front().output(), "Screen session x1 opened");
  server->push_command(testing::command("__QUILLMAR_SCREEN_INPUT__|x1|{\"type\":\"key_down\",\"keyCode\":\"ShiftLeft\"}"));
  ASSERT_TRUE(eventually([&] { auto keys = x->keys_down(); return keys && keys->size() == 1; }));
  auto close = testing::command("__QUILLMAR_SCREEN_CLOSE__|x1");
  server->push_command(close);
  ASSERT_TRUE(server->wait_until([&] { return !results_for(close.command_id()).empty(); }));
  EXPECT_EQ(results_for(close.command_id()).front().output(), "Screen session x1 closed");
  // The X server handles the injector's requests on their own connection, after the answer.
  EXPECT_TRUE(eventually([&] { auto keys = x->keys_down(); return keys && keys->empty(); }));
  end(runtime);
}

// The screen sessions of the agent's own process on a real X server: synthetic pictures, and
// real XTEST input into a focused window that records what it gets.
class InProcessScreen : public Runtime {
 protected:
  void SetUp() override {
    Runtime::SetUp();
    auto started = testing::Xvfb::start({});
    ASSERT_TRUE(started) << started.error().full();
    xvfb = std::move(*started);
    display.emplace("DISPLAY", xvfb->display());
    synthetic.emplace("QUILLMAR_SYNTHETIC_CAPTURE", "1");
    auto opened = testing::EventWindow::open(xvfb->display());
    ASSERT_TRUE(opened) << opened.error().full();
    window.emplace(std::move(*opened));
    ASSERT_TRUE(window->focus());
  }

  // Opens screen session `id` through a started runtime.
  void open_session(const std::string& id) {
    ASSERT_TRUE(stream_open(1));
    auto open = testing::command("__QUILLMAR_SCREEN_OPEN__|" + id + "|1");
    server->push_command(open);
    ASSERT_TRUE(server->wait_until([&] { return !results_for(open.command_id()).empty(); }));
    ASSERT_EQ(results_for(open.command_id()).front().output(), "Screen session " + id + " opened");
  }

  std::unique_ptr<testing::Xvfb> xvfb;
  std::optional<korvan::testing::ScopedEnv> display, synthetic;
  std::optional<testing::EventWindow> window;
};

// A burst of key events, pushed faster than they are injected, reaches the X server whole and in
// the order sent: each press followed by its release, the letters in turn, each on a keycode of
// its own.
TEST_F(InProcessScreen, ABurstOfKeyEventsReachesTheXServerWholeAndInOrder) {
  PassRuntime runtime = start();
  ASSERT_NO_FATAL_FAILURE(open_session("k1"));

  constexpr size_t kEvents = 3000;
  for (size_t i = 0; i < kEvents; ++i) {
    server->push_command(testing::command(fmt::format(R"(__QUILLMAR_SCREEN_INPUT__|k1|{{"type":"{}","keyCode":"Key{}"}})",
                                                      i % 2 == 0 ? "key_down" : "key_up",
                                                      static_cast<char>('A' + (i / 2) % 26))));
  }
  std::vector<testing::RecordedEvent> seen;
  eventually([&] {
    for (const auto& e : window->take()) {
      if (e.type == XCB_KEY_PRESS || e.type == XCB_KEY_RELEASE) seen.push_back(e);
    }
    return seen.size() >= kEvents;
  }, 60s);
  ASSERT_EQ(seen.size(), kEvents);
  std::map<char, uint8_t> code_of;
  std::map<uint8_t, char> letter_of;
  for (size_t i = 0; i < kEvents; ++i) {
    const char letter = static_cast<char>('A' + (i / 2) % 26);
    ASSERT_EQ(seen[i].type, i % 2 == 0 ? XCB_KEY_PRESS : XCB_KEY_RELEASE) << "event " << i;
    ASSERT_EQ(code_of.emplace(letter, seen[i].detail).first->second, seen[i].detail) << "event " << i;
    ASSERT_EQ(letter_of.emplace(seen[i].detail, letter).first->second, letter) << "event " << i;
  }
  EXPECT_EQ(code_of.size(), 26u);
  end(runtime);
}

// The injector in the agent's own process connects to X at the first event and may wait for the
// desktop after it (a keymap, a flush): that wait is the blocking pool's. With the X server
// stopped, the connection waits for its setup answer until the server runs again; the io thread
// serves meanwhile, and the key still arrives once the server goes on.
TEST_F(InProcessScreen, InputToADesktopThatStoppedAnsweringLeavesTheIoThreadFree) {
  PassRuntime runtime = start();
  ASSERT_NO_FATAL_FAILURE(open_session("s1"));

  const pid_t x_server = xvfb->pid();
  ASSERT_EQ(::kill(x_server, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{x_server};
  server->push_command(testing::command(R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"key_down","keyCode":"KeyQ"})"));
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(testing::io_thread_serves(rt, 2s)) << "the io thread waited for the stopped X server";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(::kill(x_server, SIGCONT), 0);
  std::vector<testing::RecordedEvent> seen;
  eventually([&] {
    for (const auto& e : window->take()) {
      if (e.type == XCB_KEY_PRESS) seen.push_back(e);
    }
    return !seen.empty();
  }, 30s);
  EXPECT_EQ(seen.size(), 1u);
  end(runtime);
}

// The road of a screen session through the session helper: the runtime asks for a helper, the
// helper program in an X session connects, its JPEG frames reach the server, remote input moves
// the X pointer, and a CLOSE ends the session; the helper then ends cleanly on SIGTERM.
TEST_F(Runtime, AScreenSessionRunsThroughTheSessionHelperProgram) {
  auto xvfb = testing::Xvfb::start({.width = 640, .height = 480});
  ASSERT_TRUE(xvfb) << xvfb.error().full();
  korvan::testing::TempDir run(0755);
  korvan::testing::ScopedEnv synthetic("QUILLMAR_SYNTHETIC_CAPTURE", std::nullopt);
  korvan::testing::ScopedEnv forced("QUILLMAR_FORCE_SESSION_HELPER", "1");
  korvan::testing::ScopedEnv runtime_dir("QUILLMAR_RUNTIME_DIR", run.path().string());
  auto x = testing::XClient::connect((*xvfb)->display());
  ASSERT_TRUE(x) << x.error().full();
  korvan::testing::ProgramOptions options;
  options.env["QUILLMAR_RUNTIME_DIR"] = run.path().string();
  options.env["DISPLAY"] = (*xvfb)->display();
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.env["XDG_SESSION_TYPE"] = std::nullopt;
  korvan::testing::RunningProgram helper(KORVAN_HELPER_PATH, {}, options);

  PassRuntime runtime = start();
  ASSERT_TRUE(stream_open(1));
  auto open = testing::command("__QUILLMAR_SCREEN_OPEN__|h1|1");
  server->push_command(open);
  ASSERT_TRUE(server->wait_until([&] { return !results_for(open.command_id()).empty(); }));
  ASSERT_EQ(results_for(open.command_id()).front().output(), "Screen session h1 opened");
  ASSERT_TRUE(server->wait_until([&] { return !server->frames().empty(); }));
  auto first = server->frames().front().message;
  EXPECT_EQ(first.session_id(), "h1");
  EXPECT_TRUE(first.keyframe());
  EXPECT_EQ(first.width(), 640);
  EXPECT_TRUE(first.payload().starts_with("\xff\xd8"));

  server->push_command(testing::command(
      "__QUILLMAR_SCREEN_INPUT__|h1|{\"type\":\"pointer_move\",\"pointerX\":0.5,\"pointerY\":0.25}"));
  EXPECT_TRUE(eventually([&] {
    auto at = x->pointer();
    return at && at->first == 320 && at->second == 120;
  }));

  auto close = testing::command("__QUILLMAR_SCREEN_CLOSE__|h1");
  server->push_command(close);
  ASSERT_TRUE(server->wait_until([&] { return !results_for(close.command_id()).empty(); }));
  end(runtime);
  helper.signal(SIGTERM);
  // A helper that does not end is killed when the handle goes, rather than waited for.
  ASSERT_TRUE(helper.wait_for_output("session helper exiting", 20'000));
  auto r = helper.wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace korvan::pass

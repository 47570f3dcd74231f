#include "screen/launcher_unix.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include "async/task.h"
#include "platform/console_user.h"
#include "support/async/eventually.h"
#include "support/async/io_thread.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/privilege/as_user.h"
#include "support/screen/scripted_helper.h"

namespace korvan::screen::launcher_unix {
namespace {

using namespace std::chrono_literals;
using korvan::testing::run_task;
using korvan::testing::ScriptedHelper;
using korvan::testing::TempDir;

struct DebugLevel {
  spdlog::level::level_enum old = spdlog::default_logger()->level();
  DebugLevel() { spdlog::default_logger()->set_level(spdlog::level::debug); }
  ~DebugLevel() { spdlog::default_logger()->set_level(old); }
};

// Connects to `path` as `user` from a child process and reports what the child saw: "closed"
// when the agent closed the connection without a byte, "kept" when it was still open after 2 s.
// The child uses system calls alone: it is forked from a process with threads, where a lock
// another thread held at the fork (the allocator's) would never be let go.
// In the calling process: connects to `path` (retrying until it listens) and tells what the agent
// did with the connection: "closed", "kept" (nothing within 2 s) or "read a byte".
std::string connect_as_this_user(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return "path too long";
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  bool connected = false;
  for (int i = 0; i < 1000 && !connected; ++i) {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected) {
      timespec pause{0, 5'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  std::string seen = "no connection";
  if (connected) {
    pollfd pfd{fd, POLLIN, 0};
    char byte;
    seen = ::poll(&pfd, 1, 2000) <= 0 ? "kept" : ::read(fd, &byte, 1) == 0 ? "closed" : "read a byte";
  }
  ::close(fd);
  return seen;
}

std::string connect_as(const std::string& user, const std::filesystem::path& path) {
  EXPECT_LT(path.string().size(), sizeof(sockaddr_un{}.sun_path));
  return korvan::testing::run_as_user(user, [&path] { return connect_as_this_user(path); });
}

TEST(HelperSocketBind, ReplacesWhateverHeldTheNames) {
  TempDir tmp(0755);
  const mode_t old_mask = ::umask(0);
  async::Runtime rt;
  const auto dir = tmp / "run" / "korvan";
  const auto path = dir / "screen-helper.sock";
  {
    auto first = bind(path, rt.executor());
    ASSERT_TRUE(first.has_value()) << first.error().full();
  }
  // Made directories are 0755 even under umask 0; the socket is 0666.
  EXPECT_EQ(testing::mode_of(tmp / "run"), 0755);
  EXPECT_EQ(testing::mode_of(dir), 0755);
  EXPECT_EQ(testing::mode_of(path), 0666);
  EXPECT_TRUE(S_ISSOCK(testing::lstat_of(path).st_mode));
  ::umask(old_mask);

  // A stale socket, a link, a FIFO and a regular file at the path, and a stale temporary name.
  testing::write_file(tmp / "target", "keep");
  std::vector<std::function<void()>> squatters = {
      [&] {},  // the stale socket of the first bind
      [&] {
        std::filesystem::remove(path);
        std::filesystem::create_symlink(tmp / "target", path);
      },
      [&] {
        std::filesystem::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      },
      [&] {
        std::filesystem::remove(path);
        testing::write_file(path, "x");
      },
      [&] { testing::write_file(dir / "screen-helper.binding", "stale"); },
  };
  for (size_t i = 0; i < squatters.size(); ++i) {
    squatters[i]();
    auto again = bind(path, rt.executor());
    ASSERT_TRUE(again.has_value()) << i << ": " << again.error().full();
    EXPECT_TRUE(S_ISSOCK(testing::lstat_of(path).st_mode)) << i;
    EXPECT_FALSE(std::filesystem::exists(dir / "screen-helper.binding")) << i;
    auto helper = ScriptedHelper::connect(path, 2s);
    EXPECT_TRUE(helper.has_value()) << i;
  }
  EXPECT_EQ(testing::read_file(tmp / "target"), "keep");

  // A directory where the socket goes cannot be replaced.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  testing::write_file(path / "inside", "x");
  auto refused = bind(path, rt.executor());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with(fmt::format("could not move {}/screen-helper.binding to ", dir.string())))
      << refused.error().full();
}

TEST(HelperSocketPeers, OnlyTheConsoleUserOrTheAgentsOwnUserIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const auto nobody = testing::account("nobody");
  TempDir tmp(0755);
  async::Runtime rt;
  const auto path = tmp / "screen-helper.sock";
  struct Case {
    std::string name;
    std::optional<platform::ConsoleUser> console;
    std::string result;
  };
  std::vector<Case> cases = {
      {"the console user", platform::ConsoleUser{nobody.uid, "nobody"}, fmt::format("uid {}", nobody.uid)},
      {"another user",
       platform::ConsoleUser{nobody.uid - 1, "other"},
       fmt::format("refusing a helper connection from uid {}: the console user is uid {}", nobody.uid, nobody.uid - 1)},
      {"nobody at the console", std::nullopt,
       fmt::format("refusing a helper connection from uid {}: nobody is logged in at the console, so there is no "
                   "session to authorise against",
                   nobody.uid)},
      {"the login screen", platform::ConsoleUser{0, "root"},
       fmt::format("refusing a helper connection from uid {}: nobody is logged in at the console, so there is no "
                   "session to authorise against",
                   nobody.uid)},
  };
  for (const auto& c : cases) {
    platform::testing::ScopedConsoleUser console([&] { return c.console; });
    auto listener = bind(path, rt.executor());
    ASSERT_TRUE(listener.has_value());
    auto child = std::async(std::launch::async, [&] { return connect_as("nobody", path); });
    auto peer = run_task(rt, [&]() -> async::Task<Result<uid_t>> {
      auto s = co_await listener->async_accept(asio::use_awaitable);
      co_return authorise_peer(s.native_handle());
    }());
    EXPECT_EQ(peer ? fmt::format("uid {}", *peer) : peer.error().full(), c.result) << c.name;
    child.get();
  }
  // The agent's own user is always taken, whoever is at the console.
  platform::testing::ScopedConsoleUser nobody_there([] { return std::nullopt; });
  auto listener = bind(path, rt.executor());
  ASSERT_TRUE(listener.has_value());
  auto own = ScriptedHelper::connect(path);
  ASSERT_TRUE(own.has_value());
  auto peer = run_task(rt, [&]() -> async::Task<Result<uid_t>> {
    auto s = co_await listener->async_accept(asio::use_awaitable);
    co_return authorise_peer(s.native_handle());
  }());
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(*peer, ::getuid());
}

TEST(HelperWait, WaitsAreServedOneAfterAnotherInTheOrderAsked) {
  TempDir tmp;
  async::Runtime rt;
  log::Capture cap;
  const auto path = tmp / "screen-helper.sock";
  const std::string listening = fmt::format("Waiting for a session helper on {}", path.string());
  auto first = async::spawn(rt.executor(), SessionHelper::launch_at(path));
  ASSERT_TRUE(testing::eventually([&] { return cap.count(listening) == 1; }));
  auto second = async::spawn(rt.executor(), SessionHelper::launch_at(path));
  ASSERT_TRUE(testing::eventually([&] {
    return cap.contains("INFO", "Another screen session is waiting for its helper; this one waits its turn");
  }));
  EXPECT_EQ(cap.count(listening), 1u);  // the second has not bound

  auto helper_one = ScriptedHelper::connect(path);
  ASSERT_TRUE(helper_one.has_value());
  auto got_one = run_task(rt, first.join());
  ASSERT_TRUE(got_one.has_value() && got_one->has_value());
  EXPECT_TRUE(cap.contains("INFO", fmt::format("Session helper connected (uid {})", ::getuid())));
  ASSERT_TRUE(testing::eventually([&] { return cap.count(listening) == 2; }));
  auto helper_two = ScriptedHelper::connect(path);
  ASSERT_TRUE(helper_two.has_value());
  auto got_two = run_task(rt, second.join());
  ASSERT_TRUE(got_two.has_value() && got_two->has_value());

  // The helper's connection carries messages: a Shutdown from the agent, then the end.
  run_task(rt, std::move(**got_one).shutdown());
  auto m = (*helper_one)->receive();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<ipc::to_helper::Shutdown>(*m));
  EXPECT_TRUE((*helper_one)->closed_by_agent());
}

// A bind that waits until the test lets it go, as one on a disk busy with other programs' writes
// would (the socket's directory, names and permissions are all filesystem changes).
struct HeldBind {
  std::promise<void> reached;
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  std::atomic<bool> released{false};
  void release() {
    if (!released.exchange(true)) let_go.set_value();
  }
};
HeldBind* held_bind = nullptr;

Result<Acceptor> bind_when_let_go(const std::filesystem::path& path, const async::Executor& ex) {
  held_bind->reached.set_value();
  held_bind->go.wait();
  return bind(path, ex);
}

TEST(HelperWait, PuttingTheSocketInPlaceLeavesTheIoThreadFree) {
  TempDir tmp;
  HeldBind held;
  held_bind = &held;
  std::future<void> reached = held.reached.get_future();
  async::Runtime rt;
  struct LetGo {
    HeldBind& held;
    ~LetGo() { held.release(); }
  } let_go{held};  // before the runtime ends, which waits for its blocking jobs
  const auto path = tmp / "screen-helper.sock";
  auto wait = async::spawn(rt.executor(), SessionHelper::launch_at(path, real_clock(), &bind_when_let_go));
  ASSERT_EQ(reached.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(korvan::testing::io_thread_serves(rt, 10s)) << "the io thread waited for the socket to be put in place";
  held.release();
  // The wait goes on as ever once the socket is there.
  auto helper = ScriptedHelper::connect(path);
  ASSERT_TRUE(helper.has_value());
  auto got = run_task(rt, wait.join());
  ASSERT_TRUE(got.has_value() && got->has_value());
}

TEST(HelperWait, GivesUpAfterThirtySecondsAndSaysWhy) {
  refusal_log().forget();
  TempDir tmp(0755);
  async::Runtime rt;
  const auto path = tmp / "screen-helper.sock";
  {
    ManualClock clock;
    auto wait = async::spawn(rt.executor(), SessionHelper::launch_at(path, clock));
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    clock.advance(29'999ms);
    EXPECT_FALSE(wait.is_finished());
    clock.advance(1ms);
    auto r = run_task(rt, wait.join());
    ASSERT_TRUE(r.has_value() && !r->has_value());
    EXPECT_EQ(r->error().full(),
              "no session helper connected within 30s. It is started by the desktop session, so this is expected on "
              "a host with nobody logged in: deadline has elapsed");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ManualClock clock;
  platform::testing::ScopedConsoleUser console([] { return platform::ConsoleUser{12345, "someone"}; });
  log::Capture cap;
  auto wait = async::spawn(rt.executor(), SessionHelper::launch_at(path, clock));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  // Refused without a byte read or written: the child sees the connection closed.
  EXPECT_EQ(connect_as("nobody", path), "closed");
  ASSERT_TRUE(testing::eventually([&] { return cap.count("Ignoring a helper connection and waiting for another: "
                                                          "refusing a helper connection from uid 65534: the console "
                                                          "user is uid 12345") == 1; }));
  clock.advance(30s);
  auto r = run_task(rt, wait.join());
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error().full(),
            "no entitled session helper connected within 30s (1 connection(s) refused: they did not own an active "
            "graphical session): deadline has elapsed");
}

// As `user`: connects `times` times, one after another, each time until the agent closes the
// connection; "closed {n}" with the number it saw closed.
std::string connect_repeatedly_as(const std::string& user, const std::filesystem::path& path, int times) {
  return korvan::testing::run_as_user(user, [&]() -> std::string {
    int closed = 0;
    for (int i = 0; i < times; ++i) {
      std::string seen = connect_as_this_user(path);
      if (seen != "closed") return seen + " after " + std::to_string(closed);
      ++closed;
    }
    return "closed " + std::to_string(closed);
  });
}

// Another account connecting again and again while helpers are awaited writes one WARN line a
// minute, across waits, and the next line counts what was held back.
TEST(HelperWait, RefusalsAreLoggedOnceAMinutePerPeerWithACount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  refusal_log().forget();
  TempDir tmp(0755);
  async::Runtime rt;
  const auto path = tmp / "screen-helper.sock";
  ManualClock clock;
  platform::testing::ScopedConsoleUser console([] { return platform::ConsoleUser{12345, "someone"}; });
  log::Capture cap;
  const auto flooder = korvan::testing::account("daemon");
  const auto other = korvan::testing::account("nobody");
  auto line = [](uid_t uid, std::string_view more) {
    return fmt::format("Ignoring a helper connection and waiting for another: refusing a helper connection from uid "
                       "{}: the console user is uid 12345{}",
                       uid, more);
  };
  // One wait of 30 s with the connections of `flood` times from the flooder and one from the
  // other account; the error it ends with.
  auto wait_through = [&](int flood) {
    auto wait = async::spawn(rt.executor(), SessionHelper::launch_at(path, clock));
    EXPECT_TRUE(clock.wait_for_deadlines(1));
    EXPECT_EQ(connect_repeatedly_as("daemon", path, flood), "closed " + std::to_string(flood));
    EXPECT_EQ(connect_as("nobody", path), "closed");
    clock.advance(30s);
    auto r = run_task(rt, wait.join());
    return r.has_value() && !r->has_value() ? r->error().full() : std::string("no error");
  };

  EXPECT_EQ(wait_through(200), "no entitled session helper connected within 30s (201 connection(s) refused: they did "
                               "not own an active graphical session): deadline has elapsed");
  EXPECT_EQ(wait_through(20), "no entitled session helper connected within 30s (21 connection(s) refused: they did "
                              "not own an active graphical session): deadline has elapsed");
  EXPECT_EQ(cap.count(line(flooder.uid, "")), 1u);
  EXPECT_EQ(cap.count(line(other.uid, "")), 1u);
  // A minute after the first lines: one line each again, counting the rest.
  wait_through(1);
  EXPECT_EQ(cap.count(line(flooder.uid, " (219 more since the last such line)")), 1u);
  EXPECT_EQ(cap.count(line(other.uid, " (1 more since the last such line)")), 1u);
  size_t warnings = 0;
  for (const auto& l : cap.lines()) warnings += l.level == "WARN" ? 1 : 0;
  EXPECT_EQ(warnings, 4u);
}

// The helper serves one session at a time: a wait that ends while its connection serves
// another session says that, not that nobody is logged in.
TEST(HelperWait, AWaitWhileTheHelperServesAnotherSessionSaysItIsBusy) {
  TempDir tmp(0755);
  async::Runtime rt;
  ManualClock clock;
  const ServingHelper other;
  auto wait = async::spawn(rt.executor(), SessionHelper::launch_at(tmp / "screen-helper.sock", clock));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(30s);
  auto r = run_task(rt, wait.join());
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error().full(),
            "no session helper connected within 30s: the session helper is busy with another screen session, and "
            "serves one at a time: deadline has elapsed");
}

TEST(HelperWait, AWaitDroppedEarlySaysSoQuietlyAndLateLoudly) {
  TempDir tmp;
  async::Runtime rt;
  DebugLevel debug;
  const auto path = tmp / "screen-helper.sock";
  struct Case {
    std::chrono::milliseconds after;
    std::string level;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {2400ms, "DEBUG", "2.4s, because the session it was for was closed. No helper had connected yet"},
           {7000ms, "WARN",
            "7.0s, because the session it was for was closed. No helper connected. It is started by the desktop "
            "session, so this is expected on a host with nobody logged in; otherwise the helper is not running"}}) {
    ManualClock clock;
    log::Capture cap;
    auto wait = async::spawn(rt.executor(), SessionHelper::launch_at(path, clock));
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    clock.advance(c.after);
    wait.abort();
    (void)run_task(rt, wait.join());
    EXPECT_TRUE(cap.contains(c.level, fmt::format("Stopped waiting for a session helper on {} after {}",
                                                  path.string(), c.text)))
        << fmt::format("{}", fmt::join(cap.messages(), "\n"));
    // The permit came back: another wait binds at once.
    EXPECT_EQ(launching().available(), 1u);
  }
}

}  // namespace
}  // namespace korvan::screen::launcher_unix

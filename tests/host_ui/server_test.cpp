#include "host_ui/server_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "async/task.h"
#include "layout/layout.h"
#include "platform/console_user.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/env/scoped_env.h"
#include "support/fs/temp_dir.h"
#include "support/host_ui/idle_holder.h"
#include "support/host_ui/socket_client.h"
#include "support/log/capture.h"
#include "support/privilege/as_user.h"

namespace korvan::host_ui::server_unix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using korvan::testing::connect_to;
using korvan::testing::read_to_end;
using korvan::testing::send_all;
using korvan::testing::talk;

class Server : public ::testing::Test {
 protected:
  Server() {
    ctx.status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "https://agents.example:50051", clock);
    ctx.store = policy::PolicyStore::open(data.path());
    ctx.approvals = approval::Approvals::create(clock);
    ctx.presence = presence::Presence::create(clock);
    ctx.clock = &clock;
  }
  ~Server() override {
    if (server.valid()) {
      server.abort();
      (void)testing::run_task(rt, server.join());
      server = async::JoinHandle<void>();
    }
    rt.shutdown();
  }

  void start(size_t per_peer = kConnectionsPerPeer) {
    server = async::spawn(rt.executor(), serve(Options{path, &clock, per_peer}, ctx));
    ASSERT_TRUE(testing::eventually([&] { return listening(); })) << "not listening at " << path;
  }

  // The socket is renamed into place only once it listens. No probe connection is made: it
  // would leave a read deadline of its own on the test's clock.
  bool listening() const {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  std::string status_line() const {
    auto snap = ctx.status->snapshot_for(*ctx.store, std::nullopt, *ctx.presence, *ctx.approvals);
    return protocol::write_response(protocol::response::Status{snap});
  }

  bool window_seen() { return ctx.approvals->lock()->window_for(std::nullopt, clock.steady_now()); }

  ManualClock clock;
  testing::TempDir data;
  testing::TempDir run{0755};
  fs::path path = run / "host-ui.sock";
  async::Runtime rt;
  respond::Context ctx;
  async::JoinHandle<void> server;
};

TEST_F(Server, RootIsAnsweredOneLinePerConnection) {
  start();
  EXPECT_EQ(talk(path, "{\"type\":\"status\"}\n"), status_line());
  EXPECT_EQ(talk(path, "   {\"type\":\"status\"}\r\n"), status_line());
  // Without a line feed, the end of the client's sending side completes the request.
  EXPECT_EQ(talk(path, "{\"type\":\"status\"}", true), status_line());
  // A second line on the same connection is never read.
  policy::HostPolicy off;
  off.remote_access = false;
  std::string apply = protocol::write_request(protocol::request::ApplyPolicy{off, {}});
  EXPECT_EQ(talk(path, "{\"type\":\"join_restarting\"}\n" + apply), "{\"type\":\"noted\"}\n");
  EXPECT_TRUE(ctx.store->current().remote_access);
  // Root is an administrator: its policy change is applied.
  EXPECT_THAT(talk(path, apply), StartsWith("{\"type\":\"applied\",\"policy\":{\"remote_access\":false,"));
  EXPECT_FALSE(ctx.store->current().remote_access);
  // Root counts as at the desk: its window poll is a sighting.
  EXPECT_FALSE(window_seen());
  talk(path, protocol::write_request(protocol::request::Status{"0.1.129", true}));
  EXPECT_TRUE(window_seen());
}

// Every request type from root over the socket, and the exact line that answers it.
TEST_F(Server, EveryRequestTypeAnsweredToRoot) {
  start();
  namespace rq = protocol::request;
  namespace rs = protocol::response;
  policy::HostPolicy applied;
  applied.updated_at = 1'800'000'000;  // the test clock's wall time
  applied.updated_by = "an administrator";
  auto error = [](std::string_view sentence) { return protocol::error(std::string(sentence)); };
  const uint32_t me = static_cast<uint32_t>(::getpid());
  struct Case {
    protocol::Request request;
    protocol::Response response;
  };
  const Case cases[] = {
      {rq::ApplyPolicy{}, rs::Applied{applied}},
      {rq::Share{}, error(respond::kNoShareAddress)},
      {rq::AuthorizeShare{"viewer", me, "Ana"}, error(respond::kApprovalsNotUsed)},
      {rq::AuthorizeShare{"Viewer", me, "Ana"}, error("\"Viewer\" is not a role a share code can give.")},
      {rq::EndSession{"5"}, rs::Ended{}},
      {rq::AnswerApproval{"5", true}, rs::Answered{}},
      {rq::StageJoin{{" ABCDE-FGHJK "}}, rs::Staged{}},
      {rq::TakeJoin{me}, rs::Join{{"ABCDE-FGHJK"}}},
      {rq::JoinRestarting{}, rs::Noted{}},
      {rq::StartClaim{}, error(respond::kStillStarting)},
      {rq::ClaimStatus{}, rs::ClaimStatus{claim::Expired{}}},
      {rq::RefuseClaim{}, rs::ClaimStatus{claim::Refused{}}},
      {rq::StageClaim{}, error(respond::kClaimNoLongerOpen)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(talk(path, protocol::write_request(c.request)), protocol::write_response(c.response))
        << protocol::type_name(c.request);
  }
  EXPECT_EQ(talk(path, protocol::write_request(rq::Status{"0.1.129", false})), status_line());
}

TEST_F(Server, UnreadableRequestsGetNoAnswer) {
  start();
  const std::string bad_utf8 = "{\"type\":\"end_session\",\"id\":\"\xff\"}\n";
  const std::string cases[] = {
      "\n",
      "not json\n",
      std::string("\x00\x01\x02\xfe\xff\n", 6),
      bad_utf8,
      "{\"type\":\"status\"}{\"type\":\"status\"}\n",
      "{\"type\":\"Status\"}\n",
      "{\"type\":\"take_join\",\"for_pid\":-1}\n",
      "{\"type\":\"stat",
      "[\"status\"]\n",
  };
  for (const auto& c : cases) EXPECT_EQ(talk(path, c, true), "") << c;
  // The server goes on answering.
  EXPECT_EQ(talk(path, "{\"type\":\"status\"}\n"), status_line());
}

TEST_F(Server, RequestsPastTheReadLimitGetNoAnswer) {
  start();
  auto padded = [](size_t json_bytes) {
    std::string head = "{\"type\":\"join_restarting\",\"pad\":\"";
    std::string tail = "\"}";
    return head + std::string(json_bytes - head.size() - tail.size(), 'x') + tail;
  };
  EXPECT_EQ(talk(path, padded(65'536) + "\n"), "{\"type\":\"noted\"}\n");
  EXPECT_EQ(talk(path, padded(65'537) + "\n"), "");
  EXPECT_EQ(talk(path, padded(1'000'000) + "\n"), "");
}

TEST_F(Server, SilentAndStalledClientsAreClosedAtTheReadDeadline) {
  start();
  int silent = connect_to(path);
  int stalled = connect_to(path);
  ASSERT_GE(silent, 0);
  ASSERT_GE(stalled, 0);
  send_all(stalled, "{\"type\":\"status\"");
  ASSERT_TRUE(clock.wait_for_deadlines(2));
  clock.advance(std::chrono::milliseconds(4'900));
  EXPECT_EQ(read_to_end(silent, std::chrono::milliseconds(200)), "<open>");
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(read_to_end(silent), "");
  EXPECT_EQ(read_to_end(stalled), "");
  ::close(silent);
  ::close(stalled);
}

// The runtime ends (the service's process ending) while connections wait for their request and
// the server waits for the next one: every suspended frame unwinds cleanly.
TEST_F(Server, EndsWhileConnectionsWait) {
  start();
  int waiting[3];
  for (int& fd : waiting) fd = connect_to(path);
  send_all(waiting[1], "{\"type\":");
  ASSERT_TRUE(clock.wait_for_deadlines(3));
  server = async::JoinHandle<void>();  // detached: the runtime's end destroys it
  rt.shutdown();
  for (int fd : waiting) {
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
}

TEST_F(Server, ManyClientsAtOnceAreAllAnswered) {
  start();
  std::vector<int> fds;
  for (int i = 0; i < 65; ++i) {
    fds.push_back(connect_to(path));
    ASSERT_GE(fds.back(), 0);
  }
  for (int fd : fds) send_all(fd, "{\"type\":\"status\"}\n");
  const std::string want = status_line();
  for (int fd : fds) {
    EXPECT_EQ(read_to_end(fd), want);
    ::close(fd);
  }
}

TEST_F(Server, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
  start(4);
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(connect_to(path));
  ASSERT_TRUE(clock.wait_for_deadlines(4));
  int late = connect_to(path);
  ASSERT_GE(late, 0) << "the kernel's backlog takes it";
  send_all(late, "{\"type\":\"status\"}\n");
  EXPECT_EQ(read_to_end(late, std::chrono::milliseconds(300)), "<open>") << "served only once a slot is free";
  clock.advance(kReadDeadline);
  EXPECT_EQ(read_to_end(late), status_line());
  for (int fd : silent) ::close(fd);
  ::close(late);
}

// A client that asks and never reads its answer holds its own connection for at most the write
// deadline, and nobody else waits for it meanwhile.
TEST_F(Server, AClientThatNeverReadsIsDroppedAtTheWriteDeadline) {
  start();
  std::vector<presence::Held> held;
  for (int i = 0; i < 20'000; ++i) held.push_back(ctx.presence->begin(presence::Activity::terminal, "Ana"));
  const std::string want = status_line();
  ASSERT_GT(want.size(), 1'000'000u);

  int stuck = connect_to(path);
  ASSERT_GE(stuck, 0);
  send_all(stuck, "{\"type\":\"status\"}\n");
  // The kernel's buffers fill up: the server is now waiting to write the rest.
  int queued = 0;
  ASSERT_TRUE(testing::eventually([&] { return ::ioctl(stuck, FIONREAD, &queued) == 0 && queued > 100'000; }));
  EXPECT_EQ(talk(path, "{\"type\":\"status\"}\n"), want) << "others are answered meanwhile";

  clock.advance(kWriteDeadline);
  std::string got;
  ASSERT_TRUE(testing::eventually([&] {
    got += read_to_end(stuck, std::chrono::milliseconds(50));
    if (got.ends_with("<open>")) {
      got.resize(got.size() - 6);
      return false;
    }
    return true;
  }));
  EXPECT_LT(got.size(), want.size()) << "the rest of the answer was dropped";
  ::close(stuck);
}

// Descriptors open in this process, and its resident memory in KiB.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// One exchange as `user`, timed in the child from connect to the end of the answer:
// {milliseconds, answer}.
std::pair<long, std::string> timed_as(const std::string& user, const fs::path& path, const protocol::Request& request) {
  testing::TimedAnswer answer = testing::talk_as(user, path, protocol::write_request(request));
  return {answer.ms, std::move(answer.text)};
}

// Another account holds 1,000 idle connections and reopens each one the server closes; its read
// deadlines never come, as the test's clock stands still. The person at the computer is
// answered at once all the same, root too, and the server holds only that account's share.
TEST_F(Server, AnotherAccountsIdleConnectionsDelayNobodyElse) {
  start();
  const auto desk_user = testing::account("nobody");
  korvan::platform::testing::ScopedConsoleUser desk(
      [&] { return korvan::platform::ConsoleUser{desk_user.uid, "nobody"}; });
  std::atomic<int> ended{0};
  presence::Held terminal = ctx.presence->begin(presence::Activity::terminal, "Ana").with_end([&] { ++ended; });
  log::Capture log;
  const size_t fds_before = open_descriptors();
  const size_t rss_before = resident_kib();

  testing::IdleHolder flood("daemon", path, 1'000);
  ASSERT_TRUE(flood.wait_ready()) << flood.stop();
  // The load is in place once the server holds as many of them as it serves at once.
  ASSERT_TRUE(testing::eventually([&] { return open_descriptors() >= fds_before + kConnectionsPerPeer; }))
      << open_descriptors() - fds_before << " held";

  auto [status_ms, status] = timed_as("nobody", path, protocol::request::Status{"0.1.129", true});
  EXPECT_EQ(status, status_line());
  EXPECT_LE(status_ms, 1'000);
  auto [end_ms, end] = timed_as("nobody", path, protocol::request::EndSession{std::to_string(terminal.id())});
  EXPECT_EQ(end, "{\"type\":\"ended\"}\n");
  EXPECT_LE(end_ms, 1'000);
  EXPECT_EQ(ended.load(), 1) << "the end took effect before it was answered";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(talk(path, "{\"type\":\"status\"}\n"), status_line()) << "root is answered too";
  EXPECT_LE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  const size_t share = kConnectionsPerPeer + kWaitingPerPeer;
  const auto flooder = testing::account("daemon");
  EXPECT_TRUE(log.contains("WARN", fmt::format("Refused a host window connection from uid {}: it already has {} "
                                               "connections open",
                                               flooder.uid, share)));
  const size_t fds_held = open_descriptors() - fds_before;
  const size_t rss_grown = resident_kib() - std::min(rss_before, resident_kib());
  EXPECT_LE(fds_held, share + 16);
  EXPECT_LE(rss_grown, 64u * 1024) << "KiB";
  const std::string report = flood.stop();
  EXPECT_THAT(report, StartsWith("held 1000, reopened ")) << report;
  std::cout << "Under 1,000 idle connections of another account: status " << status_ms << " ms, end_session "
            << end_ms << " ms; the server held " << fds_held << " more descriptors and " << rss_grown
            << " KiB more memory (" << report << ")\n";
}

TEST_F(Server, AFloodOfRequestsIsServed) {
  start();
  const std::string want = status_line();
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) answered += talk(path, "{\"type\":\"status\"}\n") == want ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 400);
}

// The unprivileged child's exchange; the console owner is decided in the server (this process).
std::string as_nobody(const fs::path& path, const protocol::Request& request) {
  return testing::talk_as("nobody", path, protocol::write_request(request)).text;
}

TEST_F(Server, TheUserAtTheDeskIsNoAdministrator) {
  start();
  const auto nobody = testing::account("nobody");
  korvan::platform::testing::ScopedConsoleUser desk([&] { return korvan::platform::ConsoleUser{nobody.uid, "nobody"}; });
  log::Capture log;

  as_nobody(path, protocol::request::Status{"0.1.129", false});
  EXPECT_FALSE(window_seen()) << "a status request without shows_requests records nothing";
  EXPECT_EQ(as_nobody(path, protocol::request::Status{"0.1.129", true}), status_line());
  EXPECT_TRUE(window_seen());

  policy::HostPolicy off;
  off.remote_access = false;
  EXPECT_EQ(as_nobody(path, protocol::request::ApplyPolicy{off, {}}),
            protocol::write_response(protocol::error(std::string(respond::kPolicyNeedsAdministrator))));
  EXPECT_TRUE(ctx.store->current().remote_access);
  EXPECT_EQ(as_nobody(path, protocol::request::EndSession{"1"}), "{\"type\":\"ended\"}\n");
  EXPECT_EQ(as_nobody(path, protocol::request::AnswerApproval{"1", true}), "{\"type\":\"answered\"}\n");
  EXPECT_TRUE(log.contains("INFO", fmt::format("Refused a policy change from uid {}, at the desk: not an administrator",
                                               nobody.uid)));
}

TEST_F(Server, SomeoneElseIsNeitherAtTheDeskNorAnAdministrator) {
  start();
  const auto nobody = testing::account("nobody");
  korvan::platform::testing::ScopedConsoleUser desk([&] { return korvan::platform::ConsoleUser{nobody.uid + 1, "someone"}; });
  log::Capture log;

  EXPECT_EQ(as_nobody(path, protocol::request::Status{"0.1.129", true}), status_line());
  EXPECT_FALSE(window_seen()) << "a poll from away from the desk is no sighting";
  EXPECT_EQ(as_nobody(path, protocol::request::EndSession{"1"}),
            protocol::write_response(protocol::error(std::string(respond::kEndNeedsDesk))));
  EXPECT_EQ(as_nobody(path, protocol::request::AnswerApproval{"1", true}),
            protocol::write_response(protocol::error(std::string(respond::kAnswerNeedsDesk))));
  EXPECT_EQ(as_nobody(path, protocol::request::TakeJoin{1}),
            protocol::write_response(protocol::error(std::string(respond::kJoinNeedsAdministrator))));
  EXPECT_TRUE(log.contains("INFO", fmt::format("Refused to end a remote session for uid {}: not signed in at the computer",
                                               nobody.uid)));
}

TEST(Identify, PeersByTheirCredentials) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  respond::Caller me = identify(pair[0]);
  EXPECT_EQ(me.label, "uid 0");
  EXPECT_TRUE(me.at_the_desk);
  EXPECT_TRUE(me.administrator.value());
  EXPECT_TRUE(me.share_administrator.value());
  EXPECT_EQ(me.pid, static_cast<uint32_t>(::getpid()));
  ::close(pair[0]);
  ::close(pair[1]);

  int not_a_socket = ::open("/dev/null", O_RDONLY);
  respond::Caller unknown = identify(not_a_socket);
  ::close(not_a_socket);
  EXPECT_EQ(unknown.label, "an unidentified local process");
  EXPECT_FALSE(unknown.at_the_desk);
  EXPECT_EQ(unknown.pid, 0u);
  ASSERT_FALSE(unknown.administrator.has_value());
  EXPECT_THAT(unknown.administrator.error().full(), StartsWith("could not read the peer's credentials: "));
  ASSERT_FALSE(unknown.share_administrator.has_value());
  EXPECT_EQ(unknown.share_administrator.error().full(), "could not read the peer's credentials");
}

class Binding : public ::testing::Test {
 protected:
  ~Binding() override { rt.shutdown(); }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(run.path())) {
      if (e.path().filename() != "host-ui.sock") out.push_back(e.path().filename().string());
    }
    return out;
  }
  testing::TempDir run{0755};
  fs::path path = run / "host-ui.sock";
  async::Runtime rt;
};

TEST_F(Binding, ReplacesWhatIsPlantedAtThePathWithMode0666) {
  testing::TempDir elsewhere;
  const fs::path target = elsewhere / "target";
  testing::write_file(target, "keep me");
  struct Plant {
    const char* name;
    std::function<void()> make;
  };
  const Plant plants[] = {
      {"nothing", [] {}},
      {"regular file", [&] { testing::write_file(path, "stale"); }},
      {"link to a file", [&] { fs::create_symlink(target, path); }},
      {"dangling link", [&] { fs::create_symlink(elsewhere / "none", path); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"stale socket", [&] { auto old = bind(path, rt.executor()); ASSERT_TRUE(old.has_value()); }},
  };
  const mode_t old_mask = ::umask(077);
  for (const auto& p : plants) {
    fs::remove(path);
    p.make();
    auto bound = bind(path, rt.executor());
    ASSERT_TRUE(bound.has_value()) << p.name << ": " << bound.error().full();
    struct stat st = testing::lstat_of(path);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << p.name;
    EXPECT_EQ(st.st_mode & 07777, 0666u) << p.name;
    EXPECT_TRUE(leftovers().empty()) << p.name;
    int fd = connect_to(path);
    EXPECT_GE(fd, 0) << p.name;
    if (fd >= 0) ::close(fd);
  }
  ::umask(old_mask);
  EXPECT_EQ(testing::read_file(target), "keep me");
  EXPECT_EQ(fs::status(run.path()).permissions(), fs::perms(0755)) << "the runtime directory's mode is left alone";
}

TEST_F(Binding, FailuresNameTheirStep) {
  auto missing = bind(run / "gone" / "host-ui.sock", rt.executor());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().full(), fmt::format("{} does not exist (the installer, or systemd's RuntimeDirectory=, "
                                                "creates it)",
                                                (run / "gone").string()));

  fs::create_directories(path / "occupied");
  auto blocked = bind(path, rt.executor());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().full(), HasSubstr("could not move "));
  EXPECT_THAT(blocked.error().full(), HasSubstr(" to " + path.string() + ": "));
  EXPECT_TRUE(leftovers().empty()) << "a failed attempt leaves no private directory behind";

  const fs::path deep = run / std::string(100, 'x');
  fs::create_directory(deep);
  auto too_long = bind(deep / "host-ui.sock", rt.executor());
  ASSERT_FALSE(too_long.has_value());
  EXPECT_THAT(too_long.error().full(), StartsWith("could not bind " + (deep / ".host-ui.").string()));
  EXPECT_TRUE(fs::is_empty(deep)) << "nothing is left behind";
}

TEST_F(Server, BindingIsRetriedEvery30SecondsUntilTheDirectoryExists) {
  path = run / "later" / "host-ui.sock";
  log::Capture log;
  server = async::spawn(rt.executor(), serve(Options{path, &clock}, ctx));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  const std::string warning =
      fmt::format("Host window socket unavailable at {}: {} does not exist (the installer, or systemd's "
                  "RuntimeDirectory=, creates it) - retrying in 30 s",
                  path.string(), (run / "later").string());
  EXPECT_TRUE(log.contains("WARN", warning));
  fs::create_directory(run / "later");
  clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(fs::exists(path));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::eventually([&] { return listening(); }));
  EXPECT_EQ(log.count(warning), 1u);
  EXPECT_TRUE(testing::eventually([&] { return log.contains("INFO", "Host window socket listening at " + path.string()); }));
}

TEST(SocketPath, RuntimeDirectoryFromTheEnvironmentOrTheLayout) {
  {
    testing::ScopedEnv env("QUILLMAR_RUNTIME_DIR", "/tmp/rt");
    EXPECT_EQ(socket_path(), fs::path("/tmp/rt/host-ui.sock"));
  }
  {
    testing::ScopedEnv env("QUILLMAR_RUNTIME_DIR", "");
    EXPECT_EQ(socket_path(), fs::path("host-ui.sock"));
  }
  testing::ScopedEnv env("QUILLMAR_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(socket_path(), layout::Layout::current().runtime_dir() / "host-ui.sock");
  layout::testing::ScopedLayout legacy(layout::Layout::Legacy);
  EXPECT_EQ(socket_path().filename(), "host-ui.sock");
  EXPECT_EQ(socket_path().parent_path().filename(), "quillmar");
}

}  // namespace
}  // namespace korvan::host_ui::server_unix

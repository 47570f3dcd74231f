#include "host_window/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "async/task.h"
#include "host_ui/server_unix.h"
#include "service_peer/service_peer.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/env/scoped_env.h"
#include "support/fs/temp_dir.h"
#include "support/host_ui/fake_service.h"
#include "support/host_ui/socket_client.h"
#include "support/privilege/as_user.h"

namespace korvan::host_ui::client {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The whole chain of an error, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().full();
}

// What the service sends, and what a typed call makes of it.
TEST(AskTest, AnswersAndWhatTheCallMakesOfThem) {
  const std::string big(kMaxAnswerBytes + 10, 'x');
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // nullopt: closes without writing
    std::string expected;
  };
  const Case cases[] = {
      {"no final line feed", "{\"type\":\"staged\"}", "ok"},
      {"blanks around the line", "  \t{\"type\":\"staged\"}\r\n", "ok"},
      {"only blanks", " \r\n", "the service closed the connection without answering"},
      {"nothing", std::nullopt, "the service closed the connection without answering"},
      {"not JSON", "not json\n", "unreadable reply from the service: expected ident at line 1 column 2"},
      {"cut short", "{\"type\":\"sta",
       "unreadable reply from the service: EOF while parsing a string at line 1 column 12"},
      {"two answers on one line", "{\"type\":\"staged\"}{\"type\":\"staged\"}\n",
       "unreadable reply from the service: trailing characters at line 1 column 18"},
      {"bad bytes", std::string("\xff\xfe\x00\n", 4),
       "unreadable reply from the service: expected value at line 1 column 1"},
      {"error passed on unchanged", "{\"type\":\"error\",\"message\":\"No: \\\"x\\\".\"}\n", "No: \"x\"."},
      {"another type", "{\"type\":\"noted\"}\n", "unexpected reply from the service"},
      {"too long", big, "waiting for the service to answer: the answer is longer than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    testing::FakeHostService service;
    if (c.answer) service.answer(*c.answer);
    EXPECT_EQ(outcome(stage_claim()), c.expected) << c.name;
    EXPECT_THAT(service.requests(), ElementsAre("{\"type\":\"stage_claim\"}\n")) << c.name;
  }
}

TEST(AskTest, ALineFeedEndsTheAnswerWhateverFollows) {
  testing::FakeHostService service;
  service.answer("{\"type\":\"claim_status\",\"status\":\"refused\"}\ngarbage that is never read");
  Result<claim::ClaimState> state = refuse_claim();
  ASSERT_TRUE(state) << state.error().full();
  EXPECT_TRUE(std::holds_alternative<claim::Refused>(*state));
}

TEST(AskTest, SilenceEndsInTheReadTimeOut) {
  testing::FakeHostService service;
  service.stay_silent();
  Result<protocol::Response> r =
      ask(protocol::request::ClaimStatus{}, Options{.timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "waiting for the service to answer");
  EXPECT_THAT(r.error().full(), HasSubstr("(os error 11)"));
}

TEST(AskTest, NothingListeningAtThePath) {
  testing::TempDir dir;
  const fs::path target = dir / "host-ui.sock";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string os_error;
  };
  const Case cases[] = {
      {"missing", [] {}, "(os error 2)"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0); }, "(os error 111)"},
      {"a regular file", [&] { testing::write_file(target, "{\"type\":\"staged\"}\n"); }, "(os error 111)"},
      {"a dangling link", [&] { fs::create_symlink(dir / "gone", target); }, "(os error 2)"},
      {"a socket nobody listens on",
       [&] {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", target.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       "(os error 111)"},
  };
  for (const auto& c : cases) {
    fs::remove(target);
    c.make();
    Result<protocol::Response> r = ask(protocol::request::StageClaim{}, Options{.path = target});
    ASSERT_FALSE(r) << c.name;
    ASSERT_EQ(r.error().chain().size(), 3u) << c.name << ": " << r.error().full();
    EXPECT_EQ(r.error().chain()[0].message, "connecting to the Korvan service - is it running?") << c.name;
    EXPECT_EQ(r.error().chain()[1].message, "no service at " + target.string()) << c.name;
    EXPECT_THAT(r.error().chain()[2].message, HasSubstr(c.os_error)) << c.name;
    EXPECT_FALSE(service_peer::is_refusal(r.error()));
  }
  // The path of the runtime directory, when no path is given.
  testing::ScopedEnv env("QUILLMAR_RUNTIME_DIR", (dir / "run").string());
  EXPECT_EQ(outcome(stage_claim()), "connecting to the Korvan service - is it running?: no service at " +
                                        (dir / "run" / "host-ui.sock").string() +
                                        ": No such file or directory (os error 2)");
}

// An ordinary user's process that took the socket's name: refused before anything is written.
TEST(AskTest, ASocketServedByAnotherUserIsRefusedAndSentNothing) {
  testing::TempDir dir{0755};
  const auto nobody = testing::account("nobody");
  ASSERT_EQ(::chown(dir.path().c_str(), nobody.uid, nobody.gid), 0);
  const fs::path path = dir / "host-ui.sock";
  // The foreign service: listens, takes one connection, reports what it was sent.
  std::future<std::string> foreign = std::async(std::launch::async, [&] {
    return testing::serve_once_as("nobody", path, 10);
  });
  ASSERT_TRUE(testing::eventually([&] {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }));
  Result<protocol::Response> r = ask(protocol::request::StageJoin{{"ABCDE-FGHJK"}}, Options{.path = path});
  ASSERT_FALSE(r);
  EXPECT_TRUE(service_peer::is_refusal(r.error()));
  EXPECT_EQ(r.error().full(), service_peer::kRefusal);
  EXPECT_EQ(foreign.get(), "received: []");
}

TEST(TypedCallsTest, StageJoinSendsTheCodeTrimmed) {
  testing::FakeHostService service;
  service.answer("{\"type\":\"staged\"}\n");
  EXPECT_EQ(outcome(stage_join(" \t ABCDE-FGHJK \r\n\n")), "ok");
  EXPECT_THAT(service.requests(), ElementsAre("{\"type\":\"stage_join\",\"code\":\"ABCDE-FGHJK\"}\n"));
}

TEST(TypedCallsTest, StartClaimAndShareReadTheirRecords) {
  testing::FakeHostService service;
  service.answer(
      "{\"type\":\"claim\",\"claim_url\":\"https://a.example/c/1\",\"match_code\":\"12-34\",\"expires_at\":99}\n");
  service.answer("{\"type\":\"share\",\"code\":\"K-1\",\"role\":\"viewer\",\"expires_at\":5,\"hostname\":\"mac-1\"}\n");
  Result<protocol::ClaimView> view = start_claim();
  ASSERT_TRUE(view) << view.error().full();
  EXPECT_EQ(*view, (protocol::ClaimView{"https://a.example/c/1", "12-34", 99}));
  Result<protocol::ShareInfo> info = share(std::nullopt, "ana");
  ASSERT_TRUE(info) << info.error().full();
  EXPECT_EQ(info->code, "K-1");
  EXPECT_THAT(service.requests(), ElementsAre("{\"type\":\"start_claim\"}\n",
                                              "{\"type\":\"share\",\"role\":null,\"approved_by\":\"ana\"}\n"));
}

TEST(PrintShareTest, TheAdministratorRefusalSaysHowToRunAsOne) {
  testing::ScopedEnv approver("KORVAN_APPROVED_BY", "  Ana Lima ");
  testing::FakeHostService service;
  service.answer(
      "{\"type\":\"error\",\"message\":\"Sharing this computer needs an administrator of it to approve.\"}\n");
  service.answer("{\"type\":\"error\",\"message\":\"Remote access is switched off.\"}\n");
  std::ostringstream out;
  Status s = print_share("support", out);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().full(),
      "Sharing this computer needs an administrator of it to approve. Run this again as root, with sudo.");
  s = print_share(std::nullopt, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "Remote access is switched off.");
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(service.requests(),
              ElementsAre("{\"type\":\"share\",\"role\":\"support\",\"approved_by\":\"Ana Lima\"}\n",
                          "{\"type\":\"share\",\"role\":null,\"approved_by\":\"Ana Lima\"}\n"));
}

// The real server of the service answers the client over a real socket.
class AgainstTheServer : public ::testing::Test {
 protected:
  AgainstTheServer() {
    ctx.status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "https://agents.example:50051", clock);
    ctx.store = policy::PolicyStore::open(data.path());
    ctx.approvals = approval::Approvals::create(clock);
    ctx.presence = presence::Presence::create(clock);
    ctx.clock = &clock;
    server = async::spawn(rt.executor(), server_unix::serve(server_unix::Options{path, &clock}, ctx));
    EXPECT_TRUE(testing::eventually([&] {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }));
  }
  ~AgainstTheServer() override {
    server.abort();
    (void)testing::run_task(rt, server.join());
    server = async::JoinHandle<void>();  // its timers belong to the runtime shut down next
    rt.shutdown();
  }

  ManualClock clock;
  testing::TempDir data;
  testing::TempDir run{0755};
  fs::path path = run / "host-ui.sock";
  testing::ScopedEnv env{"QUILLMAR_RUNTIME_DIR", run.path().string()};
  async::Runtime rt;
  respond::Context ctx;
  async::JoinHandle<void> server;
};

TEST_F(AgainstTheServer, StatusIsPrintedAsTwoSpaceJson) {
  std::ostringstream out;
  Status s = print_status(out);
  ASSERT_TRUE(s) << s.error().full();
  auto snap = ctx.status->snapshot_for(*ctx.store, std::nullopt, *ctx.presence, *ctx.approvals);
  EXPECT_EQ(out.str(), snap.pretty() + "\n");
  EXPECT_THAT(out.str(), StartsWith("{\n  \"hostname\": \"mac-1\",\n"));
}

TEST_F(AgainstTheServer, AStagedJoinIsTakenBackTrimmed) {
  EXPECT_EQ(outcome(stage_join("  ABCDE-FGHJK \n")), "ok");
  Result<protocol::Response> taken = ask(protocol::request::TakeJoin{static_cast<uint32_t>(::getpid())});
  ASSERT_TRUE(taken) << taken.error().full();
  EXPECT_EQ(*taken, protocol::Response(protocol::response::Join{{"ABCDE-FGHJK"}}));
  // The service's own refusals reach the caller unchanged.
  EXPECT_EQ(outcome(stage_claim()), respond::kClaimNoLongerOpen);
  EXPECT_EQ(outcome(share("viewer", "ana")), respond::kNoShareAddress);
}

}  // namespace
}  // namespace korvan::host_ui::client

#include "connection/registration.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "connection/state.h"
#include "grpc/call_status.h"

#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan::connection::registration {
namespace {

using namespace std::chrono_literals;
using Kind = Refusal::Kind;

Error status(grpc::Code code, std::string message) {
  return grpc::status_error(grpc::CallStatus{code, std::move(message), {}}).context("registering");
}

TEST(RefusalClassification, StatusesAndWords) {
  struct Case {
    const char* name;
    Error error;
    Kind kind;
  };
  const Case cases[] = {
      {"unauthenticated wins over words", status(grpc::Code::Unauthenticated, "pairing token has expired"), Kind::NotAccepted},
      {"expired", status(grpc::Code::PermissionDenied, "the pairing token has expired"), Kind::TokenExpired},
      {"table order", status(grpc::Code::InvalidArgument, "invalid pairing token; pairing token has expired"),
       Kind::TokenExpired},
      {"not issued", Error("invalid pairing token"), Kind::TokenNotIssued},
      {"already used", Error("this pairing token has already been used"), Kind::TokenAlreadyUsed},
      {"required", Error("a pairing token is required"), Kind::TokenRequired},
      {"awaiting owner", Error("agent must present its issued credential"), Kind::AwaitingOwner},
      {"no account", Error("agent not associated with a tenant"), Kind::NoAccount},
      {"case-sensitive status", status(grpc::Code::InvalidArgument, "Invalid pairing token"), Kind::CallFailed},
      {"case-sensitive words", Error("Invalid pairing token"), Kind::ServerWords},
      {"words read from the outermost message only", Error("pairing token has expired").context("talking to the server"),
       Kind::ServerWords},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal::from_error(c.error).kind(), c.kind) << c.name;
  }
}

TEST(RefusalClassification, TextsForLogAndPerson) {
  auto words = Refusal::from_error(Error("go away"));
  EXPECT_EQ(words.for_the_log(), "go away");
  EXPECT_EQ(words.for_the_person(), "The server refused this computer: go away");

  auto failed = Refusal::from_error(status(grpc::Code::Unavailable, "tcp connect error"));
  EXPECT_EQ(failed.kind(), Kind::CallFailed);
  EXPECT_EQ(failed.for_the_log(),
            "the registration call failed: status: Unavailable, message: \"tcp connect error\", details: [], metadata: {}");
  EXPECT_EQ(failed.for_the_person(), std::nullopt);
}

struct RetryFixture : ::testing::Test {
  ManualClock clock;
  double u = 0.0;
  RegistrationRetry retry{clock, [this] { return u; }, std::string("token-1")};
};

TEST_F(RetryFixture, DelaysDoubleAcrossKindsAndCapAt300) {
  const std::chrono::nanoseconds expected[] = {2500ms, 5s, 10s, 20s, 40s, 80s, 150s, 150s};
  for (auto want : expected) {
    auto b = retry.refused(Refusal::of(Kind::AwaitingOwner), false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->delay, want);
  }
  u = 0.9999;
  auto expired = retry.refused(Refusal::of(Kind::TokenExpired), false);
  EXPECT_GE(expired->delay, 899s);
  EXPECT_LT(expired->delay, 900s);
}

TEST_F(RetryFixture, JitterOutsideRangeIsClamped) {
  u = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(retry.refused(Refusal::of(Kind::TokenRequired), false)->delay, 5s);
  u = -4;
  EXPECT_EQ(retry.refused(Refusal::of(Kind::TokenRequired), false)->delay, 5s);
}

TEST_F(RetryFixture, EnrolledAgentWithTokenRetriesOnceAtOnce) {
  EXPECT_EQ(retry.refused(Refusal::of(Kind::NotAccepted), true), std::nullopt);
  auto second = retry.refused(Refusal::of(Kind::NotAccepted), true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->delay, 2500ms);
  EXPECT_EQ(retry.refusals(), 1u);

  RegistrationRetry no_token(clock, [] { return 0.0; }, std::nullopt);
  EXPECT_TRUE(no_token.refused(Refusal::of(Kind::NotAccepted), true));
}

TEST_F(RetryFixture, AnnouncementsFirstQuietStill) {
  EXPECT_EQ(retry.refused(Refusal::of(Kind::ServerWords, "a"), false)->announce, Announcement::First);
  clock.advance(10s);
  auto quiet = retry.refused(Refusal::of(Kind::ServerWords, "b"), false);
  EXPECT_EQ(quiet->announce, Announcement::Quiet);
  EXPECT_EQ(quiet->repeats, 1u);
  clock.advance(3600s);
  auto still = retry.refused(Refusal::of(Kind::ServerWords, "c"), false);
  EXPECT_EQ(still->announce, Announcement::Still);
  EXPECT_EQ(still->repeats, 2u);
  EXPECT_EQ(retry.refused(Refusal::of(Kind::ServerWords, "d"), false)->announce, Announcement::Quiet);
  EXPECT_EQ(retry.refused(Refusal::of(Kind::TokenRequired), false)->announce, Announcement::First);
}

TEST_F(RetryFixture, WaitingFollowsTheClockAndNewTokens) {
  retry.refused(Refusal::of(Kind::TokenExpired), false);  // 450 s with u = 0
  EXPECT_EQ(retry.waiting(std::nullopt).kind, WaitKind::Remaining);
  EXPECT_EQ(retry.waiting(std::string("token-1")).remaining, 450s);
  clock.advance(100s);
  EXPECT_EQ(retry.waiting(std::nullopt).remaining, 350s);
  EXPECT_EQ(retry.waiting(std::string("token-2")).kind, WaitKind::NewToken);
  EXPECT_EQ(retry.waiting(std::string("token-2")).kind, WaitKind::Elapsed);
  // The next refusal is announced in full again.
  EXPECT_EQ(retry.refused(Refusal::of(Kind::TokenExpired), false)->announce, Announcement::First);
  clock.advance(450s);
  EXPECT_EQ(retry.waiting(std::nullopt).kind, WaitKind::Elapsed);
  EXPECT_EQ(retry.waiting(std::nullopt).kind, WaitKind::Elapsed);
}

TEST(WaitText, RoundsAsTheLogShows) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {2900ms, "2 s"}, {119900ms, "119 s"}, {120s, "2 min"}, {149s, "2 min"}, {150s, "3 min"}, {899s, "15 min"},
      {300ms, "1 s"},
  };
  for (auto [delay, want] : cases) EXPECT_EQ(wait_text(delay), want);
}

TEST(Announce, LogLines) {
  log::Capture capture;
  announce(Refusal::of(Kind::TokenExpired), 450s, Announcement::First, 0, std::filesystem::path("/etc/korvan/pairing-token"));
  announce(Refusal::of(Kind::TokenRequired), 20s, Announcement::Still, 7, std::nullopt);
  announce(Refusal::of(Kind::TokenRequired), 20s, Announcement::First, 0, std::nullopt);
  EXPECT_EQ(capture.lines(),
            (std::vector<log::Line>{
                {"ERROR",
                 "The server will not register this agent: the pairing token has expired. Next attempt in about 8 min; a "
                 "new token written to /etc/korvan/pairing-token is tried at once"},
                {"WARN",
                 "Still not registered, 7 attempts on: the server requires a pairing token and this agent has none. Next "
                 "attempt in about 20 s"},
                {"ERROR",
                 "The server will not register this agent: the server requires a pairing token and this agent has none. "
                 "Next attempt in about 20 s"},
            }));
}

TEST(ConnectionManager, ReconnectDelaysGrowAndCap) {
  ManualClock clock;
  uint64_t last_bound = 0;
  state::ConnectionManager manager(RegistrationRetry(clock, {}, std::nullopt), 1s, 60s, [&](uint64_t bound) {
    last_bound = bound;
    return bound - 1;
  });
  const std::chrono::milliseconds expected[] = {1249ms, 2499ms, 4999ms, 9999ms, 19999ms, 39999ms, 74999ms, 74999ms};
  for (auto want : expected) EXPECT_EQ(manager.start_reconnecting(), want);
  EXPECT_EQ(manager.attempt(), 8u);
  manager.settled();
  EXPECT_EQ(manager.start_reconnecting(), 1249ms);
  EXPECT_EQ(manager.attempt(), 1u);
}

// Connecting and registering prove nothing until a heartbeat goes through: a link lost before
// that counts as a failed attempt, and the next pass waits the grown delay before connecting.
TEST(ConnectionManager, OnlyAWorkingLinkSettlesTheBackoff) {
  ManualClock clock;
  state::ConnectionManager manager(RegistrationRetry(clock, {}, std::nullopt), 1s, 60s,
                                   [](uint64_t bound) { return bound - 1; });
  EXPECT_EQ(manager.delay_before_connecting(), std::nullopt);  // nothing owed at start
  const std::chrono::milliseconds expected[] = {1249ms, 2499ms, 4999ms, 9999ms, 19999ms, 39999ms, 74999ms, 74999ms};
  for (auto want : expected) {
    manager.start_connecting();
    manager.mark_connected();
    manager.reset();  // registered
    manager.mark_disconnected();
    manager.link_failed();  // lost before its first heartbeat
    EXPECT_EQ(manager.delay_before_connecting(), std::optional(want));
    EXPECT_EQ(manager.delay_before_connecting(), std::nullopt);  // owed once
  }
  // A failed connection attempt continues the same count.
  manager.start_connecting();
  EXPECT_EQ(manager.start_reconnecting(), 74999ms);
  manager.settled();
  manager.link_failed();
  manager.settled();
  EXPECT_EQ(manager.delay_before_connecting(), std::nullopt);
  EXPECT_EQ(manager.start_reconnecting(), 1249ms);
}

TEST(ConnectionManager, ResetLogsCountedRefusals) {
  ManualClock clock;
  state::ConnectionManager manager(RegistrationRetry(clock, [] { return 0.0; }, std::nullopt));
  log::Capture capture;
  manager.reset();
  for (int i = 0; i < 3; ++i) (void)manager.retry().refused(Refusal::of(Kind::TokenRequired), false);
  manager.start_reconnecting();
  manager.reset();
  EXPECT_EQ(manager.state(), state::ConnectionState::Connected);
  EXPECT_EQ(capture.count("Registration accepted, after 3 refusals"), 1u);
  EXPECT_EQ(manager.retry().refusals(), 0u);
}

}  // namespace
}  // namespace korvan::connection::registration

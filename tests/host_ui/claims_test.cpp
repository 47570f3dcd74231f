// Phone claims made, polled, turned down, staged and taken through the host-window answers,
// against a scripted enrolment API over HTTPS on loopback, with every time rule on a manual
// clock.
#include "host_ui/claims.h"

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "base/json.h"
#include "base/text.h"
#include "host_ui/respond.h"
#include "host_ui/server_unix.h"
#include "host_ui/share.h"
#include "host_ui/status.h"
#include "join/error.h"
#include "join/messages.h"
#include "platform/console_user.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/certs/test_ca.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/host_ui/socket_client.h"
#include "support/log/capture.h"
#include "support/privilege/as_user.h"

namespace korvan::host_ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rq = protocol::request;
namespace rs = protocol::response;
using ::testing::HasSubstr;

constexpr int64_t kStart = 1'800'000'000;  // the manual clock's wall time at its start
constexpr std::string_view kCreate = "/api/v1/agent-claims";
constexpr std::string_view kStatus = "/api/v1/agent-claims/status";
constexpr std::string_view kRefuse = "/api/v1/agent-claims/refuse";

std::string rfc3339(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

using korvan::testing::connect_to;
using korvan::testing::read_to_end;
using korvan::testing::send_all;
using korvan::testing::talk;

std::string secret_of(int n) { return fmt::format("secret-{:0>12}", n); }

std::string created(int n, int64_t expiry = kStart + 3600, std::optional<int> poll_seconds = std::nullopt) {
  json::Value v = json::Value::object();
  v["claimUrl"] = fmt::format("https://korvan.example/c#claim{}", n);
  v["matchCode"] = "AB 12";
  v["pollSecret"] = secret_of(n);
  if (poll_seconds) v["pollSeconds"] = *poll_seconds;
  v["expiresAt"] = rfc3339(expiry);
  return json::compact(v);
}

std::string status_body(std::string_view word) {
  return fmt::format(R"({{"status":"{}","account":"Acme","approvedBy":"ann"}})", word);
}

struct Answer {
  int status = 200;
  std::string body;
};

struct Seen {
  std::string path;
  std::string body;
};

// A caller of the given kind, from this process.
respond::Caller root_caller(uint32_t pid) {
  return respond::Caller{"uid 0", std::nullopt, std::nullopt, true, true, pid, true};
}
respond::Caller window(uint32_t pid, bool at_the_desk = true) {
  return respond::Caller{at_the_desk ? "uid 65534, at the desk" : "uid 1", std::nullopt, std::nullopt, false, false,
                         pid, at_the_desk};
}

class Claims : public ::testing::Test {
 protected:
  Claims() {
    auto pair = ca_.issue_server("localhost");
    korvan::testing::write_file(certs_ / "cert.pem", pair.certificate_pem);
    korvan::testing::write_file(certs_ / "key.pem", pair.key_pem);
    server_ = std::make_unique<httplib::SSLServer>((certs_ / "cert.pem").c_str(), (certs_ / "key.pem").c_str());
    server_->Post(R"(/api/v1/(.*))", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(10ms);

    ctx.status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "https://agents.example:50051", clock);
    ctx.status->set_claim_source(base(), data.path());
    ctx.store = policy::PolicyStore::open(data.path());
    ctx.approvals = approval::Approvals::create(clock);
    ctx.presence = presence::Presence::create(clock);
    ctx.clock = &clock;
  }
  ~Claims() override {
    release();
    stop_server();
    rt.shutdown();
  }

  void stop_server() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    seen_.push_back({req.path, req.body});
    cv_.notify_all();
    cv_.wait(lock, [this] { return !holding_; });
    auto& queue = answers_[req.path];
    if (queue.empty()) {
      res.status = 500;
      res.set_content(R"({"error":"not in the script"})", "application/json");
      return;
    }
    Answer a = queue.front();
    if (queue.size() > 1) queue.pop_front();  // the last answer repeats
    res.status = a.status;
    res.set_content(a.body, "application/json");
  }

  void answer(std::string_view path, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_[std::string(path)].assign(answers.begin(), answers.end());
  }
  size_t asked(std::string_view path) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.path == path; }));
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  bool wait_for_requests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }

  std::string base() const { return "https://localhost:" + std::to_string(port_); }

  protocol::Response ask(protocol::Request request, respond::Caller caller) {
    return korvan::testing::run_task(rt, respond::respond(std::move(request), std::move(caller), ctx));
  }
  protocol::Response outcome(async::JoinHandle<protocol::Response>& handle) {
    auto r = korvan::testing::run_task(rt, handle.join());
    if (!r) return protocol::error("the task failed");
    return std::move(*r);
  }
  std::optional<claims::Held> held() { return korvan::testing::run_task(rt, ctx.status->held_claim()); }

  static protocol::Response error(std::string_view sentence) { return protocol::error(std::string(sentence)); }
  static protocol::Response claim_of(int n, int64_t expiry = kStart + 3600) {
    return rs::Claim{protocol::ClaimView{fmt::format("https://korvan.example/c#claim{}", n), "AB 12", expiry}};
  }

  korvan::testing::TempDir certs_;
  korvan::testing::TempDir data;
  korvan::testing::certs::TestCa ca_{"Enrolment Server CA"};
  ManualClock clock;
  join::testing::ScopedExchange trust_{ca_.certificate_pem(), &clock};
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<Seen> seen_;
  bool holding_ = false;
  async::Runtime rt;
  respond::Context ctx;
  const uint32_t pid_ = 4242;
};

TEST_F(Claims, AWindowAskingTwiceGetsTheSameClaimFromOneRequest) {
  answer(kCreate, {{200, created(1)}, {200, created(2)}});
  log::Capture log;
  EXPECT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(1));
  EXPECT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(1));
  EXPECT_EQ(asked(kCreate), 1u);
  EXPECT_EQ(log.count("Made a claim a phone can add this computer with"), 1u);

  // The request names this computer and carries its public key.
  auto doc = json::parse(seen().front().body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root()["agentId"].get<std::string>(), "agent-1");
  EXPECT_EQ(doc->root()["hostname"].get<std::string>(), "mac-1");
  EXPECT_EQ(text::base64_decode(doc->root()["key"].get<std::string>())->size(), 91u);
}

TEST_F(Claims, TwoWindowsAskingAtOnceShareOneRequest) {
  answer(kCreate, {{200, created(1)}, {200, created(2)}});
  hold();
  auto first = async::spawn(rt.executor(), respond::respond(rq::StartClaim{}, window(pid_), ctx));
  auto second = async::spawn(rt.executor(), respond::respond(rq::StartClaim{}, window(pid_ + 1), ctx));
  ASSERT_TRUE(wait_for_requests(1));
  release();
  EXPECT_EQ(outcome(first), claim_of(1));
  EXPECT_EQ(outcome(second), claim_of(1));
  EXPECT_EQ(asked(kCreate), 1u);
}

TEST_F(Claims, AFloodOfClaimRequestsAsksTheServerOncePerRule) {
  answer(kCreate, {{503, R"({"error":"busy"})"}, {200, created(1, kStart + 3600, 5)}});
  answer(kStatus, {{200, status_body("pending")}});
  // Forty windows at once while making fails: one request, every window the same sentence.
  std::vector<async::JoinHandle<protocol::Response>> flood;
  for (uint32_t i = 0; i < 40; ++i) {
    flood.push_back(async::spawn(rt.executor(), respond::respond(rq::StartClaim{}, window(pid_ + i), ctx)));
  }
  std::vector<protocol::Response> answers;
  for (auto& h : flood) answers.push_back(outcome(h));
  EXPECT_EQ(asked(kCreate), 1u);
  for (const auto& a : answers) {
    EXPECT_TRUE(std::holds_alternative<rs::Error>(a));
    EXPECT_EQ(a, answers.front());
  }
  // Then one claim for all of them, and one status poll per interval.
  clock.advance(10s);
  flood.clear();
  for (uint32_t i = 0; i < 40; ++i) {
    flood.push_back(async::spawn(rt.executor(), respond::respond(rq::StartClaim{}, window(pid_ + i), ctx)));
    flood.push_back(async::spawn(rt.executor(), respond::respond(rq::ClaimStatus{}, window(pid_ + i), ctx)));
  }
  for (auto& h : flood) {
    auto got = outcome(h);
    EXPECT_FALSE(std::holds_alternative<rs::Error>(got)) << protocol::write_response(got);
  }
  EXPECT_EQ(asked(kCreate), 2u);
  EXPECT_LE(asked(kStatus), 1u);
}

TEST_F(Claims, AFailureIsAnsweredAgainForTenSecondsWithoutAsking) {
  answer(kCreate, {{200, "not json at all"}, {200, created(1)}});
  log::Capture log;
  auto failed = ask(rq::StartClaim{}, window(pid_));
  const auto* sentence = std::get_if<rs::Error>(&failed);
  ASSERT_NE(sentence, nullptr);
  EXPECT_THAT(sentence->message, HasSubstr("cannot be used"));
  EXPECT_TRUE(log.contains("WARN", "Could not make a claim for this computer: " + sentence->message));

  clock.advance(5s);
  EXPECT_EQ(ask(rq::StartClaim{}, window(pid_)), failed);
  clock.advance(4999ms);
  EXPECT_EQ(ask(rq::StartClaim{}, window(pid_)), failed);
  EXPECT_EQ(asked(kCreate), 1u);
  EXPECT_EQ(log.count("Could not make a claim for this computer: " + sentence->message), 1u);

  clock.advance(1ms);
  EXPECT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(1));
  EXPECT_EQ(asked(kCreate), 2u);
}

TEST_F(Claims, WhatTheServerAnswersToACreate) {
  struct Case {
    std::string name;
    Answer answer;
    std::string sentence_part;
  };
  const Case cases[] = {
      {"oversized", {200, std::string(300000, ' ')}, "larger than 262144 bytes"},
      {"not a claim", {200, R"({"claimUrl":1})"}, "cannot be used"},
      {"no claim api", {404, "<html>gone</html>"}, "cannot add computers from a phone"},
      {"refused", {403, R"({"code":"FORBIDDEN","error":"no \u001b[31m"})"}, "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(kCreate, {c.answer});
    auto got = ask(rq::StartClaim{}, window(pid_));
    const auto* e = std::get_if<rs::Error>(&got);
    ASSERT_NE(e, nullptr) << protocol::write_response(got);
    EXPECT_THAT(e->message, HasSubstr(c.sentence_part));
    EXPECT_FALSE(held());
    clock.advance(10s);
  }
}

TEST_F(Claims, NoSourceOrABadAddressIsRefusedBeforeAnyRequest) {
  ctx.status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "", clock);
  EXPECT_EQ(ask(rq::StartClaim{}, window(pid_)), error(respond::kStillStarting));
  ctx.status->set_claim_source("http://agents.example", data.path());
  auto got = ask(rq::StartClaim{}, window(pid_));
  ASSERT_TRUE(std::holds_alternative<rs::Error>(got));
  ctx.status->set_claim_source(base(), data.path());
  ctx.status->set_enrolled(true);
  clock.advance(10s);
  EXPECT_EQ(ask(rq::StartClaim{}, window(pid_)), error(join::JoinError::already_enrolled().message()));
  EXPECT_TRUE(seen().empty());
}

TEST_F(Claims, StatusIsAskedAtMostOncePerPollInterval) {
  answer(kCreate, {{200, created(1, kStart + 3600, 3)}});
  answer(kStatus, {{200, status_body("pending")}, {200, status_body("approved")}});
  log::Capture log;
  ASSERT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(1));
  std::vector<protocol::Response> answers;
  for (int second = 0; second < 7; ++second) {
    answers.push_back(ask(rq::ClaimStatus{}, window(pid_)));
    clock.advance(1s);
  }
  EXPECT_EQ(asked(kStatus), 3u);  // at 0, 3 and 6 s
  EXPECT_EQ(answers[0], protocol::Response(rs::ClaimStatus{claim::Pending{}}));
  EXPECT_EQ(answers[2], protocol::Response(rs::ClaimStatus{claim::Pending{}}));
  EXPECT_EQ(answers[3], protocol::Response(rs::ClaimStatus{claim::Approved{"Acme", "ann"}}));
  EXPECT_EQ(answers[6], protocol::Response(rs::ClaimStatus{claim::Approved{"Acme", "ann"}}));
  EXPECT_EQ(log.count("A phone approved adding this computer to Acme; waiting for an answer here"), 1u);
  EXPECT_EQ(json::parse(seen().back().body)->root()["pollSecret"].get<std::string>(), secret_of(1));
}

TEST_F(Claims, AFailedPollAnswersTheErrorAndKeepsTheState) {
  answer(kCreate, {{200, created(1, kStart + 3600, 1)}});
  answer(kStatus, {{200, status_body("approved")}, {200, status_body("weighing")}, {200, "[1,2"}});
  ASSERT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(1));
  ASSERT_EQ(ask(rq::ClaimStatus{}, window(pid_)), protocol::Response(rs::ClaimStatus{claim::Approved{"Acme", "ann"}}));
  for (int i = 0; i < 2; ++i) {
    clock.advance(1s);
    auto got = ask(rq::ClaimStatus{}, window(pid_));
    EXPECT_TRUE(std::holds_alternative<rs::Error>(got)) << protocol::write_response(got);
    ASSERT_TRUE(held());
    EXPECT_EQ(held()->state, claim::ClaimState(claim::Approved{"Acme", "ann"}));
  }
  // A failed poll counts as asked: the next one waits its interval.
  EXPECT_EQ(ask(rq::ClaimStatus{}, window(pid_)), protocol::Response(rs::ClaimStatus{claim::Approved{"Acme", "ann"}}));
  EXPECT_EQ(asked(kStatus), 3u);
}

TEST_F(Claims, FinishedAndExpiredClaims) {
  // Refused on the phone: gone from the desk.
  answer(kCreate, {{200, created(1, kStart + 100)}, {200, created(2, kStart + 100)}, {200, created(3)}});
  answer(kStatus, {{200, status_body("refused")}});
  ASSERT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(1, kStart + 100));
  EXPECT_EQ(ask(rq::ClaimStatus{}, window(pid_)), protocol::Response(rs::ClaimStatus{claim::Refused{}}));
  EXPECT_FALSE(held());
  EXPECT_EQ(ask(rq::ClaimStatus{}, window(pid_)), protocol::Response(rs::ClaimStatus{claim::Expired{}}));

  // Past its expiry: dropped without a request, and a new one is made.
  ASSERT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(2, kStart + 100));
  clock.advance(100s);
  const size_t polls = asked(kStatus);
  EXPECT_EQ(ask(rq::ClaimStatus{}, window(pid_)), protocol::Response(rs::ClaimStatus{claim::Expired{}}));
  EXPECT_EQ(asked(kStatus), polls);
  EXPECT_FALSE(held());

  // Forgotten by the server counts as expired; completed is kept.
  ASSERT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(3));
  answer(kStatus, {{404, R"({"code":"CLAIM_NOT_FOUND","error":"gone"})"}});
  EXPECT_EQ(ask(rq::ClaimStatus{}, window(pid_)), protocol::Response(rs::ClaimStatus{claim::Expired{}}));
  EXPECT_FALSE(held());
}

TEST_F(Claims, ACompletedClaimIsKept) {
  answer(kCreate, {{200, created(1, kStart + 100)}});
  answer(kStatus, {{200, status_body("completed")}});
  ASSERT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(1, kStart + 100));
  EXPECT_EQ(ask(rq::ClaimStatus{}, window(pid_)), protocol::Response(rs::ClaimStatus{claim::Completed{"Acme"}}));
  clock.advance(200s);
  EXPECT_EQ(ask(rq::ClaimStatus{}, window(pid_)), protocol::Response(rs::ClaimStatus{claim::Completed{"Acme"}}));
  EXPECT_EQ(asked(kStatus), 1u);
  EXPECT_TRUE(held());
}

TEST_F(Claims, RefusingTakesEffectHereWhateverTheServerDoes) {
  log::Capture log;
  EXPECT_EQ(ask(rq::RefuseClaim{}, window(pid_)), protocol::Response(rs::ClaimStatus{claim::Refused{}}));
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(log.contains("INFO", "The person at this computer turned a claim down"));

  answer(kCreate, {{200, created(1)}});
  answer(kRefuse, {{200, "{}"}});
  ASSERT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(1));
  EXPECT_EQ(ask(rq::RefuseClaim{}, window(pid_)), protocol::Response(rs::ClaimStatus{claim::Refused{}}));
  EXPECT_EQ(asked(kRefuse), 1u);
  EXPECT_EQ(json::parse(seen().back().body)->root()["pollSecret"].get<std::string>(), secret_of(1));
  EXPECT_TRUE(log.contains("INFO", "The person at this computer turned a claim down"));
  EXPECT_FALSE(held());

  answer(kCreate, {{200, created(2)}});
  ASSERT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(2));
  stop_server();
  EXPECT_EQ(ask(rq::RefuseClaim{}, window(pid_)), protocol::Response(rs::ClaimStatus{claim::Refused{}}));
  EXPECT_FALSE(held());
  bool warned = false;
  for (const auto& line : log.lines()) {
    warned |= line.message.starts_with("Could not tell the server a claim was turned down: ");
  }
  EXPECT_TRUE(warned);
}

TEST_F(Claims, AStalledServerFailsThePollAtFifteenSeconds) {
  answer(kCreate, {{200, created(1)}});
  answer(kStatus, {{200, status_body("pending")}});
  ASSERT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(1));
  hold();
  auto poll = async::spawn(rt.executor(), respond::respond(rq::ClaimStatus{}, window(pid_), ctx));
  ASSERT_TRUE(wait_for_requests(2));
  // While the desk is busy with the poll, another claim request waits its turn.
  auto again = async::spawn(rt.executor(), respond::respond(rq::StartClaim{}, window(pid_), ctx));
  clock.advance(15s);
  auto got = outcome(poll);
  const auto* e = std::get_if<rs::Error>(&got);
  ASSERT_NE(e, nullptr) << protocol::write_response(got);
  EXPECT_THAT(e->message, HasSubstr("Could not reach"));
  EXPECT_EQ(outcome(again), claim_of(1));
  release();
}

TEST_F(Claims, AnApprovedClaimIsStagedForItsWindowAndTakenOnce) {
  answer(kCreate, {{200, created(1, kStart + 3600, 1)}});
  answer(kStatus, {{200, status_body("pending")}, {200, status_body("approved")}});
  log::Capture log;
  EXPECT_EQ(ask(rq::StageClaim{}, window(pid_)), error(respond::kClaimNoLongerOpen));
  ASSERT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(1));
  ask(rq::ClaimStatus{}, window(pid_));
  EXPECT_EQ(ask(rq::StageClaim{}, window(pid_)), error(claims::kNotApproved));
  clock.advance(1s);
  ask(rq::ClaimStatus{}, window(pid_));

  // A join code the window left earlier gives way to the claim.
  EXPECT_EQ(ask(rq::StageJoin{{"ABCDE-FGHJK"}}, window(pid_)), protocol::Response(rs::Staged{}));
  EXPECT_EQ(ask(rq::StageClaim{}, window(pid_, false)), error(respond::kJoinNeedsDesk));
  EXPECT_EQ(ask(rq::StageClaim{}, window(0)), error(respond::kJoinNeedsDesk));
  EXPECT_EQ(ask(rq::StageClaim{}, window(pid_)), protocol::Response(rs::Staged{}));
  EXPECT_TRUE(log.contains("INFO", fmt::format("A claim is waiting for an administrator, from the window pid {} (uid "
                                               "65534, at the desk)",
                                               pid_)));

  EXPECT_EQ(ask(rq::TakeJoin{pid_}, window(pid_)), error(respond::kJoinNeedsAdministrator));
  EXPECT_EQ(ask(rq::TakeJoin{pid_ + 1}, root_caller(1)), error(respond::kNothingToTake));
  EXPECT_EQ(ask(rq::TakeJoin{pid_}, root_caller(1)), protocol::Response(rs::JoinClaim{secret_of(1)}));
  EXPECT_TRUE(log.contains(
      "INFO", fmt::format("An administrator (uid 0) took the claim the window pid {} asked to join with", pid_)));
  EXPECT_EQ(ask(rq::TakeJoin{pid_}, root_caller(1)), error(respond::kNothingToTake));

  // Staged again it can be taken again, but not once its two minutes have run out.
  EXPECT_EQ(ask(rq::StageClaim{}, window(pid_)), protocol::Response(rs::Staged{}));
  clock.advance(121s);
  EXPECT_EQ(ask(rq::TakeJoin{pid_}, root_caller(1)), error(respond::kNothingToTake));
}

TEST_F(Claims, AJoinCodeStagedAfterTheClaimIsTakenFirst) {
  answer(kCreate, {{200, created(1)}});
  answer(kStatus, {{200, status_body("approved")}});
  ASSERT_EQ(ask(rq::StartClaim{}, window(pid_)), claim_of(1));
  ask(rq::ClaimStatus{}, window(pid_));
  ASSERT_EQ(ask(rq::StageClaim{}, window(pid_)), protocol::Response(rs::Staged{}));
  ASSERT_EQ(ask(rq::StageJoin{{" abcde-fghjk "}}, window(pid_)), protocol::Response(rs::Staged{}));
  EXPECT_EQ(ask(rq::TakeJoin{pid_}, root_caller(1)), protocol::Response(rs::Join{{"abcde-fghjk"}}));
  EXPECT_EQ(ask(rq::TakeJoin{pid_}, root_caller(1)), protocol::Response(rs::JoinClaim{secret_of(1)}));
}

// Over the real socket: the window runs as an unprivileged user who owns the console, or as one
// who does not.
TEST_F(Claims, OverTheSocketOnlyTheDeskMayAsk) {
  korvan::testing::TempDir run{0755};
  const fs::path path = run / "host-ui.sock";
  auto server = async::spawn(rt.executor(), server_unix::serve(server_unix::Options{path, &clock}, ctx));
  ASSERT_TRUE(korvan::testing::eventually([&] {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }));
  const auto nobody = korvan::testing::account("nobody");
  uid_t console = nobody.uid + 1;
  korvan::platform::testing::ScopedConsoleUser desk([&] { return korvan::platform::ConsoleUser{console, "someone"}; });
  answer(kCreate, {{200, created(1)}});
  log::Capture log;

  auto as_nobody = [&](const protocol::Request& request) {
    return korvan::testing::talk_as("nobody", path, protocol::write_request(request)).text;
  };
  const std::string refused = protocol::write_response(error(respond::kJoinNeedsDesk));
  EXPECT_EQ(as_nobody(rq::StartClaim{}), refused);
  EXPECT_EQ(as_nobody(rq::ClaimStatus{}), refused);
  EXPECT_EQ(as_nobody(rq::RefuseClaim{}), refused);
  EXPECT_EQ(as_nobody(rq::StageClaim{}), refused);
  EXPECT_TRUE(log.contains("INFO", fmt::format("Refused to make a claim for uid {}: not signed in at the computer",
                                               nobody.uid)));
  EXPECT_TRUE(seen().empty());

  console = nobody.uid;
  EXPECT_EQ(as_nobody(rq::StartClaim{}), protocol::write_response(claim_of(1)));
  EXPECT_EQ(as_nobody(rq::StartClaim{}), protocol::write_response(claim_of(1)));
  EXPECT_EQ(asked(kCreate), 1u);

  server.abort();
  (void)korvan::testing::run_task(rt, server.join());
}

// A share over the socket: the console owner has no administrator's approval, root gets the code.
TEST_F(Claims, OverTheSocketOnlyRootGetsAShareCode) {
  korvan::testing::TempDir run{0755};
  const fs::path path = run / "host-ui.sock";
  auto server = async::spawn(rt.executor(), server_unix::serve(server_unix::Options{path, &clock}, ctx));
  ASSERT_TRUE(korvan::testing::eventually([&] {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }));
  const auto nobody = korvan::testing::account("nobody");
  korvan::platform::testing::ScopedConsoleUser desk([&] { return korvan::platform::ConsoleUser{nobody.uid, "nobody"}; });
  share::testing::ScopedShareServer trust(ca_.certificate_pem(), &clock);
  ctx.status->set_share_credentials(base(), "agent-1", "s3cret-value");
  answer("/api/v1/agent/invites", {{200, R"({"code":"K7","role":"support","expiresAt":9})"}});
  log::Capture log;

  const std::string line = protocol::write_request(rq::Share{"support", "Ana"});
  EXPECT_EQ(korvan::testing::talk_as("nobody", path, line).text,
            protocol::write_response(error(respond::kShareNeedsAdministrator)));
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(log.contains(
      "INFO", fmt::format("Refused a share request from uid {}, at the desk: no administrator's approval", nobody.uid)));

  EXPECT_EQ(talk(path, line), protocol::write_response(rs::Share{protocol::ShareInfo{"K7", "support", 9, "", {}, {}}}));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen().front().body, R"({"adminApproved":true,"approvedBy":"Ana","role":"support"})");

  server.abort();
  (void)korvan::testing::run_task(rt, server.join());
}

}  // namespace
}  // namespace korvan::host_ui

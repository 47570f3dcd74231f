// The phone claim from the command's side, against a scripted enrolment API over HTTPS on
// loopback, in a system tree of its own, with polls paced by a manual clock: the requests sent,
// the lines printed, the exit status and what was stored.
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "async/run.h"
#include "async/runtime.h"
#include "base/json.h"
#include "base/text.h"
#include "certs/test_ca.h"
#include "claim/flow.h"
#include "clock/manual_clock.h"
#include "env/scoped_env.h"
#include "fs/input_pipe.h"
#include "fs/temp_dir.h"
#include "join/code.h"
#include "join/flow.h"
#include "join/messages.h"
#include "layout/layout.h"
#include "layout/system.h"
#include "update/transport.h"

namespace korvan::claim {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kOwner = 65534;
constexpr int64_t kStart = 1800000000;  // the manual clock's wall time at its start
constexpr std::string_view kCreate = "/api/v1/agent-claims";
constexpr std::string_view kStatus = "/api/v1/agent-claims/status";
constexpr std::string_view kRefuse = "/api/v1/agent-claims/refuse";
constexpr std::string_view kComplete = "/api/v1/agent-claims/complete";
const std::string kNothingChanged = "Nothing was changed on this computer.\n";

std::string rfc3339(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One answer of the script, for a request to `path`.
struct Step {
  enum class Kind { Body, JoinAnswer, Cut, Flood };
  std::string path;
  int status = 200;
  std::string body;
  Kind kind = Kind::Body;
};

int g_claims = 0;
std::string secret_of(int n) { return fmt::format("secret-{:0>12}", n); }

Step create(int64_t expiry = kStart + 3600, std::optional<int> poll_seconds = std::nullopt) {
  ++g_claims;
  json::Value v = json::Value::object();
  v["claimUrl"] = fmt::format("https://korvan.example/c#claim{}", g_claims);
  v["matchCode"] = "AB 12";
  v["pollSecret"] = secret_of(g_claims);
  if (poll_seconds) v["pollSeconds"] = *poll_seconds;
  v["expiresAt"] = rfc3339(expiry);
  return {std::string(kCreate), 200, json::compact(v)};
}
Step status(std::string_view s) {
  return {std::string(kStatus), 200,
          fmt::format(R"({{"status":"{}","account":"Acme","approvedBy":"ann"}})", s)};
}
Step answer(std::string_view path, int code, std::string body) { return {std::string(path), code, std::move(body)}; }
Step cut(std::string_view path) { return {std::string(path), 200, "", Step::Kind::Cut}; }
Step completed_join() { return {std::string(kComplete), 200, "", Step::Kind::JoinAnswer}; }
std::vector<Step> times(int n, const Step& s) { return std::vector<Step>(static_cast<size_t>(n), s); }
std::vector<Step> then(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Seen {
  std::string path;
  std::string body;
};

// Every file under `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

using korvan::testing::InputPipe;

struct Ended {
  int status = -1;
  std::string out;
  std::string err;
};

class ClaimFlow : public ::testing::Test {
 protected:
  ClaimFlow() {
    auto pair = ca_.issue_server("localhost");
    korvan::testing::write_file(certs_ / "cert.pem", pair.certificate_pem);
    korvan::testing::write_file(certs_ / "key.pem", pair.key_pem);
    server_ = std::make_unique<httplib::SSLServer>((certs_ / "cert.pem").c_str(), (certs_ / "key.pem").c_str());
    server_->Post(R"(/api/v1/(.*))", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(10ms);

    fs::create_directories(root_ / "etc/korvan");
    fs::create_directories(data_dir());
    EXPECT_EQ(::chown(data_dir().c_str(), kOwner, kOwner), 0);
    write_settings();
    korvan::testing::write_file(fake_systemctl_, "#!/bin/sh\necho \"$@\" >> " + restarts_.string() + "\n");
    fs::permissions(fake_systemctl_, fs::perms::owner_all);
    // The identity and the key exist from here on, as after any earlier run.
    EXPECT_TRUE(join::Ready::prepare(join::Installation::this_computer(), server()));
  }
  ~ClaimFlow() override {
    release();
    server_->stop();
    thread_.join();
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::function<void(const httplib::Request&, httplib::Response&)> custom;
    std::optional<Step> step;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.body});
      custom = custom_;
      if (!custom && !script_.empty()) {
        step = script_.front();
        script_.pop_front();
      }
    }
    if (custom) return custom(req, res);
    if (!step || step->path != req.path) {
      res.status = 500;
      res.set_content(R"({"error":"not in the script"})", "application/json");
      return;
    }
    res.status = step->status;
    switch (step->kind) {
      case Step::Kind::Body:
        res.set_content(step->body, "application/json");
        break;
      case Step::Kind::JoinAnswer:
        res.set_content(join_answer(req), "application/json");
        break;
      case Step::Kind::Cut:
        // Headers promise a body that never comes: the connection closes under the reader.
        res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
        break;
      case Step::Kind::Flood:
        res.set_content(std::string(300000, ' '), "application/json");
        break;
    }
  }

  // A join answer for the key the request names, with a certificate for it.
  std::string join_answer(const httplib::Request& req) {
    auto doc = json::parse(req.body);
    const std::string key = doc->root()["key"].get<std::string>();
    auto der = text::base64_decode(key);
    json::Value a = json::Value::object();
    a["pairingToken"] = "tok-123";
    a["caCertificates"] = ca_.certificate_pem();
    a["certificate"] = agent_ca_.issue_for(*der);
    a["account"] = "Acme";
    return json::compact(a);
  }

  void write_settings() {
    korvan::testing::write_file(root_ / "etc/korvan/agent.conf", "QUILLMAR_DATA_DIR=" + data_dir().string() + "\n");
  }
  // The tree as it was before a run that stored something.
  void reset_tree() {
    fs::remove_all(root_ / "etc/korvan");
    fs::create_directories(root_ / "etc/korvan");
    write_settings();
    fs::remove(data_dir() / "machine_cert.pem");
    fs::remove(restarts_);
  }

  void script(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    script_.assign(steps.begin(), steps.end());
    seen_.clear();
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t left_in_script() {
    std::lock_guard lock(mu_);
    return script_.size();
  }
  // Holds every request until release(): with no answer at all, or (`mid_body`) with the headers
  // and the start of a body that never ends.
  void hold_requests(bool mid_body = false) {
    std::lock_guard lock(mu_);
    holding_ = 0;
    released_ = false;
    custom_ = [this, mid_body](const httplib::Request&, httplib::Response& res) {
      auto hold = [this] {
        std::unique_lock lock(mu_);
        ++holding_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      };
      if (!mid_body) {
        hold();
        res.status = 500;
        return;
      }
      res.set_content_provider(100, "application/json", [hold](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(R"({"status":)", 10);
        hold();
        return false;
      });
    };
  }
  bool wait_for_hold() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return holding_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    custom_ = nullptr;
    cv_.notify_all();
  }

  fs::path data_dir() const { return root_ / "var/lib/korvan"; }
  std::string server() const { return "https://localhost:" + std::to_string(port_); }
  std::string host() const { return "localhost:" + std::to_string(port_); }

  // The claim from start to end, its polls paced by a manual clock that is moved a second at a
  // time whenever the flow sleeps on it.
  Ended run_claim(std::string_view input, ManualClock& clock) {
    InputPipe in(input);
    std::ostringstream out, err;
    join::Streams streams{in.fds[0], out, err, -1};
    std::atomic<bool> done = false;
    int status = -1;
    std::thread flow([&] {
      status = run_terminal(server(), streams, clock);
      done = true;
    });
    const auto guard = std::chrono::steady_clock::now() + 120s;
    while (!done) {
      if (clock.wait_for_deadlines(1, 5ms)) clock.advance(1s);
      if (std::chrono::steady_clock::now() > guard) {
        ADD_FAILURE() << "the claim did not end";
        release();
        while (!done) clock.advance(1s);
      }
    }
    flow.join();
    return {status, out.str(), err.str()};
  }
  Ended run_claim(std::string_view input = "") {
    ManualClock clock;
    return run_claim(input, clock);
  }

  korvan::testing::TempDir certs_;
  korvan::testing::TempDir root_dir_{0755};
  fs::path root_ = root_dir_.path();
  layout::testing::ScopedSystem system_{root_};
  fs::path restarts_ = root_ / "restart-args";
  fs::path fake_systemctl_ = root_ / "systemctl";
  join::testing::ScopedRestartProgram restart_{fake_systemctl_.string()};
  korvan::testing::certs::TestCa ca_{"Enrolment Server CA"};
  korvan::testing::certs::TestCa agent_ca_{"Agent CA"};
  std::optional<join::testing::ScopedExchange> trust_{std::in_place, ca_.certificate_pem(), nullptr};
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> script_;
  std::vector<Seen> seen_;
  std::function<void(const httplib::Request&, httplib::Response&)> custom_;
  int holding_ = 0;
  bool released_ = false;
};

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

constexpr std::string_view kWaiting = "Waiting for it to be approved. Press Ctrl+C to stop.\n";
constexpr std::string_view kAsked = "\nann asked to add this computer.\nJoin Acme? [y/N] ";

TEST_F(ClaimFlow, ClaimStates) {
  struct Row {
    std::string name;
    std::vector<Step> steps;
    std::string input;  // what is typed at the question
    int status;
    std::string err;  // exactly, or its beginning when `err_prefix`
    bool err_prefix = false;
    int shown = 1;  // claims shown
    bool asked = false;
  };
  g_claims = 0;
  const std::string declined = "This computer did not join. " + kNothingChanged;
  const std::string turned_down = "Adding this computer was turned down in Korvan. " + kNothingChanged;
  const std::string rate_limited = "Too many tries from this network. Wait a few minutes and try again.\n" +
                                   kNothingChanged;
  const std::string no_claim_api = host() +
                                   " cannot add computers from a phone. It may be an older Korvan server; use a code "
                                   "from Add a computer instead.\n" +
                                   kNothingChanged;
  const std::string over_cap = "The server's answer cannot be used: it is larger than 262144 bytes.\n" +
                               kNothingChanged;
  // A create answer of exactly the cap: a good answer padded with blanks.
  Step at_cap = create();
  at_cap.body += std::string(join::kAnswerCap - at_cap.body.size(), ' ');
  Step over = at_cap;
  over.body += " ";
  // A complete answer whose certificate is for some other computer's key.
  json::Value other = json::Value::object();
  other["pairingToken"] = "tok-123";
  other["caCertificates"] = ca_.certificate_pem();
  other["certificate"] =
      agent_ca_.issue_for(korvan::testing::certs::public_key_of(korvan::testing::certs::new_key_pem()));
  std::vector<Row> rows = {
      {"approved and confirmed", {create(), status("pending"), status("approved"), completed_join()}, "y\n", 0,
       "", false, 1, true},
      {"answered n", {create(), status("approved"), answer(kRefuse, 200, "{}")}, "n\n", 1, declined, false, 1, true},
      {"answered Return", {create(), status("approved"), answer(kRefuse, 200, "{}")}, "\n", 1, declined, false, 1,
       true},
      {"input ended", {create(), status("approved"), answer(kRefuse, 200, "{}")}, "", 1, declined, false, 1, true},
      {"answer not UTF-8", {create(), status("approved"), answer(kRefuse, 200, "{}")}, "y\xff\n", 1, declined, false,
       1, true},
      {"refuse answered 500", {create(), status("approved"), answer(kRefuse, 500, R"({"error":"x"})")}, "no\n", 1,
       declined, false, 1, true},
      {"refuse of a forgotten claim",
       {create(), status("approved"), answer(kRefuse, 404, R"({"code":"CLAIM_NOT_FOUND"})")}, "N\n", 1, declined,
       false, 1, true},
      {"refuse answered garbage", {create(), status("approved"), answer(kRefuse, 200, "<html>")}, "\n", 1, declined,
       false, 1, true},
      {"turned down in the app", {create(), status("pending"), status("refused")}, "", 1, turned_down},
      {"completed elsewhere", {create(), status("completed")}, "", 1, join::JoinError::claim_gone().message() + "\n" +
                                                                       kNothingChanged},
      {"claim forgotten, renewed",
       {create(), answer(kStatus, 404, R"({"code":"CLAIM_NOT_FOUND"})"), create(), status("refused")}, "", 1,
       turned_down, false, 2},
      {"three expiries",
       {create(), status("expired"), create(), status("expired"), create(), status("expired")}, "", 1,
       "Nobody approved adding this computer in time. Run korvan-agent join to start again. " + kNothingChanged,
       false, 3},
      {"ten rate limits absorbed, the eleventh ends", then({{create()}, times(11, answer(kStatus, 429, ""))}), "", 1,
       rate_limited},
      {"limits and cut answers share the count",
       then({{create()}, times(5, cut(kStatus)), times(5, answer(kStatus, 429, "{}")), {cut(kStatus)}}), "", 1,
       "Could not reach " + host() + ": ", true},
      {"a pending answer starts the count again",
       then({{create()}, times(9, answer(kStatus, 429, "")), {status("pending")}, times(10, cut(kStatus)),
             {status("refused")}}),
       "", 1, turned_down},
      {"status 500 ends at once", {create(), answer(kStatus, 500, R"({"error":"boom"})")}, "", 1,
       "The server did not take this computer (it answered 500): boom.\n" + kNothingChanged},
      {"unknown status ends at once", {create(), status("Approved")}, "", 1,
       "The server's answer cannot be used: it says a claim is \"Approved\", which this agent does not know.\n" +
           kNothingChanged},
      {"status garbage", {create(), answer(kStatus, 200, "\x01\xff garbage")}, "", 1,
       "The server's answer cannot be used: it is not what a claim's status looks like (", true},
      {"status flood", {create(), {std::string(kStatus), 200, "", Step::Kind::Flood}}, "", 1, over_cap},
      {"expired 61 s ago", {create(kStart + 3 - 61), status("pending"), create(), status("refused")}, "", 1,
       turned_down, false, 2},
      {"expired 60 s ago", {create(kStart + 3 - 60), status("pending"), status("refused")}, "", 1, turned_down},
      {"long expired claims", then({{create(978307200)}, {status("pending")}, {create(978307200)},
                                    {status("pending")}, {create(978307200)}, {status("pending")}}),
       "", 1,
       "Nobody approved adding this computer in time. Run korvan-agent join to start again. " + kNothingChanged,
       false, 3},
      {"no claim API (404)", {answer(kCreate, 404, "<html>Not Found</html>")}, "", 1, no_claim_api, false, 0},
      {"no claim API (405)", {answer(kCreate, 405, "")}, "", 1, no_claim_api, false, 0},
      {"create over the cap", {over}, "", 1, over_cap, false, 0},
      {"create at the cap", {at_cap, status("refused")}, "", 1, turned_down},
      {"create garbage", {answer(kCreate, 200, "not json")}, "", 1,
       "The server's answer cannot be used: it is not what a claim looks like (", true, 0},
      {"forged claim link",
       {answer(kCreate, 200,
               R"({"claimUrl":"https://korvan.example/c","matchCode":"AB","pollSecret":"0123456789abcdef","expiresAt":"2030-01-01T00:00:00Z"})")},
       "", 1, "The server's answer cannot be used: the claim it made has no link a phone can open.\n" + kNothingChanged,
       false, 0},
      {"complete garbage", {create(), status("approved"), answer(kComplete, 200, "[]")}, "yes\n", 1,
       "The server's answer cannot be used: it is not what a join answer looks like (", true, 1, true},
      {"complete with another computer's certificate",
       {create(), status("approved"), answer(kComplete, 200, json::compact(other))}, "y\n", 1,
       "The server's answer cannot be used: the certificate it sent cannot be this computer's", true, 1, true},
      {"complete not approved",
       {create(), status("approved"), answer(kComplete, 409, R"({"code":"CLAIM_NOT_APPROVED"})")}, "y\n", 1,
       "Nobody has approved adding this computer in Korvan yet.\n" + kNothingChanged, false, 1, true},
  };
  const std::string joined_line = "This computer has joined Acme. It will appear in Korvan within a minute.\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_tree();
    const auto before_etc = snapshot(root_ / "etc");
    const auto before_data = snapshot(data_dir());
    script(row.steps);
    const Ended r = run_claim(row.input);

    std::vector<std::string> sent, expected;
    for (const auto& s : seen()) sent.push_back(s.path);
    for (const auto& s : row.steps) expected.push_back(s.path);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(r.status, row.status);
    if (row.err_prefix) {
      EXPECT_TRUE(r.err.starts_with(row.err)) << r.err;
      EXPECT_TRUE(r.err.ends_with(kNothingChanged)) << r.err;
    } else {
      EXPECT_EQ(r.err, row.err);
    }
    EXPECT_EQ(count(r.out, "Scan this with your phone's camera"), static_cast<size_t>(row.shown));
    EXPECT_EQ(count(r.out, "That code ran out. Here is a new one."), static_cast<size_t>(std::max(row.shown - 1, 0)));
    EXPECT_EQ(count(r.out, kAsked), row.asked ? 1u : 0u);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    if (row.status == 0) {
      EXPECT_TRUE(r.out.ends_with(std::string(kAsked) + joined_line)) << r.out;
      EXPECT_EQ(korvan::testing::read_file(restarts_), "restart com.korvan.agent.service\n");
      EXPECT_TRUE(fs::exists(data_dir() / "machine_cert.pem"));
      EXPECT_NE(snapshot(root_ / "etc"), before_etc);
    } else {
      // Nothing stored, nothing restarted; nothing printed while the claim stood pending.
      EXPECT_EQ(snapshot(root_ / "etc"), before_etc);
      EXPECT_EQ(snapshot(data_dir()), before_data);
      EXPECT_FALSE(fs::exists(restarts_));
      if (row.shown > 0 && !row.asked) {
        EXPECT_TRUE(r.out.ends_with(kWaiting)) << r.out;
      }
      if (row.asked) {
        EXPECT_TRUE(r.out.ends_with(kAsked)) << r.out;
      }
    }
  }
}

TEST_F(ClaimFlow, RequestsCarryTheClaimsSecretAndOneKey) {
  g_claims = 100;
  script({create(), status("expired"), create(), status("approved"), completed_join()});
  const Ended r = run_claim("y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto s = seen();
  ASSERT_EQ(s.size(), 5u);
  auto doc = json::parse(s[0].body);
  ASSERT_TRUE(doc);
  const std::string key = doc->root()["key"].get<std::string>();
  const std::string agent_id = doc->root()["agentId"].get<std::string>();
  EXPECT_EQ(key.size(), 124u);
  EXPECT_TRUE(s[0].body.starts_with(R"({"agentId":")")) << s[0].body;
  EXPECT_NE(s[0].body.find(R"(","hostname":")"), std::string::npos);
  EXPECT_EQ(s[2].body, s[0].body);
  EXPECT_EQ(s[1].body, R"({"pollSecret":")" + secret_of(101) + R"("})");
  EXPECT_EQ(s[3].body, R"({"pollSecret":")" + secret_of(102) + R"("})");
  EXPECT_EQ(s[4].body, R"({"pollSecret":")" + secret_of(102) + R"(","agentId":")" + agent_id + R"(","key":")" + key +
                           R"(","needCertificate":true})");
}

TEST_F(ClaimFlow, TheFirstPollComesOneIntervalAfterTheClaimIsShown) {
  script({create(kStart + 3600, 5), status("refused")});
  ManualClock clock;
  InputPipe in("");
  std::ostringstream out, err;
  join::Streams streams{in.fds[0], out, err, -1};
  std::atomic<int> exit_status = -1;
  std::thread flow([&] { exit_status = run_terminal(server(), streams, clock); });
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(seen().size(), 1u);
  const uint64_t fired = clock.fired_deadlines();
  clock.advance(4s);
  EXPECT_EQ(clock.fired_deadlines(), fired);
  EXPECT_EQ(seen().size(), 1u);
  clock.advance(1s);
  EXPECT_EQ(clock.fired_deadlines(), fired + 1);
  flow.join();
  EXPECT_EQ(exit_status, 1);
  EXPECT_EQ(seen().size(), 2u);
  EXPECT_EQ(err.str(), "Adding this computer was turned down in Korvan. " + kNothingChanged);
}

TEST_F(ClaimFlow, ASilentOrStalledAnswerCostsOneAbsorbedPollEach) {
  ManualClock clock;
  trust_.reset();
  trust_.emplace(ca_.certificate_pem(), &clock);
  g_claims = 0;
  script({create()});
  InputPipe in("");
  std::ostringstream out, err;
  join::Streams streams{in.fds[0], out, err, -1};
  std::atomic<int> exit_status = -1;
  std::thread flow([&] { exit_status = run_terminal(server(), streams, clock); });
  for (bool mid_body : {false, true}) {
    SCOPED_TRACE(mid_body);
    ASSERT_TRUE(clock.wait_for_deadline_by(clock.steady_now() + 3s));
    hold_requests(mid_body);
    clock.advance(3s);
    ASSERT_TRUE(wait_for_hold());
    // The status request's whole time limit passes without a whole answer.
    clock.advance(15s);
    ASSERT_TRUE(clock.wait_for_deadline_by(clock.steady_now() + 3s));
    release();
  }
  {
    std::lock_guard lock(mu_);
    script_.push_back(status("refused"));
  }
  clock.advance(3s);
  flow.join();
  EXPECT_EQ(exit_status, 1);
  EXPECT_EQ(err.str(), "Adding this computer was turned down in Korvan. " + kNothingChanged);
  std::vector<std::string> sent;
  for (const auto& s : seen()) sent.push_back(s.path);
  EXPECT_EQ(sent, (std::vector<std::string>{std::string(kCreate), std::string(kStatus), std::string(kStatus),
                                            std::string(kStatus)}));
  EXPECT_TRUE(out.str().ends_with(kWaiting));
}

TEST_F(ClaimFlow, AServerThatNeverDecidesRunsOutThreeClaims) {
  ManualClock clock;
  std::atomic<int> creates = 0;
  {
    std::lock_guard lock(mu_);
    custom_ = [&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == kCreate) {
        ++creates;
        json::Value v = json::Value::object();
        v["claimUrl"] = "https://korvan.example/c#x";
        v["matchCode"] = "AB 12";
        v["pollSecret"] = "0123456789abcdef";
        v["pollSeconds"] = 30;
        v["expiresAt"] = rfc3339(text::unix_seconds(clock.system_now()) + 10);
        res.set_content(json::compact(v), "application/json");
      } else {
        res.set_content(R"({"status":"pending"})", "application/json");
      }
    };
  }
  const Ended r = run_claim("", clock);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(creates, 3);
  // Polls at 30, 60 and 90 s of each claim; after the third, it is more than 60 s past expiry.
  EXPECT_EQ(seen().size(), 12u);
  EXPECT_EQ(r.err, "Nobody approved adding this computer in time. Run korvan-agent join to start again. " +
                       kNothingChanged);
  EXPECT_EQ(count(r.out, "That code ran out. Here is a new one."), 2u);
}

TEST_F(ClaimFlow, TheLegacyLayoutNamesItsOwnProgram) {
  layout::testing::ScopedLayout legacy(layout::Layout::Legacy);
  fs::create_directories(root_ / "etc/quillmar");
  korvan::testing::write_file(root_ / "etc/quillmar/agent.conf", "QUILLMAR_DATA_DIR=" + data_dir().string() + "\n");
  script({create(), status("expired"), create(), status("expired"), create(), status("expired")});
  const Ended r = run_claim();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Nobody approved adding this computer in time. Run quillmar-agent join to start again. " +
                       kNothingChanged);
}

TEST_F(ClaimFlow, NothingIsAskedOfTheServerBeforeTheJoinIsPrepared) {
  korvan::testing::write_file(root_ / "etc/korvan/agent.conf",
                              "QUILLMAR_DATA_DIR=" + data_dir().string() + "\nQUILLMAR_PAIRING_TOKEN=x\n");
  script({});
  const Ended r = run_claim();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("sets QUILLMAR_PAIRING_TOKEN, which the agent would use instead of the token this "
                              "fetches. Remove that line, then run join again.\n" +
                              kNothingChanged))
      << r.err;
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(r.out, "");
}

TEST_F(ClaimFlow, AnApprovedClaimsSecretJoinsThroughItsCompletion) {
  const PollSecret secret = *PollSecret::checked(secret_of(7));
  async::Runtime rt;
  const auto before_etc = snapshot(root_ / "etc");

  script({answer(kComplete, 404, R"({"code":"CLAIM_NOT_FOUND"})")});
  auto gone = korvan::testing::run_task(
      rt, join::join_installation_with(join::Installation::this_computer(), join::ClaimSecret{secret.text()}, server()));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), join::JoinError::Kind::ClaimGone);
  EXPECT_EQ(snapshot(root_ / "etc"), before_etc);
  EXPECT_FALSE(fs::exists(data_dir() / "machine_cert.pem"));

  script({completed_join()});
  auto joined = korvan::testing::run_task(
      rt, join::join_installation_with(join::Installation::this_computer(), join::ClaimSecret{secret.text()}, server()));
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->account, "Acme");
  EXPECT_FALSE(joined->restart);
  const auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].path, kComplete);
  EXPECT_TRUE(s[0].body.starts_with(R"({"pollSecret":")" + secret_of(7) + R"(","agentId":")")) << s[0].body;
  EXPECT_TRUE(fs::exists(data_dir() / "machine_cert.pem"));
  EXPECT_NE(snapshot(root_ / "etc"), before_etc);
}

TEST(ServiceBase, OnlyAnHttpsUpdateAddress) {
  const std::string refused = update::transport::check_base_url("ftp://updates.example").error().message();
  const auto http = update::transport::check_base_url("http://127.0.0.1:8080");
  ASSERT_TRUE(http);
  const std::string not_https = join::https_only(*http).error().message();
  const auto https = update::transport::check_base_url("  https://Updates.Example:443/base");
  ASSERT_TRUE(https);
  struct Case {
    std::string address;
    std::string href_or_sentence;
  };
  const Case cases[] = {
      {"", "This computer has no server address to be added through: auto-update is off. Use a code from Add a "
           "computer instead."},
      {" \t\u3000 ", "This computer has no server address to be added through: auto-update is off. Use a code from "
                     "Add a computer instead."},
      {"ftp://updates.example",
       "The agent's update address cannot be used to add it: " + refused + ". Use a code from Add a computer instead."},
      {"http://127.0.0.1:8080", not_https},
      {"  https://Updates.Example:443/base", https->href()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = service_base(c.address);
    if (r) {
      EXPECT_EQ(r->href(), c.href_or_sentence);
    } else {
      EXPECT_EQ(r.error().kind(), join::JoinError::Kind::BadAddress);
      EXPECT_EQ(r.error().message(), c.href_or_sentence);
    }
  }
}

// The join command itself, Return pressed at its prompt, in a child whose output is a terminal
// or a pipe: the claim is drawn in colour only on a terminal that is not dumb. The child is
// stopped with SIGINT once the claim is shown, as Ctrl+C would.
class ThroughTheCommand : public ClaimFlow {
 protected:
  struct Shown {
    std::string output;
    int wait_status = 0;
  };

  Shown run_command(bool terminal_output, std::optional<std::string> term) {
    g_claims = 0;
    script({create(), status("pending"), status("pending")});
    int in_master = -1, in_slave = -1;
    EXPECT_EQ(::openpty(&in_master, &in_slave, nullptr, nullptr, nullptr), 0);
    int out_read = -1, out_write = -1;
    if (terminal_output) {
      EXPECT_EQ(::openpty(&out_read, &out_write, nullptr, nullptr, nullptr), 0);
    } else {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      out_read = fds[0];
      out_write = fds[1];
    }
    korvan::testing::ScopedEnv env("TERM", term);
    const std::vector<std::string> args{"--server", server()};
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(out_write, 1);
      const int status = join::run(args, join::Streams{in_slave, std::cout, std::cerr, 1},
                                   [](const std::optional<std::string>& server, const join::Streams& streams) {
                                     return run_terminal(server, streams);
                                   });
      std::cout.flush();
      ::_exit(status);
    }
    ::close(out_write);
    ::close(in_slave);
    Shown shown;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    bool prompted = false;
    while (std::chrono::steady_clock::now() < limit && shown.output.find("Press Ctrl+C to stop.") == std::string::npos) {
      pollfd p{out_read, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_read, buf, sizeof buf);
      if (n <= 0) break;
      shown.output.append(buf, static_cast<size_t>(n));
      if (!prompted && shown.output.find("press Return for a QR code") != std::string::npos) {
        prompted = true;
        EXPECT_EQ(::write(in_master, "\n", 1), 1);
      }
    }
    ::kill(child, SIGINT);
    ::waitpid(child, &shown.wait_status, 0);
    ::close(out_read);
    ::close(in_master);
    return shown;
  }
};

TEST_F(ThroughTheCommand, ColourOnATerminalPlainOnAPipeOrADumbTerminal) {
  const auto before_etc = snapshot(root_ / "etc");
  const auto before_data = snapshot(data_dir());

  const Shown tty = run_command(true, "xterm");
  EXPECT_NE(tty.output.find("Press Ctrl+C to stop."), std::string::npos) << tty.output;
  EXPECT_NE(tty.output.find("\x1b[30;107m"), std::string::npos);
  EXPECT_NE(tty.output.find("Or open this link on your phone: https://korvan.example/c#claim1"), std::string::npos);
  EXPECT_TRUE(WIFSIGNALED(tty.wait_status) && WTERMSIG(tty.wait_status) == SIGINT) << tty.wait_status;

  const Shown pipe = run_command(false, "xterm");
  EXPECT_NE(pipe.output.find("Press Ctrl+C to stop."), std::string::npos) << pipe.output;
  EXPECT_NE(pipe.output.find("\u2588"), std::string::npos);
  EXPECT_EQ(pipe.output.find('\x1b'), std::string::npos);

  const Shown dumb = run_command(true, "dumb");
  EXPECT_NE(dumb.output.find("Press Ctrl+C to stop."), std::string::npos) << dumb.output;
  EXPECT_NE(dumb.output.find("\u2588"), std::string::npos);
  EXPECT_EQ(dumb.output.find('\x1b'), std::string::npos);

  // Stopped while waiting: nothing stored.
  EXPECT_EQ(snapshot(root_ / "etc"), before_etc);
  EXPECT_EQ(snapshot(data_dir()), before_data);
}

}  // namespace
}  // namespace korvan::claim

// Share codes asked of a scripted server over HTTPS on loopback through the host-window
// answer: what is sent, how each kind of answer is read, and the refusals before anything is
// sent.
#include "host_ui/share.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "host_ui/respond.h"
#include "host_ui/status.h"
#include "support/async/run.h"
#include "support/certs/test_ca.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"

namespace korvan::host_ui {
namespace {

using namespace std::chrono_literals;
namespace rq = protocol::request;
namespace rs = protocol::response;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kPath = "/api/v1/agent/invites";
const std::string kFull =
    R"({"code":"K7-PQ","role":"viewer","expiresAt":1800000600,"hostname":"mac-1","redeemUrl":"https://korvan.example/r/K7-PQ","accessExpiresInSeconds":3600,"extra":[1]})";

struct Received {
  std::string path;
  std::string body;
  std::string agent_id;
  std::string secret;
  std::string content_type;
  bool has_secret = false;
};

respond::Caller root() { return respond::Caller{"uid 0", std::nullopt, std::nullopt, true, true, 1, true}; }
respond::Caller unidentified() {
  return respond::Caller{"an unidentified local process", std::nullopt, std::nullopt, failf("no credentials"),
                         failf("no credentials"), 0, false};
}

class Share : public ::testing::Test {
 protected:
  Share() {
    auto pair = ca_.issue_server("localhost");
    korvan::testing::write_file(certs_ / "cert.pem", pair.certificate_pem);
    korvan::testing::write_file(certs_ / "key.pem", pair.key_pem);
    server_ = std::make_unique<httplib::SSLServer>((certs_ / "cert.pem").c_str(), (certs_ / "key.pem").c_str());
    server_->Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      received_.push_back({req.path, req.body, req.get_header_value("X-Quillmar-Agent-Id"),
                           req.get_header_value("X-Quillmar-Agent-Secret"), req.get_header_value("Content-Type"),
                           req.has_header("X-Quillmar-Agent-Secret")});
      cv_.notify_all();
      cv_.wait(lock, [this] { return !holding_; });
      auto handler = handler_;
      lock.unlock();
      handler(req, res);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    other_.Post(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++other_requests_;
      res.set_content(kFull, "application/json");
    });
    other_port_ = other_.bind_to_any_port("127.0.0.1");
    other_thread_ = std::thread([this] { other_.listen_after_bind(); });
    for (int i = 0; i < 500 && !(server_->is_running() && other_.is_running()); ++i) std::this_thread::sleep_for(10ms);

    ctx.status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "https://agents.example:50051", clock);
    ctx.status->set_share_credentials(base() + "/", "agent-1", "s3cret-value");
    ctx.store = policy::PolicyStore::open(data_.path());
    ctx.approvals = approval::Approvals::create(clock);
    ctx.presence = presence::Presence::create(clock);
    ctx.clock = &clock;
    reply(200, kFull);
  }
  ~Share() override {
    release();
    server_->stop();
    thread_.join();
    other_.stop();
    other_thread_.join();
    rt.shutdown();
  }

  void reply(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mu_);
    handler_ = [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type);
    };
  }
  void reply_with(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  bool wait_for_request() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return !received_.empty(); });
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }

  std::string base() const { return "https://localhost:" + std::to_string(port_); }

  protocol::Response ask(protocol::Request request, respond::Caller caller = root()) {
    return korvan::testing::run_task(rt, respond::respond(std::move(request), std::move(caller), ctx));
  }
  static std::string sentence(const protocol::Response& r) {
    const auto* e = std::get_if<rs::Error>(&r);
    return e ? e->message : "<not an error: " + protocol::write_response(r) + ">";
  }

  korvan::testing::TempDir certs_;
  korvan::testing::TempDir data_;
  korvan::testing::certs::TestCa ca_{"Share Server CA"};
  ManualClock clock;
  share::testing::ScopedShareServer trust_{ca_.certificate_pem(), &clock};
  std::unique_ptr<httplib::SSLServer> server_;
  httplib::Server other_;
  std::thread thread_, other_thread_;
  int port_ = 0, other_port_ = 0;
  std::atomic<int> other_requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::function<void(const httplib::Request&, httplib::Response&)> handler_;
  bool holding_ = false;
  async::Runtime rt;
  respond::Context ctx;
};

TEST_F(Share, TheRoleAndApproverAreSentAsTheBodyWithTheAgentHeaders) {
  struct Case {
    std::optional<std::string> role;
    std::optional<std::string> approved_by;
    std::string body;  // empty: refused with the role sentence, nothing sent
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"j({"adminApproved":true,"approvedBy":"an administrator (uid 0)","role":"support"})j"},
      {"viewer", " Ana  Maria ", R"({"adminApproved":true,"approvedBy":" Ana  Maria ","role":"viewer"})"},
      {"support", " \t ", R"j({"adminApproved":true,"approvedBy":"an administrator (uid 0)","role":"support"})j"},
      {"Viewer", std::nullopt, ""},
      {" viewer", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  log::Capture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role.value_or("<absent>"));
    const size_t before = received().size();
    auto got = ask(rq::Share{c.role, c.approved_by});
    if (c.body.empty()) {
      EXPECT_EQ(sentence(got), fmt::format("\"{}\" is not a role a share code can give.", *c.role));
      EXPECT_EQ(received().size(), before);
      continue;
    }
    ASSERT_EQ(received().size(), before + 1);
    const Received r = received().back();
    EXPECT_EQ(r.path, kPath);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.agent_id, "agent-1");
    EXPECT_EQ(r.secret, "s3cret-value");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(got, protocol::Response(rs::Share{protocol::ShareInfo{
                       "K7-PQ", "viewer", 1800000600, "mac-1", "https://korvan.example/r/K7-PQ", 3600}}));
  }
  EXPECT_EQ(log.count("Share code created for this computer (uid 0, role viewer)"), 3u);
}

TEST_F(Share, RemoteAccessOffAndIdentityAreAnsweredBeforeAnythingIsSent) {
  log::Capture log;
  EXPECT_EQ(sentence(ask(rq::Share{}, unidentified())), respond::kCannotVerify);
  policy::HostPolicy off;
  off.remote_access = false;
  ASSERT_TRUE(ctx.store->set(off));
  EXPECT_EQ(sentence(ask(rq::Share{}, unidentified())), respond::kShareRemoteAccessOff);
  EXPECT_EQ(sentence(ask(rq::Share{})), respond::kShareRemoteAccessOff);
  EXPECT_TRUE(received().empty());
}

TEST_F(Share, HowEachAnswerIsRead) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string content_type;
    std::variant<protocol::ShareInfo, std::string> want;  // the record, or the start of the sentence
  };
  const std::string latin1_code = "Caf\xE9-1";
  const Case cases[] = {
      {"only the required members", 200, R"({"code":"A","role":"support","expiresAt":-5,"redeemUrl":null})",
       "application/json", protocol::ShareInfo{"A", "support", -5, "", std::nullopt, std::nullopt}},
      {"without expiresAt", 200, R"({"code":"A","role":"support"})", "application/json",
       "reading the share code: missing field `expiresAt`"},
      {"a repeated member", 200, R"({"code":"A","code":"B","role":"support","expiresAt":1})", "application/json",
       "reading the share code: duplicate field `code`"},
      {"an empty body", 200, "", "application/json", "reading the share code: "},
      {"an error member, cleaned", 403, "{\"other\":1,\"error\":\" No \\u001b[31mred \"}", "application/json",
       " No ?[31mred "},
      {"an HTML gateway page", 502, "<html><body>Bad Gateway</body></html>", "text/html",
       "the server answered 502 Bad Gateway"},
      {"an error that is no object", 500, R"(["error"])", "application/json",
       "the server answered 500 Internal Server Error"},
      {"oversized", 200, std::string(300 * 1024, ' '), "application/json",
       "reading the share code: the answer is larger than 262144 bytes"},
      {"ISO-8859-1 as declared", 200, R"({"code":")" + latin1_code + R"(","role":"viewer","expiresAt":7})",
       "application/json; charset=ISO-8859-1", protocol::ShareInfo{"Caf\xC3\xA9-1", "viewer", 7, "", {}, {}}},
      {"an unknown charset is UTF-8 with bad bytes replaced", 200,
       R"({"code":")" + latin1_code + R"(","role":"viewer","expiresAt":7})", "application/json; charset=x-nothing",
       protocol::ShareInfo{"Caf\xEF\xBF\xBD-1", "viewer", 7, "", {}, {}}},
  };
  log::Capture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(c.status, c.body, c.content_type);
    auto got = ask(rq::Share{});
    if (const auto* info = std::get_if<protocol::ShareInfo>(&c.want)) {
      EXPECT_EQ(got, protocol::Response(rs::Share{*info})) << protocol::write_response(got);
    } else {
      EXPECT_THAT(sentence(got), StartsWith(std::get<std::string>(c.want)));
      EXPECT_TRUE(log.contains("WARN", "Could not create a share code: " + sentence(got)));
    }
  }
}

TEST_F(Share, ARedirectToAnotherHostIsNotFollowed) {
  reply_with([this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://127.0.0.1:{}/api/v1/agent/invites", other_port_), 307);
  });
  auto got = ask(rq::Share{});
  EXPECT_THAT(sentence(got), StartsWith("reaching the server to create a share code: "));
  EXPECT_THAT(sentence(got), HasSubstr("refusing a redirect"));
  EXPECT_EQ(other_requests_.load(), 0);
}

// Redirects stay on the same server, and still the agent's secret goes with the first request
// only: whatever answers at the redirected path never sees it.
TEST_F(Share, ARedirectedRequestCarriesNoSecret) {
  struct Case {
    const char* name;
    int status;
    std::function<std::string()> location;
  };
  const Case cases[] = {
      {"307, absolute", 307, [this] { return base() + "/moved/invites"; }},
      {"308, relative", 308, [] { return std::string("/moved/invites"); }},
      {"307, the host in capitals", 307,
       [this] { return "https://LOCALHOST:" + std::to_string(port_) + "/moved/invites"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      received_.clear();
    }
    const std::string location = c.location();
    reply_with([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == kPath) {
        res.status = c.status;
        res.set_header("Location", location);
        return;
      }
      res.set_content(kFull, "application/json");
    });
    auto got = ask(rq::Share{"viewer", std::nullopt});
    EXPECT_TRUE(std::holds_alternative<rs::Share>(got)) << protocol::write_response(got);
    auto seen = received();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, kPath);
    EXPECT_TRUE(seen[0].has_secret);
    EXPECT_EQ(seen[0].secret, "s3cret-value");
    EXPECT_EQ(seen[1].path, "/moved/invites");
    EXPECT_FALSE(seen[1].has_secret) << "the redirected request carried " << seen[1].secret;
    EXPECT_EQ(seen[1].agent_id, "agent-1");
  }
  EXPECT_EQ(other_requests_.load(), 0);
}

TEST_F(Share, ASecretThatIsNoHeaderValueIsNeverSent) {
  for (const std::string& bad : std::vector<std::string>{"s3cret\r\nX-Evil: 1", std::string("s3cret\0x", 8), "s3cret\nx"}) {
    ctx.status->set_share_credentials(base(), "agent-1", bad);
    auto got = ask(rq::Share{});
    EXPECT_THAT(sentence(got), StartsWith("reaching the server to create a share code: "));
  }
  ctx.status->set_share_credentials(base(), "agent\r\n1", "s3cret-value");
  EXPECT_THAT(sentence(ask(rq::Share{})), StartsWith("reaching the server to create a share code: "));
  EXPECT_TRUE(received().empty());
}

TEST_F(Share, AServerThatKeepsTheAnswerBackFailsAtFifteenSeconds) {
  hold();
  auto pending = async::spawn(rt.executor(), respond::respond(rq::Share{}, root(), ctx));
  ASSERT_TRUE(wait_for_request());
  clock.advance(14s);
  clock.advance(1s);
  auto got = korvan::testing::run_task(rt, pending.join());
  ASSERT_TRUE(got);
  EXPECT_THAT(sentence(*got), StartsWith("reaching the server to create a share code: "));
  release();
}

TEST(ShareBody, DecodingByMarkThenCharset) {
  EXPECT_EQ(share::decode_body("\xEF\xBB\xBF{}", "application/json; charset=ISO-8859-1"), "{}");
  EXPECT_EQ(share::decode_body(std::string("\xFF\xFE{\0}\0", 6), std::nullopt), "{}");
  EXPECT_EQ(share::decode_body("\xE9", "text/plain; Charset=\"latin1\""), "\xC3\xA9");
  EXPECT_EQ(share::decode_body("\xE9", "text/plain"), "\xEF\xBF\xBD");
  EXPECT_EQ(share::decode_body("a\xE9z", "text/plain; charset=UTF-8"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(share::decode_body("a\xFF\xFEz", "text/plain; charset=Shift_JIS"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace korvan::host_ui

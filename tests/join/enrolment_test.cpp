// The enrolment exchange against a real HTTPS server on loopback (cpp-httplib) with a test CA:
// the bytes sent, the answers turned into failures, and the hostile answers.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/run.h"
#include "certs/test_ca.h"
#include "clock/manual_clock.h"
#include "fs/temp_dir.h"
#include "join/messages.h"
#include "update/transport.h"

namespace korvan::join {
namespace {

using namespace std::chrono_literals;
using korvan::testing::run_task;

class EnrolmentServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit EnrolmentServer(bool tls12_only = false) {
    auto pair = ca_.issue_server("localhost");
    korvan::testing::write_file(dir_ / "cert.pem", pair.certificate_pem);
    korvan::testing::write_file(dir_ / "key.pem", pair.key_pem);
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    if (tls12_only) SSL_CTX_set_max_proto_version(server_->ssl_context(), TLS1_2_VERSION);
    server_->Post(R"(/api/v1/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
        h = handler_;
      }
      if (h) h(req, res);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(10ms);
  }

  ~EnrolmentServer() {
    release();
    server_->stop();
    thread_.join();
  }

  void answer(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  void answer(int status, std::string body, std::string type = "application/json") {
    answer([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  // Answers nothing until released.
  void stay_silent() {
    answer([this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      res.status = 500;
    });
  }
  bool wait_for_hold() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return holding_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  update::url::Url base() const {
    return update::url::parse("https://localhost:" + std::to_string(port_) + "/").value();
  }
  const std::string& ca_pem() const { return ca_.certificate_pem(); }
  std::vector<httplib::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  korvan::testing::TempDir dir_;
  korvan::testing::certs::TestCa ca_{"Enrolment Test CA"};
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<httplib::Request> seen_;
  int holding_ = 0;
  bool released_ = false;
};

const JoinRequest kRequest{"abcde-FGHJK", "8d0f1c1e-5b7a-4c59-9d43-1f2e3a4b5c6d", "host-1",
                           std::string(122, 'A') + "==", true};

TEST(RequestBodies, AClaimsCompletionKeysInOrderWithoutWhiteSpace) {
  EXPECT_EQ((CompleteRequest{"s", "id", "k", true}).to_json(),
            R"({"pollSecret":"s","agentId":"id","key":"k","needCertificate":true})");
}

class Enrolment : public ::testing::Test {
 protected:
  JoinResult<JoinAnswer> join_once(Clock* clock = nullptr, std::chrono::milliseconds limit = 30s) {
    testing::ScopedExchange trust(server_.ca_pem(), clock);
    return run_task(rt_, post<JoinAnswer>(server_.base(), "/api/v1/agent-join", limit, kRequest, "a join answer"));
  }
  EnrolmentServer server_;
  async::Runtime rt_;
};

TEST_F(Enrolment, RequestBytesAreTheCompactBodyInKeyOrder) {
  server_.answer(200, R"({"pairingToken":"t","caCertificates":"c","certificate":null,"extra":1})");
  auto answer = join_once();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->pairing_token, "t");
  EXPECT_FALSE(answer->certificate);
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/agent-join");
  EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_EQ(seen[0].body, R"({"code":"abcde-FGHJK","agentId":"8d0f1c1e-5b7a-4c59-9d43-1f2e3a4b5c6d",)"
                          R"("hostname":"host-1","key":")" + std::string(122, 'A') + R"(==","needCertificate":true})");
}

TEST_F(Enrolment, RefusedAnswersBecomeTheirFailure) {
  const std::string host = "localhost:" + std::to_string(*server_.base().port);
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string sentence;
  };
  const Case cases[] = {
      {400, R"({"code":"JOIN_CODE_INVALID","error":"bad"})", "application/json",
       JoinError::code_invalid().message()},
      {404, "<html>Not Found</html>", "text/html", JoinError::no_join_api(host).message()},
      {503, R"({"code":"JOIN_UNAVAILABLE","error":"upgrading"})", "application/json",
       "The server cannot take computers by code right now: upgrading. Try again later."},
      // The status decides, not the content type.
      {500, R"({"error":"boom"})", "text/plain", "The server did not take this computer (it answered 500): boom."},
      // A 2xx that is not the answer: garbage, the wrong shape, a missing key, trailing bytes.
      {200, "garbage\x01\xff", "application/json", ""},
      {200, R"({"pairingToken":"t"})", "application/json",
       "The server's answer cannot be used: it is not what a join answer looks like (missing field "
       "`caCertificates`)."},
      {200, R"({"pairingToken":"t","caCertificates":"c","pairingToken":"u"})", "application/json", ""},
      {200, R"({"pairingToken":"t","caCertificates":"c"} {})", "application/json", ""},
      {201, R"({"pairingToken":7,"caCertificates":"c"})", "text/html", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.answer(c.status, c.body, c.type);
    auto r = join_once();
    ASSERT_FALSE(r);
    if (c.sentence.empty()) {
      EXPECT_EQ(r.error().kind(), JoinError::Kind::BadAnswer);
      EXPECT_TRUE(r.error().message().starts_with(
          "The server's answer cannot be used: it is not what a join answer looks like ("))
          << r.error().message();
      for (char ch : r.error().message()) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
    } else {
      EXPECT_EQ(r.error().message(), c.sentence);
    }
  }
}

TEST_F(Enrolment, BodiesOverTheCapAreRefusedWhateverTheStatus) {
  for (int status : {200, 404, 500}) {
    server_.answer(status, std::string(300000, '{'));
    auto r = join_once();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The server's answer cannot be used: it is larger than 262144 bytes.");
  }
  server_.answer([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      const std::string chunk(65536, ' ');
      sink.write(chunk.data(), chunk.size());
      if (offset > (1u << 22)) sink.done();
      return true;
    });
  });
  auto r = join_once();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The server's answer cannot be used: it is larger than 262144 bytes.");
}

TEST_F(Enrolment, ASilentServerRunsOutOfTimeOnTheClock) {
  server_.stay_silent();
  ManualClock clock;
  testing::ScopedExchange trust(server_.ca_pem(), &clock);
  auto pending = std::async(std::launch::async, [&] {
    return rt_.block_on(post<JoinAnswer>(server_.base(), "/api/v1/agent-join", 1s, kRequest, "a join answer"));
  });
  ASSERT_TRUE(server_.wait_for_hold());
  clock.advance(2s);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), JoinError::Kind::Unreachable);
  EXPECT_EQ(r.error().reason(), "no answer within 1 seconds");
  server_.release();
}

TEST_F(Enrolment, AServerThatDoesNotSpeakTheApiIsUnreachable) {
  // A server trusted by no one: the TLS handshake fails.
  testing::ScopedExchange trust(korvan::testing::certs::TestCa("Other CA").certificate_pem(), nullptr);
  auto r = run_task(rt_, post<JoinAnswer>(server_.base(), "/api/v1/agent-join", 30s, kRequest, "a join answer"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), JoinError::Kind::Unreachable);
  EXPECT_EQ(r.error().carried(), "localhost:" + std::to_string(*server_.base().port));
  EXPECT_TRUE(server_.seen().empty());
}

TEST(EnrolmentTls, AServerOfferingOnlyTls12IsUnreachable) {
  EnrolmentServer server(true);
  server.answer(200, R"({"pairingToken":"t","caCertificates":"c"})");
  async::Runtime rt;
  testing::ScopedExchange trust(server.ca_pem(), nullptr);
  auto r = run_task(rt, post<JoinAnswer>(server.base(), "/api/v1/agent-join", 30s, kRequest, "a join answer"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), JoinError::Kind::Unreachable);
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(Enrolment, RedirectsOffTheServerAreNotFollowed) {
  server_.answer([](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://elsewhere.example/api/v1/agent-join", 307);
  });
  auto r = join_once();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), JoinError::Kind::Unreachable);
}

}  // namespace
}  // namespace korvan::join

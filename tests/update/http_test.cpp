// The update client against real HTTP and HTTPS servers on loopback (cpp-httplib), with
// certificates made for the test.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "async/run.h"
#include "certs/test_ca.h"
#include "clock/manual_clock.h"
#include "fs/temp_dir.h"
#include "update/transport.h"

namespace korvan::update::transport {
namespace {

using namespace std::chrono_literals;
using korvan::testing::run_task;

// A loopback server with the handlers the tests use. Every request is counted and its headers
// kept, so a test can show what reached the server and what did not.
class TestServer {
 public:
  explicit TestServer(bool tls) : tls_(tls) {
    if (tls) {
      auto pair = ca_.issue_server("localhost");
      korvan::testing::write_file(dir_ / "cert.pem", pair.certificate_pem);
      korvan::testing::write_file(dir_ / "key.pem", pair.key_pem);
      server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    auto& s = *server_;
    // Kept before the answer goes out (the logger runs after it, when the client may have gone
    // on to look already).
    s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    });
    s.Get(R"(/body/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
    });
    s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const size_t total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("application/octet-stream", [total](size_t offset, httplib::DataSink& sink) {
        const size_t n = std::min<size_t>(4096, total - offset);
        if (n > 0) sink.write(std::string(n, 'c').data(), n);
        if (offset + n == total) sink.done();
        return true;
      });
    });
    // A declared length far past any cap; counts what it was asked to send.
    s.Get("/huge", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(uint64_t{1} << 36, "application/octet-stream",
                               [this](size_t, size_t length, httplib::DataSink& sink) {
                                 const std::string piece(std::min<size_t>(length, 65536), 'h');
                                 sent_ += piece.size();
                                 return sink.write(piece.data(), piece.size()) && !stopping_;
                               });
    });
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        const std::string piece(65536, 'e');
        sent_ += piece.size();
        return sink.write(piece.data(), piece.size()) && !stopping_;
      });
    });
    // Headers and a few bytes, then nothing until the test ends.
    s.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("hello", 5);
        hold();
        sink.done();
        return true;
      });
    });
    // No answer at all until the test ends.
    s.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      hold();
      res.set_content("late", "text/plain");
    });
    s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n > 0) {
        res.set_redirect("/redirect/" + std::to_string(n - 1));
      } else {
        res.set_content("arrived", "text/plain");
      }
    });
    s.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("target"), 302);
    });
    s.Post("/post-redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.method, "text/plain"); });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });

    port_ = s.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(10ms);
  }

  ~TestServer() {
    stopping_ = true;
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    hold_cv_.notify_all();
    server_->stop();
    thread_.join();
  }

  // "https://localhost:PORT" (or http), with `host` in place of localhost when given.
  std::string origin(const std::string& host = "localhost") const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
  }
  url::Url url(const std::string& path, const std::string& host = "localhost") const {
    return url::parse(origin(host) + path).value();
  }
  const std::string& ca_pem() const { return ca_.certificate_pem(); }
  int port() const { return port_; }

  std::vector<httplib::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Blocks until a handler is holding its answer back.
  bool wait_for_hold() {
    std::unique_lock lock(mu_);
    return entered_cv_.wait_for(lock, 10s, [this] { return holding_ > 0; });
  }
  size_t sent() const { return sent_; }

 private:
  void hold() {
    std::unique_lock lock(mu_);
    ++holding_;
    entered_cv_.notify_all();
    hold_cv_.wait(lock, [this] { return released_; });
  }

  bool tls_;
  korvan::testing::TempDir dir_;
  korvan::testing::certs::TestCa ca_{"Update Test CA"};
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable hold_cv_;
  std::condition_variable entered_cv_;
  int holding_ = 0;
  bool released_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> sent_{0};
  std::vector<httplib::Request> seen_;
};

class Http : public ::testing::Test {
 protected:
  Client client_for(const TestServer& server, Clock* clock = nullptr, std::chrono::milliseconds timeout = 60s) {
    ClientOptions options;
    options.timeout = timeout;
    options.ca_pem = server.ca_pem();
    options.clock = clock;
    return Client(options, redirect_policy(server.url("/")));
  }

  // Sends a GET and reads the body under `cap`.
  std::expected<std::string, BodyError> fetch(Client& client, const url::Url& u, size_t cap) {
    return run_task(rt_, [&]() -> async::Task<std::expected<std::string, BodyError>> {
      // A named request: g++ 12 mishandles a temporary built inside a co_await expression.
      Request req{.url = u};
      auto response = co_await client.send(std::move(req));
      if (!response) co_return std::unexpected(BodyError::failed(response.error().full()));
      co_return co_await read_body(std::move(*response), cap);
    }());
  }

  async::Runtime rt_;
};

TEST_F(Http, BodyCapHoldsWhetherTheLengthIsDeclaredOrNot) {
  TestServer server(true);
  Client client = client_for(server);
  for (const char* kind : {"/body/", "/chunked/"}) {
    auto exact = fetch(client, server.url(std::string(kind) + "65536"), 65536);
    ASSERT_TRUE(exact) << kind << exact.error().text;
    EXPECT_EQ(exact->size(), 65536u);
    auto over = fetch(client, server.url(std::string(kind) + "65537"), 65536);
    ASSERT_FALSE(over) << kind;
    EXPECT_EQ(over.error().kind, BodyError::Kind::TooLarge) << kind;
    auto empty = fetch(client, server.url(std::string(kind) + "0"), 0);
    ASSERT_TRUE(empty) << kind << empty.error().text;
    EXPECT_EQ(*empty, "");
  }
}

TEST_F(Http, FloodsEndAtTheCap) {
  TestServer server(true);
  Client client = client_for(server);
  // A declared length over the cap is refused from the headers alone.
  auto huge = fetch(client, server.url("/huge"), 1 << 20);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, BodyError::Kind::TooLarge);
  // An endless body without a length is dropped once it passes the cap, and the transfer ends:
  // the server is not made to send on and on.
  auto endless = fetch(client, server.url("/endless"), 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, BodyError::Kind::TooLarge);
  const size_t sent = server.sent();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(server.sent(), size_t{64} << 20) << "the transfer went on after the cap";
  EXPECT_LE(server.sent() - sent, size_t{16} << 20);
}

TEST_F(Http, ASlowServerRunsIntoTheDeadline) {
  TestServer server(true);
  ManualClock clock;
  Client client = client_for(server, &clock, 30s);

  // A body that stops coming.
  auto response = run_task(rt_, client.send(Request{.url = server.url("/slow-body")}));
  ASSERT_TRUE(response) << response.error().full();
  EXPECT_EQ(response->status(), 200);
  auto reading = async::spawn(rt_.executor(), read_body(std::move(*response), 1 << 20));
  ASSERT_TRUE(server.wait_for_hold());
  clock.advance(29s);
  clock.advance(2s);
  auto body = run_task(rt_, reading.join());
  ASSERT_TRUE(body.has_value());
  ASSERT_FALSE(*body);
  EXPECT_EQ(body->error().kind, BodyError::Kind::Failed);
  EXPECT_EQ(body->error().text, "the request took longer than 30s");
}

TEST_F(Http, ASilentServerRunsIntoTheDeadlineBeforeAnyHeader) {
  TestServer server(false);
  ManualClock clock;
  ClientOptions options;
  options.timeout = 10s;
  options.clock = &clock;
  Client client(options, redirect_policy(server.url("/", "127.0.0.1")));
  auto sending = async::spawn(rt_.executor(), client.send(Request{.url = server.url("/silent", "127.0.0.1")}));
  ASSERT_TRUE(server.wait_for_hold());
  clock.advance(11s);
  auto response = run_task(rt_, sending.join());
  ASSERT_TRUE(response.has_value());
  ASSERT_FALSE(*response);
  EXPECT_EQ(response->error().message(), "the request took longer than 10s");
}

// The process's threads by id, with their names.
std::map<std::string, std::string> threads_now() {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[entry.path().filename().string()] = name;
  }
  return out;
}

// A client's transfers are stopped and their threads joined when the client goes, whether the
// body or the headers stopped coming: no transfer thread runs on into the end of the process.
TEST_F(Http, NoTransferThreadOutlivesItsClient) {
  for (const char* path : {"/slow-body", "/silent"}) {
    SCOPED_TRACE(path);
    TestServer server(false);
    const auto before = threads_now();
    {
      ManualClock clock;  // never moved: only the client's end stops the transfer
      ClientOptions options;
      options.timeout = 600s;
      options.clock = &clock;
      Client client(options, redirect_policy(server.url("/", "127.0.0.1")));
      if (std::string_view(path) == "/slow-body") {
        auto response = run_task(rt_, client.send(Request{.url = server.url(path, "127.0.0.1")}));
        ASSERT_TRUE(response) << response.error().full();
        auto reading = async::spawn(rt_.executor(), read_body(std::move(*response), 1 << 20));
        ASSERT_TRUE(server.wait_for_hold());
        reading.abort();
        (void)run_task(rt_, reading.join());
      } else {
        auto sending = async::spawn(rt_.executor(), client.send(Request{.url = server.url(path, "127.0.0.1")}));
        ASSERT_TRUE(server.wait_for_hold());
        sending.abort();
        (void)run_task(rt_, sending.join());
      }
    }
    // Only the transfer threads count: the test server starts threads of its own for connections.
    for (const auto& [tid, name] : threads_now()) {
      if (before.contains(tid) || name != "korvan-transfer") continue;
      ADD_FAILURE() << "thread " << tid << " (" << name << ") still runs after its client went";
    }
  }
}

TEST_F(Http, FollowsAtMostThreeRedirectsOnTheSameServer) {
  TestServer server(true);
  Client client = client_for(server);
  auto three = run_task(rt_, [&]() -> async::Task<std::expected<std::string, BodyError>> {
    Request req{.url = server.url("/redirect/3")};
    req.add_header("X-Quillmar-Agent-Secret", "s3cret", Sensitive::Yes);
    auto response = co_await client.send(std::move(req));
    if (!response) co_return std::unexpected(BodyError::failed(response.error().full()));
    EXPECT_EQ(response->url().href(), server.url("/redirect/0").href());
    co_return co_await read_body(std::move(*response), 100);
  }());
  ASSERT_TRUE(three) << three.error().text;
  EXPECT_EQ(*three, "arrived");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  // The secret stays with the request on its own server.
  for (const auto& req : seen) EXPECT_EQ(req.get_header_value("X-Quillmar-Agent-Secret"), "s3cret") << req.path;

  auto four = run_task(rt_, client.send(Request{.url = server.url("/redirect/4")}));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(), "more than 3 redirects");
  EXPECT_EQ(server.seen().size(), 4u + 4u) << "the fourth redirect was followed";
}

TEST_F(Http, NeverRedirectsToAnotherHostOrDownToHttp) {
  TestServer server(true);
  Client client = client_for(server);
  const std::string targets[] = {
      server.origin("127.0.0.1") + "/echo",    // another host, the same server
      "http://localhost:" + std::to_string(server.port()) + "/echo",  // https to http
      "ftp://localhost/echo",
  };
  for (const auto& target : targets) {
    url::Url u = server.url("/to");
    u.query = "target=" + target;
    auto response = run_task(rt_, client.send(Request{.url = u}));
    ASSERT_FALSE(response) << target;
    EXPECT_EQ(response.error().message(),
              "refusing a redirect to " + target + ": the update server may only redirect to itself over HTTPS");
  }
  for (const auto& req : server.seen()) EXPECT_NE(req.path, "/echo");
}

TEST_F(Http, ASecretHeaderNeverFollowsARedirectToAnotherHost) {
  // The policy allows 127.0.0.1; the request starts at localhost and is sent on to 127.0.0.1.
  TestServer server(false);
  Client client(ClientOptions{}, redirect_policy(server.url("/", "127.0.0.1")));
  url::Url start = server.url("/to", "localhost");
  start.query = "target=" + server.origin("127.0.0.1") + "/echo";
  Request req{.url = start};
  req.add_header("X-Quillmar-Agent-Secret", "s3cret", Sensitive::Yes);
  req.add_header("X-Quillmar-Agent-Id", "agent-1");
  auto response = run_task(rt_, client.send(std::move(req)));
  ASSERT_TRUE(response) << response.error().full();
  EXPECT_EQ(response->status(), 200);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].get_header_value("X-Quillmar-Agent-Secret"), "s3cret");
  EXPECT_FALSE(seen[1].has_header("X-Quillmar-Agent-Secret"));
  EXPECT_EQ(seen[1].get_header_value("X-Quillmar-Agent-Id"), "agent-1");
}

TEST_F(Http, APostRedirectedWith302BecomesAGet) {
  TestServer server(true);
  Client client = client_for(server);
  auto body = run_task(rt_, [&]() -> async::Task<std::expected<std::string, BodyError>> {
    Request req{.method = "POST", .url = server.url("/post-redirect"), .body = "{\"a\":1}"};
    req.add_header("Content-Type", "application/json");
    auto response = co_await client.send(std::move(req));
    if (!response) co_return std::unexpected(BodyError::failed(response.error().full()));
    co_return co_await read_body(std::move(*response), 100);
  }());
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "GET");
  auto posted = run_task(rt_, [&]() -> async::Task<std::expected<std::string, BodyError>> {
    Request req{.method = "POST", .url = server.url("/echo"), .body = "x=1"};
    auto response = co_await client.send(std::move(req));
    if (!response) co_return std::unexpected(BodyError::failed(response.error().full()));
    co_return co_await read_body(std::move(*response), 100);
  }());
  ASSERT_TRUE(posted) << posted.error().text;
  EXPECT_EQ(*posted, "POST x=1");
}

TEST_F(Http, HeaderValuesWithControlCharactersAreNeverSent) {
  TestServer server(true);
  Client client = client_for(server);
  for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"),
                                  std::string("a\0b", 3), std::string("a\x01"), std::string("a\x7f"),
                                  std::string("a\tb")}) {
    Request req{.url = server.url("/echo")};
    req.add_header("X-Quillmar-Agent-Id", value);
    auto response = run_task(rt_, client.send(std::move(req)));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "the value of the header X-Quillmar-Agent-Id holds a control character; it is not sent");
  }
  Request bad_name{.url = server.url("/echo")};
  bad_name.add_header("X-Bad\r\nName", "v");
  EXPECT_FALSE(run_task(rt_, client.send(std::move(bad_name))));
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(Http, AServerOutsideTheTrustedRootsIsRefused) {
  TestServer server(true);
  korvan::testing::certs::TestCa other("Another CA");
  ClientOptions options;
  options.ca_pem = other.certificate_pem();
  Client client(options, redirect_policy(server.url("/")));
  auto response = run_task(rt_, client.send(Request{.url = server.url("/echo")}));
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().message().empty());
  for (char c : response.error().message()) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace korvan::update::transport

#include "grpc/connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "build_config.h"
#include "support/certs/test_ca.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"

namespace korvan::grpc::client {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using testing::certs::Pair;
using testing::certs::TestCa;

// A gRPC server with no services of its own: enough to complete TCP, TLS and HTTP/2.
class TestServer {
 public:
  // TLS with the server pair; `require_client` refuses clients without a certificate from `ca`.
  static std::unique_ptr<TestServer> tls(const Pair& server, const std::string& ca_pem, bool require_client) {
    ::grpc::SslServerCredentialsOptions ssl(require_client
                                                ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                                : GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = ca_pem;
    ssl.pem_key_cert_pairs.push_back({server.key_pem, server.certificate_pem});
    return start(::grpc::SslServerCredentials(ssl));
  }
  static std::unique_ptr<TestServer> plain() { return start(::grpc::InsecureServerCredentials()); }

  ~TestServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  int port() const { return port_; }

 private:
  static std::unique_ptr<TestServer> start(std::shared_ptr<::grpc::ServerCredentials> creds) {
    auto s = std::unique_ptr<TestServer>(new TestServer());
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", std::move(creds), &s->port_);
    builder.RegisterCallbackGenericService(&s->generic_);
    s->server_ = builder.BuildAndStart();
    EXPECT_NE(s->server_, nullptr);
    EXPECT_GT(s->port_, 0);
    return s;
  }
  TestServer() = default;

  ::grpc::CallbackGenericService generic_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

// Accepts TCP connections (the kernel does, into the backlog) and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string url(int port) { return fmt::format("https://127.0.0.1:{}", port); }

struct ConnectFixture : ::testing::Test {
  TempDir dir;
  TestCa ca{"Korvan Test CA"};
  Pair server_pair = ca.issue_server(std::string(build::kTlsServerName));
  Pair shared;
  config::TlsConfig tls;
  ConnectOptions fast;

  void SetUp() override {
    std::string key = testing::certs::new_key_pem();
    shared = Pair{ca.issue_for(testing::certs::public_key_of(key), "shared"), key};
    write_file(dir / "ca.pem", ca.certificate_pem());
    write_file(dir / "agent.pem", shared.certificate_pem);
    write_file(dir / "agent-key.pem", shared.key_pem);
    tls.enabled = true;
    tls.ca_cert = dir / "ca.pem";
    tls.cert = dir / "agent.pem";
    tls.key = dir / "agent-key.pem";
    fast.timeout = 5s;
  }

  ClientIdentity own_pair() {
    std::string key = testing::certs::new_key_pem();
    return ClientIdentity{ca.issue_for(testing::certs::public_key_of(key), "own"), key};
  }
};

TEST(Endpoint, ServerUrlsToTargets) {
  struct Case {
    const char* url;
    const char* target;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://agents.example:50051", "agents.example:50051"},
      {"http://127.0.0.1:50051/", "127.0.0.1:50051"},
      {"HTTPS://agents.example", "agents.example:443"},
      {"http://agents.example", "agents.example:80"},
      {"https://[::1]:7000", "[::1]:7000"},
      {"agents.example:50051", nullptr},
      {"ftp://agents.example:21", nullptr},
      {"https://:50051", nullptr},
      {"https://agents.example:", nullptr},
      {"https://agents.example:70000", nullptr},
      {"https://agents.example:5x", nullptr},
      {"https://agents example:50051", nullptr},
      {"https://user@agents.example:50051", nullptr},
      {"https://agents.example:50051/path", nullptr},
      {"https://[::1:7000", nullptr},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.url);
    if (c.target == nullptr) {
      ASSERT_FALSE(endpoint) << c.url;
      EXPECT_TRUE(endpoint.error().message().starts_with("invalid server URL")) << endpoint.error().message();
    } else {
      ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().message();
      EXPECT_EQ(endpoint->target(), c.target);
    }
  }
}

TEST_F(ConnectFixture, MutualTlsWithTheSharedPairAndThePinnedNameWhileDiallingAnAddress) {
  auto server = TestServer::tls(server_pair, ca.certificate_pem(), true);
  log::Capture capture;
  auto channel = connect_with_tls(url(server->port()), tls, std::nullopt, std::nullopt, fast);
  ASSERT_TRUE(channel) << channel.error().full();
  EXPECT_EQ((*channel)->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(capture.contains("INFO", fmt::format("mTLS configured with CA: {}", tls.ca_cert->string())));
  EXPECT_EQ(capture.count("Presenting this computer's own certificate"), 0u);
}

TEST_F(ConnectFixture, TheOwnPairWinsAndTheSharedFilesAreNotRead) {
  auto server = TestServer::tls(server_pair, ca.certificate_pem(), true);
  tls.cert = dir / "missing.pem";
  tls.key = dir / "missing-key.pem";
  log::Capture capture;
  auto channel = connect_with_tls(url(server->port()), tls, own_pair(), std::nullopt, fast);
  ASSERT_TRUE(channel) << channel.error().full();
  EXPECT_TRUE(capture.contains("INFO", "Presenting this computer's own certificate"));
}

TEST_F(ConnectFixture, ServerRootsJoinTheCaFile) {
  auto server = TestServer::tls(server_pair, ca.certificate_pem(), true);
  TestCa other("Server Roots CA");
  log::Capture capture;
  auto channel = connect_with_tls(url(server->port()), tls, std::nullopt, other.certificate_pem(), fast);
  ASSERT_TRUE(channel) << channel.error().full();
  EXPECT_TRUE(capture.contains(
      "INFO", fmt::format("mTLS configured with CA: {} and the server's roots", tls.ca_cert->string())));
}

TEST_F(ConnectFixture, ServerRootsThatTlsRefusesFallBackToTheCaFile) {
  auto server = TestServer::tls(server_pair, ca.certificate_pem(), true);
  const std::string broken = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  log::Capture capture;
  auto channel = connect_with_tls(url(server->port()), tls, std::nullopt, broken, fast);
  ASSERT_TRUE(channel) << channel.error().full();
  auto lines = capture.lines();
  auto warned = std::count_if(lines.begin(), lines.end(), [](const log::Line& l) {
    return l.level == "WARN" && l.message.starts_with("The server's roots could not be used, so only the ca file is: ");
  });
  EXPECT_EQ(warned, 1);
}

TEST_F(ConnectFixture, AnUnloadableOwnKeyFailsBothSettingsSteps) {
  TestCa other("Server Roots CA");
  ClientIdentity bad = own_pair();
  bad.key = testing::certs::new_key_pem();  // not the certificate's key
  log::Capture capture;
  auto channel = connect_with_tls("https://127.0.0.1:1", tls, bad, other.certificate_pem(), fast);
  ASSERT_FALSE(channel);
  auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const log::Line& l) {
    return l.level == "WARN" && l.message.starts_with("The server's roots could not be used");
  }));
}

TEST_F(ConnectFixture, ASilentServerHitsTheDeadline) {
  SilentListener silent;
  fast.timeout = 300ms;
  auto channel = connect_with_tls(url(silent.port()), tls, std::nullopt, std::nullopt, fast);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(),
            fmt::format("could not connect to 127.0.0.1:{}: no connection within 300ms", silent.port()));
}

TEST_F(ConnectFixture, NothingListeningIsAConnectionFailure) {
  int port;
  {
    SilentListener gone;
    port = gone.port();
  }
  auto channel = connect_with_tls(url(port), tls, std::nullopt, std::nullopt, fast);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(),
            fmt::format("could not connect to 127.0.0.1:{}: the connection or its handshake failed", port));
}

TEST_F(ConnectFixture, SettingsErrors) {
  struct Case {
    const char* name;
    std::function<void(config::TlsConfig&)> change;
    std::string message;
  };
  const std::string neither =
      "TLS enabled, and this computer has neither a certificate of its own nor a shared one (QUILLMAR_TLS_CERT and "
      "QUILLMAR_TLS_KEY) to present";
  const Case cases[] = {
      {"no CA", [](config::TlsConfig& t) { t.ca_cert.reset(); }, "TLS enabled but QUILLMAR_TLS_CA_CERT not set"},
      {"unreadable CA", [&](config::TlsConfig& t) { t.ca_cert = dir / "nope.pem"; },
       "Failed to read CA certificate: " + (dir / "nope.pem").string()},
      {"no shared key", [](config::TlsConfig& t) { t.key.reset(); }, neither},
      {"blank shared key", [](config::TlsConfig& t) { t.key = "   "; }, neither},
      {"unreadable shared certificate", [&](config::TlsConfig& t) { t.cert = "  " + (dir / "c.pem").string() + " "; },
       "Failed to read client certificate: " + (dir / "c.pem").string()},
      {"unreadable shared key", [&](config::TlsConfig& t) { t.key = dir / "k.pem"; },
       "Failed to read client key: " + (dir / "k.pem").string()},
  };
  for (const auto& c : cases) {
    config::TlsConfig t = tls;
    c.change(t);
    auto channel = connect_with_tls("https://127.0.0.1:1", t, std::nullopt, std::nullopt, fast);
    ASSERT_FALSE(channel) << c.name;
    EXPECT_EQ(channel.error().message(), c.message) << c.name;
  }
}

TEST_F(ConnectFixture, UnreadableSystemRootsFailTheSettingsStep) {
  fast.system_roots = []() -> Result<std::string> { return fail("could not read the system's trusted roots"); };
  auto channel = connect_with_tls("https://127.0.0.1:1", tls, std::nullopt, std::nullopt, fast);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "could not read the system's trusted roots");
}

TEST_F(ConnectFixture, PlainConnection) {
  auto server = TestServer::plain();
  auto endpoint = parse_endpoint(fmt::format("http://127.0.0.1:{}", server->port()));
  ASSERT_TRUE(endpoint);
  auto channel = connect_plain_endpoint(*endpoint, fast);
  ASSERT_TRUE(channel) << channel.error().full();
}

}  // namespace
}  // namespace korvan::grpc::client

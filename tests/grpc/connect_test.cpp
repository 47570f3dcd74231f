#include "grpc/connect.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <grpcpp/channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "build_config.h"
#include "platform/trust_roots.h"
#include "support/certs/test_ca.h"
#include "support/dev_server/dev_server.h"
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

// gRPC builds a default root set once a process for its TLS channels, though it never judges the
// server with it here: it must be the connection's small stand-in, not a parsed copy of the
// system's whole bundle kept for the life of the process.
TEST_F(ConnectFixture, GrpcKeepsNoCopyOfTheSystemRoots) {
  auto server = TestServer::tls(server_pair, ca.certificate_pem(), true);
  ASSERT_TRUE(connect_with_tls(url(server->port()), tls, std::nullopt, std::nullopt, fast));
  // gRPC's own record of that root set (an internal of this gRPC, looked up by name).
  using PemRoots = const char* (*)();
  auto roots = reinterpret_cast<PemRoots>(dlsym(RTLD_DEFAULT, "_ZN9grpc_core19DefaultSslRootStore15GetPemRootCertsEv"));
  if (roots == nullptr) GTEST_SKIP() << "this gRPC keeps its default roots elsewhere";
  const char* pem = roots();
  ASSERT_NE(pem, nullptr);
  const std::string held(pem);
  EXPECT_NE(held.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_LT(held.size(), 16u * 1024) << "gRPC holds a large root set";
  for (const auto& file : platform::trusted_root_files()) {
    std::ifstream in(file);
    std::string line, first;
    while (std::getline(in, line) && line != "-----END CERTIFICATE-----") {
      if (!first.empty() || line == "-----BEGIN CERTIFICATE-----") first += line + "\n";
    }
    if (first.size() < 100) continue;
    EXPECT_EQ(held.find(first.substr(28, 64)), std::string::npos) << file;
  }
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

// Which servers a connection trusts: a chain to the CA file, the server's roots or the system's
// roots, for the pinned name; nothing else. A refusal after the server showed its certificate
// says so (ServerReached); one where nothing answered does not.
TEST_F(ConnectFixture, OnlyServersOfTheTrustedRootsAndThePinnedNameAreAccepted) {
  TestCa stranger("Stranger CA");
  TestCa system_ca("System CA");
  TestCa roots_ca("Server Roots CA");
  struct Case {
    const char* name;
    Pair server;
    std::optional<std::string> server_roots;
    bool trusted;
  };
  const Case cases[] = {
      {"the CA file's", server_pair, std::nullopt, true},
      {"the system's", system_ca.issue_server(std::string(build::kTlsServerName)), std::nullopt, true},
      {"the server roots'", roots_ca.issue_server(std::string(build::kTlsServerName)), roots_ca.certificate_pem(),
       true},
      {"the server roots' when none are held", roots_ca.issue_server(std::string(build::kTlsServerName)),
       std::nullopt, false},
      {"an unknown CA's", stranger.issue_server(std::string(build::kTlsServerName)), std::nullopt, false},
      {"another name", ca.issue_server("elsewhere.example"), std::nullopt, false},
      {"a wildcard in part of a label", ca.issue_server("ag*.korvan.example"), std::nullopt, false},
  };
  TrustCache cache;
  fast.trust_cache = &cache;
  const std::string system_pem = system_ca.certificate_pem();
  fast.system_roots = [system_pem]() -> Result<std::string> { return system_pem; };
  for (const auto& c : cases) {
    auto server = TestServer::tls(c.server, ca.certificate_pem(), true);
    auto channel = connect_with_tls(url(server->port()), tls, std::nullopt, c.server_roots, fast);
    EXPECT_EQ(channel.has_value(), c.trusted) << c.name;
    if (!channel) {
      EXPECT_TRUE(channel.error().has<ServerReached>()) << c.name << ": " << channel.error().full();
    }
  }
  int port;
  {
    SilentListener gone;
    port = gone.port();
  }
  auto refused = connect_with_tls(url(port), tls, std::nullopt, std::nullopt, fast);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().has<ServerReached>());
}

// Reconnecting parses no roots: ten connections parse the system roots and the bundle once
// each. A new CA file is parsed and trusted at the next connection, and the old CA no longer is;
// new system roots are read again.
TEST_F(ConnectFixture, RootsAreParsedOnceAndAgainOnlyWhenTheirFilesChange) {
  TrustCache cache;
  fast.trust_cache = &cache;
  std::string system_pem = TestCa("System CA").certificate_pem();
  int system_reads = 0;
  fast.system_roots = [&]() -> Result<std::string> {
    ++system_reads;
    return system_pem;
  };
  auto server = TestServer::tls(server_pair, ca.certificate_pem(), true);
  for (int i = 0; i < 10; ++i) {
    auto channel = connect_with_tls(url(server->port()), tls, std::nullopt, std::nullopt, fast);
    ASSERT_TRUE(channel) << i << ": " << channel.error().full();
  }
  EXPECT_EQ(cache.parses(), 2u);
  const RootsSource source{.version = fast.system_roots, .read = fast.system_roots};
  auto first_anchors = cache.anchors(source, ca.certificate_pem());
  ASSERT_TRUE(first_anchors) << first_anchors.error().full();
  EXPECT_EQ((*first_anchors)->full_checks(), 1u);  // the server's chain, checked in full once

  // The CA file now names another CA: the server of the old one is refused.
  TestCa next("Next CA");
  write_file(dir / "ca.pem", next.certificate_pem());
  auto refused = connect_with_tls(url(server->port()), tls, std::nullopt, std::nullopt, fast);
  EXPECT_FALSE(refused);
  EXPECT_EQ(cache.parses(), 3u);
  auto next_server = TestServer::tls(next.issue_server(std::string(build::kTlsServerName)), ca.certificate_pem(), true);
  for (int i = 0; i < 3; ++i) {
    auto channel = connect_with_tls(url(next_server->port()), tls, std::nullopt, std::nullopt, fast);
    ASSERT_TRUE(channel) << i << ": " << channel.error().full();
  }
  EXPECT_EQ(cache.parses(), 3u);
  auto next_anchors = cache.anchors(source, next.certificate_pem());
  ASSERT_TRUE(next_anchors) << next_anchors.error().full();
  EXPECT_EQ((*next_anchors)->full_checks(), 2u);  // the old server's refused chain, then the new one's

  // Other system roots: read and parsed again, and the bundle with them.
  system_pem = TestCa("Other System CA").certificate_pem();
  ASSERT_TRUE(connect_with_tls(url(next_server->port()), tls, std::nullopt, std::nullopt, fast));
  EXPECT_EQ(cache.parses(), 5u);
  EXPECT_GE(system_reads, 15);  // the seam is asked every time; only a change is parsed
}

// The platform's bundle is known by its file: unchanged, it is not read again; rewritten, it is.
TEST(TrustCacheFiles, TheSystemBundleIsReadAgainOnlyWhenItsFileChanges) {
  TempDir dir;
  TestCa first("First System CA");
  const auto bundle = dir / "roots.crt";
  write_file(bundle, first.certificate_pem());
  int reads = 0;
  RootsSource source{
      .version = [&] { return platform::trusted_roots_version_from({bundle}); },
      .read =
          [&] {
            ++reads;
            return platform::trusted_roots_from({bundle});
          },
  };
  TrustCache cache;
  TestCa ca("CA file");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cache.anchors(source, ca.certificate_pem())) << i;
  EXPECT_EQ(reads, 1);
  TestCa second("Second System CA");
  write_file(bundle, second.certificate_pem() + first.certificate_pem());
  auto anchors = cache.anchors(source, ca.certificate_pem());
  ASSERT_TRUE(anchors);
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE((*anchors)->verify_server_chain(second.issue_server(std::string(build::kTlsServerName)).certificate_pem));
  std::filesystem::remove(bundle);
  auto gone = cache.anchors(source, ca.certificate_pem());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("found no trusted root certificates on this computer")) << gone.error().message();
}

// The development server presenting hostile chains. Each case runs against the server itself,
// where a refusal must come after the server showed its certificate, and against the anchors the
// connection used, whose verdict names the fault: so a refusal is the chain's, not a client
// identity or a transport problem. The CA file holds the trusted root; the system roots are an
// unrelated CA.
TEST(ServerTrust, TheDevelopmentServerIsAcceptedOnlyWithAValidChainToATrustedRootForThePinnedName) {
  using testing::certs::Validity;
  const std::string name(build::kTlsServerName);
  TestCa root("Trusted Root");
  TestCa issuing("Issuing CA", root);
  TestCa stranger("Stranger CA");
  TestCa stranger_issuing("Stranger Issuing CA", stranger);
  auto pki = testing::TestPki::generate(name);
  ASSERT_TRUE(pki) << pki.error().full();

  TempDir dir;
  write_file(dir / "ca.pem", root.certificate_pem());
  write_file(dir / "agent.pem", pki->client_cert_pem);
  write_file(dir / "agent-key.pem", pki->client_key_pem);
  config::TlsConfig tls;
  tls.enabled = true;
  tls.ca_cert = dir / "ca.pem";
  tls.cert = dir / "agent.pem";
  tls.key = dir / "agent-key.pem";
  TrustCache cache;
  const std::string system_pem = TestCa("Unrelated System CA").certificate_pem();
  ConnectOptions options{.timeout = 10s,
                         .system_roots = [system_pem]() -> Result<std::string> { return system_pem; },
                         .trust_cache = &cache};

  // What the server presents: its certificate, then any intermediates; and its key.
  auto with = [](const Pair& leaf, const std::string& intermediates) {
    return Pair{leaf.certificate_pem + intermediates, leaf.key_pem};
  };
  const Pair by_issuing = issuing.issue_server(name);
  const Pair by_stranger_issuing = stranger_issuing.issue_server(name);
  struct Case {
    const char* name;
    Pair served;
    const char* refusal;  // the verifier's reason; null: trusted
  };
  const Case cases[] = {
      {"a certificate of the trusted root", root.issue_server(name), nullptr},
      {"a certificate of an intermediate, sent along", with(by_issuing, issuing.certificate_pem()), nullptr},
      {"a certificate of an intermediate, not sent", by_issuing, "unable to get local issuer certificate"},
      {"an untrusted CA's", stranger.issue_server(name), "unable to get local issuer certificate"},
      {"an untrusted CA's intermediate, sent along", with(by_stranger_issuing, stranger_issuing.certificate_pem()),
       "unable to get local issuer certificate"},
      {"an untrusted chain sent whole, its root included",
       with(by_stranger_issuing, stranger_issuing.certificate_pem() + stranger.certificate_pem()),
       "self-signed certificate in certificate chain"},
      {"another host name", root.issue_server("elsewhere.example"), "hostname mismatch"},
      {"an expired certificate", root.issue_server(name, Validity{.not_before = -2 * 86400, .not_after = -86400}),
       "certificate has expired"},
      {"a certificate not yet valid", root.issue_server(name, Validity{.not_before = 86400, .not_after = 2 * 86400}),
       "certificate is not yet valid"},
      {"a self-signed certificate for the pinned name", testing::certs::self_signed_server(name),
       "self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pair& served = c.served;
    testing::TestPki served_pki = *pki;
    served_pki.server_cert_pem = served.certificate_pem;
    served_pki.server_key_pem = served.key_pem;
    auto server = testing::DevServer::start(
        {.tls = true, .require_client_certificate = true, .pki = served_pki});
    ASSERT_TRUE(server) << server.error().full();
    auto channel = connect_with_tls((*server)->url(), tls, std::nullopt, std::nullopt, options);
    EXPECT_EQ(channel.has_value(), c.refusal == nullptr) << (channel ? "" : channel.error().full());
    if (!channel) {
      EXPECT_TRUE(channel.error().has<ServerReached>()) << channel.error().full();
    }

    auto anchors = cache.anchors(RootsSource{.version = options.system_roots, .read = options.system_roots},
                                 root.certificate_pem());
    ASSERT_TRUE(anchors) << anchors.error().full();
    auto verdict = (*anchors)->verify_server_chain(served.certificate_pem);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(verdict) << verdict.error().full();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().message(), fmt::format("the server's certificate is not trusted: {}", c.refusal));
    }
  }
  EXPECT_EQ(cache.parses(), 2u);  // the system roots and the CA file, once for every connection
}

// A chain found trusted is answered from memory only while it is the very same text and every
// certificate of it is valid; a changed certificate, an untrusted chain and a moment outside the
// validity are checked in full.
TEST(ServerTrust, ATrustedChainIsRememberedOnlyWhileItsCertificatesAreValid) {
  using testing::certs::Validity;
  using std::chrono::hours;
  const std::string name(build::kTlsServerName);
  TestCa root("Trusted Root");
  TestCa stranger("Stranger CA");
  TrustCache cache;
  const std::string system_pem = TestCa("Unrelated System CA").certificate_pem();
  const auto system = [system_pem]() -> Result<std::string> { return system_pem; };
  auto anchors = cache.anchors(RootsSource{.version = system, .read = system}, root.certificate_pem());
  ASSERT_TRUE(anchors) << anchors.error().full();
  const TrustAnchors& trust = **anchors;

  const auto now = std::chrono::system_clock::now();
  const std::string served = root.issue_server(name, Validity{.not_before = -3600, .not_after = 2 * 3600}).certificate_pem;
  const std::string renewed = root.issue_server(name).certificate_pem;
  const std::string untrusted = stranger.issue_server(name).certificate_pem;
  auto refusal = [&](std::string_view chain, std::chrono::system_clock::time_point at) -> std::string {
    auto verdict = trust.verify_server_chain(chain, at);
    return verdict ? std::string("trusted") : verdict.error().message();
  };
  const std::string expired = "the server's certificate is not trusted: certificate has expired";
  const std::string early = "the server's certificate is not trusted: certificate is not yet valid";
  const std::string stranger_refused = "the server's certificate is not trusted: unable to get local issuer certificate";
  struct Step {
    const char* what;
    const std::string* chain;
    std::chrono::system_clock::time_point at;
    std::string verdict;
    uint64_t full_checks;  // after the step
  };
  const Step steps[] = {
      {"first sight", &served, now, "trusted", 1},
      {"the same chain again", &served, now, "trusted", 1},
      {"an hour on", &served, now + hours(1), "trusted", 1},
      {"an untrusted chain", &untrusted, now, stranger_refused, 2},
      {"the untrusted chain again", &untrusted, now, stranger_refused, 3},
      {"the trusted chain after it", &served, now, "trusted", 3},
      {"past its end", &served, now + hours(3), expired, 4},
      {"before its start", &served, now - hours(2), early, 5},
      {"back within, checked afresh", &served, now, "trusted", 6},
      {"a renewed certificate", &renewed, now, "trusted", 7},
      {"the renewed one again", &renewed, now, "trusted", 7},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(refusal(*step.chain, step.at), step.verdict);
    EXPECT_EQ(trust.full_checks(), step.full_checks);
  }
}

// The CA file is read at every connection: a new root in it is trusted at the next one without a
// restart, and the one it replaced no longer is.
TEST(ServerTrust, AChangedCaFileDecidesTheNextConnection) {
  const std::string name(build::kTlsServerName);
  auto pki = testing::TestPki::generate(name);
  ASSERT_TRUE(pki) << pki.error().full();
  TestCa other("Other CA");
  TempDir dir;
  write_file(dir / "ca.pem", other.certificate_pem());
  write_file(dir / "agent.pem", pki->client_cert_pem);
  write_file(dir / "agent-key.pem", pki->client_key_pem);
  config::TlsConfig tls;
  tls.enabled = true;
  tls.ca_cert = dir / "ca.pem";
  tls.cert = dir / "agent.pem";
  tls.key = dir / "agent-key.pem";
  TrustCache cache;
  const std::string system_pem = TestCa("Unrelated System CA").certificate_pem();
  ConnectOptions options{.timeout = 10s,
                         .system_roots = [system_pem]() -> Result<std::string> { return system_pem; },
                         .trust_cache = &cache};
  auto server = testing::DevServer::start({.tls = true, .require_client_certificate = true, .pki = *pki});
  ASSERT_TRUE(server) << server.error().full();

  auto refused = connect_with_tls((*server)->url(), tls, std::nullopt, std::nullopt, options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has<ServerReached>());
  write_file(dir / "ca.pem", pki->ca_pem);
  auto accepted = connect_with_tls((*server)->url(), tls, std::nullopt, std::nullopt, options);
  ASSERT_TRUE(accepted) << accepted.error().full();
  write_file(dir / "ca.pem", other.certificate_pem());
  EXPECT_FALSE(connect_with_tls((*server)->url(), tls, std::nullopt, std::nullopt, options));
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

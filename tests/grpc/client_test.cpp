// The agent's handle on the server: credentials on the wire, copies, trust roots and the
// address list of registration.
#include <gtest/gtest.h>

#include <algorithm>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/log.h"
#include "build_config.h"
#include "config/tls_roots.h"
#include "dev_server/dev_server.h"
#include "grpc/client.h"
#include "grpc/stubs.h"

#include "support/log/capture.h"

namespace korvan::grpc::client {
namespace {

constexpr std::string_view kWarn = "Agent credential is not valid gRPC metadata; sending unauthenticated";

// Sends one Register call carrying `client`'s credentials and gives what the server received.
testing::CallInfo register_through(testing::DevServer& server, const AgentClient& client) {
  auto request = client.authenticated(quillmar::RegisterRequest{});
  ::grpc::ClientContext context;
  apply_metadata(request.metadata, context);
  quillmar::RegisterResponse response;
  auto status = (*client.service())->Register(&context, request.message, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  auto received = server.registrations();
  EXPECT_FALSE(received.empty());
  return received.empty() ? testing::CallInfo{} : received.back().call;
}

TEST(AuthenticatedTest, CredentialsReachTheServerOnlyWhenTheyAreValidHeaderValues) {
  struct Case {
    const char* name;
    std::string agent_id;
    std::optional<std::string> secret;
    bool sent;
    bool warned;
  };
  const Case cases[] = {
      {"plain id and secret", "agent-1", "s3cret", true, false},
      {"inner space and every visible character", "agent 1", " !~{}\"'", true, false},
      {"empty secret", "agent-1", "", true, false},
      {"no secret", "agent-1", std::nullopt, false, false},
      {"no secret with a bad id", "agent\n1", std::nullopt, false, false},
      {"line feed in the id", "agent\n1", "s3cret", false, true},
      {"tab in the secret", "agent-1", "s3\tcret", false, true},
      {"tab in the id", "agent\t1", "s3cret", false, true},
      {"bytes from 0x80 in the secret", "agent-1", "s\xC3\xA9" "cret", false, true},
      {"byte 0xFF in the id", "agent\xFF", "s3cret", false, true},
      {"NUL in the secret", "agent-1", std::string("s\0c", 3), false, true},
      {"DEL in the secret", "agent-1", "s\x7F", false, true},
      {"carriage return in the secret", "agent-1", "s\r", false, true},
  };
  auto server = testing::DevServer::start().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    AgentClient client(server->channel(), c.agent_id);
    client.set_agent_secret(c.secret);
    auto call = register_through(*server, client);
    if (c.sent) {
      EXPECT_EQ(call.header("x-quillmar-agent-id"), c.agent_id);
      EXPECT_EQ(call.header("x-quillmar-agent-secret"), c.secret);
    } else {
      EXPECT_EQ(call.header("x-quillmar-agent-id"), std::nullopt);
      EXPECT_EQ(call.header("x-quillmar-agent-secret"), std::nullopt);
    }
    EXPECT_EQ(capture.count(kWarn), c.warned ? 1u : 0u);
    if (c.warned) EXPECT_TRUE(capture.contains("WARN", kWarn));
  }
}

TEST(AuthenticatedTest, EveryCallWithBadCredentialsWarnsAgain) {
  log::Capture capture;
  AgentClient client(nullptr, "agent\n1");
  client.set_agent_secret("s");
  EXPECT_TRUE(client.authenticated(1).metadata.empty());
  EXPECT_TRUE(client.authenticated(2).metadata.empty());
  EXPECT_EQ(capture.count(kWarn), 2u);
}

TEST(AuthenticatedTest, CredentialMetadataSetsIdThenSecret) {
  auto metadata = credential_metadata("a", std::optional<std::string>("b")).value();
  ASSERT_EQ(metadata.entries.size(), 2u);
  EXPECT_EQ(metadata.entries[0], std::make_pair(std::string(kAgentIdKey), std::string("a")));
  EXPECT_EQ(metadata.entries[1], std::make_pair(std::string(kAgentSecretKey), std::string("b")));
  metadata.set(kAgentSecretKey, "c");
  EXPECT_EQ(metadata.entries.size(), 2u);
  EXPECT_EQ(*metadata.find(kAgentSecretKey), "c");

  EXPECT_FALSE(credential_metadata("a\tb", std::optional<std::string>("s")));
  EXPECT_TRUE(credential_metadata("a\tb", std::nullopt).value().empty());
}

TEST(AgentClientTest, CopiesShareTheChannelButNotTheirFields) {
  auto server = testing::DevServer::start().value();
  AgentClient original(server->channel(), "agent-1");
  EXPECT_EQ(original.heartbeat_interval(), 30);
  EXPECT_FALSE(original.own_certificate());
  EXPECT_FALSE(original.agent_secret());
  original.set_agent_secret("s");
  original.set_heartbeat_interval(12);
  original.set_own_certificate(true);

  AgentClient copy = original.clone_for_commands();
  EXPECT_EQ(copy.channel(), original.channel());
  EXPECT_NE(copy.service(), original.service());
  EXPECT_EQ(copy.agent_id(), "agent-1");
  EXPECT_EQ(copy.agent_secret(), "s");
  EXPECT_EQ(copy.heartbeat_interval(), 12);
  EXPECT_TRUE(copy.own_certificate());

  original.set_agent_secret("changed");
  original.set_heartbeat_interval(99);
  EXPECT_EQ(copy.agent_secret(), "s");
  EXPECT_EQ(copy.heartbeat_interval(), 12);

  auto call = register_through(*server, copy);
  EXPECT_EQ(call.header("x-quillmar-agent-secret"), "s");
}

TEST(RootsTest, TlsAcceptsRealCertificatesAndRefusesDamage) {
  auto first = testing::TestPki::generate(build::kTlsServerName).value();
  auto second = testing::TestPki::generate(build::kTlsServerName).value();

  EXPECT_TRUE(tls_accepts_roots(first.ca_pem, second.ca_pem));

  std::string damaged = second.ca_pem;
  damaged[damaged.size() / 2] = '!';
  std::string truncated = second.ca_pem.substr(0, second.ca_pem.size() - 30);
  struct Case {
    const char* name;
    std::string ca;
    std::string roots;
  };
  const Case refused[] = {
      {"nothing at all", "", ""},
      {"damaged base64 after a good CA", first.ca_pem, damaged},
      {"a truncated certificate", first.ca_pem, truncated},
  };
  for (const auto& c : refused) {
    auto result = tls_accepts_roots(c.ca, c.roots);
    ASSERT_FALSE(result) << c.name;
    EXPECT_FALSE(result.error().message().empty()) << c.name;
  }
}

TEST(RootsTest, ABundleThatIsAcceptedWorksForARealConnection) {
  auto server = testing::DevServer::start({.tls = true}).value();
  auto other = testing::TestPki::generate(build::kTlsServerName).value();
  std::string bundle = with_roots(other.ca_pem, server->pki()->ca_pem);
  ASSERT_TRUE(tls_accepts_roots(other.ca_pem, server->pki()->ca_pem));

  ::grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = bundle;
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(std::string(build::kTlsServerName));
  AgentClient client(::grpc::CreateCustomChannel(server->address(), ::grpc::SslCredentials(ssl), args),
                     "agent-1");
  client.set_agent_secret("s");
  auto call = register_through(*server, client);
  EXPECT_EQ(call.header("x-quillmar-agent-id"), "agent-1");
}

TEST(AddressesTest, LoopbackUnspecifiedAndLinkLocalAreNeverListed) {
  using A = InterfaceAddress;
  struct Case {
    A address;
    bool listed;
  };
  const Case cases[] = {
      {A::v4({127, 0, 0, 1}), false},
      {A::v4({127, 255, 1, 2}), false},
      {A::v4({0, 0, 0, 0}), false},
      {A::v4({169, 254, 0, 1}), false},
      {A::v4({169, 254, 255, 255}), false},
      {A::v4({169, 253, 0, 1}), true},
      {A::v4({10, 0, 0, 5}), true},
      {A::v4({192, 168, 1, 2}), true},
      {A::v4({0, 0, 0, 1}), true},
      {A::v6({}), false},
      {A::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {A::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {A::v6({0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {A::v6({0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true},
      {A::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true},
      {A::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), true},
      {A::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(listed_address(cases[i].address), cases[i].listed) << "case " << i;
  }
}

TEST(AddressesTest, ListedTextsAreUniqueSortedAndInStandardForm) {
  using A = InterfaceAddress;
  const A found[] = {
      A::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
      A::v4({192, 168, 1, 2}),
      A::v4({127, 0, 0, 1}),
      A::v4({10, 0, 0, 5}),
      A::v4({192, 168, 1, 2}),  // the same address on a second interface
      A::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}),
      A::v6({0xFD, 0x12, 0, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD}),
      A::v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}),
  };
  EXPECT_EQ(listed_addresses(found), (std::vector<std::string>{
                                         "10.0.0.5",
                                         "192.168.1.2",
                                         "2001:db8:1:0:1::1",
                                         "2001:db8::1",
                                         "2001:db8::1:0:0:1",
                                         "fd12:34::abcd",
                                     }));
  EXPECT_TRUE(listed_addresses({}).empty());
}

TEST(AddressesTest, ThisComputersListHoldsNoLoopback) {
  auto addresses = interface_addresses();
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
  EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
  for (const auto& a : addresses) {
    EXPECT_NE(a, "127.0.0.1");
    EXPECT_NE(a, "::1");
    EXPECT_FALSE(a.starts_with("fe80:")) << a;
  }
}

}  // namespace
}  // namespace korvan::grpc::client

#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "grpc/client.h"
#include "grpc/call_status.h"
#include "metrics/collector.h"
#include "quillmar.pb.h"
#include "server_clock/server_clock.h"
#include "support/certs/test_ca.h"
#include "support/dev_server/dev_server.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/metrics/fake_system_info.h"

namespace korvan::grpc::client {
namespace {

using namespace std::chrono_literals;
using testing::DevServer;
using testing::TempDir;
using testing::write_file;

quillmar::RegisterResponse accepted() {
  quillmar::RegisterResponse answer;
  answer.set_success(true);
  answer.set_heartbeat_interval_seconds(45);
  answer.set_enrolled(true);
  answer.set_tenant_id("tenant-7");
  answer.set_agent_secret("secret-7");
  return answer;
}

// Points a heartbeat's server-time report at `clock`, as the service does with the shared one.
ServerTimeReport feed(server_clock::ServerClock& clock) {
  return [&clock](int64_t server_ms, int64_t sent_ms, int64_t arrived_ms) {
    clock.observe(server_ms, sent_ms, arrived_ms);
  };
}

struct CallsFixture : ::testing::Test {
  TempDir dir;
  std::unique_ptr<DevServer> server;
  config::TlsConfig tls;
  ConnectOptions options;
  server_clock::ServerClock own_clock;

  void start(bool with_tls) {
    auto started = DevServer::start({.tls = with_tls, .require_client_certificate = with_tls});
    ASSERT_TRUE(started) << started.error().full();
    server = std::move(*started);
    tls.enabled = with_tls;
    if (with_tls) {
      write_file(dir / "ca.pem", server->pki()->ca_pem);
      write_file(dir / "agent.pem", server->pki()->client_cert_pem);
      write_file(dir / "agent-key.pem", server->pki()->client_key_pem);
      tls.ca_cert = dir / "ca.pem";
      tls.cert = dir / "agent.pem";
      tls.key = dir / "agent-key.pem";
    }
    options.timeout = 5s;
  }

  AgentClient connected(std::optional<std::string> secret = std::nullopt,
                        std::optional<ClientIdentity> own = std::nullopt) {
    auto client = AgentClient::connect(server->url(), "agent-1", std::move(secret), tls, own, std::nullopt, options);
    EXPECT_TRUE(client) << client.error().full();
    return std::move(*client);
  }

  RegisterInput input() {
    RegisterInput in;
    in.pairing_token = "token-1";
    in.hostname = "mac-1";
    in.os_name = "macOS";
    in.os_version = "14.5";
    return in;
  }
};

TEST_F(CallsFixture, ConnectWithoutTlsWarnsAndPresentsNothing) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  log::Capture capture;
  auto client = connected("s");
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{
                                 {"INFO", "Connecting to backend at " + server->url()},
                                 {"WARN", "Connecting without TLS - not recommended for production"},
                                 {"INFO", "Connected to backend successfully"},
                             }));
  EXPECT_FALSE(client.own_certificate());
  EXPECT_EQ(client.heartbeat_interval(), 30);
  EXPECT_EQ(client.agent_secret(), "s");
  EXPECT_EQ(client.agent_id(), "agent-1");
}

TEST_F(CallsFixture, MutualTlsPresentsTheOwnCertificateWhenGiven) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  std::string key = testing::certs::new_key_pem();
  auto der = testing::certs::public_key_of(key);
  auto cert = server->pki()->issue_client_certificate(std::string(der.begin(), der.end()), "own-cn");
  ASSERT_TRUE(cert);
  auto own = connected(std::nullopt, ClientIdentity{*cert, key});
  EXPECT_TRUE(own.own_certificate());
  ASSERT_TRUE(own.register_(input(), 5s));
  auto shared = connected();
  EXPECT_FALSE(shared.own_certificate());
  ASSERT_TRUE(shared.register_(input(), 5s));
  auto regs = server->registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].call.client_common_name, "own-cn");
  EXPECT_NE(regs[1].call.client_common_name, "own-cn");
  EXPECT_FALSE(regs[1].call.client_common_name.empty());
}

TEST_F(CallsFixture, RegisterSendsTheRequestAndReadsTheEnrolment) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  testing::certs::TestCa other("Server Roots CA");
  auto answer = accepted();
  answer.set_agent_certificate("CERT");
  answer.set_server_roots(other.certificate_pem());
  answer.set_server_roots_version("v9");
  server->set_register_answer(answer);
  auto client = connected();
  auto in = input();
  in.public_key = {1, 2, 3};
  in.roots_version = "v8";
  log::Capture capture;
  auto enrolment = client.register_(in, 5s);
  ASSERT_TRUE(enrolment) << enrolment.error().full();
  EXPECT_EQ(enrolment->tenant_id, "tenant-7");
  EXPECT_EQ(enrolment->agent_secret, "secret-7");
  EXPECT_EQ(enrolment->certificate, "CERT");
  ASSERT_TRUE(enrolment->server_roots);
  EXPECT_EQ(enrolment->server_roots->first, other.certificate_pem());
  EXPECT_EQ(enrolment->server_roots->second, "v9");
  EXPECT_TRUE(enrolment->enrolled);
  EXPECT_EQ(client.heartbeat_interval(), 45);
  EXPECT_TRUE(capture.contains("INFO", "Registration successful. Heartbeat interval: 45s"));
  EXPECT_TRUE(capture.contains("INFO", "Agent enrolled into tenant tenant-7"));

  auto regs = server->registrations();
  ASSERT_EQ(regs.size(), 1u);
  const auto& sent = regs[0].message;
  EXPECT_EQ(sent.pairing_token(), "token-1");
  EXPECT_EQ(sent.public_key(), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(sent.server_roots_version(), "v8");
  EXPECT_EQ(sent.agent_info().agent_id(), "agent-1");
  EXPECT_EQ(sent.agent_info().hostname(), "mac-1");
  EXPECT_EQ(sent.agent_info().os_name(), "macOS");
  EXPECT_EQ(sent.agent_info().os_version(), "14.5");
  EXPECT_EQ(sent.agent_info().agent_version(), "0.1.129");
  EXPECT_EQ(sent.agent_info().info_revision(), 1);
  EXPECT_FALSE(regs[0].call.header("x-quillmar-agent-id"));  // no secret, no credentials
}

TEST_F(CallsFixture, RegisterAnswersThatAreNotEnrolments) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  auto client = connected("secret-0");

  quillmar::RegisterResponse bare;
  bare.set_success(true);
  bare.set_agent_secret("ignored-when-not-enrolled");
  server->set_register_answer(bare);
  log::Capture capture;
  auto plain = client.register_(input(), 5s);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->enrolled);
  EXPECT_EQ(plain->tenant_id, std::nullopt);
  EXPECT_EQ(plain->certificate, std::nullopt);
  EXPECT_EQ(plain->server_roots, std::nullopt);
  EXPECT_EQ(client.heartbeat_interval(), 0);  // stored as sent
  EXPECT_EQ(client.heartbeat_wait(), 30s);
  EXPECT_EQ(capture.count("Agent enrolled"), 0u);
  EXPECT_EQ(server->registrations().back().call.header("x-quillmar-agent-secret"), "secret-0");

  quillmar::RegisterResponse enrolled_no_tenant;
  enrolled_no_tenant.set_success(true);
  enrolled_no_tenant.set_enrolled(true);
  server->set_register_answer(enrolled_no_tenant);
  ASSERT_TRUE(client.register_(input(), 5s));
  EXPECT_TRUE(capture.contains("INFO", "Agent enrolled"));

  server->refuse_registrations("invalid pairing token");
  auto refused = client.register_(input(), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Registration failed: invalid pairing token");
  EXPECT_EQ(refused.error().find<CallStatus>(), nullptr);
}

TEST_F(CallsFixture, FailedRegisterCallsCarryTheirStatus) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  auto client = connected();
  server->on_register([](const testing::Received<quillmar::RegisterRequest>&) {
    return testing::Reply<quillmar::RegisterResponse>{
        ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "who are you"), {}};
  });
  auto refused = client.register_(input(), 5s);
  ASSERT_FALSE(refused);
  auto* status = refused.error().find<CallStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, Code::Unauthenticated);
  EXPECT_EQ(status->message, "who are you");

  // A server that never answers: the call's deadline makes it a failed call.
  server->on_register([](const testing::Received<quillmar::RegisterRequest>&) {
    std::this_thread::sleep_for(1s);
    return testing::Reply<quillmar::RegisterResponse>{::grpc::Status::OK, accepted()};
  });
  auto late = client.register_(input(), 200ms);
  ASSERT_FALSE(late);
  status = late.error().find<CallStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, Code::DeadlineExceeded);
  EXPECT_EQ(client.heartbeat_interval(), 30);
}

TEST_F(CallsFixture, HeartbeatsCarryTheMetricsAndFollowAChangedInterval) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  auto client = connected("secret-7");
  quillmar::SystemMetrics metrics;
  metrics.set_hostname("mac-1");
  metrics.set_uptime_seconds(1234);
  metrics.mutable_cpu()->set_usage_percent(12.5f);
  quillmar::HeartbeatResponse answer;
  answer.set_success(true);
  answer.set_heartbeat_interval_seconds(30);
  server->set_heartbeat_answer(answer);
  log::Capture capture;
  auto first = client.heartbeat(metrics, nullptr, "", feed(own_clock), 5s);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(capture.lines().size(), 0u);  // the interval did not change

  testing::certs::TestCa other("Server Roots CA");
  answer.set_heartbeat_interval_seconds(12);
  answer.set_server_roots(other.certificate_pem());
  answer.set_server_roots_version("v2");
  server->set_heartbeat_answer(answer);
  auto second = client.heartbeat(metrics, nullptr, "v1", feed(own_clock), 5s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->first, other.certificate_pem());
  EXPECT_EQ((*second)->second, "v2");
  EXPECT_EQ(client.heartbeat_wait(), 12s);
  ASSERT_TRUE(client.heartbeat(metrics, nullptr, "v2", feed(own_clock), 5s));
  EXPECT_EQ(capture.count("Heartbeat interval updated to 12s"), 1u);

  answer.set_server_roots("");  // a version alone hands nothing back
  server->set_heartbeat_answer(answer);
  auto fourth = client.heartbeat(metrics, nullptr, "v2", feed(own_clock), 5s);
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(fourth->has_value());

  auto beats = server->heartbeats();
  ASSERT_EQ(beats.size(), 4u);
  EXPECT_EQ(beats[0].message.agent_id(), "agent-1");
  EXPECT_EQ(beats[0].message.metrics().hostname(), "mac-1");
  EXPECT_EQ(beats[0].message.metrics().uptime_seconds(), 1234);
  EXPECT_EQ(beats[0].message.metrics().cpu().usage_percent(), 12.5f);
  EXPECT_FALSE(beats[0].message.has_server_roots_version());
  EXPECT_FALSE(beats[0].message.has_host_policy());  // no host settings given
  EXPECT_EQ(beats[1].message.server_roots_version(), "v1");
  EXPECT_EQ(beats[1].call.header("x-quillmar-agent-id"), "agent-1");
  EXPECT_EQ(beats[1].call.header("x-quillmar-agent-secret"), "secret-7");
  EXPECT_TRUE(own_clock.offset_ms().has_value());
}

// The system names things in bytes that need not be UTF-8; protobuf would write them as they
// are and the server, unable to read the message, would refuse every heartbeat (and the agent
// re-register without end). Whatever the collector or the registration puts in, the server
// reads valid UTF-8, each bad sequence replaced by U+FFFD, and the calls succeed.
TEST_F(CallsFixture, TextThatIsNotUtf8ReachesTheServerConverted) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  auto client = connected("secret-7");
  const std::string bad_host = "mac\xff\xfe-1";
  const std::string good_host = "mac\uFFFD\uFFFD-1";

  auto fake = std::make_shared<metrics::testing::FakeSystem>();
  fake->host_name = bad_host;
  fake->os_version = "14.5\xc3";  // cut inside a two-byte sequence
  fake->disks = {{"/Volumes/\xe9t\xe9", "apfs", 100, 40, 1}};
  fake->interfaces = {{"en\x80", 1, 2, 3, 4}};
  metrics::collector::MetricsCollector collector(metrics::testing::make_fake(fake));

  for (int round = 0; round < 2; ++round) {
    auto beat = client.heartbeat(collector.collect(), nullptr, "", feed(own_clock), 5s);
    ASSERT_TRUE(beat) << round << ": " << beat.error().full();
  }
  auto in = input();
  in.hostname = bad_host;
  in.os_name = "mac\xc0\xafOS";  // an overlong "/"
  auto enrolment = client.register_(in, 5s);
  ASSERT_TRUE(enrolment) << enrolment.error().full();

  auto beats = server->heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  for (const auto& beat : beats) {
    const auto& m = beat.message.metrics();
    EXPECT_EQ(m.hostname(), good_host);
    EXPECT_EQ(m.os_version(), "14.5\uFFFD");
    ASSERT_EQ(m.disks_size(), 1);
    EXPECT_TRUE(text::is_valid_utf8(m.disks(0).mount_point()));
    ASSERT_EQ(m.networks_size(), 1);
    EXPECT_EQ(m.networks(0).interface_name(), "en\uFFFD");
    EXPECT_EQ(m.networks(0).bytes_sent(), 1);
  }
  auto regs = server->registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].message.agent_info().hostname(), good_host);
  EXPECT_TRUE(text::is_valid_utf8(regs[0].message.agent_info().os_name()));
  EXPECT_EQ(regs[0].message.pairing_token(), "token-1");
}

TEST_F(CallsFixture, AHeartbeatAnswerWithSuccessFalseStillFeedsTheClock) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  auto client = connected();
  server->on_heartbeat([](const testing::Received<quillmar::HeartbeatRequest>&) {
    quillmar::HeartbeatResponse answer;
    answer.set_success(false);
    answer.set_heartbeat_interval_seconds(5);
    answer.set_server_roots("PEM");
    answer.set_server_time_ms(text::unix_millis_now() + 60'000);
    return testing::Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, answer};
  });
  log::Capture capture;
  auto beat = client.heartbeat(quillmar::SystemMetrics(), nullptr, "", feed(own_clock), 5s);
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error().message(), "Heartbeat failed: ");
  EXPECT_TRUE(capture.contains("ERROR", "Heartbeat failed: "));
  ASSERT_TRUE(own_clock.offset_ms().has_value());
  EXPECT_GT(*own_clock.offset_ms(), 55'000);
  EXPECT_EQ(client.heartbeat_interval(), 30);
}

TEST_F(CallsFixture, AFailedHeartbeatCallIsAStatusErrorAndLeavesTheClockAlone) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  auto client = connected();
  server->on_heartbeat([](const testing::Received<quillmar::HeartbeatRequest>&) {
    return testing::Reply<quillmar::HeartbeatResponse>{::grpc::Status(::grpc::StatusCode::INTERNAL, "boom"), {}};
  });
  log::Capture capture;
  auto beat = client.heartbeat(quillmar::SystemMetrics(), nullptr, "", feed(own_clock), 5s);
  ASSERT_FALSE(beat);
  auto* status = beat.error().find<CallStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, Code::Internal);
  EXPECT_TRUE(
      capture.contains("ERROR", "Heartbeat error: status: Internal, message: \"boom\", details: [], metadata: {}"));
  EXPECT_FALSE(own_clock.offset_ms().has_value());
}

TEST(HeartbeatWait, AnIntervalOfZeroOrLessWaitsThirtySeconds) {
  AgentClient client(nullptr, "agent-1");
  for (int32_t interval : {0, -5, INT32_MIN}) {
    client.set_heartbeat_interval(interval);
    EXPECT_EQ(client.heartbeat_wait(), 30s);
  }
  client.set_heartbeat_interval(1);
  EXPECT_EQ(client.heartbeat_wait(), 1s);
}

}  // namespace
}  // namespace korvan::grpc::client

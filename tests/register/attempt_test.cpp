#include "register/attempt.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "base/log.h"
#include "base/text.h"
#include "config/server_roots.h"
#include "connection/registration.h"
#include "quillmar.pb.h"
#include "support/async/io_thread.h"
#include "support/certs/test_ca.h"
#include "support/clock/manual_clock.h"
#include "support/dev_server/dev_server.h"
#include "support/fs/open_watch.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"

namespace korvan::register_ {
namespace {

using namespace std::chrono_literals;
using connection::registration::RegistrationRetry;
using connection::state::ConnectionManager;
using connection::state::ConnectionState;
using grpc::client::AgentClient;
using testing::DevServer;
using testing::Received;
using testing::Reply;
using testing::TempDir;
using testing::write_file;
using Outcome = Result<std::optional<AgentClient>>;

quillmar::RegisterResponse accepted(int32_t interval = 30) {
  quillmar::RegisterResponse answer;
  answer.set_success(true);
  answer.set_heartbeat_interval_seconds(interval);
  answer.set_enrolled(true);
  answer.set_tenant_id("dev-tenant");
  answer.set_agent_secret("dev-secret");
  return answer;
}

Reply<quillmar::RegisterResponse> reply(quillmar::RegisterResponse answer) {
  return {::grpc::Status::OK, std::move(answer)};
}

Reply<quillmar::RegisterResponse> refused(std::string message) {
  quillmar::RegisterResponse answer;
  answer.set_success(false);
  answer.set_message(std::move(message));
  return reply(std::move(answer));
}

Reply<quillmar::RegisterResponse> status(::grpc::StatusCode code, std::string message) {
  return {::grpc::Status(code, std::move(message)), {}};
}

tasks::scheduler::ScheduledTask task(std::string id) {
  tasks::scheduler::ScheduledTask t;
  t.task_id = std::move(id);
  t.command = "true";
  t.schedule = "60";
  t.enabled = true;
  return t;
}

// A registration pass against the development server, with a manual clock for every sleep
// (connecting and the Register call take real time on the blocking pool).
struct AttemptFixture : ::testing::Test {
  TempDir dir;
  ManualClock clock;
  async::Runtime rt{async::Runtime::Options{.threads = 2}};
  std::unique_ptr<DevServer> server;
  config::Config config;
  config::identity::AgentIdentity identity;
  std::optional<ConnectionManager> connection;
  std::optional<config::machine_key::MachineIdentity> machine;
  std::shared_ptr<host_ui::SharedStatus> status_ =
      host_ui::SharedStatus::create("mac-1", "agent-1", "0.1.129", "server");
  std::shared_ptr<tasks::results::ResultQueue> results = std::make_shared<tasks::results::ResultQueue>(clock);
  std::shared_ptr<tasks::scheduler::TaskScheduler> scheduler = tasks::scheduler::TaskScheduler::create("agent-1", results);
  watchdog::Liveness liveness{real_clock()};
  ShutdownFlag shutdown;
  UpdateRestartFlag update;
  std::atomic<bool> held{false};
  std::optional<Pass> pass;

  // Starts the server and lends the pass its state: TLS with the shared pair when `tls`, the
  // configured pairing token held by the back-off, a token file when `token_file`.
  void start(bool tls, std::optional<std::string> token, bool token_file = false) {
    auto started = DevServer::start({.tls = tls, .require_client_certificate = tls});
    ASSERT_TRUE(started) << started.error().full();
    server = std::move(*started);
    config.server_url = server->url();
    config.agent_id = "agent-1";
    config.data_dir = dir / "data";
    config.tls.enabled = tls;
    if (tls) {
      write_file(dir / "ca.pem", server->pki()->ca_pem);
      write_file(dir / "agent.pem", server->pki()->client_cert_pem);
      write_file(dir / "agent-key.pem", server->pki()->client_key_pem);
      config.tls.ca_cert = dir / "ca.pem";
      config.tls.cert = dir / "agent.pem";
      config.tls.key = dir / "agent-key.pem";
    }
    if (token_file) config.pairing_token_file = dir / "pairing-token";
    identity.agent_id = "agent-1";
    connection.emplace(RegistrationRetry(clock, [] { return 0.0; }, token), 1s, 60s, [](uint64_t) { return 0; });
    lend();
  }

  void TearDown() override { korvan::testing::expect_io_thread_unheld(rt); }

  // A fresh machine identity (as a restarted service loads it) and a pass over it.
  void lend() {
    machine.emplace(
        config::machine_key::MachineIdentity(config.data_dir, config.tls.enabled).trusting_ca_file(config.tls.ca_cert));
    machine->set_shared_available(config.tls.has_shared_certificate());
    lend_keeping_machine();
  }

  // A pass over the same machine identity, with the current flags.
  void lend_keeping_machine() {
    pass.emplace(Pass{
        .config = config,
        .identity = identity,
        .connection = *connection,
        .machine = *machine,
        .status = status_,
        .scheduler = scheduler,
        .results = results,
        .liveness = liveness,
        .shutdown = shutdown,
        .update_restart = update,
        .restart_held = [this] { return held.load(); },
        .hostname = "mac-1",
        .os_name = "macOS",
        .os_version = "14.5",
        .clock = clock,
        .connect_options = {.timeout = 5s},
        .register_timeout = 5s,
    });
  }

  // Runs one pass on the runtime from a thread of its own.
  std::future<Outcome> run() {
    return std::async(std::launch::async, [this] { return rt.block_on(attempt(*pass)); });
  }

  // Runs one pass that must end without a sleep.
  Outcome run_through() {
    auto done = run();
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the pass did not end";
      shutdown.set();
      clock.advance(1h);
    }
    return done.get();
  }

  // Waits until the pass sleeps, runs `change`, then moves the clock on by `d`.
  void step(std::chrono::nanoseconds d, const std::function<void()>& change = {}) {
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    if (change) change();
    clock.advance(d);
  }

  // Ends a pass that sleeps in a refusal wait.
  Outcome stop(std::future<Outcome>& done) {
    step(1s, [&] { shutdown.set(); });
    return done.get();
  }

  void script(std::vector<Reply<quillmar::RegisterResponse>> replies) {
    auto shared = std::make_shared<std::vector<Reply<quillmar::RegisterResponse>>>(std::move(replies));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    server->on_register([shared, next](const Received<quillmar::RegisterRequest>&) {
      size_t i = next->fetch_add(1);
      return (*shared)[std::min(i, shared->size() - 1)];
    });
  }
};

TEST_F(AttemptFixture, AFirstRegistrationWithAPairingTokenEnrolsTheComputer) {
  ASSERT_NO_FATAL_FAILURE(start(false, "token-1"));
  server->set_register_answer(accepted(45));
  log::Capture capture;
  auto outcome = run_through();
  ASSERT_TRUE(outcome) << outcome.error().full();
  ASSERT_TRUE(*outcome);
  AgentClient& client = **outcome;
  EXPECT_EQ(client.agent_secret(), "dev-secret");
  EXPECT_EQ(client.heartbeat_interval(), 45);
  EXPECT_FALSE(client.own_certificate());

  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{
                                 {"INFO", "Connection state: Connecting"},
                                 {"INFO", "Connecting to backend at " + server->url()},
                                 {"WARN", "Connecting without TLS - not recommended for production"},
                                 {"INFO", "Connected to backend successfully"},
                                 {"INFO", "Connection state: Connected"},
                                 {"INFO", "Registering agent agent-1 (mac-1) with a pairing token"},
                                 {"INFO", "Registration successful. Heartbeat interval: 45s"},
                                 {"INFO", "Agent enrolled into tenant dev-tenant"},
                             }));

  auto regs = server->registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].message.pairing_token(), "token-1");
  EXPECT_TRUE(regs[0].message.public_key().empty());  // no own key without TLS
  EXPECT_FALSE(regs[0].call.header("x-quillmar-agent-id"));
  EXPECT_EQ(regs[0].message.agent_info().hostname(), "mac-1");

  EXPECT_TRUE(identity.enrolled);
  EXPECT_EQ(identity.tenant_id, "dev-tenant");
  EXPECT_EQ(identity.agent_secret, "dev-secret");
  EXPECT_TRUE(identity.enrolled_at.has_value());
  auto saved = config::identity::AgentIdentity::load_or_create(config.data_dir, std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, identity);

  auto shown = status_->stored();
  EXPECT_TRUE(shown.connected);
  EXPECT_TRUE(shown.enrolled);
  EXPECT_EQ(shown.refusal, std::nullopt);
  EXPECT_EQ(connection->state(), ConnectionState::Connected);

  // Enrolled with a secret: the next pass sends no token, and the credentials instead.
  capture.clear();
  auto again = run_through();
  ASSERT_TRUE(again && *again);
  regs = server->registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_TRUE(regs[1].message.pairing_token().empty());
  EXPECT_EQ(regs[1].call.header("x-quillmar-agent-id"), "agent-1");
  EXPECT_EQ(regs[1].call.header("x-quillmar-agent-secret"), "dev-secret");
  EXPECT_TRUE(capture.contains("INFO", "Registering agent agent-1 (mac-1)"));
}

// Loading or making this computer's key and keeping what an answer brings (the enrolment, the
// certificate issued) read, write and sync files: each is caught in the middle, and a task on the
// io thread must still run.
TEST_F(AttemptFixture, TheKeyAndWhatTheAnswerBringsAreKeptOffTheIoThread) {
  ASSERT_NO_FATAL_FAILURE(start(true, "token-1"));
  server->set_register_answer(accepted());  // the server adds a certificate for the key sent
  // Each file is written under a temporary name with its stem, then renamed.
  for (std::string_view file : {"machine_key.", "identity.", "machine_cert."}) {
    SCOPED_TRACE(file);
    std::filesystem::remove_all(config.data_dir);
    std::filesystem::create_directories(config.data_dir);
    identity = config::identity::AgentIdentity{};
    identity.agent_id = "agent-1";
    lend();
    korvan::testing::OpenWatch watch(config.data_dir, [file](std::string_view name) { return name.starts_with(file); });
    auto done = run();
    ASSERT_TRUE(watch.wait_held(60s));
    const bool served = korvan::testing::io_thread_serves(rt);
    watch.release();
    EXPECT_TRUE(served) << "a task on the io thread waited for " << file;
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto outcome = done.get();
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_TRUE(identity.enrolled);
    EXPECT_TRUE(std::filesystem::exists(config.data_dir / "machine_cert.pem"));
  }
}

TEST_F(AttemptFixture, AnIssuedCertificateAndRootsAreKeptAndTheNextConnectionPresentsIt) {
  ASSERT_NO_FATAL_FAILURE(start(true, "token-1"));
  testing::certs::TestCa other("Server Roots CA");
  auto roots = config::server_roots::ServerRoots::parse(other.certificate_pem());
  ASSERT_TRUE(roots) << roots.error().full();
  auto answer = accepted();
  answer.set_server_roots(roots->pem);
  answer.set_server_roots_version(roots->version);
  server->set_register_answer(answer);  // the server adds a certificate for the key sent

  log::Capture capture;
  auto first = run_through();
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_FALSE(*first);
  EXPECT_TRUE(capture.contains("INFO", "Connecting again to present this computer's own certificate"));
  EXPECT_TRUE(std::filesystem::exists(config.data_dir / "machine_cert.pem"));
  EXPECT_TRUE(std::filesystem::exists(config.data_dir / "server-roots.pem"));
  EXPECT_EQ(machine->roots_version(), roots->version);
  EXPECT_TRUE(identity.enrolled);
  EXPECT_EQ(status_->stored().refusal, std::nullopt);

  auto second = run_through();
  ASSERT_TRUE(second) << second.error().full();
  ASSERT_TRUE(*second);
  EXPECT_TRUE((*second)->own_certificate());
  EXPECT_TRUE(status_->stored().connected);

  auto regs = server->registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].message.public_key().size(), 91u);
  EXPECT_EQ(regs[0].message.pairing_token(), "token-1");
  EXPECT_NE(regs[0].call.client_common_name, "agent-1");  // the shared pair
  EXPECT_EQ(regs[1].call.client_common_name, "agent-1");  // the certificate just issued
  EXPECT_EQ(regs[1].message.server_roots_version(), roots->version);
  EXPECT_EQ(regs[1].message.public_key(), regs[0].message.public_key());
  EXPECT_EQ(regs[1].call.header("x-quillmar-agent-secret"), "dev-secret");
}

TEST_F(AttemptFixture, UnauthenticatedWhileEnrolledDiscardsTheCredentialOnceOnTheSameConnection) {
  ASSERT_NO_FATAL_FAILURE(start(true, "token-1"));
  ASSERT_TRUE(identity.mark_enrolled(config.data_dir, std::string("old-tenant"), std::string("old-secret")));
  scheduler->put(task("t1"));
  tasks::scheduler::TaskExecutionResult result;
  result.execution_id = "e1";
  results->push(result);
  auto fresh = accepted();
  fresh.set_agent_certificate("");  // no certificate: the client comes back at once
  server->on_register([next = std::make_shared<std::atomic<int>>(0), fresh](const Received<quillmar::RegisterRequest>&) {
    if (next->fetch_add(1) == 0) return status(::grpc::StatusCode::UNAUTHENTICATED, "unknown agent");
    return reply(fresh);  // the default answer would issue a certificate and reconnect
  });

  log::Capture capture;
  auto outcome = run_through();
  ASSERT_TRUE(outcome) << outcome.error().full();
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->agent_secret(), "dev-secret");

  EXPECT_EQ(capture.count("Stopped 1 scheduled task(s): the server no longer accepts this computer"), 1u);
  EXPECT_EQ(capture.count("The backend no longer accepts this agent's credential; discarding it and enrolling "
                          "again with the pairing token"),
            1u);
  EXPECT_EQ(capture.count("Discarded 1 result(s) of scheduled runs made before enrolling afresh"), 1u);
  EXPECT_EQ(scheduler->size(), 0u);
  EXPECT_EQ(results->undelivered(), 0u);

  auto regs = server->registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].call.header("x-quillmar-agent-secret"), "old-secret");
  EXPECT_TRUE(regs[0].message.pairing_token().empty());
  EXPECT_EQ(regs[1].call.peer, regs[0].call.peer);  // the same connection
  EXPECT_FALSE(regs[1].call.header("x-quillmar-agent-id"));
  EXPECT_FALSE(regs[1].call.header("x-quillmar-agent-secret"));
  EXPECT_EQ(regs[1].message.pairing_token(), "token-1");
  EXPECT_EQ(regs[1].message.public_key().size(), 91u);
  EXPECT_NE(regs[1].message.public_key(), regs[0].message.public_key());  // a new own key

  EXPECT_TRUE(identity.enrolled);
  EXPECT_EQ(identity.agent_secret, "dev-secret");
  EXPECT_EQ(identity.tenant_id, "dev-tenant");
}

TEST_F(AttemptFixture, ASecondUnauthenticatedAnswerBeforeAnyAcceptanceBacksOff) {
  ASSERT_NO_FATAL_FAILURE(start(false, "token-1"));
  ASSERT_TRUE(identity.mark_enrolled(config.data_dir, std::string("old-tenant"), std::string("old-secret")));
  script({status(::grpc::StatusCode::UNAUTHENTICATED, "unknown agent")});
  log::Capture capture;
  auto done = run();
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(server->registrations().size(), 2u);
  EXPECT_EQ(capture.count("The backend no longer accepts this agent's credential; discarding it and enrolling "
                          "again with the pairing token"),
            1u);
  EXPECT_FALSE(identity.enrolled);
  EXPECT_EQ(identity.agent_secret, std::nullopt);
  auto saved = config::identity::AgentIdentity::load_or_create(config.data_dir, std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->enrolled);
  EXPECT_EQ(status_->stored().refusal,
            "The server no longer recognises this computer. It needs a new pairing token.");
  EXPECT_EQ(connection->state(), ConnectionState::Disconnected);
  auto outcome = stop(done);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

// How each kind of refusal is handled: the sentence shown at the computer, whether scheduled
// tasks stop, and the back-off that follows.
TEST_F(AttemptFixture, RefusalsAreShownAndWaitedOut) {
  struct Case {
    const char* name;
    Reply<quillmar::RegisterResponse> answer;
    std::optional<std::string> shown;
    bool tasks_stopped;
  };
  const std::vector<Case> cases = {
      {"unauthenticated, not enrolled", status(::grpc::StatusCode::UNAUTHENTICATED, "who are you"),
       "The server no longer recognises this computer. It needs a new pairing token.", true},
      {"no tenant", refused("agent is not associated with a tenant"),
       "The server does not know whose computer this is. It needs a new pairing token.", true},
      {"invalid token", refused("invalid pairing token"),
       "The server refused this computer's pairing token: it is not one this server issued.", false},
      {"failed call", status(::grpc::StatusCode::UNAVAILABLE, "backend down"), std::nullopt, false},
  };
  ASSERT_NO_FATAL_FAILURE(start(false, "token-1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shutdown = ShutdownFlag();
    connection.emplace(RegistrationRetry(clock, [] { return 0.0; }, std::string("token-1")), 1s, 60s,
                       [](uint64_t) { return 0; });
    lend();
    scheduler->put(task("t1"));
    status_->set_connected(true);
    script({c.answer});
    log::Capture capture;
    auto done = run();
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    EXPECT_EQ(status_->stored().refusal, c.shown);
    EXPECT_FALSE(status_->stored().connected);
    EXPECT_EQ(connection->state(), ConnectionState::Disconnected);
    EXPECT_EQ(scheduler->size(), c.tasks_stopped ? 0u : 1u);
    EXPECT_EQ(capture.count("Connection state: Disconnected"), 1u);
    bool announced = false;
    for (const auto& line : capture.lines()) {
      if (line.level == "ERROR" && line.message.starts_with("The server will not register this agent: ")) {
        announced = true;
      }
    }
    EXPECT_TRUE(announced);
    auto outcome = stop(done);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    scheduler->clear();
  }
}

TEST_F(AttemptFixture, ANewTokenFileEndsAnInvalidTokenWaitAndIsSentNext) {
  ASSERT_NO_FATAL_FAILURE(start(false, std::nullopt, true));
  write_file(*config.pairing_token_file, "token-1\n");
  server->refuse_registrations("invalid pairing token");
  log::Capture capture;
  auto done = run();
  step(1s);
  step(1s);
  step(1s, [&] { write_file(*config.pairing_token_file, "  token-2\n"); });
  auto outcome = done.get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(capture.contains(
      "ERROR", "The server will not register this agent: the pairing token is not one this server issued. Next "
               "attempt in about 8 min; a new token written to " +
                   config.pairing_token_file->string() + " is tried at once"));
  EXPECT_EQ(capture.count("The pairing token file holds a new token; registering with it now"), 1u);
  // Stamped at every step of the wait, on the pass's clock.
  EXPECT_EQ(liveness.last_stamp(), static_cast<uint64_t>(text::unix_seconds(clock.system_now())));

  server->set_register_answer(accepted());
  auto next = run_through();
  ASSERT_TRUE(next && *next);
  auto regs = server->registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].message.pairing_token(), "token-1");
  EXPECT_EQ(regs[1].message.pairing_token(), "token-2");
  EXPECT_EQ(status_->stored().refusal, std::nullopt);
}

TEST_F(AttemptFixture, TheUpdateFlagEndsARefusalWaitOnlyWhenTheRestartHoldLetsGo) {
  ASSERT_NO_FATAL_FAILURE(start(false, "token-1"));
  server->refuse_registrations("invalid pairing token");
  held = true;
  auto done = run();
  step(1s, [&] { update.set(); });
  for (int i = 0; i < 5; ++i) step(1s);  // held: the wait goes on
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  step(1s, [&] { held = false; });
  auto outcome = done.get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(update.is_set());  // read, never taken
  EXPECT_EQ(server->registrations().size(), 1u);
}

// The back-off sleep ends the moment the shutdown flag is set, without the clock moving on, and
// keeps the liveness value fresh while it lasts.
TEST_F(AttemptFixture, FailedConnectionsBackOffAndShutdownEndsTheSleepAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start(false, "token-1"));
  config.tls.enabled = true;  // without a CA file every attempt fails at once
  lend();
  log::Capture capture;
  auto done = run();
  step(1s);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(1s);  // half of the 2 s sleep
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  EXPECT_EQ(liveness.last_stamp(), static_cast<uint64_t>(now_s));
  shutdown.set();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto outcome = done.get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  const std::string failed = "Failed to connect to backend: TLS enabled but QUILLMAR_TLS_CA_CERT not set";
  EXPECT_EQ(capture.count(failed), 2u);
  EXPECT_TRUE(capture.contains("INFO", "Retrying in 1s..."));
  EXPECT_TRUE(capture.contains("INFO", "Retrying in 2s..."));
  EXPECT_TRUE(capture.contains("INFO", "Shutdown requested during connection"));
  EXPECT_EQ(server->registrations().size(), 0u);

  // No link has worked since: the next pass goes on with the grown back-off; once one has, the
  // back-off starts again at about 1 s.
  shutdown = ShutdownFlag();
  lend();
  capture.clear();
  done = run();
  step(1s, [&] { shutdown.set(); });
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(capture.contains("INFO", "Retrying in 4s..."));

  connection->settled();
  shutdown = ShutdownFlag();
  lend();
  capture.clear();
  done = run();
  step(1s, [&] { shutdown.set(); });
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(capture.contains("INFO", "Retrying in 1s..."));
}

TEST_F(AttemptFixture, AnEnrolmentKeepsOnlyWhatTheAnswerCarries) {
  ASSERT_NO_FATAL_FAILURE(start(false, std::nullopt));
  ASSERT_TRUE(identity.mark_enrolled(config.data_dir, std::string("old-tenant"), std::string("s0")));
  quillmar::RegisterResponse bare;
  bare.set_success(true);
  bare.set_enrolled(true);  // no tenant, no secret, no interval
  server->set_register_answer(bare);
  log::Capture capture;
  auto outcome = run_through();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE(capture.contains("INFO", "Agent enrolled"));
  EXPECT_EQ((*outcome)->heartbeat_interval(), 0);  // kept as sent; the heartbeat wait uses 30 s
  EXPECT_EQ((*outcome)->heartbeat_wait(), 30s);
  EXPECT_EQ((*outcome)->agent_secret(), "s0");
  EXPECT_EQ(identity.agent_secret, "s0");
  EXPECT_EQ(identity.tenant_id, std::nullopt);

  // Not enrolled: a secret in the answer is not used.
  quillmar::RegisterResponse unenrolled;
  unenrolled.set_success(true);
  unenrolled.set_heartbeat_interval_seconds(20);
  unenrolled.set_agent_secret("not-for-us");
  server->set_register_answer(unenrolled);
  outcome = run_through();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->agent_secret(), "s0");
  EXPECT_EQ(identity.agent_secret, "s0");
  EXPECT_TRUE(identity.enrolled);
}

TEST_F(AttemptFixture, ARegisterCallWithoutAnAnswerInTimeIsAFailedCall) {
  ASSERT_NO_FATAL_FAILURE(start(false, "token-1"));
  pass->register_timeout = 200ms;
  server->on_register([](const Received<quillmar::RegisterRequest>&) {
    std::this_thread::sleep_for(1s);
    return reply(accepted());
  });
  log::Capture capture;
  auto done = run();
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(status_->stored().refusal, std::nullopt);
  EXPECT_EQ(connection->state(), ConnectionState::Disconnected);
  bool announced = false;
  for (const auto& line : capture.lines()) {
    if (line.level == "ERROR" &&
        line.message.starts_with("The server will not register this agent: the registration call failed: ") &&
        line.message.find("Deadline") != std::string::npos) {
      announced = true;
    }
  }
  EXPECT_TRUE(announced);
  auto outcome = stop(done);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

TEST_F(AttemptFixture, AFailedCallOnTheOwnCertificateMakesTheNextConnectionPresentTheSharedOne) {
  ASSERT_NO_FATAL_FAILURE(start(true, "token-1"));
  // First the certificate is issued and the next connection presents it.
  auto first = run_through();
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  auto second = run_through();
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE((*second)->own_certificate());

  script({status(::grpc::StatusCode::INTERNAL, "database unavailable")});
  log::Capture capture;
  auto done = run();
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_TRUE(capture.contains("WARN",
                               "A connection presenting this computer's own certificate failed; the next one presents "
                               "the shared certificate"));
  auto outcome = stop(done);
  ASSERT_TRUE(outcome);

  script({reply(accepted())});  // no certificate this time, so no reconnect
  shutdown = ShutdownFlag();
  lend_keeping_machine();
  auto next = run_through();
  ASSERT_TRUE(next && *next);
  EXPECT_FALSE((*next)->own_certificate());
  auto regs = server->registrations();
  ASSERT_EQ(regs.size(), 4u);
  EXPECT_EQ(regs[2].call.client_common_name, "agent-1");
  EXPECT_NE(regs[3].call.client_common_name, "agent-1");
}

// The own certificate has registered; the server goes away and comes back. The attempts that
// found nothing listening do not switch to the shared pair, so its return costs one connection,
// presenting the own certificate, and no reconnect.
TEST_F(AttemptFixture, AServerBackFromAnOutageGetsOneConnectionPresentingTheProvenOwnCertificate) {
  ASSERT_NO_FATAL_FAILURE(start(true, "token-1"));
  auto first = run_through();  // the shared pair; a certificate is issued
  ASSERT_TRUE(first && !*first);
  auto second = run_through();  // the own certificate
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE((*second)->own_certificate());
  const testing::TestPki pki = *server->pki();
  const uint16_t port = server->port();
  server.reset();

  log::Capture capture;
  lend_keeping_machine();
  auto done = run();
  // Three attempts find nothing listening (the pass sleeps after each; two wake-ups): an odd
  // number, so plain alternation would leave the shared pair next.
  step(60s);
  step(60s);
  ASSERT_TRUE(clock.wait_for_deadlines(1));  // asleep after the third
  EXPECT_EQ(capture.count("Failed to connect to backend: could not connect to 127.0.0.1:" + std::to_string(port) +
                          ": the connection or its handshake failed"),
            3u);
  auto back = DevServer::start({.tls = true, .port = port, .require_client_certificate = true, .pki = pki});
  ASSERT_TRUE(back) << back.error().full();
  server = std::move(*back);
  clock.advance(60s);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto outcome = done.get();
  ASSERT_TRUE(outcome) << outcome.error().full();
  ASSERT_TRUE(*outcome);
  EXPECT_TRUE((*outcome)->own_certificate());
  auto regs = server->registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].call.client_common_name, "agent-1");
  EXPECT_FALSE(capture.contains("INFO", "Connecting again to present this computer's own certificate"));
  EXPECT_EQ(capture.count("A connection presenting this computer's own certificate failed; the next one presents "
                          "the shared certificate"),
            0u);
}

TEST_F(AttemptFixture, ShutdownIsSeenBeforeTheNextRegistrationOnTheSameConnection) {
  ASSERT_NO_FATAL_FAILURE(start(false, "token-1"));
  ASSERT_TRUE(identity.mark_enrolled(config.data_dir, std::nullopt, std::string("old-secret")));
  server->on_register([this](const Received<quillmar::RegisterRequest>&) {
    shutdown.set();
    return status(::grpc::StatusCode::UNAUTHENTICATED, "unknown agent");
  });
  log::Capture capture;
  auto outcome = run_through();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(capture.contains("INFO", "Shutdown requested during registration"));
  EXPECT_EQ(server->registrations().size(), 1u);
}

}  // namespace
}  // namespace korvan::register_

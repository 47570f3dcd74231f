// The service as a child process against the development server: registration, heartbeats,
// the outage that buffers snapshots in the real SQLite file, the flush after the server is
// back, and the orderly end on SIGINT.
//
// korvan-service is the service body with shortened timings (tests/support/programs/service.cc);
// one test runs the agent program itself with the service's own timings.
#include <signal.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmar.pb.h"
#include "storage/sqlite.h"
#include "support/dev_server/dev_server.h"
#include "support/dev_server/snapshots.h"
#include "support/fs/temp_dir.h"
#include "support/process/run_program.h"

namespace korvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvan::testing::DevServer;
using korvan::testing::hostnames;
using korvan::testing::received_hostnames;
using korvan::testing::DevServerOptions;
using korvan::testing::ProgramOptions;
using korvan::testing::RunningProgram;
using korvan::testing::TempDir;
using korvan::testing::write_file;

const fs::path kTests = fs::read_symlink("/proc/self/exe").parent_path();
const fs::path kService = kTests / "korvan-service";
const fs::path kAgent = KORVAN_AGENT_PATH;

// Heartbeats every 100 ms (an interval of 1 s made of 100 ms steps), reconnects within 200 ms.
const std::vector<std::string> kFast = {"--startup-pause-ms", "0",   "--reconnect-ms",     "50", "200",
                                        "--wait-step-ms",     "100", "--flush-spacing-ms", "0"};

void script(DevServer& server) {
  quillmar::RegisterResponse registered;
  registered.set_success(true);
  registered.set_heartbeat_interval_seconds(1);
  registered.set_tenant_id("tenant-1");
  registered.set_enrolled(true);
  registered.set_agent_secret("secret-1");
  server.set_register_answer(registered);
  quillmar::HeartbeatResponse beat;
  beat.set_success(true);
  beat.set_heartbeat_interval_seconds(1);
  server.set_heartbeat_answer(beat);
}

std::unique_ptr<DevServer> start_server(DevServerOptions options = {}) {
  auto started = DevServer::start(options);
  EXPECT_TRUE(started) << started.error().full();
  if (!started) return nullptr;
  script(**started);
  return std::move(*started);
}

// The snapshots kept in the buffer file, oldest first, read as a second SQLite connection.
std::vector<quillmar::SystemMetrics> rows_of(const fs::path& db) {
  std::vector<quillmar::SystemMetrics> out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(handle);
    return out;
  }
  sqlite3_busy_timeout(handle, 2000);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, "SELECT metrics_json FROM buffered_metrics ORDER BY timestamp ASC, id ASC", -1, &stmt,
                     nullptr);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    auto json = storage::sqlite::SerializableMetrics::from_json(
        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    EXPECT_TRUE(json) << json.error().full();
    if (!json) continue;
    quillmar::SystemMetrics m;
    json->to_proto(m);
    out.push_back(std::move(m));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

// Whether the lines appear in `out` in this order.
bool in_order(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& line : lines) {
    at = out.find(line, at);
    if (at == std::string::npos) return false;
    at += line.size();
  }
  return true;
}

struct ServiceProcessTest : ::testing::Test {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path db = data / "metrics_buffer.db";

  ProgramOptions options(const DevServer& server) {
    ProgramOptions o;
    o.env = {
        {"QUILLMAR_SERVER_HOST", "127.0.0.1"},
        {"QUILLMAR_SERVER_PORT", std::to_string(server.port())},
        {"QUILLMAR_DATA_DIR", data.string()},
        {"QUILLMAR_UPDATE_URL", ""},
        {"QUILLMAR_PAIRING_TOKEN", "token-1"},
        {"QUILLMAR_PAIRING_TOKEN_FILE", std::nullopt},
        {"QUILLMAR_TLS_ENABLED", std::nullopt},
        {"QUILLMAR_TLS_CA_CERT", std::nullopt},
        {"QUILLMAR_TLS_CERT", std::nullopt},
        {"QUILLMAR_TLS_KEY", std::nullopt},
        {"QUILLMAR_AGENT_ID", std::nullopt},
        {"QUILLMAR_MAX_BUFFERED_METRICS", std::nullopt},
        {"QUILLMAR_LOG_DIR", std::nullopt},
        {"QUILLMAR_RUNTIME_DIR", (dir / "run").string()},
        {"INVOCATION_ID", std::nullopt},
        {"WATCHDOG_USEC", std::nullopt},
        {"WATCHDOG_PID", std::nullopt},
        {"NO_COLOR", "1"},
    };
    return o;
  }
};

// The agent program itself, with the service's own timings, over TLS: it registers, sends
// heartbeats with metrics, and ends in order on SIGINT with status 0.
TEST_F(ServiceProcessTest, RegistersSendsHeartbeatsAndEndsInOrderOnSigint) {
  auto server = start_server({.tls = true});
  ASSERT_TRUE(server);
  write_file(dir / "certs" / "ca.pem", server->pki()->ca_pem);
  write_file(dir / "certs" / "agent.pem", server->pki()->client_cert_pem);
  write_file(dir / "certs" / "agent-key.pem", server->pki()->client_key_pem);
  ProgramOptions o = options(*server);
  o.env["QUILLMAR_TLS_ENABLED"] = "true";
  o.env["QUILLMAR_TLS_CA_CERT"] = (dir / "certs" / "ca.pem").string();
  o.env["QUILLMAR_TLS_CERT"] = (dir / "certs" / "agent.pem").string();
  o.env["QUILLMAR_TLS_KEY"] = (dir / "certs" / "agent-key.pem").string();

  RunningProgram agent(kAgent, {}, o);
  ASSERT_TRUE(server->wait_until([&] { return !server->heartbeats().empty(); }, 20s));
  agent.signal(SIGINT);
  auto result = agent.wait();

  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(in_order(result.out, {"Starting Korvan Agent v0.1.129", "TLS enabled: true",
                                    "Metrics buffer initialized at", "Starting heartbeat loop",
                                    "Sending heartbeat - CPU: ",
                                    "Received shutdown signal, initiating graceful shutdown...",
                                    "Shutdown requested, exiting heartbeat loop", "Korvan Agent shutdown complete"}))
      << result.out;
  EXPECT_TRUE(result.out.ends_with("Korvan Agent shutdown complete\n")) << result.out;

  auto registrations = server->registrations();
  ASSERT_FALSE(registrations.empty());
  EXPECT_EQ(registrations.front().message.pairing_token(), "token-1");
  const std::string agent_id = registrations.front().message.agent_info().agent_id();
  auto beats = server->heartbeats();
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.front().message.agent_id(), agent_id);
  EXPECT_FALSE(beats.front().message.metrics().hostname().empty());
  EXPECT_TRUE(beats.front().message.has_host_policy());
  EXPECT_EQ(beats.front().call.header("x-quillmar-agent-secret"), "secret-1");
}

// The server goes away: the failed round's snapshot is kept in the SQLite file; the server comes
// back: the service registers again, sends the kept snapshot first, then heartbeats as before.
TEST_F(ServiceProcessTest, AnOutageIsBufferedOnDiskAndFlushedAfterRegisteringAgain) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  RunningProgram service(kService, kFast, options(*server));
  ASSERT_TRUE(server->wait_until([&] { return server->heartbeats().size() >= 2; }, 20s));

  server.reset();
  ASSERT_TRUE(service.wait_for_output("Metrics buffered locally (1 total)", 20000));
  ASSERT_TRUE(service.wait_for_output("Connection lost, initiating reconnection...", 5000));
  const auto kept = rows_of(db);
  ASSERT_EQ(kept.size(), 1u);

  server = start_server({.port = port});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_until([&] { return server->heartbeats().size() >= 3; }, 20s));
  const auto beats = server->heartbeats();
  // The kept snapshot comes first, unchanged; live ones follow.
  EXPECT_EQ(beats[0].message.metrics().uptime_seconds(), kept[0].uptime_seconds());
  EXPECT_EQ(beats[0].message.metrics().cpu().usage_percent(), kept[0].cpu().usage_percent());
  EXPECT_GE(beats[1].message.metrics().uptime_seconds(), kept[0].uptime_seconds());
  EXPECT_EQ(server->registrations().size(), 1u);
  EXPECT_TRUE(rows_of(db).empty());

  service.signal(SIGINT);
  auto result = service.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(in_order(result.out, {"Heartbeat failed: ", "Metrics buffered locally (1 total)",
                                    "Connection lost, initiating reconnection...", "Connection state: Disconnected",
                                    "Registration successful", "Flushing 1 buffered metrics...",
                                    "Buffered metrics flush complete", "Starting heartbeat loop",
                                    "Sending heartbeat - CPU: ", "Shutdown requested, exiting heartbeat loop",
                                    "Korvan Agent shutdown complete"}))
      << result.out;
}

// The server goes away in the middle of a flush: every snapshot it did not get stays in the
// file, in order, and reaches the server once it is back.
TEST_F(ServiceProcessTest, AFlushCutShortByTheServerGoingAwayKeepsEverySnapshotNotSent) {
  {
    fs::create_directories(data);
    auto buffer = storage::sqlite::MetricsBuffer::open(db, 1000);
    ASSERT_TRUE(buffer) << buffer.error().full();
    for (int i = 1; i <= 5; ++i) {
      quillmar::SystemMetrics m;
      m.set_hostname("seeded-" + std::to_string(i));
      m.set_uptime_seconds(1000 + i);
      ASSERT_TRUE(buffer->buffer_metrics(m));
    }
  }
  const std::vector<std::string> seeded = {"seeded-1", "seeded-2", "seeded-3", "seeded-4", "seeded-5"};
  auto server = start_server();
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  std::vector<std::string> args = kFast;
  args.insert(args.end(), {"--flush-spacing-ms", "500"});
  RunningProgram service(kService, args, options(*server));

  ASSERT_TRUE(server->wait_until([&] { return server->heartbeats().size() >= 2; }, 20s));
  const auto sent = received_hostnames(*server);
  server.reset();
  ASSERT_TRUE(service.wait_for_output("Failed to flush buffered metric: ", 20000));
  ASSERT_TRUE(service.wait_for_output("Connection lost, initiating reconnection...", 5000));
  const auto kept = hostnames(rows_of(db));
  ASSERT_FALSE(kept.empty());
  // What is kept is the tail of what was seeded, in order.
  EXPECT_TRUE(std::equal(kept.rbegin(), kept.rend(), seeded.rbegin())) << ::testing::PrintToString(kept);
  // Nothing is lost: each seeded snapshot reached the server or is still kept.
  for (const auto& name : seeded) {
    EXPECT_TRUE(std::count(sent.begin(), sent.end(), name) + std::count(kept.begin(), kept.end(), name) >= 1) << name;
  }
  EXPECT_TRUE(service.wait_for_output("Metrics buffered locally (" + std::to_string(kept.size()) + " total)", 1000));
  EXPECT_FALSE(service.wait_for_output("Buffered metrics flush complete", 10));

  server = start_server({.port = port});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_until(
      [&] { return server->heartbeats().size() >= kept.size() + 1; }, 20s));
  auto got = received_hostnames(*server);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(kept.size())), kept);
  EXPECT_TRUE(rows_of(db).empty());

  service.signal(SIGINT);
  EXPECT_EQ(service.wait().status, 0);
}

}  // namespace
}  // namespace korvan

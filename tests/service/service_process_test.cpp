// The service as a child process against the development server: registration, heartbeats,
// the outage that buffers snapshots in the real SQLite file, the flush after the server is
// back, and the orderly end on SIGINT.
//
// korvan-service is the service body with shortened timings (tests/support/programs/service.cc);
// one test runs the agent program itself with the service's own timings.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "config/identity.h"
#include "quillmar.pb.h"
#include "storage/sqlite.h"
#include "support/async/eventually.h"
#include "support/dev_server/dev_server.h"
#include "support/dev_server/snapshots.h"
#include "support/fs/temp_dir.h"
#include "support/process/proc.h"
#include "support/process/run_program.h"
#include "service/service_program.h"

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

const fs::path kAgent = KORVAN_AGENT_PATH;
using namespace korvan::service_test;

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

// Stores `count` snapshots named seeded-1... (oldest first) in one transaction, as the buffer
// stores them; quicker than `count` additions, each of which is a transaction of its own.
std::vector<std::string> seed_many(const fs::path& data, const fs::path& db, int count) {
  fs::create_directories(data);
  {
    auto schema = storage::sqlite::MetricsBuffer::open(db, static_cast<size_t>(count));
    EXPECT_TRUE(schema) << schema.error().full();
  }
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(handle, "INSERT INTO buffered_metrics (timestamp, metrics_json) VALUES (?1, ?2)", -1, &insert,
                     nullptr);
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) {
    quillmar::SystemMetrics m;
    m.set_hostname("seeded-" + std::to_string(i));
    m.set_uptime_seconds(1000 + i);
    const std::string json = storage::sqlite::SerializableMetrics::from_proto(m).to_json();
    sqlite3_bind_int64(insert, 1, 1'700'000'000 + i);
    sqlite3_bind_text(insert, 2, json.c_str(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
    names.push_back(m.hostname());
  }
  sqlite3_finalize(insert);
  EXPECT_EQ(sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  return names;
}

// The host names of the heartbeats a server received, in order, kept by its heartbeat handler
// (which answers success with an interval of 1 s): cheap to look at while thousands arrive.
class Tally {
 public:
  void attach(DevServer& server) {
    server.on_heartbeat([this](const korvan::testing::Received<quillmar::HeartbeatRequest>& r) {
      {
        std::lock_guard lock(mu_);
        names_.push_back(r.message.metrics().hostname());
        if (!r.message.metrics().hostname().starts_with("seeded-")) {
          if (!first_live_) first_live_ = std::chrono::steady_clock::now();
          if (seeded_before_live_ < 0) seeded_before_live_ = static_cast<long>(names_.size()) - 1;
        } else {
          ++seeded_;
        }
      }
      quillmar::HeartbeatResponse ok;
      ok.set_success(true);
      ok.set_heartbeat_interval_seconds(1);
      return korvan::testing::Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, ok};
    });
  }
  size_t seeded() const {
    std::lock_guard lock(mu_);
    return seeded_;
  }
  std::optional<std::chrono::steady_clock::time_point> first_live() const {
    std::lock_guard lock(mu_);
    return first_live_;
  }
  long seeded_before_live() const {
    std::lock_guard lock(mu_);
    return seeded_before_live_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  size_t seeded_ = 0;
  long seeded_before_live_ = -1;
  std::optional<std::chrono::steady_clock::time_point> first_live_;
};

// Polls `done` every 20 ms for up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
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

// The names of the tasks of process `pid` now.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// An agent that stood still long enough for gRPC's closure workers to leave answers a burst of
// commands whole, each once, on the connection it kept.
TEST_F(ServiceProcessTest, ABurstOfCommandsAfterStandingStillIsAnsweredWhole) {
  auto server = start_server({});
  ASSERT_TRUE(server);
  RunningProgram agent(kAgent, {}, options(*server));
  ASSERT_TRUE(server->wait_until([&] { return !server->heartbeats().empty() && server->open_command_streams() == 1; },
                                 20s));
  // Standing still: the event engine's workers have left for want of work.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto names = thread_names(agent.pid());
        return !names.empty() && std::none_of(names.begin(), names.end(), [](const std::string& n) {
          return n == "korvan-grpc-run";
        });
      },
      60s))
      << fmt::format("{}", fmt::join(thread_names(agent.pid()), " "));
  const size_t registrations = server->registrations().size();

  constexpr int kBurst = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kBurst; ++i) {
    auto request = testing::command("echo burst " + std::to_string(i));
    ids.push_back(request.command_id());
    server->push_command(request);
  }
  auto answered = [&] {
    std::map<std::string, int> seen;
    for (const auto& r : server->results()) ++seen[r.message.command_id()];
    return seen;
  };
  ASSERT_TRUE(server->wait_until(
      [&] {
        auto seen = answered();
        return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return seen.contains(id); });
      },
      60s));
  auto seen = answered();
  for (const auto& id : ids) EXPECT_EQ(seen[id], 1) << id;
  EXPECT_EQ(server->registrations().size(), registrations);  // no reconnect was needed
  EXPECT_EQ(server->command_streams().size(), 1u);
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait().status, 0);
}

// Under a file-size limit (RLIMIT_FSIZE) a download that passes it fails like any failed write,
// answered as a failure, and the service goes on: the signal the kernel sends for it does not
// end the service.
TEST_F(ServiceProcessTest, ADownloadPastTheFileSizeLimitFailsWithoutEndingTheService) {
  auto server = start_server({});
  ASSERT_TRUE(server);
  constexpr uint64_t kLimit = 1 << 20;
  server->serve_download("big", {std::string(kLimit, 'a'), std::string(kLimit, 'b'), std::string(kLimit, 'c')});
  ProgramOptions o = options(*server);
  o.max_file_bytes = kLimit;
  RunningProgram agent(kAgent, {}, o);
  ASSERT_TRUE(server->wait_until([&] { return !server->heartbeats().empty() && server->open_command_streams() == 1; },
                                 20s));
  const fs::path dest = dir / "download";
  auto relay = testing::command("__QUILLMAR_FILE_RELAY_DOWNLOAD__|big|" + dest.string());
  server->push_command(relay);
  auto echo = testing::command("echo still here");
  auto result_of = [&](const std::string& id) -> std::optional<quillmar::CommandResult> {
    for (const auto& r : server->results()) {
      if (r.message.command_id() == id) return r.message;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(server->wait_until([&] { return result_of(relay.command_id()).has_value(); }, 30s));
  const auto failed = *result_of(relay.command_id());
  EXPECT_FALSE(failed.success());
  EXPECT_EQ(failed.error(), "Write error: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".korvan-part"));

  server->push_command(echo);
  ASSERT_TRUE(server->wait_until([&] { return result_of(echo.command_id()).has_value(); }, 30s));
  EXPECT_TRUE(result_of(echo.command_id())->success());
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait().status, 0);
}

// One status request on the host-window socket at `path`: the whole answer, or "" when there is
// none.
std::string host_status(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "{\"type\":\"status\"}\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The service answers the host window on its socket in the runtime directory, and the status
// it gives follows the connection.
TEST_F(ServiceProcessTest, AnswersTheHostWindowSocketWithTheConnectionState) {
  fs::create_directories(dir / "run");
  const fs::path socket = dir / "run" / "host-ui.sock";
  auto server = start_server();
  ASSERT_TRUE(server);
  RunningProgram service(kService, kFast, options(*server));
  ASSERT_TRUE(server->wait_until([&] { return !server->heartbeats().empty(); }, 20s));
  ASSERT_TRUE(service.wait_for_output("Host window socket listening at " + socket.string(), 5000));
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  const std::string connected = host_status(socket);
  EXPECT_EQ(connected.rfind("{\"type\":\"status\",\"hostname\":", 0), 0u) << connected;
  EXPECT_NE(connected.find("\"agent_version\":\"0.1.129\""), std::string::npos) << connected;
  EXPECT_NE(connected.find("\"connected\":true,"), std::string::npos) << connected;

  server.reset();
  std::string lost;
  EXPECT_TRUE(korvan::testing::eventually(
      [&] {
        lost = host_status(socket);
        return lost.find("\"connected\":false,") != std::string::npos;
      },
      20s))
      << lost;

  service.signal(SIGINT);
  auto result = service.wait();
  EXPECT_EQ(result.status, 0) << result.err;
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

// Holds scripted answers back (a server that accepted the call and does not answer) until the
// guard goes; declared after the server, so the server's end does not wait for a held call.
struct Hold {
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  ~Hold() { released->store(true); }
  std::function<void()> waiter() const {
    return [released = released] {
      for (int i = 0; i < 3000 && !released->load(); ++i) std::this_thread::sleep_for(10ms);
    };
  }
};

// The first process whose command line holds `needle`, or -1.
pid_t find_process(const std::string& needle) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos && cmdline.find("gtest") == std::string::npos) {
      try {
        return static_cast<pid_t>(std::stoi(e.path().filename().string()));
      } catch (...) {
      }
    }
  }
  return -1;
}

quillmar::CommandRequest shell_command(const std::string& id, const std::string& text) {
  quillmar::CommandRequest c;
  c.set_command_id(id);
  c.set_command(text);
  return c;
}

std::vector<std::string> seed_buffer(const fs::path& data, const fs::path& db, int count) {
  fs::create_directories(data);
  auto buffer = storage::sqlite::MetricsBuffer::open(db, 1000);
  EXPECT_TRUE(buffer) << buffer.error().full();
  std::vector<std::string> names;
  for (int i = 1; buffer && i <= count; ++i) {
    quillmar::SystemMetrics m;
    m.set_hostname("seeded-" + std::to_string(i));
    m.set_uptime_seconds(1000 + i);
    EXPECT_TRUE(buffer->buffer_metrics(m));
    names.push_back(m.hostname());
  }
  return names;
}

// A server that registers the agent and refuses every heartbeat: the agent connects again at the
// pace of the reconnect back-off (about 0.2, 0.4, 0.8, 1.6 s here) instead of at once, and keeps
// identity.json as it was written at the first registration.
TEST_F(ServiceProcessTest, RefusedHeartbeatsDoNotMakeARegistrationStorm) {
  auto server = start_server();
  ASSERT_TRUE(server);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  server->on_register([&](const korvan::testing::Received<quillmar::RegisterRequest>&) {
    {
      std::lock_guard lock(mu);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    quillmar::RegisterResponse ok;
    ok.set_success(true);
    ok.set_heartbeat_interval_seconds(1);
    ok.set_tenant_id("tenant-1");
    ok.set_enrolled(true);
    ok.set_agent_secret("secret-1");
    return korvan::testing::Reply<quillmar::RegisterResponse>{::grpc::Status::OK, ok};
  });
  quillmar::HeartbeatResponse refused;
  refused.set_success(false);
  refused.set_message("not now");
  server->set_heartbeat_answer(refused);

  std::vector<std::string> args = {"--startup-pause-ms", "0", "--reconnect-ms", "200", "1600", "--wait-step-ms", "100"};
  RunningProgram service(kService, args, options(*server));
  ASSERT_TRUE(server->wait_until([&] { return server->heartbeats().size() >= 1; }, 20s));
  ASSERT_TRUE(service.wait_for_output("Connection lost, initiating reconnection...", 5000));
  struct stat first {};
  ASSERT_EQ(::stat((data / "identity.json").c_str(), &first), 0);

  // Four more registrations, however long a busy machine takes for them.
  auto registered = [&] {
    std::lock_guard lock(mu);
    return arrivals.size();
  };
  ASSERT_TRUE(korvan::testing::eventually([&] { return registered() >= 5; }, 30s)) << registered();
  service.signal(SIGINT);
  auto result = service.wait();
  EXPECT_EQ(result.status, 0) << result.err;

  // Each gap is at least the back-off of its attempt: 200 ms doubled each time, up to 1.6 s.
  std::lock_guard lock(mu);
  for (size_t i = 1; i < arrivals.size(); ++i) {
    const auto floor = std::min(200ms * (1 << std::min<size_t>(i - 1, 3)), std::chrono::milliseconds(1600));
    EXPECT_GE(arrivals[i] - arrivals[i - 1], floor - 5ms) << i << "\n" << result.out;
  }
  struct stat last {};
  ASSERT_EQ(::stat((data / "identity.json").c_str(), &last), 0);
  EXPECT_EQ(last.st_ino, first.st_ino);  // not replaced since
  EXPECT_EQ(last.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
}

// After a long outage the agent program, with its own timings, sends one batch of the backlog
// and then its first live heartbeat soon after registering; the rest of the snapshots goes out
// between live heartbeats, each once and oldest first, and leaves the file empty. (Four batches
// here: each sent row is deleted in a transaction of its own, and a test machine's disk may take
// tens of milliseconds for one; scripts/bench drains 20,000.)
TEST_F(ServiceProcessTest, ALongBacklogGoesOutBetweenLiveHeartbeatsEachSnapshotOnce) {
  constexpr int kRows = 2'000;
  const auto seeded = seed_many(data, db, kRows);
  auto server = start_server();
  ASSERT_TRUE(server);
  Tally tally;
  tally.attach(*server);
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> registered;
  server->on_register([&](const korvan::testing::Received<quillmar::RegisterRequest>&) {
    {
      std::lock_guard lock(mu);
      if (!registered) registered = std::chrono::steady_clock::now();
    }
    quillmar::RegisterResponse ok;
    ok.set_success(true);
    ok.set_heartbeat_interval_seconds(1);
    ok.set_tenant_id("tenant-1");
    ok.set_enrolled(true);
    ok.set_agent_secret("secret-1");
    return korvan::testing::Reply<quillmar::RegisterResponse>{::grpc::Status::OK, ok};
  });
  ProgramOptions o = options(*server);
  o.env["QUILLMAR_MAX_BUFFERED_METRICS"] = std::to_string(kRows);
  RunningProgram agent(kAgent, {}, o);

  ASSERT_TRUE(eventually([&] { return tally.first_live().has_value(); }, 60s)) << tally.seeded();
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(registered);
    // One batch of sends; sending the whole backlog first would take minutes even here.
    EXPECT_LE(*tally.first_live() - *registered, 30s);
  }
  EXPECT_EQ(tally.seeded_before_live(), 500);  // exactly one batch first
  ASSERT_TRUE(eventually([&] { return tally.seeded() >= static_cast<size_t>(kRows); }, 300s)) << tally.seeded();
  ASSERT_TRUE(agent.wait_for_output("Buffered metrics flush complete", 10000));
  EXPECT_TRUE(rows_of(db).empty());
  agent.signal(SIGINT);
  auto result = agent.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(in_order(result.out, {"Flushing 2000 buffered metrics...", "Starting heartbeat loop",
                                    "Sending heartbeat - CPU: ", "Buffered metrics flush complete"}));

  // Oldest first, each once; live heartbeats in between, not only at the end.
  std::vector<std::string> got_seeded;
  size_t live_between = 0;
  for (const auto& name : tally.names()) {
    if (name.starts_with("seeded-")) {
      got_seeded.push_back(name);
    } else if (got_seeded.size() < static_cast<size_t>(kRows)) {
      ++live_between;
    }
  }
  EXPECT_TRUE(got_seeded == seeded) << got_seeded.size();
  EXPECT_GE(live_between, 2u);
}

// The agent killed with SIGKILL in the middle of a flush, then started again: every seeded
// snapshot reaches the server, and at most one of them twice (the one whose answer came just
// before the kill).
TEST_F(ServiceProcessTest, AKillInTheMiddleOfAFlushLosesNoSnapshot) {
  constexpr int kRows = 800;
  const auto seeded = seed_many(data, db, kRows);
  auto server = start_server();
  ASSERT_TRUE(server);
  Tally tally;
  tally.attach(*server);
  ProgramOptions o = options(*server);
  o.env["QUILLMAR_MAX_BUFFERED_METRICS"] = std::to_string(kRows);
  {
    RunningProgram agent(kAgent, {}, o);
    ASSERT_TRUE(eventually([&] { return tally.seeded() >= 20; }, 30s));
    agent.signal(SIGKILL);
    EXPECT_EQ(agent.wait().status, 128 + SIGKILL);
  }
  const size_t before_restart = tally.seeded();
  ASSERT_LT(before_restart, static_cast<size_t>(kRows));
  RunningProgram agent(kAgent, {}, o);
  ASSERT_TRUE(eventually(
      [&] {
        // Once one of each may have arrived, look closer.
        if (tally.seeded() < static_cast<size_t>(kRows)) return false;
        auto got = tally.names();
        std::set<std::string> names(got.begin(), got.end());
        return std::all_of(seeded.begin(), seeded.end(), [&](const std::string& n) { return names.count(n) == 1; });
      },
      120s));
  // The last row goes once its answer has come back (the file is read only after that, so that
  // no reader of the test holds a lock while the agent deletes).
  ASSERT_TRUE(agent.wait_for_output("Buffered metrics flush complete", 10000));
  EXPECT_TRUE(rows_of(db).empty()) << ::testing::PrintToString(hostnames(rows_of(db)));
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait().status, 0);

  std::map<std::string, int> times;
  for (const auto& name : tally.names()) ++times[name];
  int twice = 0;
  for (const auto& name : seeded) {
    EXPECT_GE(times[name], 1) << name;
    EXPECT_LE(times[name], 2) << name;
    if (times[name] == 2) ++twice;
  }
  EXPECT_LE(twice, 1);
}

// libcurl, with the libraries it brings, is loaded by the first update transfer, not at start:
// an agent that registered and sends heartbeats without an update address has none of it mapped.
TEST_F(ServiceProcessTest, TheUpdateHttpLibraryIsNotLoadedBeforeAnUpdateTransferNeedsIt) {
  auto server = start_server();
  ASSERT_TRUE(server);
  RunningProgram agent(kAgent, {}, options(*server));
  ASSERT_TRUE(server->wait_until([&] { return !server->heartbeats().empty(); }, 20s));
  std::ifstream maps("/proc/" + std::to_string(agent.pid()) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  EXPECT_NE(text.str().find("libgrpc"), std::string::npos);  // the file was read
  EXPECT_EQ(text.str().find("libcurl"), std::string::npos);
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait().status, 0);
}

// GLFW, OpenGL, stb and the status icon's GTK libraries are loaded by the host window
// (`--host-ui`) alone: an agent that registered and sends heartbeats has none of them mapped, nor
// anything they bring.
TEST_F(ServiceProcessTest, TheHostWindowLibrariesAreNotLoadedByTheService) {
  auto server = start_server();
  ASSERT_TRUE(server);
  RunningProgram agent(kAgent, {}, options(*server));
  ASSERT_TRUE(server->wait_until([&] { return !server->heartbeats().empty(); }, 20s));
  const std::string_view grpc[] = {"libgrpc"};
  EXPECT_EQ(testing::mapped_files(agent.pid(), grpc).size(), 1u);  // the maps were read
  EXPECT_EQ(testing::mapped_files(agent.pid(), testing::kHostWindowLibraries), std::vector<std::string>{});
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait().status, 0);
}

// A new identity is written and the buffer opened while the start-up pause runs. The agent
// killed with SIGKILL at that point, over and over, first before either file exists and then
// with snapshots in the buffer: neither file is ever left half written, and once the agent is
// let run it registers with the id on disk and every snapshot reaches the server exactly once.
TEST_F(ServiceProcessTest, KillsDuringTheStartUpWritesLoseNothing) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Tally tally;
  tally.attach(*server);
  ProgramOptions o = options(*server);
  auto kill_at_start = [&] {
    RunningProgram agent(kAgent, {}, o);
    ASSERT_TRUE(agent.wait_for_output("Task scheduler started", 20000));
    agent.signal(SIGKILL);
    auto result = agent.wait();
    EXPECT_EQ(result.status, 128 + SIGKILL);
    EXPECT_EQ(result.out.find("is damaged"), std::string::npos) << result.out;
    std::ifstream file(data / "identity.json");
    if (file) {
      std::stringstream text;
      text << file.rdbuf();
      auto kept = config::identity::AgentIdentity::parse(text.str());
      EXPECT_TRUE(kept) << text.str();
    }
  };
  // The first start makes the file; later ones find whatever the kill left of it.
  for (int i = 0; i < 3; ++i) kill_at_start();
  {
    auto opened = storage::sqlite::MetricsBuffer::open(db, 1000);
    ASSERT_TRUE(opened) << opened.error().full();
    auto count = opened->buffered_count();
    ASSERT_TRUE(count) << count.error().full();
    EXPECT_EQ(*count, 0u);
  }
  EXPECT_FALSE(fs::exists(storage::sqlite::damaged_path(db)));

  constexpr int kRows = 50;
  fs::remove_all(data);
  const auto seeded = seed_many(data, db, kRows);
  for (int i = 0; i < 3; ++i) kill_at_start();
  EXPECT_EQ(tally.seeded(), 0u);  // killed before the pause ended: nothing was flushed yet
  EXPECT_EQ(hostnames(rows_of(db)), seeded);

  RunningProgram agent(kAgent, {}, o);
  ASSERT_TRUE(agent.wait_for_output("Buffered metrics flush complete", 60000));
  EXPECT_TRUE(rows_of(db).empty());
  agent.signal(SIGINT);
  auto result = agent.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.find("is damaged"), std::string::npos) << result.out;
  std::map<std::string, int> times;
  for (const auto& name : tally.names()) ++times[name];
  for (const auto& name : seeded) EXPECT_EQ(times[name], 1) << name;
  auto kept = config::identity::AgentIdentity::load_or_create(data, std::nullopt);
  ASSERT_TRUE(kept) << kept.error().full();
  auto registrations = server->registrations();
  ASSERT_FALSE(registrations.empty());
  for (const auto& r : registrations) EXPECT_EQ(r.message.agent_info().agent_id(), kept->agent_id);
}

// SIGINT and SIGTERM end the agent in order within 2 s in every state it can wait in, and a
// shell command it is running (a `sleep`) goes with it, its whole process group.
enum class Waiting { Registration, Heartbeat, Backoff, Flush, HeartbeatWait };

struct ShutdownCase {
  Waiting state;
  int signal;
  const char* name;
};

class ShutdownInEveryState : public ServiceProcessTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownInEveryState, EndsInOrderWithinTwoSeconds) {
  const ShutdownCase c = GetParam();
  const std::string marker = std::to_string(3000 + static_cast<int>(c.state) * 10 + c.signal);
  auto server = start_server();
  ASSERT_TRUE(server);
  Hold hold;
  ProgramOptions o = options(*server);
  bool runs_command = true;
  switch (c.state) {
    case Waiting::Registration: {
      auto wait = hold.waiter();
      server->on_register([wait](const korvan::testing::Received<quillmar::RegisterRequest>&) {
        wait();
        return korvan::testing::Reply<quillmar::RegisterResponse>{::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "late"),
                                                                  {}};
      });
      runs_command = false;
      break;
    }
    case Waiting::Heartbeat: {
      auto wait = hold.waiter();
      server->on_heartbeat([wait](const korvan::testing::Received<quillmar::HeartbeatRequest>&) {
        wait();
        return korvan::testing::Reply<quillmar::HeartbeatResponse>{
            ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "late"), {}};
      });
      break;
    }
    case Waiting::Backoff: {
      const uint16_t port = server->port();
      server.reset();  // nothing listens: every connection attempt is refused
      o.env["QUILLMAR_SERVER_PORT"] = std::to_string(port);
      runs_command = false;
      break;
    }
    case Waiting::Flush:
      seed_buffer(data, db, 300);
      break;
    case Waiting::HeartbeatWait:
      break;
  }
  if (runs_command) server->push_command(shell_command("cmd-1", "sleep " + marker));

  RunningProgram agent(kAgent, {}, o);
  switch (c.state) {
    case Waiting::Registration:
      ASSERT_TRUE(server->wait_until([&] { return !server->registrations().empty(); }, 20s));
      break;
    case Waiting::Heartbeat:
    case Waiting::HeartbeatWait:
      ASSERT_TRUE(server->wait_until([&] { return !server->heartbeats().empty(); }, 20s));
      break;
    case Waiting::Flush:
      ASSERT_TRUE(server->wait_until([&] { return server->heartbeats().size() >= 3; }, 20s));
      break;
    case Waiting::Backoff:
      ASSERT_TRUE(agent.wait_for_output("Retrying in", 20000));
      ASSERT_TRUE(agent.wait_for_output("Connection state: Reconnecting (attempt 2", 20000));
      break;
  }
  pid_t command = -1;
  if (runs_command) {
    for (int i = 0; i < 500 && command < 0; ++i) {
      command = find_process("sleep " + marker);
      if (command < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(command, 0) << "the command did not start";
  }
  const pid_t group = command > 0 ? ::getpgid(command) : -1;

  const auto signalled = std::chrono::steady_clock::now();
  agent.signal(c.signal);
  auto result = agent.wait();
  const auto took = std::chrono::steady_clock::now() - signalled;

  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_LE(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n" << result.out;
  EXPECT_TRUE(in_order(result.out, {"Received shutdown signal, initiating graceful shutdown...",
                                    "Korvan Agent shutdown complete"}))
      << result.out;
  if (group > 0) {
    for (int i = 0; i < 100 && korvan::testing::live_in_group(group) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(korvan::testing::live_in_group(group), 0) << "the command's process group outlived the agent";
  }
  if (c.state == Waiting::Flush) {
    // What was not sent is still kept; the send cut short may have reached the server too.
    // (Live heartbeats may have gone out between the buffered ones.)
    const auto got = received_hostnames(*server);
    const size_t seen = rows_of(db).size() + static_cast<size_t>(std::count_if(got.begin(), got.end(), [](const auto& h) {
                          return h.starts_with("seeded-");
                        }));
    EXPECT_GE(seen, 300u);
    EXPECT_LE(seen, 301u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ShutdownInEveryState,
    ::testing::Values(ShutdownCase{Waiting::Registration, SIGINT, "HangingRegistrationSigint"},
                      ShutdownCase{Waiting::Registration, SIGTERM, "HangingRegistrationSigterm"},
                      ShutdownCase{Waiting::Heartbeat, SIGINT, "HangingHeartbeatSigint"},
                      ShutdownCase{Waiting::Heartbeat, SIGTERM, "HangingHeartbeatSigterm"},
                      ShutdownCase{Waiting::Backoff, SIGINT, "BackoffSleepSigint"},
                      ShutdownCase{Waiting::Backoff, SIGTERM, "BackoffSleepSigterm"},
                      ShutdownCase{Waiting::Flush, SIGINT, "FlushSigint"},
                      ShutdownCase{Waiting::Flush, SIGTERM, "FlushSigterm"},
                      ShutdownCase{Waiting::HeartbeatWait, SIGINT, "HeartbeatWaitSigint"},
                      ShutdownCase{Waiting::HeartbeatWait, SIGTERM, "HeartbeatWaitSigterm"}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvan

// What reconnecting and flushing the offline buffer cost, against the development server running
// as a process of its own (so that only the agent's side is counted):
//   - Reconnect: one TLS connection with the shared pair and one Register call, as a reconnect
//     makes them; CPU of this process per reconnect.
//   - BareTlsConnect: the floor beside it, a TCP connect and a TLS handshake (ALPN h2) with an
//     OpenSSL context made once, roots already parsed.
//   - PerChannelRoots: what each channel cost when it was handed the system bundle and the CA
//     as PEM, for comparison.
//   - Drain20k: the agent program flushing 20,000 buffered rows: rows per second and the growth
//     of its peak resident memory over what it held before the server came back.
//   - FirstHeartbeat: from starting the agent program to the server's first heartbeat, less the
//     1 s start-up pause.
//   - ProgramLoad: the floor beside it, the agent program started only to print its version.
// The programs are taken from the build tree beside the benchmark (korvan-dev-server,
// korvan-agent).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "build_config.h"
#include "config/config.h"
#include "grpc/client.h"
#include "platform/trust_roots.h"
#include "quillmar.pb.h"
#include "storage/sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuild = fs::read_symlink("/proc/self/exe").parent_path().parent_path();

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvan-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    path = tmpl;
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A child program with its standard output in a file; SIGINT, then SIGKILL, when it goes.
struct Child {
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
    pid = fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      int in = ::open("/dev/null", O_RDONLY);
      dup2(in, STDIN_FILENO);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int tcp_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool wait_listening(uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    int fd = tcp_connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_for_text(const fs::path& p, const std::string& text, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read_all(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A kB figure of /proc/PID/status ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A TLS development server requiring client certificates, its certificates in `certs`.
struct TlsServer {
  TempDir certs;
  uint16_t port = free_port();
  Child child{{(kBuild / "korvan-dev-server").string(), "--tls", "--require-client-cert", "--port",
               std::to_string(port), "--cert-dir", certs.path.string()},
              {},
              certs.path / "server.log"};
  bool ready = wait_listening(port) && wait_for_text(certs.path / "server.log", "listening on", 10s);

  korvan::config::TlsConfig tls() const {
    korvan::config::TlsConfig t;
    t.enabled = true;
    t.ca_cert = certs.path / "ca.pem";
    t.cert = certs.path / "client.pem";
    t.key = certs.path / "client-key.pem";
    return t;
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
};

void BM_Reconnect(benchmark::State& state) {
  TlsServer server;
  if (!server.ready) return state.SkipWithError("the development server did not start");
  const auto tls = server.tls();
  korvan::grpc::client::RegisterInput input;
  input.hostname = "bench-host";
  input.os_name = "macOS";
  input.os_version = "14.5";
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    auto client = korvan::grpc::client::AgentClient::connect(server.url(), "bench-agent", std::string("s"), tls,
                                                             std::nullopt, std::nullopt);
    if (!client) return state.SkipWithError(client.error().full().c_str());
    auto answer = client->register_(input, std::chrono::seconds(10));
    if (!answer) return state.SkipWithError(answer.error().full().c_str());
  }
  state.counters["cpu_ms_per_reconnect"] =
      (cpu_seconds() - cpu0) * 1000.0 / static_cast<double>(state.iterations());
  state.counters["root_parses"] = static_cast<double>(korvan::grpc::client::process_trust_cache().parses());
}
BENCHMARK(BM_Reconnect)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_BareTlsConnect(benchmark::State& state) {
  TlsServer server;
  if (!server.ready) return state.SkipWithError("the development server did not start");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, (server.certs.path / "ca.pem").c_str(), nullptr);
  SSL_CTX_use_certificate_chain_file(ctx, (server.certs.path / "client.pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, (server.certs.path / "client-key.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kH2, sizeof kH2);
  const std::string name(korvan::build::kTlsServerName);
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    int fd = tcp_connect(server.port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      close(fd);
      SSL_CTX_free(ctx);
      return state.SkipWithError("handshake failed");
    }
    // TLS 1.3 sends the session tickets after the handshake; read nothing, just close.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  state.counters["cpu_ms_per_connect"] = (cpu_seconds() - cpu0) * 1000.0 / static_cast<double>(state.iterations());
  SSL_CTX_free(ctx);
}
BENCHMARK(BM_BareTlsConnect)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_PerChannelRoots(benchmark::State& state) {
  TlsServer server;
  if (!server.ready) return state.SkipWithError("the development server did not start");
  auto system = korvan::platform::system_trusted_roots();
  if (!system) return state.SkipWithError("no system roots");
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    ::grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = *system + "\n" + read_all(server.certs.path / "ca.pem");
    ssl.pem_cert_chain = read_all(server.certs.path / "client.pem");
    ssl.pem_private_key = read_all(server.certs.path / "client-key.pem");
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetSslTargetNameOverride(std::string(korvan::build::kTlsServerName));
    auto channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.port),
                                               ::grpc::SslCredentials(ssl), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + 10s)) {
      return state.SkipWithError("no connection");
    }
  }
  state.counters["cpu_ms_per_connect"] = (cpu_seconds() - cpu0) * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PerChannelRoots)->Unit(benchmark::kMillisecond)->Iterations(50);

quillmar::SystemMetrics realistic(int n) {
  quillmar::SystemMetrics m;
  auto* cpu = m.mutable_cpu();
  cpu->set_usage_percent(23.5f);
  cpu->set_core_count(8);
  for (int i = 0; i < 8; ++i) cpu->add_per_core_usage(10.25f + static_cast<float>(i));
  auto* mem = m.mutable_memory();
  mem->set_total_bytes(17179869184ull);
  mem->set_used_bytes(9000000000ull);
  mem->set_available_bytes(8179869184ull);
  mem->set_usage_percent(52.4f);
  for (int i = 0; i < 3; ++i) {
    auto* d = m.add_disks();
    d->set_mount_point("/System/Volumes/Data" + std::to_string(i));
    d->set_filesystem_type("apfs");
    d->set_total_bytes(500000000000ull);
    d->set_used_bytes(250000000000ull);
    d->set_available_bytes(250000000000ull);
    d->set_usage_percent(50.0f);
  }
  for (int i = 0; i < 4; ++i) {
    auto* nw = m.add_networks();
    nw->set_interface_name("en" + std::to_string(i));
    nw->set_bytes_sent(123456789);
    nw->set_bytes_received(987654321);
    nw->set_packets_sent(12345);
    nw->set_packets_received(54321);
  }
  m.set_uptime_seconds(86400 + static_cast<uint64_t>(n));
  m.set_hostname("bench-host-" + std::to_string(n));
  m.set_os_name("macOS");
  m.set_os_version("14.5");
  return m;
}

std::vector<std::string> agent_env(const fs::path& dir, uint16_t port, int cap) {
  return {"PATH=/usr/bin:/bin",
          "QUILLMAR_SERVER_HOST=127.0.0.1",
          "QUILLMAR_SERVER_PORT=" + std::to_string(port),
          "QUILLMAR_DATA_DIR=" + (dir / "data").string(),
          "QUILLMAR_RUNTIME_DIR=" + (dir / "run").string(),
          "QUILLMAR_UPDATE_URL=",
          "QUILLMAR_PAIRING_TOKEN=bench-token",
          "QUILLMAR_MAX_BUFFERED_METRICS=" + std::to_string(cap),
          "NO_COLOR=1"};
}

void BM_Drain20k(benchmark::State& state) {
  constexpr int kRows = 20'000;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    fs::create_directories(dir.path / "data");
    const fs::path db = dir.path / "data" / "metrics_buffer.db";
    {
      auto schema = korvan::storage::sqlite::MetricsBuffer::open(db, kRows);
      if (!schema) return state.SkipWithError("cannot open the buffer");
    }
    sqlite3* handle = nullptr;
    sqlite3_open(db.c_str(), &handle);
    sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(handle, "INSERT INTO buffered_metrics (timestamp, metrics_json) VALUES (?1, ?2)", -1, &insert,
                       nullptr);
    size_t bytes = 0;
    for (int i = 1; i <= kRows; ++i) {
      const std::string json = korvan::storage::sqlite::SerializableMetrics::from_proto(realistic(i)).to_json();
      bytes += json.size();
      sqlite3_bind_int64(insert, 1, 1'700'000'000 + i);
      sqlite3_bind_text(insert, 2, json.c_str(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(handle);

    const uint16_t port = free_port();
    // The agent starts while the server is away, and settles.
    Child agent({(kBuild / "korvan-agent").string()}, agent_env(dir.path, port, kRows), dir.path / "agent.log");
    if (!wait_for_text(dir.path / "agent.log", "Failed to connect to backend", 20s)) {
      return state.SkipWithError("the agent did not start");
    }
    std::this_thread::sleep_for(500ms);
    const long before_kb = status_kb(agent.pid, "VmRSS");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    Child server({(kBuild / "korvan-dev-server").string(), "--port", std::to_string(port), "--heartbeat-interval",
                  "1"},
                 {}, dir.path / "server.log");
    if (!wait_for_text(dir.path / "agent.log", "Buffered metrics flush complete", 600s)) {
      return state.SkipWithError("the flush did not complete");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak_kb = status_kb(agent.pid, "VmHWM");
    state.counters["rows_per_s"] = kRows / seconds;
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_kb - before_kb) / 1024.0;
    state.counters["row_json_bytes"] = static_cast<double>(bytes) / kRows;
  }
}
BENCHMARK(BM_Drain20k)->Unit(benchmark::kMillisecond)->Iterations(1);

// Argument 0: the first start of an agent (a new data directory each time: identity, buffer
// file and enrolment are made). Argument 1: the start of an agent enrolled before, in the same
// data directory every time.
//
// Each start finds the server as a real start does, at rest. Started right after the previous
// agent was stopped, the next one waited 50-70 ms on the development server, still busy with the
// connection that had just gone, to complete its own (2 ms once 0.3 s had passed): the figure
// measured the benchmark's back-to-back restarts, not the agent. So, outside the timed part,
// each iteration waits until the server has logged the end of every stream the previous agent
// opened and then lets it rest for a second.
void BM_FirstHeartbeat(benchmark::State& state) {
  TempDir logs;
  const uint16_t port = free_port();
  Child server({(kBuild / "korvan-dev-server").string(), "--port", std::to_string(port)}, {},
               logs.path / "server.log");
  if (!wait_listening(port)) return state.SkipWithError("the development server did not start");
  auto count = [&](const std::string& marker) {
    std::string text = read_all(logs.path / "server.log");
    size_t n = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
    return n;
  };
  auto heartbeats = [&] { return count("Heartbeat from agent"); };
  // Untimed: the previous agent's streams closed on the server, then a second's rest.
  auto settle = [&]() -> bool {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (count("Command stream closed") < count("Command stream opened")) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1s);
    return true;
  };
  // Exec to the server's first heartbeat from it, or none within 30 s. The agent ends on SIGINT.
  auto start_once = [&](const fs::path& dir) -> std::optional<std::chrono::steady_clock::duration> {
    const size_t seen_before = heartbeats();
    const auto start = std::chrono::steady_clock::now();
    Child agent({(kBuild / "korvan-agent").string()}, agent_env(dir, port, 1000), dir / "agent.log");
    while (std::chrono::steady_clock::now() - start < 30s) {
      if (heartbeats() > seen_before) return std::chrono::steady_clock::now() - start;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  };
  const bool restart = state.range(0) == 1;
  TempDir enrolled;
  if (restart && !start_once(enrolled.path)) return state.SkipWithError("no heartbeat");
  for (auto _ : state) {
    if (!settle()) return state.SkipWithError("the server kept the previous agent's stream open");
    TempDir fresh;
    auto took = start_once(restart ? enrolled.path : fresh.path);
    if (!took) return state.SkipWithError("no heartbeat");
    state.SetIterationTime(std::chrono::duration<double>(*took - 1s).count());
  }
}
BENCHMARK(BM_FirstHeartbeat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)->Arg(0)->Arg(1);

// The floor beside it: starting the agent program only to print its version and exit, which
// is what loading the program and its libraries costs before any of its own work.
void BM_ProgramLoad(benchmark::State& state) {
  TempDir dir;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      Child agent({(kBuild / "korvan-agent").string(), "--version"}, {"PATH=/usr/bin:/bin"}, dir.path / "out");
      int status = 0;
      waitpid(agent.pid, &status, 0);
      agent.pid = -1;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_ProgramLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

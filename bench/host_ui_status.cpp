// Status requests over the host-window socket, end to end: the real server on a socket in a
// temporary directory, one client connecting, sending {"type":"status"} and reading the
// response to the end of the stream, one request after another (requests per second, p50 and
// p99 per request). The client runs as root, as the administrator tools do, so no console-user
// look-up is made.
//
// BM_StatusRequestsUnderIdleLoad does the same while another account (a child dropped to
// "daemon") holds 1,000 idle connections and reopens each one the server closes, with the real
// 5 s read deadline; BM_StatusRequestsOneClient is its floor. Its counters also say how many
// descriptors and how much resident memory the server process holds beyond what it held before
// the load began (fds_held, rss_grown_kib).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "async/runtime.h"
#include "async/task.h"
#include "host_ui/server_unix.h"
#include "support/host_ui/idle_holder.h"

namespace {

using namespace korvan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One status exchange; false when it failed or came back empty.
bool status_exchange(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  static constexpr char kRequest[] = "{\"type\":\"status\",\"version\":\"0.1.129\"}\n";
  ok = ok && ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1);
  size_t total = 0;
  char buf[8192];
  while (ok) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok && total > 0 && buf[0] == '{';
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Status requests one after another against a real server, with `idle_load` idle connections of
// another account held meanwhile (none for 0).
void status_requests(benchmark::State& state, int idle_load) {
  spdlog::set_level(spdlog::level::err);
  std::string tmpl = (fs::temp_directory_path() / "korvan-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const fs::path dir(tmpl);
  fs::permissions(dir, fs::perms(0755));
  fs::create_directory(dir / "data");
  {
    async::Runtime rt;
    host_ui::respond::Context ctx;
    ctx.status = host_ui::SharedStatus::create("bench-host", "agent-1", "0.1.129", "https://agents.example:50051");
    ctx.store = policy::PolicyStore::open(dir / "data");
    host_ui::server_unix::Options options;
    options.path = dir / "host-ui.sock";
    auto server = async::spawn(rt.executor(), host_ui::server_unix::serve(options, ctx));
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(options.path) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const size_t fds_before = open_descriptors();
    const size_t rss_before = resident_kib();
    std::optional<korvan::testing::IdleHolder> load;
    if (idle_load > 0) {
      load.emplace("daemon", options.path, idle_load);
      if (!load->wait_ready()) {
        state.SkipWithError(("the idle load did not start: " + load->stop()).c_str());
        return;
      }
    }
    std::vector<double> ms;
    for (auto _ : state) {
      auto t0 = Clock::now();
      if (!status_exchange(options.path)) {
        state.SkipWithError("a status request was not answered");
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (!ms.empty()) {
      std::sort(ms.begin(), ms.end());
      auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
      state.counters["p50_ms"] = at(0.50);
      state.counters["p99_ms"] = at(0.99);
      state.counters["max_ms"] = ms.back();
    }
    state.counters["fds_held"] = static_cast<double>(open_descriptors()) - static_cast<double>(fds_before);
    state.counters["rss_grown_kib"] = static_cast<double>(resident_kib()) - static_cast<double>(rss_before);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    if (load) load->stop();
    server.abort();
    (void)rt.block_on(server.join());
    server = async::JoinHandle<void>();
    rt.shutdown();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_StatusRequestsOneClient(benchmark::State& state) { status_requests(state, 0); }
BENCHMARK(BM_StatusRequestsOneClient)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_StatusRequestsUnderIdleLoad(benchmark::State& state) { status_requests(state, 1'000); }
BENCHMARK(BM_StatusRequestsUnderIdleLoad)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(12.0);

}  // namespace

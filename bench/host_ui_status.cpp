// Status requests over the host-window socket, end to end: the real server on a socket in a
// temporary directory, one client connecting, sending {"type":"status"} and reading the
// response to the end of the stream, one request after another (requests per second, p50 and
// p99 per request). The client runs as root, as the administrator tools do, so no console-user
// look-up is made.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "async/runtime.h"
#include "async/task.h"
#include "host_ui/server_unix.h"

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

void BM_StatusRequestsOneClient(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  std::string tmpl = (fs::temp_directory_path() / "korvan-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const fs::path dir(tmpl);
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
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    server.abort();
    (void)rt.block_on(server.join());
    server = async::JoinHandle<void>();
    rt.shutdown();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_StatusRequestsOneClient)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

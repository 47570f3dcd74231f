// Release file checks and capped body reads of the update path.
//
//   BM_CheckBytes256MiB   check_bytes over 256 MiB (SHA-256 and size); should take under 0.5 s.
//   BM_ReadBodyPastCap    read_body of a 1 GiB chunked body against a 16 MiB cap on loopback:
//                         TooLarge as soon as the cap is passed; the counters report the bytes the
//                         server got out and the peak memory growth, which should stay under
//                         17 MiB.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include "async/runtime.h"
#include "update/release.h"
#include "update/transport.h"

namespace {

namespace release = korvan::update::release;
namespace transport = korvan::update::transport;

void BM_CheckBytes256MiB(benchmark::State& state) {
  const std::string bytes(size_t{256} << 20, 'r');
  release::FileSpec listed{"quillmar-agent", {}, bytes.size()};
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), listed.sha256.data());
  for (auto _ : state) {
    auto ok = release::check_bytes(bytes, listed);
    if (!ok) state.SkipWithError("check_bytes refused the right bytes");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_CheckBytes256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak resident set in KiB (VmHWM), after resetting it when `reset`.
long peak_rss_kib(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Answers each connection with a chunked body of 1 GiB (or until the peer goes away).
class FloodServer {
 public:
  FloodServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FloodServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  size_t sent() const { return sent_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      const std::string piece(65536, 'f');
      const std::string chunk = "10000\r\n" + piece + "\r\n";
      for (size_t total = 0; ok && total < (size_t{1} << 30); total += piece.size()) {
        ok = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
        if (ok) sent_ += piece.size();
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<size_t> sent_{0};
};

void BM_ReadBodyPastCap(benchmark::State& state) {
  FloodServer server;
  korvan::async::Runtime rt;
  const auto base = transport::check_base_url("http://127.0.0.1:" + std::to_string(server.port())).value();
  transport::Client client({}, transport::redirect_policy(base));
  const size_t cap = size_t{16} << 20;
  long growth_kib = 0;
  for (auto _ : state) {
    const long before = peak_rss_kib(true);
    auto result = rt.block_on([&]() -> korvan::async::Task<bool> {
      transport::Request req{.url = base};
      auto response = co_await client.send(std::move(req));
      if (!response) co_return false;
      auto body = co_await transport::read_body(std::move(*response), cap);
      co_return !body && body.error().kind == transport::BodyError::Kind::TooLarge;
    }());
    growth_kib = std::max(growth_kib, peak_rss_kib(false) - before);
    if (!result) state.SkipWithError("read_body did not answer TooLarge");
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.counters["server_sent_MiB_per_read"] =
      static_cast<double>(server.sent()) / static_cast<double>(1 << 20) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadBodyPastCap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

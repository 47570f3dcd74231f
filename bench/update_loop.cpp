// Downloads and the re-check of a staged release, as the update tick runs them.
//
//   BM_Download256MiB        Updater::fetch of a 256 MiB release sent chunked (no declared length)
//                            over loopback; peak memory growth should stay within the file's size
//                            plus 8 MiB (the body is held once, never doubled while it is joined).
//   BM_FetchPastSignedSize   a 1 GiB chunked body against a signed size of 16 MiB: refused
//                            "size-mismatch" with peak growth under 18 MiB.
//   BM_Recheck256MiB         stage::recheck of a 256 MiB staged file (hashed as it is read, nothing
//                            held); should take under 0.5 s.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "async/runtime.h"
#include "update/stage.h"
#include "update/updater.h"

namespace {

namespace release = korvan::update::release;
namespace update = korvan::update;

constexpr size_t kPiece = 65536;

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

// `total` bytes of one repeated piece, and its listing.
release::FileSpec expected_file(size_t total) {
  const std::string piece(kPiece, 'r');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (size_t done = 0; done < total; done += kPiece) EVP_DigestUpdate(ctx, piece.data(), std::min(kPiece, total - done));
  release::FileSpec expected{"quillmar-agent", {}, total};
  EVP_DigestFinal_ex(ctx, expected.sha256.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return expected;
}

// Answers each connection with a chunked body of `total` bytes (or until the peer goes away).
class ChunkServer {
 public:
  explicit ChunkServer(size_t total) : total_(total) {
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
  ~ChunkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    const std::string piece(kPiece, 'r');
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (size_t done = 0; ok && done < total_; done += kPiece) {
        const size_t n = std::min(kPiece, total_ - done);
        char size_line[32];
        const int len = snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        const std::string chunk = std::string(size_line, static_cast<size_t>(len)) + piece.substr(0, n) + "\r\n";
        ok = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
      }
      if (ok) (void)::send(c, "0\r\n\r\n", 5, MSG_NOSIGNAL);
      ::close(c);
    }
  }
  size_t total_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Fetches one file; gives the refusal code, or "" for the right bytes; records the peak growth.
std::string fetch_once(korvan::async::Runtime& rt, update::Updater& updater, const release::FileSpec& expected,
                       long& growth_kib) {
  const long before = peak_rss_kib(true);
  std::string code = rt.block_on([&]() -> korvan::async::Task<std::string> {
    auto bytes = co_await updater.fetch("/agent", expected);
    if (!bytes) co_return std::string(bytes.error().code());
    co_return std::string();
  }());
  growth_kib = std::max(growth_kib, peak_rss_kib(false) - before);
  return code;
}

void BM_Download256MiB(benchmark::State& state) {
  const size_t total = size_t{256} << 20;
  const release::FileSpec expected = expected_file(total);
  ChunkServer server(total);
  korvan::async::Runtime rt;
  korvan::AgentSecretCell secret;
  secret.replace("bench");
  update::Updater updater(server.base(), "bench-agent", secret);
  long growth_kib = 0;
  for (auto _ : state) {
    if (std::string code = fetch_once(rt, updater, expected, growth_kib); !code.empty()) {
      state.SkipWithError(("the download was refused: " + code).c_str());
    }
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.counters["allowed_MiB"] = static_cast<double>(total >> 20) + 8;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_Download256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FetchPastSignedSize(benchmark::State& state) {
  ChunkServer server(size_t{1} << 30);
  korvan::async::Runtime rt;
  korvan::AgentSecretCell secret;
  secret.replace("bench");
  update::Updater updater(server.base(), "bench-agent", secret);
  const release::FileSpec expected = expected_file(size_t{16} << 20);
  long growth_kib = 0;
  for (auto _ : state) {
    if (fetch_once(rt, updater, expected, growth_kib) != "size-mismatch") state.SkipWithError("not refused size-mismatch");
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_FetchPastSignedSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Recheck256MiB(benchmark::State& state) {
  const size_t total = size_t{256} << 20;
  char dir_template[] = "/tmp/korvan-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  const std::filesystem::path staged = dir / "quillmar-agent-0.1.130.new";
  {
    std::ofstream out(staged, std::ios::binary);
    const std::string piece(kPiece, 'r');
    for (size_t done = 0; done < total; done += kPiece) out.write(piece.data(), kPiece);
  }
  const update::stage::StagedFile file{staged, dir / "korvan-agent", expected_file(total)};
  for (auto _ : state) {
    auto ok = update::stage::recheck(file);
    if (!ok) state.SkipWithError("recheck refused the right file");
    benchmark::DoNotOptimize(ok);
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_Recheck256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace

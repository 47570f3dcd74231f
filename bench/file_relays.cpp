// The file relays over loopback and the vault's sealing, each beside its floor.
//
//   BM_Upload/SIZE      the upload relay of a SIZE file (read in 1 MiB pieces, queued, streamed to
//                       UploadFile), and in the same iteration the same number of 1 MiB chunks
//                       written to UploadFile straight from memory by a bare gRPC stream.
//   BM_Download/SIZE    the download relay of SIZE bytes (its temporary file written, synced and
//                       renamed), a bare gRPC stream reading the same chunks and dropping them,
//                       and the disk's own floors: SIZE bytes written in 1 MiB pieces and synced,
//                       the writeback left to the sync (disk_MB_s) or started after each piece
//                       (disk_early_MB_s). Removing the files is not timed.
//       counters: relay_MB_s, bare_MB_s, relay_vs_bare (target: 0.6 or more), relay_vs_disk
//       (the relay's time against the faster floor's), peak_growth_MiB (the process's peak
//       resident set over a relay less its resident set before it: under 16 MiB, whatever SIZE).
//   BM_VaultSeal        StreamEncryptor::seal_into over 256 MiB in 1 MiB segments (target 1 GB/s).
//   BM_AesGcmFloor      OpenSSL's AES-256-GCM on the same buffers with one context, as the vault
//                       seals: the most sealing can reach on this machine.
//
// The server is a sink and a source of its own in a child process, started before this process
// touches gRPC: it counts the bytes of an upload without keeping them and serves a download of
// "SIZE" bytes (the transfer id) from one 1 MiB buffer, so that neither its memory nor its copies
// show in the agent's figures. The files live in a folder under the temporary directory (on
// disk, not tmpfs, where the download's sync has real work to do).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "async/runtime.h"
#include "base/text.h"
#include "grpc/connect.h"
#include "pass/relay_calls.h"
#include "quillmar.grpc.pb.h"
#include "vault/stream.h"

namespace {

namespace fs = std::filesystem;
namespace client = korvan::grpc::client;
using quillmar::FileRelayChunk;

constexpr size_t kChunk = client::kUploadChunkBytes;

// ---- the server, in the child ----

class SinkService final : public quillmar::AgentService::Service {
 public:
  SinkService() : piece_(kChunk, 'd') {}

  ::grpc::Status UploadFile(::grpc::ServerContext*, ::grpc::ServerReader<FileRelayChunk>* reader,
                            quillmar::FileUploadResult* answer) override {
    FileRelayChunk c;
    uint64_t bytes = 0;
    bool final_seen = false;
    while (reader->Read(&c)) {
      if (answer->transfer_id().empty()) answer->set_transfer_id(c.transfer_id());
      bytes += c.data().size();
      final_seen = c.is_final();
    }
    answer->set_success(final_seen);
    answer->set_bytes_received(bytes);
    if (!final_seen) answer->set_message("no final chunk");
    return ::grpc::Status::OK;
  }

  ::grpc::Status DownloadFile(::grpc::ServerContext*, const quillmar::FileDownloadRequest* request,
                              ::grpc::ServerWriter<FileRelayChunk>* writer) override {
    uint64_t left = std::stoull(request->transfer_id());
    FileRelayChunk c;
    c.set_transfer_id(request->transfer_id());
    while (left > 0) {
      const size_t n = std::min<uint64_t>(left, piece_.size());
      c.set_data(piece_.data(), n);
      if (!writer->Write(c)) return ::grpc::Status::CANCELLED;
      left -= n;
    }
    c.clear_data();
    c.set_is_final(true);
    writer->Write(c);
    return ::grpc::Status::OK;
  }

 private:
  std::string piece_;
};

[[noreturn]] void serve(int port_out) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SinkService service;
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  builder.SetMaxReceiveMessageSize(8 << 20);
  auto server = builder.BuildAndStart();
  if (!server) _exit(1);
  (void)!::write(port_out, &port, sizeof port);
  ::close(port_out);
  server->Wait();
  _exit(0);
}

pid_t server_pid = -1;
int server_port = 0;

// ---- the agent's side ----

// The resident set and its peak in KiB; the peak is reset to the current set first when `reset`.
long status_kib(const char* field, bool reset = false) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, len, field) == 0) return std::stol(line.substr(len + 1));
  }
  return 0;
}

struct Side {
  Side() {
    client::Endpoint endpoint{"http", "127.0.0.1", static_cast<uint16_t>(server_port)};
    channel = client::connect_plain_endpoint(endpoint, {}).value();
    stub = quillmar::AgentService::NewStub(channel);
    std::error_code ec;
    dir = fs::temp_directory_path() / ("korvan-bench-file-relays-" + std::to_string(::getpid()));
    fs::create_directories(dir, ec);
    // The connection, the runtime's threads and the allocator's first pieces come before any
    // figure: one small relay each way.
    const fs::path small = source(kChunk);
    (void)rt.block_on(client::relay_upload_file(call(), {}, "c0", "t0|" + small.string()));
    (void)rt.block_on(client::relay_download_file(call(), {}, std::to_string(kChunk) + "|" + (dir / "warm").string()));
  }
  ~Side() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A file of `size` bytes of random-looking content, made once per size.
  fs::path source(size_t size) {
    fs::path p = dir / ("source-" + std::to_string(size));
    if (fs::exists(p) && fs::file_size(p) == size) return p;
    std::vector<uint8_t> block(kChunk);
    RAND_bytes(block.data(), static_cast<int>(block.size()));
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (size_t done = 0; done < size; done += block.size()) {
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
    return p;
  }

  client::RelayCall call() const { return client::RelayCall{channel, "bench-agent", std::string("bench-secret")}; }

  korvan::async::Runtime rt;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<quillmar::AgentService::Stub> stub;
  fs::path dir;
};

std::unique_ptr<Side> the_side;

Side& side() {
  if (!the_side) the_side = std::make_unique<Side>();
  return *the_side;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Writes `size` bytes as 1 MiB chunks and the final one with the generated blocking stub.
bool bare_upload(Side& s, size_t size) {
  ::grpc::ClientContext context;
  quillmar::FileUploadResult answer;
  auto writer = s.stub->UploadFile(&context, &answer);
  const std::string piece(kChunk, 'u');
  FileRelayChunk c;
  c.set_transfer_id("bare");
  for (size_t done = 0; done < size; done += kChunk) {
    c.set_data(piece.data(), std::min(kChunk, size - done));
    if (!writer->Write(c)) break;
  }
  c.clear_data();
  c.set_is_final(true);
  writer->Write(c);
  writer->WritesDone();
  return writer->Finish().ok() && answer.success() && static_cast<size_t>(answer.bytes_received()) == size;
}

// Writes `size` bytes to `path` in 1 MiB pieces and syncs, as a download does without the network.
// When `early` each piece's writeback is started as soon as it is written, so that the disk works
// while later pieces are copied. The caller removes the file, outside its timing: a download does
// not pay for removing anything, and removing a GiB here costs a third of a second (the file
// system discards its blocks).
bool disk_write(const fs::path& path, size_t size, bool early) {
  const std::string piece(kChunk, 'w');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < size; done += kChunk) {
    const size_t n = std::min(kChunk, size - done);
    ok = ::write(fd, piece.data(), n) == static_cast<ssize_t>(n);
    if (ok && early) (void)::sync_file_range(fd, static_cast<off_t>(done), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Reads a download of `size` bytes with the generated blocking stub, dropping the chunks.
bool bare_download(Side& s, size_t size) {
  ::grpc::ClientContext context;
  quillmar::FileDownloadRequest request;
  request.set_transfer_id(std::to_string(size));
  auto reader = s.stub->DownloadFile(&context, request);
  FileRelayChunk c;
  size_t got = 0;
  while (reader->Read(&c)) got += c.data().size();
  return reader->Finish().ok() && got == size;
}

void report(benchmark::State& state, size_t size, double relay_s, double bare_s, long growth_kib) {
  // The times are sums over the iterations.
  const double mb = static_cast<double>(size) / 1e6 * static_cast<double>(state.iterations());
  state.counters["relay_MB_s"] = mb / relay_s;
  state.counters["bare_MB_s"] = mb / bare_s;
  state.counters["relay_vs_bare"] = bare_s / relay_s;
  state.counters["peak_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Upload(benchmark::State& state) {
  Side& s = side();
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const fs::path file = s.source(size);
  const std::string argument = "t1|" + file.string();
  double relay_s = 0, bare_s = 0;
  long growth = 0;
  for (auto _ : state) {
    // The relay first, so that what the bare stream leaves in the allocator cannot hide its growth.
    const long before = status_kib("VmRSS:", true);
    auto t0 = std::chrono::steady_clock::now();
    auto result = s.rt.block_on(client::relay_upload_file(s.call(), {}, "c1", argument));
    const double took = seconds_since(t0);
    growth = std::max(growth, status_kib("VmHWM:") - before);
    if (!result.success() || result.output() != "Uploaded " + std::to_string(size) + " bytes") {
      state.SkipWithError(("upload relay: " + result.error() + result.output()).c_str());
      return;
    }
    t0 = std::chrono::steady_clock::now();
    if (!bare_upload(s, size)) {
      state.SkipWithError("bare upload failed");
      return;
    }
    bare_s += seconds_since(t0);
    relay_s += took;
    state.SetIterationTime(took);
  }
  report(state, size, relay_s, bare_s, growth);
}
BENCHMARK(BM_Upload)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_Download(benchmark::State& state) {
  Side& s = side();
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const fs::path destination = s.dir / "downloaded";
  const std::string argument = std::to_string(size) + "|" + destination.string();
  double relay_s = 0, bare_s = 0, disk_s = 0, early_s = 0;
  long growth = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(destination, ec);
    const long before = status_kib("VmRSS:", true);
    auto t0 = std::chrono::steady_clock::now();
    auto result = s.rt.block_on(client::relay_download_file(s.call(), {}, argument));
    const double took = seconds_since(t0);
    growth = std::max(growth, status_kib("VmHWM:") - before);
    if (!result || *result != size || fs::file_size(destination, ec) != size) {
      state.SkipWithError(("download relay: " + (result ? std::string("wrong size") : result.error())).c_str());
      return;
    }
    t0 = std::chrono::steady_clock::now();
    if (!bare_download(s, size)) {
      state.SkipWithError("bare download failed");
      return;
    }
    bare_s += seconds_since(t0);
    fs::remove(destination, ec);
    for (bool early : {false, true}) {
      t0 = std::chrono::steady_clock::now();
      const bool wrote = disk_write(s.dir / "disk-floor", size, early);
      (early ? early_s : disk_s) += seconds_since(t0);
      fs::remove(s.dir / "disk-floor", ec);
      if (!wrote) {
        state.SkipWithError("disk write failed");
        return;
      }
    }
    relay_s += took;
    state.SetIterationTime(took);
  }
  report(state, size, relay_s, bare_s, growth);
  const double mb = static_cast<double>(size) / 1e6 * static_cast<double>(state.iterations());
  state.counters["disk_MB_s"] = mb / disk_s;
  state.counters["disk_early_MB_s"] = mb / early_s;
  state.counters["relay_vs_disk"] = std::min(disk_s, early_s) / relay_s;
}
BENCHMARK(BM_Download)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// ---- sealing ----

constexpr size_t kSealBytes = size_t{256} << 20;

const std::vector<uint8_t>& plaintext() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kSealBytes);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    return b;
  }();
  return bytes;
}

// Base64 of the SubjectPublicKeyInfo of a fresh 2048-bit RSA key.
std::string public_key_base64() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  std::string b64 = korvan::text::base64_encode(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return b64;
}

void BM_VaultSeal(benchmark::State& state) {
  const auto& plain = plaintext();
  auto made = korvan::vault::StreamEncryptor::make(public_key_base64(), client::kVaultSegmentBytes).value();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    for (size_t at = 0; at < plain.size(); at += client::kVaultSegmentBytes) {
      const size_t n = std::min<size_t>(client::kVaultSegmentBytes, plain.size() - at);
      if (!made.encryptor.seal_into(std::span(plain.data() + at, n), false, out)) {
        state.SkipWithError("seal failed");
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}
BENCHMARK(BM_VaultSeal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_AesGcmFloor(benchmark::State& state) {
  const auto& plain = plaintext();
  uint8_t key[32], nonce[12] = {};
  RAND_bytes(key, sizeof key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  std::vector<uint8_t> out(client::kVaultSegmentBytes + 16);
  uint32_t counter = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < plain.size(); at += client::kVaultSegmentBytes) {
      const int n = static_cast<int>(std::min<size_t>(client::kVaultSegmentBytes, plain.size() - at));
      std::memcpy(nonce + 7, &counter, sizeof counter);
      ++counter;
      int len = 0, tail = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(ctx, out.data(), &len, plain.data() + at, n);
      EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n);
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}
BENCHMARK(BM_AesGcmFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // As the agent program does (its main), so that the memory figures are the agent's.
  mallopt(M_ARENA_MAX, 2);
  // The server's process is made before anything here starts gRPC.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  server_pid = ::fork();
  if (server_pid < 0) return 1;
  if (server_pid == 0) {
    ::close(fds[0]);
    serve(fds[1]);
  }
  ::close(fds[1]);
  if (::read(fds[0], &server_port, sizeof server_port) != sizeof server_port || server_port <= 0) {
    std::fprintf(stderr, "file relay bench: the server did not start\n");
    return 1;
  }
  ::close(fds[0]);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_side.reset();
  ::kill(server_pid, SIGKILL);
  ::waitpid(server_pid, nullptr, 0);
  return 0;
}

// korvan-service: the agent's background service with shortened timings, for tests that run
// the service as a child process against the development server.
//
//   korvan-service [--startup-pause-ms N] [--reconnect-ms FIRST LONGEST] [--connect-timeout-ms N]
//                  [--heartbeat-limit-ms N] [--flush-limit-ms N] [--flush-spacing-ms N]
//                  [--wait-step-ms N] [--flush-batch N]
//                  [--release-key HEX]... [--update-ca PEM-FILE] [--stage-binary PATH]
//
// --release-key trusts an Ed25519 key (its 32 bytes in hex) in place of the built-in release
// keys; --update-ca trusts only that CA for the update address; --stage-binary makes the update
// loop stage as a process running PATH would, never over this program.
//
// The configuration comes from the environment as for the agent itself. SIGINT asks for the
// orderly end; the exit status is 0 after it, 1 when the service returned an error.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "async/runtime.h"
#include "async/task.h"
#include "base/file.h"
#include "base/log.h"
#include "grpc/event_engine.h"
#include "grpc/lean_timers.h"
#include "service/interrupt.h"
#include "service/service.h"
#include "update/stage.h"

namespace {

bool number(const char* text, long& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && out >= 0;
}

bool key_from_hex(std::string_view text, std::array<uint8_t, 32>& out) {
  if (text.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvan;
  // gRPC as the agent's main sets it up.
  setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", 1);
  korvan::grpc::use_lean_event_engine();
  korvan::grpc::use_lean_timers();
  using std::chrono::milliseconds;
  ServiceSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long a = 0;
    long b = 0;
    std::array<uint8_t, 32> key{};
    auto next = [&](long& out) { return number(i + 1 < argc ? argv[++i] : nullptr, out); };
    if (arg == "--startup-pause-ms" && next(a)) {
      settings.startup_pause = milliseconds(a);
    } else if (arg == "--reconnect-ms" && next(a) && next(b)) {
      settings.first_reconnect_delay = milliseconds(a);
      settings.longest_reconnect_delay = milliseconds(b);
    } else if (arg == "--connect-timeout-ms" && next(a)) {
      settings.connect_timeout = milliseconds(a);
    } else if (arg == "--heartbeat-limit-ms" && next(a)) {
      settings.heartbeat_limit = milliseconds(a);
    } else if (arg == "--flush-limit-ms" && next(a)) {
      settings.flush_limit = milliseconds(a);
    } else if (arg == "--flush-spacing-ms" && next(a)) {
      settings.flush_spacing = milliseconds(a);
    } else if (arg == "--wait-step-ms" && next(a)) {
      settings.wait_step = milliseconds(a);
    } else if (arg == "--flush-batch" && next(a) && a > 0) {
      settings.flush_batch = static_cast<size_t>(a);
    } else if (arg == "--release-key" && i + 1 < argc && key_from_hex(argv[i + 1], key)) {
      ++i;
      if (!settings.update.release_keys) settings.update.release_keys.emplace();
      settings.update.release_keys->push_back(
          {"test-release-" + std::to_string(settings.update.release_keys->size() + 1), key});
    } else if (arg == "--update-ca" && i + 1 < argc) {
      auto pem = files::read(argv[++i], 1 << 20);
      if (!pem) {
        std::fprintf(stderr, "korvan-service: %s\n", pem.error().full().c_str());
        return 2;
      }
      settings.update.ca_pem = std::move(*pem);
    } else if (arg == "--stage-binary" && i + 1 < argc) {
      const std::filesystem::path binary = argv[++i];
      settings.update.layout_source = [binary](const std::filesystem::path& data_dir) {
        return update::stage::Layout::for_executable(binary, data_dir);
      };
    } else {
      std::fprintf(stderr, "korvan-service: bad argument %s\n", arg.c_str());
      return 2;
    }
  }

  log::Options log_options;
  log_options.color = false;
  log::setup(log_options);

  async::Runtime runtime;
  ShutdownFlag shutdown;
  spawn_interrupt_task(runtime.executor(), shutdown);
  Status status = runtime.block_on(run_agent(shutdown, settings));
  runtime.shutdown();
  std::cout << std::flush;
  if (!status) {
    std::cerr << status.error().report() << '\n';
    return 1;
  }
  return 0;
}

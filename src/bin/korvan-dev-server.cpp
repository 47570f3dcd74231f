// korvan-dev-server: a development management server on this computer. It answers the agent's
// registration, heartbeats and streams, logs what arrives, and sends each line typed on its
// standard input as a shell command to the connected agents. Lines beginning with ":" drive
// interactive terminals and screen sessions instead:
//
//   :open ID [TYPE]       open terminal ID (TYPE "bash" when not given) of 80 x 24
//   :type ID TEXT         type TEXT and Enter into terminal ID
//   :close ID             close terminal ID
//   :screen ID [control]  open screen session ID, with remote input when "control" is given
//   :click ID X Y         click at X, Y (fractions of the display) in screen session ID
//   :keys ID TEXT         type TEXT in screen session ID
//   :unscreen ID          end screen session ID
//
// Results are shown line by line (dev_server/console.h); a terminal's output as its text. While
// screen sessions are open, the frames received in each second are shown once a second.
//
//   korvan-dev-server [--tls] [--port N] [--host ADDRESS] [--cert-dir DIR]
//                     [--require-client-cert] [--heartbeat-interval SECONDS]
//
// With --tls it makes a CA, a server certificate and a shared client certificate pair at start
// and writes them to DIR (a fresh temporary directory when not given).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <chrono>
#include <map>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/log.h"
#include "build_config.h"
#include "base/text.h"
#include "dev_server/console.h"
#include "dev_server/dev_server.h"

namespace {

int usage(const char* message) {
  if (message) std::fprintf(stderr, "korvan-dev-server: %s\n", message);
  std::fprintf(stderr,
               "usage: korvan-dev-server [--tls] [--port N] [--host ADDRESS] [--cert-dir DIR]\n"
               "                         [--require-client-cert] [--heartbeat-interval SECONDS]\n");
  return 2;
}

bool parse_number(const char* text, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
  out = v;
  return true;
}

}  // namespace

// The development server keeps gRPC's own event engine and timer thread: it is a tool for
// developers and tests, and how often it wakes while idle does not matter.
int main(int argc, char** argv) {
  using namespace korvan;
  testing::DevServerOptions options;
  options.log_calls = true;
  std::string cert_dir;
  long interval = 30;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--require-client-cert") {
      options.require_client_certificate = true;
    } else if (arg == "--port") {
      const char* v = value();
      long port = 0;
      if (!v || !parse_number(v, 65535, port)) return usage("--port takes a number from 0 to 65535");
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--host") {
      const char* v = value();
      if (!v) return usage("--host takes an address");
      options.host = v;
    } else if (arg == "--cert-dir") {
      const char* v = value();
      if (!v) return usage("--cert-dir takes a directory");
      cert_dir = v;
    } else if (arg == "--heartbeat-interval") {
      const char* v = value();
      if (!v || !parse_number(v, 86400, interval)) return usage("--heartbeat-interval takes seconds");
    } else if (arg == "-h" || arg == "--help") {
      usage(nullptr);
      return 0;
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }

  log::Options log_options;
  log_options.color = isatty(STDOUT_FILENO) != 0;
  log::setup(log_options);

  // SIGINT and SIGTERM end the server; they are taken by sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = testing::DevServer::start(options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().report().c_str());
    return 1;
  }
  auto& dev = **server;
  {
    quillmar::RegisterResponse answer;
    answer.set_success(true);
    answer.set_message("registered");
    answer.set_heartbeat_interval_seconds(static_cast<int32_t>(interval));
    answer.set_tenant_id("dev-tenant");
    answer.set_enrolled(true);
    answer.set_agent_secret("dev-secret");
    dev.set_register_answer(answer);
    quillmar::HeartbeatResponse heartbeat;
    heartbeat.set_success(true);
    heartbeat.set_heartbeat_interval_seconds(static_cast<int32_t>(interval));
    dev.set_heartbeat_answer(heartbeat);
  }
  if (dev.tls()) {
    if (cert_dir.empty()) {
      char tmpl[] = "/tmp/korvan-dev-server-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
        std::perror("korvan-dev-server: making the certificate directory");
        return 1;
      }
      cert_dir = tmpl;
    }
    if (auto written = dev.pki()->write_to(cert_dir); !written) {
      std::fprintf(stderr, "%s\n", written.error().report().c_str());
      return 1;
    }
    spdlog::info("Test certificates in {} (ca.pem, server.pem, client.pem, client-key.pem); server name {}",
                 cert_dir, build::kTlsServerName);
  }
  spdlog::info("Development server listening on {}", dev.url());
  spdlog::info("Each line typed here is sent as a shell command to the connected agents; "
               ":open ID [TYPE], :type ID TEXT and :close ID drive a terminal, :screen ID [control], "
               ":click ID X Y, :keys ID TEXT and :unscreen ID a screen session");

  // Standard input is read on a thread of its own, which the process leaves behind at exit.
  std::thread([&dev] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::string complaint;
      const auto commands = testing::console::commands_for(line, text::unix_millis(std::chrono::system_clock::now()),
                                                           complaint);
      if (!commands) {
        std::fprintf(stderr, "korvan-dev-server: %s\n", complaint.c_str());
        continue;
      }
      for (const std::string& command : *commands) dev.push_command(testing::command(command));
    }
  }).detach();

  // The frame rate of each screen session, once a second while any is open. Stopped before the
  // server goes.
  std::jthread ticker([&dev](std::stop_token stop) {
    std::map<std::string, testing::FrameCount> before = dev.frame_counts();
    while (!stop.stop_requested()) {
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::map<std::string, testing::FrameCount> now = dev.frame_counts();
      if (dev.open_screen_streams() > 0) {
        for (const auto& [id, count] : now) {
          const testing::FrameCount& was = before[id];
          if (count.frames == was.frames) continue;
          spdlog::info("Screen {}: {} frames/s ({} whole), {} KiB/s", text::printable(id, 80), count.frames - was.frames,
                       count.keyframes - was.keyframes, (count.bytes - was.bytes) / 1024);
        }
      }
      before = std::move(now);
    }
  });

  int sig = 0;
  sigwait(&stop, &sig);
  spdlog::info("Stopping the development server");
  ticker.request_stop();
  ticker.join();
  server->reset();
  return 0;
}

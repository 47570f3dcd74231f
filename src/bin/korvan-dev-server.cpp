// korvan-dev-server: a development management server on this computer. It answers the agent's
// registration, heartbeats and streams, logs what arrives, and sends each line typed on its
// standard input as a shell command to the connected agents. Lines beginning with ":" drive
// interactive terminals instead:
//
//   :open ID [TYPE]    open terminal ID (TYPE "bash" when not given) of 80 x 24
//   :type ID TEXT      type TEXT and Enter into terminal ID
//   :close ID          close terminal ID
//
// The terminal's output arrives as "shell-ID" results, logged like every other result.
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
#include <thread>

#include <spdlog/spdlog.h>

#include "base/log.h"
#include "build_config.h"
#include "dev_server/dev_server.h"

namespace {

// The command text for a console line: a terminal marker for the ":" lines, the line itself
// otherwise. Empty for a ":" line that names nothing it knows (reported on standard error).
std::string console_command(const std::string& line) {
  if (line.empty() || line.front() != ':') return line;
  const size_t verb_end = line.find(' ');
  const std::string verb = line.substr(0, verb_end);
  std::string rest = verb_end == std::string::npos ? "" : line.substr(verb_end + 1);
  const size_t id_end = rest.find(' ');
  const std::string id = rest.substr(0, id_end);
  const std::string after = id_end == std::string::npos ? "" : rest.substr(id_end + 1);
  if (id.empty()) {
    std::fprintf(stderr, "korvan-dev-server: %s needs a terminal id\n", verb.c_str());
    return "";
  }
  if (verb == ":open") return "__QUILLMAR_SHELL_OPEN__|" + id + "|" + (after.empty() ? "bash" : after) + "|80|24";
  if (verb == ":type") return "__QUILLMAR_SHELL_INPUT__|" + id + "|" + after + "\n";
  if (verb == ":close") return "__QUILLMAR_SHELL_CLOSE__|" + id;
  std::fprintf(stderr, "korvan-dev-server: unknown console command %s (:open, :type, :close)\n", verb.c_str());
  return "";
}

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
               ":open ID [TYPE], :type ID TEXT and :close ID drive a terminal");

  // Standard input is read on a thread of its own, which the process leaves behind at exit.
  std::thread([&dev] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::string command = console_command(line);
      if (command.empty()) continue;
      dev.push_command(testing::command(command));
    }
  }).detach();

  int sig = 0;
  sigwait(&stop, &sig);
  spdlog::info("Stopping the development server");
  server->reset();
  return 0;
}

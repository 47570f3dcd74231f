// korvan-service: the agent's background service with shortened timings, for tests that run
// the service as a child process against the development server.
//
//   korvan-service [--startup-pause-ms N] [--reconnect-ms FIRST LONGEST] [--connect-timeout-ms N]
//                  [--heartbeat-limit-ms N] [--flush-limit-ms N] [--flush-spacing-ms N]
//                  [--wait-step-ms N] [--flush-batch N]
//
// The configuration comes from the environment as for the agent itself. SIGINT asks for the
// orderly end; the exit status is 0 after it, 1 when the service returned an error.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "base/log.h"
#include "service/interrupt.h"
#include "service/service.h"

namespace {

bool number(const char* text, long& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvan;
  using std::chrono::milliseconds;
  ServiceSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long a = 0;
    long b = 0;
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

// What the service tests share: the service test program beside the test program, its fast
// timing options, and a check on the order of its log lines.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvan::service_test {

inline const std::filesystem::path kService =
    std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvan-service";

// Heartbeats every 100 ms (an interval of 1 s made of 100 ms steps), reconnects within 200 ms.
inline const std::vector<std::string> kFast = {"--startup-pause-ms", "0",   "--reconnect-ms",     "50", "200",
                                               "--wait-step-ms",     "100", "--flush-spacing-ms", "0"};

// Whether the lines appear in `out` in this order.
inline bool in_order(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& line : lines) {
    at = out.find(line, at);
    if (at == std::string::npos) return false;
    at += line.size();
  }
  return true;
}

}  // namespace korvan::service_test

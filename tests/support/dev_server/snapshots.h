// The hostnames of metric snapshots, which tests use to number them and follow their order:
// those of a list, and those the development server received in heartbeats.
#pragma once

#include <string>
#include <vector>

#include "dev_server/dev_server.h"
#include "quillmar.pb.h"

namespace korvan::testing {

inline std::vector<std::string> hostnames(const std::vector<quillmar::SystemMetrics>& snapshots) {
  std::vector<std::string> out;
  for (const auto& s : snapshots) out.push_back(s.hostname());
  return out;
}

inline std::vector<std::string> received_hostnames(const DevServer& server) {
  std::vector<std::string> out;
  for (const auto& h : server.heartbeats()) out.push_back(h.message.metrics().hostname());
  return out;
}

}  // namespace korvan::testing

// A system-information facility whose figures the test sets. The test keeps a handle on the
// shared state and changes it between calls of the collector; the fake records every call.
//
//   auto fake = std::make_shared<metrics::testing::FakeSystem>();
//   fake->disks = {{"/", "apfs", 100, 40}};
//   metrics::collector::MetricsCollector collector(metrics::testing::make_fake(fake));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/system_info.h"

namespace korvan::metrics::testing {

struct FakeSystem {
  // What the next refresh reads.
  float cpu_usage = 0.0f;
  std::vector<float> cpu_usages;
  MemoryFigures memory;
  // The disks and interfaces present now. Listing copies them; refreshing updates listed
  // entries found here (by mount point or name) and leaves the others as they were.
  std::vector<Disk> disks;
  std::vector<NetInterface> interfaces;
  std::optional<std::string> host_name = "test-host";
  std::optional<std::string> os_name = "Darwin";
  std::optional<std::string> os_version = "14.5";
  uint64_t uptime = 0;

  // Every call, in order: "refresh_cpu", "refresh_memory", "list_disks", "refresh_disks",
  // "list_interfaces", "refresh_interfaces", "host_name", "os_name", "os_version", "uptime".
  std::vector<std::string> calls;
  // Called at the start of every refresh_cpu, outside any lock (a test holds a collection there).
  std::function<void()> on_refresh_cpu;
};

std::unique_ptr<SystemInfo> make_fake(std::shared_ptr<FakeSystem> state);

}  // namespace korvan::metrics::testing

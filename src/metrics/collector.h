// The service's sampler of the computer's health. The service builds one at start-up and keeps
// it for the life of the process; each heartbeat round calls collect(), which refreshes the
// figures and returns one SystemMetrics message.
//
// The disks and network interfaces are listed once, at creation: a disk mounted or an interface
// brought up later is never reported, and one that goes away keeps being reported with the last
// figures read for it. CPU usage is measured between consecutive calls (the first call: since
// creation). No process list is loaded. Not thread-safe: one owner.
//
//   metrics::collector::MetricsCollector collector;   // this machine
//   quillmar::SystemMetrics snapshot = collector.collect();   // with "quillmar.pb.h"
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metrics/system_info.h"

namespace quillmar {
class SystemMetrics;
}  // namespace quillmar

namespace korvan::metrics::collector {

class MetricsCollector {
 public:
  // Samples this machine. Never fails.
  MetricsCollector();
  // Samples `system`: creates the handle's first CPU reading (the facility's own), then lists
  // the disks, then the network interfaces.
  explicit MetricsCollector(std::unique_ptr<SystemInfo> system);
  ~MetricsCollector();
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  // Refreshes every figure and returns the snapshot. Never fails: absent texts are "unknown",
  // absent numbers are what the facility gives (0 when it has nothing).
  quillmar::SystemMetrics collect();

  // The same into a message kept by the caller: once the message and the facility are warm,
  // nothing is allocated.
  void collect_into(quillmar::SystemMetrics& out);

 private:
  std::unique_ptr<SystemInfo> system_;
  std::vector<Disk> disks_;
  // The disks' mount points and file-system types as text (invalid UTF-8 replaced), made once.
  std::vector<std::string> disk_mounts_;
  std::vector<std::string> disk_types_;
  std::vector<NetInterface> interfaces_;
};

}  // namespace korvan::metrics::collector

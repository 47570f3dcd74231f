// The system-information facility of this machine (Linux): processor times from /proc/stat,
// memory from /proc/meminfo, mounted disks from /proc/self/mounts with statvfs, interfaces from
// getifaddrs with their counters from /proc/net/dev, host name, kernel name, the distribution's
// version from os-release, and the boot-time clock for uptime.
//
// After the first round every refresh reuses its buffers: a warm facility does not allocate.
// The parsers below are pure and exposed for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/system_info.h"

namespace korvan::metrics::procfs {

// Processor times in clock ticks: all of them, and those spent not idle.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
  bool operator==(const CpuTimes&) const = default;
};

// Reads the "cpu" line into `overall` and the "cpuN" lines, in order, into `per_cpu` (whose
// capacity is reused). Idle time is idle plus iowait; guest time is already counted in user
// time and is not added again. False when there is no "cpu" line.
bool parse_stat(std::string_view text, CpuTimes& overall, std::vector<CpuTimes>& per_cpu);

// Usage in percent between two readings: busy ticks over all ticks, 0 when no tick passed or
// the counters went backwards.
float usage_between(CpuTimes before, CpuTimes after);

// MemTotal and MemAvailable (MemFree on kernels without it) of /proc/meminfo, in bytes; used is
// total minus available.
MemoryFigures parse_meminfo(std::string_view text);

// One interface's line of /proc/net/dev; nullopt for header lines and lines that do not parse.
struct NetDevLine {
  std::string_view name;
  uint64_t bytes_received = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t packets_sent = 0;
};
std::optional<NetDevLine> parse_net_dev_line(std::string_view line);

// Whether a mount is a disk: pseudo and memory file systems, network file systems (whose
// statvfs can hang) and the kernel's own trees (/proc, /sys, /dev, /run except /run/media) are
// not.
bool is_disk(std::string_view file_system, std::string_view mount_point);

// The VERSION_ID of an os-release file, without quotes; nullopt when absent or empty.
std::optional<std::string_view> os_release_version(std::string_view text);

}  // namespace korvan::metrics::procfs

// The system-information facility the metrics collector samples: processors, memory, mounted
// disks, network interfaces, host and operating-system names and uptime.
//
// One object plays the three parts the collector needs: the system handle (CPU and memory
// figures only, no process list), and the sources of the disk and interface lists, which the
// collector lists once and then only refreshes. The real facility for this machine is
// make_system_info() (system_info_impl.h); tests drive a fake.
//
// Not thread-safe: one owner (the service body's collector) calls it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::metrics {

struct MemoryFigures {
  uint64_t total = 0;      // bytes of physical memory
  uint64_t used = 0;       // bytes in use, as the facility counts them
  uint64_t available = 0;  // bytes available to new work
};

// One listed disk. The collector keeps the list; the facility refreshes it in place.
struct Disk {
  std::string mount_point;      // raw bytes, as the system names it
  std::string file_system;      // raw bytes
  uint64_t total_bytes = 0;     // as read when the disk was listed
  uint64_t available_bytes = 0; // as last refreshed
  uint64_t identity = 0;        // the facility's own mark of which file system this was
};

// One listed network interface with its running totals as the system counts them.
struct NetInterface {
  std::string name;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // Takes a new reading of every processor's times; usage figures then cover the time since the
  // previous reading (the facility takes its first one when it is made).
  virtual void refresh_cpu() = 0;
  // Overall usage in percent since the previous reading.
  virtual float cpu_usage() const = 0;
  // Usage of each logical processor in percent, in the facility's order. The view stays valid
  // until the next refresh_cpu.
  virtual std::span<const float> cpu_usages() const = 0;

  virtual void refresh_memory() = 0;
  virtual MemoryFigures memory() const = 0;

  // The mounted disks now. Called once, by the collector's creation.
  virtual std::vector<Disk> list_disks() = 0;
  // Refreshes the available space of each disk. A disk that is gone keeps its last figures.
  virtual void refresh_disks(std::span<Disk> disks) = 0;

  // The network interfaces now. Called once, by the collector's creation.
  virtual std::vector<NetInterface> list_interfaces() = 0;
  // Refreshes the counters of each interface. An interface that is gone keeps its last figures.
  virtual void refresh_interfaces(std::span<NetInterface> interfaces) = 0;

  // The texts, or nullopt when the system has none. A view stays valid until the next call of
  // the same function.
  virtual std::optional<std::string_view> host_name() = 0;
  virtual std::optional<std::string_view> os_name() = 0;
  virtual std::optional<std::string_view> os_version() = 0;
  // Whole seconds since the computer started (0 when unknown).
  virtual uint64_t uptime_seconds() = 0;
};

// The facility of this machine.
std::unique_ptr<SystemInfo> make_system_info();

}  // namespace korvan::metrics

#include "metrics/collector.h"

#include "base/text.h"
#include "quillmar.pb.h"

namespace korvan::metrics::collector {

namespace {

constexpr std::string_view kUnknown = "unknown";

// used ÷ total × 100 in 32-bit floating point; 0 for a total of 0.
float percent(uint64_t used, uint64_t total) {
  if (total == 0) return 0.0f;
  return static_cast<float>(used) / static_cast<float>(total) * 100.0f;
}

// The schema declares the agent's byte, packet and second counts as signed 64-bit fields; their
// values are never negative, and the two declarations put the same bytes on the wire.
int64_t wire(uint64_t value) { return static_cast<int64_t>(value); }

template <class Setter>
void set_text(std::optional<std::string_view> value, Setter set) {
  std::string_view v = value ? *value : kUnknown;
  set(v.data(), v.size());
}

// Makes `field` hold exactly `n` entries, reusing the ones it has.
template <class Repeated>
void resize(Repeated& field, int n) {
  while (field.size() > n) field.RemoveLast();
  while (field.size() < n) field.Add();
}

}  // namespace

MetricsCollector::MetricsCollector() : MetricsCollector(make_system_info()) {}

MetricsCollector::MetricsCollector(std::unique_ptr<SystemInfo> system) : system_(std::move(system)) {
  disks_ = system_->list_disks();
  for (const Disk& d : disks_) {
    disk_mounts_.push_back(text::lossy_utf8(d.mount_point));
    disk_types_.push_back(text::lossy_utf8(d.file_system));
  }
  interfaces_ = system_->list_interfaces();
}

MetricsCollector::~MetricsCollector() = default;

quillmar::SystemMetrics MetricsCollector::collect() {
  quillmar::SystemMetrics out;
  collect_into(out);
  return out;
}

void MetricsCollector::collect_into(quillmar::SystemMetrics& out) {
  system_->refresh_cpu();
  system_->refresh_memory();
  system_->refresh_disks(disks_);
  system_->refresh_interfaces(interfaces_);

  auto* cpu = out.mutable_cpu();
  std::span<const float> per_cpu = system_->cpu_usages();
  auto* usages = cpu->mutable_per_core_usage();
  usages->Clear();
  usages->Reserve(static_cast<int>(per_cpu.size()));
  for (float u : per_cpu) usages->AddAlreadyReserved(u);
  cpu->set_core_count(static_cast<uint32_t>(per_cpu.size()));
  cpu->set_usage_percent(system_->cpu_usage());

  MemoryFigures mem = system_->memory();
  auto* memory = out.mutable_memory();
  memory->set_total_bytes(wire(mem.total));
  memory->set_used_bytes(wire(mem.used));
  memory->set_available_bytes(wire(mem.available));

  auto* disks = out.mutable_disks();
  resize(*disks, static_cast<int>(disks_.size()));
  for (size_t i = 0; i < disks_.size(); ++i) {
    const Disk& d = disks_[i];
    auto* entry = disks->Mutable(static_cast<int>(i));
    uint64_t used = d.total_bytes > d.available_bytes ? d.total_bytes - d.available_bytes : 0;
    entry->set_mount_point(disk_mounts_[i]);
    entry->set_filesystem_type(disk_types_[i]);
    entry->set_total_bytes(wire(d.total_bytes));
    entry->set_used_bytes(wire(used));
    entry->set_available_bytes(wire(d.available_bytes));
    entry->set_usage_percent(percent(used, d.total_bytes));
  }

  auto* network = out.mutable_networks();
  resize(*network, static_cast<int>(interfaces_.size()));
  for (size_t i = 0; i < interfaces_.size(); ++i) {
    const NetInterface& n = interfaces_[i];
    auto* entry = network->Mutable(static_cast<int>(i));
    entry->set_interface_name(n.name);
    entry->set_bytes_sent(wire(n.bytes_sent));
    entry->set_bytes_received(wire(n.bytes_received));
    entry->set_packets_sent(wire(n.packets_sent));
    entry->set_packets_received(wire(n.packets_received));
  }

  set_text(system_->host_name(), [&](const char* p, size_t n) { out.set_hostname(p, n); });
  set_text(system_->os_name(), [&](const char* p, size_t n) { out.set_os_name(p, n); });
  set_text(system_->os_version(), [&](const char* p, size_t n) { out.set_os_version(p, n); });
  out.set_uptime_seconds(wire(system_->uptime_seconds()));

  memory->set_usage_percent(percent(mem.used, mem.total));
}

}  // namespace korvan::metrics::collector

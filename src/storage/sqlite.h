// The offline metrics buffer: SystemMetrics snapshots of heartbeats that failed while the agent
// was cut off from the server, kept in the SQLite file "metrics_buffer.db" in the data directory
// so that they survive restarts and are sent after the next registration.
//
//   auto buffer = storage::sqlite::MetricsBuffer::open(data_dir / "metrics_buffer.db", cap);
//   if (!buffer) { ... run without offline buffering ... }
//   buffer->buffer_metrics(snapshot);              // after a failed heartbeat
//   auto snapshots = buffer->drain_buffered();     // after a registration, oldest first
//
// Each snapshot is stored as the compact JSON object SerializableMetrics, stamped with the
// system time in whole seconds. After every addition the table is trimmed to the cap, the
// rows with the smallest timestamps going first. A drain deletes what it read before
// returning it, so a snapshot whose flush heartbeat fails is gone.
//
// Ownership and threads: one task owns the buffer and calls it sequentially; it holds the one
// SQLite connection (opened without SQLite's own mutex) and blocks that task while SQLite
// works. Errors carry SQLite's or the JSON reader's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

struct sqlite3;

namespace quillmar {
class SystemMetrics;
class DiskMetrics;
class NetworkMetrics;
}  // namespace quillmar

namespace korvan::storage::sqlite {

// One DiskMetrics, as JSON: "mount_point", "filesystem_type", "total_bytes", "used_bytes",
// "available_bytes", "usage_percent".
struct SerializableDisk {
  std::string mount_point;
  std::string filesystem_type;
  uint64_t total_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t available_bytes = 0;
  float usage_percent = 0;

  static SerializableDisk from_proto(const quillmar::DiskMetrics& d);
  void to_proto(quillmar::DiskMetrics& d) const;
  bool operator==(const SerializableDisk&) const = default;
};

// One NetworkMetrics, as JSON: "interface_name", "bytes_sent", "bytes_received",
// "packets_sent", "packets_received".
struct SerializableNetwork {
  std::string interface_name;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;

  static SerializableNetwork from_proto(const quillmar::NetworkMetrics& n);
  void to_proto(quillmar::NetworkMetrics& n) const;
  bool operator==(const SerializableNetwork&) const = default;
};

// The JSON twin of SystemMetrics: 13 keys in a fixed order, the CPU and memory parts flattened
// (zeros when the snapshot had none; both parts are present again after a round trip).
struct SerializableMetrics {
  float cpu_usage_percent = 0;
  uint32_t cpu_core_count = 0;
  std::vector<float> cpu_per_core_usage;
  uint64_t memory_total_bytes = 0;
  uint64_t memory_used_bytes = 0;
  uint64_t memory_available_bytes = 0;
  float memory_usage_percent = 0;
  std::vector<SerializableDisk> disks;
  std::vector<SerializableNetwork> networks;
  uint64_t uptime_seconds = 0;
  std::string hostname;
  std::string os_name;
  std::string os_version;

  static SerializableMetrics from_proto(const quillmar::SystemMetrics& m);
  void to_proto(quillmar::SystemMetrics& m) const;

  // Compact JSON, keys in declaration order. Floats are written in the shortest decimal form
  // that reads back to the same 32-bit value; a float that is not finite is written as null.
  std::string to_json() const;
  // The whole text must be one object (trailing white space allowed). Every key is required,
  // a key given twice is an error, other keys are ignored; null where a number belongs is an
  // error.
  static Result<SerializableMetrics> from_json(std::string_view text);

  bool operator==(const SerializableMetrics&) const = default;
};

class MetricsBuffer {
 public:
  // Opens (creating when missing) the database at `path`, read-write, and runs the schema
  // script (every statement IF NOT EXISTS, so an existing file keeps its rows). `max_buffered`
  // is the number of rows kept after each addition. Errors: opening fails, or the path holds a
  // zero byte (context "Failed to open SQLite database: {path quoted}"); the schema script
  // fails, for instance because the file is not a database (SQLite's error, no context).
  // Logs "Metrics buffer initialized at {path quoted} (max: {cap} entries)".
  // `clock` gives the timestamps (system time); it must outlive the buffer.
  static Result<MetricsBuffer> open(const std::filesystem::path& path, size_t max_buffered,
                                    Clock& clock = real_clock());

  MetricsBuffer(MetricsBuffer&& other) noexcept;
  MetricsBuffer& operator=(MetricsBuffer&& other) noexcept;
  ~MetricsBuffer();

  // Stores one snapshot, then trims the table to the cap. When the count or the trim fails
  // the new row stays and the error is returned.
  Status buffer_metrics(const quillmar::SystemMetrics& snapshot);
  // The number of rows held.
  Result<uint64_t> buffered_count();
  // Every buffered snapshot, oldest timestamp first, deleting the rows read. A row that does
  // not read back as SerializableMetrics is logged at ERROR, left out and deleted with the
  // rest. The deletion is all or nothing: on any failure the rows stay and nothing is
  // returned.
  Result<std::vector<quillmar::SystemMetrics>> drain_buffered();

  size_t max_buffered() const { return max_buffered_; }

 private:
  MetricsBuffer(sqlite3* db, size_t max_buffered, Clock& clock);

  sqlite3* db_ = nullptr;
  size_t max_buffered_ = 0;
  Clock* clock_ = nullptr;
};

}  // namespace korvan::storage::sqlite

// The offline metrics buffer: SystemMetrics snapshots of heartbeats that failed while the agent
// was cut off from the server, kept in the SQLite file "metrics_buffer.db" in the data directory
// so that they survive restarts and are sent after the next registration.
//
//   auto buffer = storage::sqlite::MetricsBuffer::open(data_dir / "metrics_buffer.db", cap);
//   if (!buffer) { ... run without offline buffering ... }
//   buffer->buffer_metrics(snapshot);              // after a failed heartbeat
//   auto snapshots = buffer->drain_buffered();     // after a registration, oldest first
//
//   // Or, so that nothing is lost when the sending stops half-way: read a batch, and delete
//   // each row only once the server has taken its snapshot.
//   for (const auto& row : *buffer->oldest(kFlushBatch)) {
//     if (row.snapshot && !send(*row.snapshot)) break;
//     buffer->remove(row.id);
//   }
//
// Each snapshot is stored as the compact JSON object SerializableMetrics, stamped with the
// system time in whole seconds. After every addition the table is trimmed to the cap, the
// rows with the smallest timestamps going first. A drain deletes what it read before
// returning it, so a snapshot whose flush heartbeat fails is gone; `oldest` and `remove` leave
// the deleting to the caller.
//
// A damaged file (SQLite reports it malformed or not a database) is never kept in use: it is
// moved to "{name}.damaged" beside it (one generation, kept for inspection), an empty buffer is
// started in its place, the loss is logged once at ERROR, and the operation that found the
// damage runs once more on the fresh file.
//
// Ownership and threads: one task owns the buffer and calls it sequentially; it holds the one
// SQLite connection (opened without SQLite's own mutex) and blocks that task while SQLite
// works. Errors carry SQLite's or the JSON reader's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "quillmar.pb.h"

struct sqlite3;

namespace quillmar {
class SystemMetrics;
class DiskMetrics;
class NetworkMetrics;
}  // namespace quillmar

namespace korvan::storage::sqlite {

// The SQLite result code (extended) an error of the buffer carries (Error::find).
struct SqliteCode {
  int code = 0;
};

// Whether `error` says the database file is damaged: SQLITE_CORRUPT or SQLITE_NOTADB.
bool is_damage(const Error& error);

// Where a damaged buffer file is moved: "{path}.damaged".
std::filesystem::path damaged_path(const std::filesystem::path& path);

// How many rows the service reads at a time when it sends the buffer.
inline constexpr size_t kFlushBatch = 500;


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

// One buffered row: its id, and its snapshot (none when the row does not read back; such a row
// is logged at ERROR and should be removed).
struct BufferedSnapshot {
  int64_t id = 0;
  std::optional<quillmar::SystemMetrics> snapshot;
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

  // At most `limit` rows, oldest timestamp first (rows of equal timestamps in the order they
  // were stored), without deleting anything.
  Result<std::vector<BufferedSnapshot>> oldest(size_t limit);
  // Deletes the row `id` (nothing when there is none).
  Status remove(int64_t id);

  size_t max_buffered() const { return max_buffered_; }

 private:
  MetricsBuffer(sqlite3* db, size_t max_buffered, Clock& clock);

  Status buffer_once(const quillmar::SystemMetrics& snapshot);
  Result<uint64_t> count_once();
  Result<std::vector<quillmar::SystemMetrics>> drain_once();
  Result<std::vector<BufferedSnapshot>> oldest_once(size_t limit);
  Status remove_once(int64_t id);
  template <class F>
  auto guarded(F op) -> decltype(op());
  // Sets the damaged file aside and opens a fresh one at the same path.
  Status recover(const Error& damage);
  static void log_set_aside(const std::filesystem::path& path, const Error& damage);

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  size_t max_buffered_ = 0;
  Clock* clock_ = nullptr;
};

}  // namespace korvan::storage::sqlite

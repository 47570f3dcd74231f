#include "storage/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "quillmar.pb.h"

namespace korvan::storage::sqlite {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS buffered_metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL,
    metrics_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_buffered_metrics_timestamp ON buffered_metrics(timestamp);
CREATE TABLE IF NOT EXISTS pending_transfers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    transfer_id TEXT UNIQUE NOT NULL,
    direction TEXT NOT NULL,
    file_path TEXT NOT NULL,
    remote_url TEXT NOT NULL,
    total_bytes INTEGER NOT NULL,
    transferred_bytes INTEGER NOT NULL DEFAULT 0,
    checksum TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_transfers_transfer_id ON pending_transfers(transfer_id);
)sql";

constexpr const char* kInsert =
    "INSERT INTO buffered_metrics (timestamp, metrics_json) VALUES (?1, ?2)";
constexpr const char* kCount = "SELECT COUNT(*) FROM buffered_metrics";
constexpr const char* kTrim =
    "DELETE FROM buffered_metrics WHERE id IN (\n"
    "    SELECT id FROM buffered_metrics ORDER BY timestamp ASC LIMIT ?1\n"
    ")";
constexpr const char* kSelectAll =
    "SELECT id, metrics_json FROM buffered_metrics ORDER BY timestamp ASC";
// Equal timestamps (several snapshots within one second) go in the order they were stored.
constexpr const char* kSelectOldest =
    "SELECT id, metrics_json FROM buffered_metrics ORDER BY timestamp ASC, id ASC LIMIT ?1";
constexpr const char* kDeleteOne = "DELETE FROM buffered_metrics WHERE id = ?1";

// A drain deletes what it read in statements of at most this many ids, so a large cap never
// runs into SQLite's limit on bound parameters (32766 by default, as low as 999 in old builds).
constexpr size_t kDeleteChunk = 500;

Error sqlite_error(sqlite3* db) { return Error::typed(SqliteCode{sqlite3_extended_errcode(db)}, sqlite3_errmsg(db)); }

// One prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(sqlite_error(db));
    }
    return Statement(db, stmt);
  }
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Status bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(sqlite_error(db_));
    return {};
  }
  Status bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
      return fail(sqlite_error(db_));
    }
    return {};
  }
  // True while a row is ready, false when done.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite_error(db_));
  }
  Status run() {
    auto r = step();
    if (!r) return fail(std::move(r.error()));
    return {};
  }
  int64_t column_int64(int i) { return sqlite3_column_int64(stmt_, i); }
  int column_type(int i) { return sqlite3_column_type(stmt_, i); }
  std::string column_text(int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return fail(Error::typed(SqliteCode{sqlite3_extended_errcode(db)}, std::move(text)));
  }
  return {};
}

Result<int64_t> count_rows(sqlite3* db) {
  KORVAN_TRY(auto stmt, Statement::prepare(db, kCount));
  KORVAN_TRY(bool row, stmt.step());
  if (!row) return fail("the row count gave no row");
  return stmt.column_int64(0);
}

// ---- JSON ---------------------------------------------------------------------------------------

// The shortest decimal text that reads back to `f` as a 32-bit float, held as the double that
// text denotes, so the JSON writer prints the same short digits. Not finite: null.
json::Value float_value(float f) {
  if (!std::isfinite(f)) return nullptr;
  std::string text = fmt::format("{}", f);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

float to_float(double d) {
  // Rounds to the nearest float like a narrowing conversion, but defined everywhere: past the
  // half-way point above the largest float the value is infinite, below it the largest float.
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = kMax + 0x1p103;  // half a float ulp above the largest float
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return std::numeric_limits<float>::lowest();
  return static_cast<float>(d);
}

template <class T>
std::optional<T> read_number(json::ObjectReader& r, std::string_view key) {
  if constexpr (std::is_same_v<T, float>) {
    auto d = r.required<double>(key);
    if (!d) return std::nullopt;
    return to_float(*d);
  } else {
    return r.required<T>(key);
  }
}

// A required member that must be an array.
const json::Value* required_array(json::ObjectReader& r, const json::Value& object,
                                  std::string_view key) {
  const json::Value* v = r.member(key);
  if (!r.ok()) return nullptr;
  if (v == nullptr) {
    if (object.contains(key)) {
      r.record(Error("invalid type: null, expected a sequence"));
    } else {
      r.record(Error(fmt::format("missing field `{}`", key)));
    }
    return nullptr;
  }
  if (!v->is_array()) {
    r.record(Error(fmt::format("invalid type: {}, expected a sequence", json::describe(*v))));
    return nullptr;
  }
  return v;
}

#define KORVAN_READ(reader, out, type, key)        \
  do {                                             \
    auto v_ = read_number<type>(reader, #key);     \
    if (v_) out.key = *v_;                         \
  } while (0)

std::optional<SerializableDisk> read_disk(const json::Document& doc, const json::Value& v,
                                          json::ObjectReader& outer) {
  json::ObjectReader r(doc, v);
  SerializableDisk d;
  if (auto s = r.required<std::string>("mount_point")) d.mount_point = std::move(*s);
  if (auto s = r.required<std::string>("filesystem_type")) d.filesystem_type = std::move(*s);
  KORVAN_READ(r, d, uint64_t, total_bytes);
  KORVAN_READ(r, d, uint64_t, used_bytes);
  KORVAN_READ(r, d, uint64_t, available_bytes);
  KORVAN_READ(r, d, float, usage_percent);
  if (auto st = r.finish(); !st) {
    outer.record(std::move(st.error()));
    return std::nullopt;
  }
  return d;
}

std::optional<SerializableNetwork> read_network(const json::Document& doc, const json::Value& v,
                                                json::ObjectReader& outer) {
  json::ObjectReader r(doc, v);
  SerializableNetwork n;
  if (auto s = r.required<std::string>("interface_name")) n.interface_name = std::move(*s);
  KORVAN_READ(r, n, uint64_t, bytes_sent);
  KORVAN_READ(r, n, uint64_t, bytes_received);
  KORVAN_READ(r, n, uint64_t, packets_sent);
  KORVAN_READ(r, n, uint64_t, packets_received);
  if (auto st = r.finish(); !st) {
    outer.record(std::move(st.error()));
    return std::nullopt;
  }
  return n;
}

}  // namespace

// ---- the JSON twins -----------------------------------------------------------------------------

// The server schema carries these counts as signed 64-bit integers and the JSON twin as
// unsigned ones; the conversions keep the bits, so a round trip is exact.
namespace {
uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }
int64_t i64(uint64_t v) { return static_cast<int64_t>(v); }
}  // namespace

SerializableDisk SerializableDisk::from_proto(const quillmar::DiskMetrics& d) {
  return SerializableDisk{d.mount_point(),           d.filesystem_type(),
                          u64(d.total_bytes()),      u64(d.used_bytes()),
                          u64(d.available_bytes()),  d.usage_percent()};
}

void SerializableDisk::to_proto(quillmar::DiskMetrics& d) const {
  d.set_mount_point(mount_point);
  d.set_filesystem_type(filesystem_type);
  d.set_total_bytes(i64(total_bytes));
  d.set_used_bytes(i64(used_bytes));
  d.set_available_bytes(i64(available_bytes));
  d.set_usage_percent(usage_percent);
}

SerializableNetwork SerializableNetwork::from_proto(const quillmar::NetworkMetrics& n) {
  return SerializableNetwork{n.interface_name(), u64(n.bytes_sent()), u64(n.bytes_received()),
                             u64(n.packets_sent()), u64(n.packets_received())};
}

void SerializableNetwork::to_proto(quillmar::NetworkMetrics& n) const {
  n.set_interface_name(interface_name);
  n.set_bytes_sent(i64(bytes_sent));
  n.set_bytes_received(i64(bytes_received));
  n.set_packets_sent(i64(packets_sent));
  n.set_packets_received(i64(packets_received));
}

SerializableMetrics SerializableMetrics::from_proto(const quillmar::SystemMetrics& m) {
  SerializableMetrics s;
  if (m.has_cpu()) {
    s.cpu_usage_percent = m.cpu().usage_percent();
    s.cpu_core_count = m.cpu().core_count();
    s.cpu_per_core_usage.assign(m.cpu().per_core_usage().begin(), m.cpu().per_core_usage().end());
  }
  if (m.has_memory()) {
    s.memory_total_bytes = u64(m.memory().total_bytes());
    s.memory_used_bytes = u64(m.memory().used_bytes());
    s.memory_available_bytes = u64(m.memory().available_bytes());
    s.memory_usage_percent = m.memory().usage_percent();
  }
  for (const auto& d : m.disks()) s.disks.push_back(SerializableDisk::from_proto(d));
  for (const auto& n : m.networks()) s.networks.push_back(SerializableNetwork::from_proto(n));
  s.uptime_seconds = u64(m.uptime_seconds());
  s.hostname = m.hostname();
  s.os_name = m.os_name();
  s.os_version = m.os_version();
  return s;
}

void SerializableMetrics::to_proto(quillmar::SystemMetrics& m) const {
  auto* cpu = m.mutable_cpu();
  cpu->set_usage_percent(cpu_usage_percent);
  cpu->set_core_count(cpu_core_count);
  cpu->mutable_per_core_usage()->Assign(cpu_per_core_usage.begin(), cpu_per_core_usage.end());
  auto* memory = m.mutable_memory();
  memory->set_total_bytes(i64(memory_total_bytes));
  memory->set_used_bytes(i64(memory_used_bytes));
  memory->set_available_bytes(i64(memory_available_bytes));
  memory->set_usage_percent(memory_usage_percent);
  m.clear_disks();
  for (const auto& d : disks) d.to_proto(*m.add_disks());
  m.clear_networks();
  for (const auto& n : networks) n.to_proto(*m.add_networks());
  m.set_uptime_seconds(i64(uptime_seconds));
  m.set_hostname(hostname);
  m.set_os_name(os_name);
  m.set_os_version(os_version);
}

std::string SerializableMetrics::to_json() const {
  json::Value j;
  j["cpu_usage_percent"] = float_value(cpu_usage_percent);
  j["cpu_core_count"] = cpu_core_count;
  json::Value per_core = json::Value::array();
  for (float f : cpu_per_core_usage) per_core.push_back(float_value(f));
  j["cpu_per_core_usage"] = std::move(per_core);
  j["memory_total_bytes"] = memory_total_bytes;
  j["memory_used_bytes"] = memory_used_bytes;
  j["memory_available_bytes"] = memory_available_bytes;
  j["memory_usage_percent"] = float_value(memory_usage_percent);
  json::Value disk_list = json::Value::array();
  for (const auto& d : disks) {
    json::Value o;
    o["mount_point"] = d.mount_point;
    o["filesystem_type"] = d.filesystem_type;
    o["total_bytes"] = d.total_bytes;
    o["used_bytes"] = d.used_bytes;
    o["available_bytes"] = d.available_bytes;
    o["usage_percent"] = float_value(d.usage_percent);
    disk_list.push_back(std::move(o));
  }
  j["disks"] = std::move(disk_list);
  json::Value network_list = json::Value::array();
  for (const auto& n : networks) {
    json::Value o;
    o["interface_name"] = n.interface_name;
    o["bytes_sent"] = n.bytes_sent;
    o["bytes_received"] = n.bytes_received;
    o["packets_sent"] = n.packets_sent;
    o["packets_received"] = n.packets_received;
    network_list.push_back(std::move(o));
  }
  j["networks"] = std::move(network_list);
  j["uptime_seconds"] = uptime_seconds;
  j["hostname"] = hostname;
  j["os_name"] = os_name;
  j["os_version"] = os_version;
  return j.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

Result<SerializableMetrics> SerializableMetrics::from_json(std::string_view text) {
  KORVAN_TRY(json::Document doc, json::parse(text));
  const json::Value& root = doc.root();
  json::ObjectReader r(doc, root);
  SerializableMetrics m;
  KORVAN_READ(r, m, float, cpu_usage_percent);
  KORVAN_READ(r, m, uint32_t, cpu_core_count);
  if (const json::Value* a = required_array(r, root, "cpu_per_core_usage")) {
    for (const auto& e : *a) {
      auto d = json::convert<double>(e);
      if (!d) {
        r.record(std::move(d.error()));
        break;
      }
      m.cpu_per_core_usage.push_back(to_float(*d));
    }
  }
  KORVAN_READ(r, m, uint64_t, memory_total_bytes);
  KORVAN_READ(r, m, uint64_t, memory_used_bytes);
  KORVAN_READ(r, m, uint64_t, memory_available_bytes);
  KORVAN_READ(r, m, float, memory_usage_percent);
  if (const json::Value* a = required_array(r, root, "disks")) {
    for (const auto& e : *a) {
      auto d = read_disk(doc, e, r);
      if (!d) break;
      m.disks.push_back(std::move(*d));
    }
  }
  if (const json::Value* a = required_array(r, root, "networks")) {
    for (const auto& e : *a) {
      auto n = read_network(doc, e, r);
      if (!n) break;
      m.networks.push_back(std::move(*n));
    }
  }
  KORVAN_READ(r, m, uint64_t, uptime_seconds);
  if (auto s = r.required<std::string>("hostname")) m.hostname = std::move(*s);
  if (auto s = r.required<std::string>("os_name")) m.os_name = std::move(*s);
  if (auto s = r.required<std::string>("os_version")) m.os_version = std::move(*s);
  KORVAN_TRY_STATUS(r.finish());
  return m;
}

#undef KORVAN_READ

// ---- the buffer ---------------------------------------------------------------------------------

MetricsBuffer::MetricsBuffer(sqlite3* db, size_t max_buffered, Clock& clock)
    : db_(db), max_buffered_(max_buffered), clock_(&clock) {}

MetricsBuffer::MetricsBuffer(MetricsBuffer&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      max_buffered_(other.max_buffered_),
      clock_(other.clock_) {}

MetricsBuffer& MetricsBuffer::operator=(MetricsBuffer&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    max_buffered_ = other.max_buffered_;
    clock_ = other.clock_;
  }
  return *this;
}

MetricsBuffer::~MetricsBuffer() { sqlite3_close_v2(db_); }

namespace {

// The file at `name` and the journals SQLite keeps beside it must be absent or regular files:
// SQLite would block on a FIFO for ever, and the agent often runs as root in a folder whose
// owner it does not choose. Links are left to SQLITE_OPEN_NOFOLLOW, which refuses any in the
// name and opens the journals without following one either.
Status check_not_special(const std::string& name) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string file = name + suffix;
    auto opened = files::open_regular(file, files::Links::refuse);
    if (!opened && !files::is_not_found(opened.error())) {
      return fail(std::move(opened.error()).context(fmt::format("refusing {}", text::debug_quoted(file))));
    }
  }
  return {};
}

// Opens the connection at `name` and runs the schema script; SQLite's errors as they come.
Result<sqlite3*> open_connection(const std::string& name, const std::string& open_context) {
  if (Status plain = check_not_special(name); !plain) return fail(std::move(plain.error()).context(open_context));
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error e = db ? sqlite_error(db) : Error("out of memory");
    sqlite3_close_v2(db);
    return fail(std::move(e).context(open_context));
  }
  // The buffer is written a row at a time and read a batch at a time, front to back: a small
  // page cache serves that as well as SQLite's 2 MiB default, which a long outage would fill and
  // the idle agent then keep.
  if (auto cache = exec(db, "PRAGMA cache_size = -256"); !cache) {
    sqlite3_close_v2(db);
    return fail(std::move(cache.error()));
  }
  // The script runs as one transaction: a new file costs one round of journal syncs instead of
  // one per statement, and is created with the whole schema or none of it. On a file that has
  // it already, nothing is written and nothing synced.
  Status schema = exec(db, "BEGIN");
  if (schema) schema = exec(db, kSchema);
  if (schema) schema = exec(db, "COMMIT");
  if (!schema) {
    if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
    sqlite3_close_v2(db);
    return fail(std::move(schema.error()));
  }
  return db;
}

// Moves the damaged database (and its rollback journal, which belongs to it) to the ".damaged"
// names beside it, replacing an earlier generation.
Status set_aside(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path damaged = damaged_path(path);
  std::filesystem::path journal = path;
  journal += "-journal";
  std::filesystem::path damaged_journal = damaged;
  damaged_journal += "-journal";
  std::filesystem::remove(damaged_journal, ec);
  std::filesystem::rename(path, damaged, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("moving {} aside", text::debug_quoted(path.string()))));
  if (std::filesystem::exists(journal, ec)) std::filesystem::rename(journal, damaged_journal, ec);
  return {};
}

}  // namespace

std::filesystem::path damaged_path(const std::filesystem::path& path) {
  std::filesystem::path damaged = path;
  damaged += ".damaged";
  return damaged;
}

bool is_damage(const Error& error) {
  const auto* code = error.find<SqliteCode>();
  if (code == nullptr) return false;
  const int primary = code->code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Result<MetricsBuffer> MetricsBuffer::open(const std::filesystem::path& path, size_t max_buffered,
                                          Clock& clock) {
  const std::string& name = path.native();
  const std::string open_context =
      fmt::format("Failed to open SQLite database: {}", text::debug_quoted(name));
  if (auto nul = name.find('\0'); nul != std::string::npos) {
    return fail(Error(fmt::format("the path holds a zero byte at position {}", nul))
                    .context(open_context));
  }
  auto db = open_connection(name, open_context);
  if (!db && is_damage(db.error())) {
    KORVAN_TRY_STATUS(set_aside(path));
    log_set_aside(path, db.error());
    db = open_connection(name, open_context);
  }
  if (!db) return fail(std::move(db.error()));
  MetricsBuffer buffer(*db, max_buffered, clock);
  buffer.path_ = path;
  spdlog::info("Metrics buffer initialized at {} (max: {} entries)", text::debug_quoted(name),
               max_buffered);
  return buffer;
}

void MetricsBuffer::log_set_aside(const std::filesystem::path& path, const Error& damage) {
  spdlog::error(
      "The metrics buffer {} is damaged ({}); the snapshots it held are lost. It was moved to {} and an empty "
      "buffer started",
      text::debug_quoted(path.string()), damage.message(), text::debug_quoted(damaged_path(path).string()));
}

Status MetricsBuffer::recover(const Error& damage) {
  sqlite3_close_v2(std::exchange(db_, nullptr));
  KORVAN_TRY_STATUS(set_aside(path_));
  log_set_aside(path_, damage);
  const std::string& name = path_.native();
  KORVAN_TRY(db_, open_connection(name, fmt::format("Failed to open SQLite database: {}", text::debug_quoted(name))));
  return {};
}

Status MetricsBuffer::buffer_once(const quillmar::SystemMetrics& snapshot) {
  const std::string json_text = SerializableMetrics::from_proto(snapshot).to_json();
  // Whole seconds, floored, so a clock before 1970 still orders correctly.
  const int64_t timestamp =
      std::chrono::floor<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count();

  {
    KORVAN_TRY(auto insert, Statement::prepare(db_, kInsert));
    KORVAN_TRY_STATUS(insert.bind(1, timestamp));
    KORVAN_TRY_STATUS(insert.bind(2, json_text));
    KORVAN_TRY_STATUS(insert.run());
  }
  spdlog::debug("Buffered metrics snapshot (timestamp: {})", timestamp);

  KORVAN_TRY(int64_t count, count_rows(db_));
  if (count > 0 && static_cast<uint64_t>(count) > max_buffered_) {
    const int64_t excess = count - static_cast<int64_t>(max_buffered_);
    KORVAN_TRY(auto trim, Statement::prepare(db_, kTrim));
    KORVAN_TRY_STATUS(trim.bind(1, excess));
    KORVAN_TRY_STATUS(trim.run());
    spdlog::debug("Removed {} old buffered metrics", excess);
  }
  return {};
}

Result<uint64_t> MetricsBuffer::count_once() {
  KORVAN_TRY(int64_t count, count_rows(db_));
  return static_cast<uint64_t>(count);
}

Result<std::vector<quillmar::SystemMetrics>> MetricsBuffer::drain_once() {
  std::vector<quillmar::SystemMetrics> snapshots;
  std::vector<int64_t> ids;
  {
    KORVAN_TRY(auto select, Statement::prepare(db_, kSelectAll));
    for (;;) {
      KORVAN_TRY(bool row, select.step());
      if (!row) break;
      const int64_t id = select.column_int64(0);
      if (select.column_type(1) != SQLITE_TEXT) {
        return failf("invalid column type at index 1 (metrics_json) of row {}: not text", id);
      }
      const std::string text = select.column_text(1);
      if (auto m = SerializableMetrics::from_json(text)) {
        m->to_proto(snapshots.emplace_back());
      } else {
        spdlog::error("Failed to deserialize buffered metrics: {}", m.error());
      }
      ids.push_back(id);
    }
  }

  if (!ids.empty()) {
    KORVAN_TRY_STATUS(exec(db_, "BEGIN"));
    auto delete_all = [&]() -> Status {
      for (size_t start = 0; start < ids.size(); start += kDeleteChunk) {
        const size_t n = std::min(kDeleteChunk, ids.size() - start);
        std::string sql = "DELETE FROM buffered_metrics WHERE id IN (";
        for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
        sql += ")";
        KORVAN_TRY(auto del, Statement::prepare(db_, sql));
        for (size_t i = 0; i < n; ++i) {
          KORVAN_TRY_STATUS(del.bind(static_cast<int>(i + 1), ids[start + i]));
        }
        KORVAN_TRY_STATUS(del.run());
      }
      return exec(db_, "COMMIT");
    };
    if (auto st = delete_all(); !st) {
      // Leaves every row in place for the next drain.
      if (!sqlite3_get_autocommit(db_)) (void)exec(db_, "ROLLBACK");
      return fail(std::move(st.error()));
    }
  }

  if (!snapshots.empty()) spdlog::info("Drained {} buffered metrics", snapshots.size());
  return snapshots;
}

Result<std::vector<BufferedSnapshot>> MetricsBuffer::oldest_once(size_t limit) {
  std::vector<BufferedSnapshot> rows;
  KORVAN_TRY(auto select, Statement::prepare(db_, kSelectOldest));
  KORVAN_TRY_STATUS(select.bind(1, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX))));
  for (;;) {
    KORVAN_TRY(bool row, select.step());
    if (!row) break;
    BufferedSnapshot& out = rows.emplace_back();
    out.id = select.column_int64(0);
    if (select.column_type(1) != SQLITE_TEXT) {
      spdlog::error("Failed to deserialize buffered metrics: row {} does not hold text", out.id);
      continue;
    }
    if (auto m = SerializableMetrics::from_json(select.column_text(1))) {
      m->to_proto(out.snapshot.emplace());
    } else {
      spdlog::error("Failed to deserialize buffered metrics: {}", m.error());
    }
  }
  return rows;
}

Status MetricsBuffer::remove_once(int64_t id) {
  KORVAN_TRY(auto del, Statement::prepare(db_, kDeleteOne));
  KORVAN_TRY_STATUS(del.bind(1, id));
  return del.run();
}

// Each operation runs once; when SQLite reports the file damaged, the file is set aside, a fresh
// buffer started, and the operation runs once more on it.
template <class F>
auto MetricsBuffer::guarded(F op) -> decltype(op()) {
  auto result = op();
  if (result || db_ == nullptr || !is_damage(result.error())) return result;
  if (auto recovered = recover(result.error()); !recovered) return fail(std::move(recovered.error()));
  return op();
}

Status MetricsBuffer::buffer_metrics(const quillmar::SystemMetrics& snapshot) {
  if (db_ == nullptr) return fail("the metrics buffer is closed");
  return guarded([&] { return buffer_once(snapshot); });
}

Result<uint64_t> MetricsBuffer::buffered_count() {
  if (db_ == nullptr) return fail("the metrics buffer is closed");
  return guarded([&] { return count_once(); });
}

Result<std::vector<quillmar::SystemMetrics>> MetricsBuffer::drain_buffered() {
  if (db_ == nullptr) return fail("the metrics buffer is closed");
  return guarded([&] { return drain_once(); });
}

Result<std::vector<BufferedSnapshot>> MetricsBuffer::oldest(size_t limit) {
  if (db_ == nullptr) return fail("the metrics buffer is closed");
  return guarded([&] { return oldest_once(limit); });
}

Status MetricsBuffer::remove(int64_t id) {
  if (db_ == nullptr) return fail("the metrics buffer is closed");
  return guarded([&] { return remove_once(id); });
}

}  // namespace korvan::storage::sqlite

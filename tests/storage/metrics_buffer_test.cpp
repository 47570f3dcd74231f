#include "storage/sqlite.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "quillmar.pb.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/privilege/as_user.h"

namespace korvan::storage::sqlite {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using korvan::testing::TempDir;

quillmar::SystemMetrics snapshot(uint64_t uptime) {
  quillmar::SystemMetrics m;
  auto* cpu = m.mutable_cpu();
  cpu->set_usage_percent(12.5f);
  cpu->set_core_count(8);
  for (float f : {0.1f, 99.9f, 3.3333333f}) cpu->add_per_core_usage(f);
  auto* mem = m.mutable_memory();
  mem->set_total_bytes(17179869184ull);
  mem->set_used_bytes(8589934592ull);
  mem->set_available_bytes(8589934592ull);
  mem->set_usage_percent(50.0f);
  auto* d = m.add_disks();
  d->set_mount_point("/");
  d->set_filesystem_type("apfs");
  d->set_total_bytes(500'000'000'000ull);
  d->set_used_bytes(-1);  // below the twin's unsigned range: kept bit for bit
  d->set_available_bytes(1);
  d->set_usage_percent(0.7f);
  auto* n = m.add_networks();
  n->set_interface_name("en0");
  n->set_bytes_sent(1);
  n->set_bytes_received(2);
  n->set_packets_sent(3);
  n->set_packets_received(4);
  m.set_uptime_seconds(uptime);
  m.set_hostname("host \"ä\"");
  m.set_os_name("macOS");
  m.set_os_version("14.5");
  return m;
}

// A second connection, the way another program (or an earlier run) would see the file.
class Raw {
 public:
  explicit Raw(const fs::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db_), SQLITE_OK); }
  ~Raw() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  int64_t scalar(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    int64_t v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
  }
  // Inserts `n` rows with timestamps first, first+1, ... in one transaction, each a valid
  // snapshot whose uptime is its timestamp.
  void seed(int n, int64_t first) {
    exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      int64_t ts = first + i;
      auto text = SerializableMetrics::from_proto(snapshot(ts)).to_json();
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db_,
                         "INSERT INTO buffered_metrics (timestamp, metrics_json) VALUES (?1, ?2)",
                         -1, &s, nullptr);
      sqlite3_bind_int64(s, 1, ts);
      sqlite3_bind_text(s, 2, text.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
      sqlite3_finalize(s);
    }
    exec("COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<uint64_t> uptimes(const std::vector<quillmar::SystemMetrics>& list) {
  std::vector<uint64_t> out;
  for (const auto& m : list) out.push_back(m.uptime_seconds());
  return out;
}

class MetricsBufferTest : public ::testing::Test {
 protected:
  // 2027-01-15T08:00:00Z
  ManualClock clock{ManualClock::SystemPoint(std::chrono::seconds(1'800'000'000))};
  TempDir dir;
  fs::path db = dir.path() / "metrics_buffer.db";

  MetricsBuffer open(size_t cap) {
    auto b = MetricsBuffer::open(db, cap, clock);
    if (!b) ADD_FAILURE() << fmt::format("{:#}", b.error());
    return std::move(*b);
  }
};

// ---- opening ------------------------------------------------------------------------------------

TEST_F(MetricsBufferTest, OpeningCreatesTheFileWithItsSchemaAndLogs) {
  log::Capture capture;
  auto buffer = open(1000);
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(buffer.buffered_count(), 0u);
  EXPECT_TRUE(capture.contains(
      "INFO", fmt::format("Metrics buffer initialized at \"{}\" (max: 1000 entries)", db.string())));
  Raw raw(db);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('buffered_metrics', "
                       "'idx_buffered_metrics_timestamp', 'pending_transfers', "
                       "'idx_pending_transfers_transfer_id')"),
            4);
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t damage_lines(const log::Capture& capture) {
  size_t n = 0;
  for (const auto& line : capture.lines()) {
    if (line.level == "ERROR" && line.message.find("is damaged") != std::string::npos) ++n;
  }
  return n;
}

// A file that is not a database is kept aside, untouched, and an empty buffer takes its place.
TEST_F(MetricsBufferTest, AGarbageFileIsSetAsideAndAFreshBufferStarted) {
  const std::string garbage(4096, 'g');
  std::ofstream(db) << garbage;
  log::Capture capture;
  auto b = MetricsBuffer::open(db, 1000, clock);
  ASSERT_TRUE(b) << b.error().full();
  EXPECT_EQ(contents(damaged_path(db)), garbage);
  EXPECT_EQ(b->buffered_count(), 0u);
  ASSERT_TRUE(b->buffer_metrics(snapshot(1)));
  EXPECT_EQ(b->buffered_count(), 1u);
  EXPECT_EQ(damage_lines(capture), 1u);
  EXPECT_TRUE(capture.contains("ERROR", fmt::format("The metrics buffer \"{}\" is damaged (file is not a database); the "
                                                    "snapshots it held are lost. It was moved to \"{}\" and an empty "
                                                    "buffer started",
                                                    db.string(), damaged_path(db).string())));
}

// A file with a valid header whose pages are damaged opens (the schema page is whole) and then
// fails the first read as malformed: it is set aside once, the operation goes on with a fresh
// buffer, and every later operation works. A second damage replaces the one kept before.
TEST_F(MetricsBufferTest, DamagedPagesAreSetAsideOnceAndBufferingGoesOn) {
  for (int generation = 1; generation <= 2; ++generation) {
    {
      auto buffer = open(1000);
      for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(buffer.buffer_metrics(snapshot(i)));
    }
    {
      std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);  // page 1 (header and schema) stays whole
      const std::string noise(4096 * 8, '\x5a');
      f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    const std::string damaged = contents(db);
    log::Capture capture;
    auto b = MetricsBuffer::open(db, 1000, clock);
    ASSERT_TRUE(b) << b.error().full();
    auto rows = b->oldest(500);
    ASSERT_TRUE(rows) << rows.error().full();
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(contents(damaged_path(db)), damaged);
    ASSERT_TRUE(b->buffer_metrics(snapshot(42)));
    auto drained = b->drain_buffered();
    ASSERT_TRUE(drained) << drained.error().full();
    EXPECT_EQ(uptimes(*drained), (std::vector<uint64_t>{42}));
    EXPECT_EQ(damage_lines(capture), 1u) << generation;
  }
}

// ---- reading in batches ------------------------------------------------------------------------

// oldest() reads without deleting, oldest timestamp first and, within one second, in the order
// stored; remove() deletes exactly one row. Rows that do not read back come with no snapshot.
TEST_F(MetricsBufferTest, BatchesComeOldestFirstAndRowsGoOnlyWhenRemoved) {
  auto buffer = open(1000);
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(buffer.buffer_metrics(snapshot(i)));  // one second
  clock.set_system(clock.system_now() - 10s);
  ASSERT_TRUE(buffer.buffer_metrics(snapshot(0)));  // older than the rest
  {
    Raw raw(db);
    raw.exec("INSERT INTO buffered_metrics (timestamp, metrics_json) VALUES (1, '{}')");
  }

  auto first = buffer.oldest(3);
  ASSERT_TRUE(first) << first.error().full();
  ASSERT_EQ(first->size(), 3u);
  EXPECT_FALSE((*first)[0].snapshot.has_value());  // the row that does not read back
  EXPECT_EQ((*first)[1].snapshot->uptime_seconds(), 0u);
  EXPECT_EQ((*first)[2].snapshot->uptime_seconds(), 1u);
  EXPECT_EQ(buffer.buffered_count(), 7u);  // nothing deleted by reading

  ASSERT_TRUE(buffer.remove((*first)[0].id));
  ASSERT_TRUE(buffer.remove((*first)[1].id));
  ASSERT_TRUE(buffer.remove((*first)[1].id));  // gone already: nothing more happens
  auto rest = buffer.oldest(500);
  ASSERT_TRUE(rest);
  std::vector<uint64_t> order;
  for (const auto& row : *rest) order.push_back(row.snapshot->uptime_seconds());
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(MetricsBufferTest, PathsThatCannotBeOpenedCarryTheOpeningContext) {
  struct Case {
    fs::path path;
    std::string outer;
  };
  const fs::path missing_dir = dir.path() / "no" / "such" / "dir" / "metrics_buffer.db";
  const std::string with_nul = (dir.path() / "a").string() + std::string(1, '\0') + "b";
  const Case cases[] = {
      {missing_dir, fmt::format("Failed to open SQLite database: \"{}\"", missing_dir.string())},
      {fs::path(with_nul),
       fmt::format("Failed to open SQLite database: \"{}\\0b\"", (dir.path() / "a").string())},
      {dir.path(), fmt::format("Failed to open SQLite database: \"{}\"", dir.path().string())},
  };
  for (const auto& c : cases) {
    auto b = MetricsBuffer::open(c.path, 10, clock);
    ASSERT_FALSE(b) << c.path;
    EXPECT_EQ(b.error().message(), c.outer);
    EXPECT_GE(b.error().chain().size(), 2u);
  }
}

// Root opening the buffer in a data folder another account owns: a link planted at the file's
// name or at its journal's is not followed (nothing is made where it points), and a FIFO is not
// waited on; the open fails with its context instead.
TEST_F(MetricsBufferTest, PlantedLinksAndFifosAreNeitherFollowedNorWaitedOn) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests run as root";
  const auto user = korvan::testing::account("nobody");
  TempDir top(0755);
  const fs::path data = top / "data";
  const fs::path target = top / "target.db";
  struct Case {
    std::string name;
    std::string planted;  // the name in the data folder
    bool fifo;
  };
  const Case cases[] = {
      {"link as the file", "metrics_buffer.db", false},
      {"link as the journal", "metrics_buffer.db-journal", false},
      {"FIFO as the file", "metrics_buffer.db", true},
      {"FIFO as the journal", "metrics_buffer.db-journal", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::remove(target);
    fs::create_directory(data);
    ASSERT_EQ(::chown(data.c_str(), user.uid, user.gid), 0);
    const fs::path plant = data / c.planted;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(plant.c_str(), 0666), 0);
    } else {
      fs::create_symlink(target, plant);
    }
    const fs::path file = data / "metrics_buffer.db";
    auto b = MetricsBuffer::open(file, 10, clock);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), fmt::format("Failed to open SQLite database: \"{}\"", file.string()));
    EXPECT_FALSE(fs::exists(target));
  }
  // A link anywhere on the way is refused too.
  fs::remove_all(data);
  fs::create_directory(top / "real");
  fs::create_directory_symlink(top / "real", data);
  auto linked = MetricsBuffer::open(data / "metrics_buffer.db", 10, clock);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(fs::is_empty(top / "real"));
}

// ---- the cap ------------------------------------------------------------------------------------

TEST_F(MetricsBufferTest, ACapOfZeroKeepsNothing) {
  auto buffer = open(0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(buffer.buffer_metrics(snapshot(i)));
    EXPECT_EQ(buffer.buffered_count(), 0u);
  }
  EXPECT_EQ(buffer.drain_buffered()->size(), 0u);
}

TEST_F(MetricsBufferTest, OneOverTheCapRemovesExactlyTheOldestRow) {
  {
    auto buffer = open(1000);
  }
  Raw(db).seed(1000, 1'700'000'000);  // uptimes equal their timestamps
  auto buffer = open(1000);
  ASSERT_TRUE(buffer.buffer_metrics(snapshot(42)));
  EXPECT_EQ(buffer.buffered_count(), 1000u);
  Raw raw(db);
  EXPECT_EQ(raw.scalar("SELECT MIN(timestamp) FROM buffered_metrics"), 1'700'000'001);
  EXPECT_EQ(raw.scalar("SELECT MAX(timestamp) FROM buffered_metrics"), 1'800'000'000);
}

TEST_F(MetricsBufferTest, ACapLoweredAfterReopeningTrimsAtTheNextAddition) {
  {
    auto buffer = open(1000);
  }
  Raw(db).seed(500, 1'700'000'000);
  auto buffer = open(10);
  EXPECT_EQ(buffer.buffered_count(), 500u);  // nothing happens until an addition
  ASSERT_TRUE(buffer.buffer_metrics(snapshot(7)));
  EXPECT_EQ(buffer.buffered_count(), 10u);
  auto drained = buffer.drain_buffered();
  ASSERT_TRUE(drained);
  std::vector<uint64_t> expected;
  for (int i = 491; i < 500; ++i) expected.push_back(1'700'000'000 + i);
  expected.push_back(7);
  EXPECT_EQ(uptimes(*drained), expected);
}

TEST_F(MetricsBufferTest, AClockSetBackMakesNewerSnapshotsSortFirst) {
  auto buffer = open(2);
  ASSERT_TRUE(buffer.buffer_metrics(snapshot(1)));
  clock.set_system(clock.system_now() - 3600s);
  ASSERT_TRUE(buffer.buffer_metrics(snapshot(2)));
  clock.set_system(ManualClock::SystemPoint(-90s));  // before 1970
  ASSERT_TRUE(buffer.buffer_metrics(snapshot(3)));  // trimmed at once: it is the oldest
  EXPECT_EQ(Raw(db).scalar("SELECT COUNT(*) FROM buffered_metrics WHERE timestamp < 0"), 0);
  clock.set_system(ManualClock::SystemPoint(1'800'000'100s));
  ASSERT_TRUE(buffer.buffer_metrics(snapshot(4)));  // trims snapshot 2 (an hour "older")
  EXPECT_EQ(uptimes(*buffer.drain_buffered()), (std::vector<uint64_t>{1, 4}));
}

// ---- draining -----------------------------------------------------------------------------------

TEST_F(MetricsBufferTest, SnapshotsSurviveReopeningAndRoundTripExactly) {
  std::vector<quillmar::SystemMetrics> stored;
  {
    auto buffer = open(1000);
    for (uint64_t i = 1; i <= 3; ++i) {
      stored.push_back(snapshot(i));
      ASSERT_TRUE(buffer.buffer_metrics(stored.back()));
      clock.advance(1s);
    }
  }
  log::Capture capture;
  auto buffer = open(1000);
  EXPECT_EQ(buffer.buffered_count(), 3u);
  auto drained = buffer.drain_buffered();
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*drained)[i].SerializeAsString(), stored[i].SerializeAsString())
        << (*drained)[i].DebugString();
  }
  EXPECT_TRUE(capture.contains("INFO", "Drained 3 buffered metrics"));
  EXPECT_EQ(buffer.buffered_count(), 0u);

  capture.clear();
  auto again = buffer.drain_buffered();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(capture.count("Drained 0 buffered metrics"), 0u);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(MetricsBufferTest, MissingCpuAndMemoryPartsComeBackAsZeros) {
  auto buffer = open(10);
  quillmar::SystemMetrics bare;
  bare.set_hostname("h");
  ASSERT_TRUE(buffer.buffer_metrics(bare));
  auto drained = buffer.drain_buffered();
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->size(), 1u);
  const auto& m = (*drained)[0];
  EXPECT_TRUE(m.has_cpu());
  EXPECT_TRUE(m.has_memory());
  EXPECT_EQ(m.cpu().core_count(), 0u);
  EXPECT_EQ(m.memory().total_bytes(), 0u);
  EXPECT_EQ(m.hostname(), "h");
}

TEST_F(MetricsBufferTest, RowsThatDoNotReadBackAreLoggedLeftOutAndDeleted) {
  auto buffer = open(1000);
  ASSERT_TRUE(buffer.buffer_metrics(snapshot(1)));
  std::string good = SerializableMetrics::from_proto(snapshot(2)).to_json();
  std::string null_float = good;
  null_float.replace(null_float.find("\"cpu_usage_percent\":12.5"), 24, "\"cpu_usage_percent\":null");
  Raw raw(db);
  for (const std::string& bad : {std::string("{}"), std::string("not json"), null_float,
                                 good + " trailing", good + " \n\t"}) {
    std::string escaped;
    for (char c : bad) escaped += c == '\'' ? std::string("''") : std::string(1, c);
    raw.exec("INSERT INTO buffered_metrics (timestamp, metrics_json) VALUES (1900000000, '" +
             escaped + "')");
  }
  log::Capture capture;
  auto drained = buffer.drain_buffered();
  ASSERT_TRUE(drained);
  EXPECT_EQ(uptimes(*drained), (std::vector<uint64_t>{1, 2}));  // trailing white space is fine
  size_t errors = 0;
  for (const auto& line : capture.lines()) {
    if (line.level == "ERROR") {
      ++errors;
      EXPECT_TRUE(line.message.starts_with("Failed to deserialize buffered metrics: "))
          << line.message;
    }
  }
  EXPECT_EQ(errors, 4u);
  EXPECT_TRUE(capture.contains("ERROR", "Failed to deserialize buffered metrics: missing field "
                                        "`cpu_usage_percent`"));
  EXPECT_TRUE(capture.contains("INFO", "Drained 2 buffered metrics"));
  EXPECT_EQ(buffer.buffered_count(), 0u);
}

TEST_F(MetricsBufferTest, ADrainLargerThanOneDeleteStatementTakesEveryRow) {
  {
    auto buffer = open(5000);
  }
  Raw(db).seed(1201, 1'700'000'000);
  auto buffer = open(5000);
  auto drained = buffer.drain_buffered();
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->size(), 1201u);
  EXPECT_EQ(drained->front().uptime_seconds(), 1'700'000'000u);
  EXPECT_EQ(drained->back().uptime_seconds(), 1'700'001'200u);
  EXPECT_EQ(buffer.buffered_count(), 0u);
}

TEST_F(MetricsBufferTest, AFailedDeleteLeavesEveryRowAndReturnsNothing) {
  {
    auto buffer = open(5000);
  }
  Raw raw(db);
  raw.seed(1201, 1'700'000'000);
  // Refuses the deletion of the very last row, which falls in the third delete statement.
  raw.exec(
      "CREATE TRIGGER keep BEFORE DELETE ON buffered_metrics WHEN old.timestamp = 1700001200 "
      "BEGIN SELECT RAISE(ABORT, 'kept by the test'); END");
  auto buffer = open(5000);
  auto drained = buffer.drain_buffered();
  ASSERT_FALSE(drained);
  EXPECT_EQ(fmt::format("{:#}", drained.error()), "kept by the test");
  EXPECT_EQ(buffer.buffered_count(), 1201u);

  raw.exec("DROP TRIGGER keep");
  drained = buffer.drain_buffered();
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->size(), 1201u);
  // The buffer still works after the failed transaction.
  ASSERT_TRUE(buffer.buffer_metrics(snapshot(9)));
  EXPECT_EQ(buffer.buffered_count(), 1u);
}

TEST_F(MetricsBufferTest, ARowThatIsNotTextEndsTheDrainWithoutDeleting) {
  auto buffer = open(10);
  ASSERT_TRUE(buffer.buffer_metrics(snapshot(1)));
  Raw(db).exec("INSERT INTO buffered_metrics (timestamp, metrics_json) VALUES (5, x'7b7d')");
  auto drained = buffer.drain_buffered();
  ASSERT_FALSE(drained);
  EXPECT_EQ(buffer.buffered_count(), 2u);
}

TEST_F(MetricsBufferTest, AFailedInsertBuffersNothing) {
  auto buffer = open(10);
  Raw(db).exec(
      "CREATE TRIGGER no_insert BEFORE INSERT ON buffered_metrics BEGIN SELECT RAISE(ABORT, "
      "'full'); END");
  auto st = buffer.buffer_metrics(snapshot(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "full");
  EXPECT_EQ(buffer.buffered_count(), 0u);
}

// ---- the JSON twin ------------------------------------------------------------------------------

TEST(SerializableMetrics, WritesThirteenKeysCompactInOrderWithShortestFloats) {
  auto m = snapshot(3600);
  m.mutable_disks(0)->set_used_bytes(7);
  EXPECT_EQ(
      SerializableMetrics::from_proto(m).to_json(),
      R"({"cpu_usage_percent":12.5,"cpu_core_count":8,"cpu_per_core_usage":[0.1,99.9,3.3333333],)"
      R"("memory_total_bytes":17179869184,"memory_used_bytes":8589934592,)"
      R"("memory_available_bytes":8589934592,"memory_usage_percent":50.0,)"
      R"("disks":[{"mount_point":"/","filesystem_type":"apfs","total_bytes":500000000000,)"
      R"("used_bytes":7,"available_bytes":1,"usage_percent":0.7}],)"
      R"("networks":[{"interface_name":"en0","bytes_sent":1,"bytes_received":2,)"
      R"("packets_sent":3,"packets_received":4}],"uptime_seconds":3600,)"
      R"("hostname":"host \"ä\"","os_name":"macOS","os_version":"14.5"})");
}

TEST(SerializableMetrics, FloatsRoundTripBitForBit) {
  const float values[] = {0.0f, -0.0f, 1e-45f, 1.17549435e-38f, 3.4028235e38f, 0.1f,
                          16777217.0f, 123.456f, -7.25f};
  for (float f : values) {
    SerializableMetrics s;
    s.cpu_usage_percent = f;
    s.cpu_per_core_usage = {f, f};
    auto back = SerializableMetrics::from_json(s.to_json());
    ASSERT_TRUE(back) << s.to_json();
    EXPECT_EQ(std::bit_cast<uint32_t>(back->cpu_usage_percent), std::bit_cast<uint32_t>(f))
        << s.to_json();
    EXPECT_EQ(back->cpu_per_core_usage, s.cpu_per_core_usage);
  }
}

TEST(SerializableMetrics, NumbersBeyondTheFloatRangeReadAsTheNearestFloatOrInfinity) {
  struct Case {
    const char* text;
    float expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.4028235677973362e38", std::numeric_limits<float>::max()},  // just under half-way
      {"3.4028235677973366e38", inf},                               // half-way: to even
      {"1e39", inf},
      {"-1e39", -inf},
      {"1e-50", 0.0f},
      {"7", 7.0f},
  };
  SerializableMetrics s;
  const std::string good = s.to_json();
  for (const auto& c : cases) {
    std::string j = good;
    j.replace(j.find("\"cpu_usage_percent\":0.0"), 23, std::string("\"cpu_usage_percent\":") + c.text);
    auto r = SerializableMetrics::from_json(j);
    ASSERT_TRUE(r) << j;
    EXPECT_EQ(r->cpu_usage_percent, c.expected) << c.text;
  }
}

TEST(SerializableMetrics, NonFiniteFloatsAreWrittenAsNullAndRefused) {
  for (float f : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    SerializableMetrics s;
    s.memory_usage_percent = f;
    std::string j = s.to_json();
    EXPECT_NE(j.find("\"memory_usage_percent\":null"), std::string::npos) << j;
    EXPECT_FALSE(SerializableMetrics::from_json(j));
  }
}

TEST(SerializableMetrics, ReadingRefusesMissingDuplicatedAndMistypedKeys) {
  const std::string good = SerializableMetrics::from_proto(snapshot(1)).to_json();
  auto without = [&](std::string key) {
    std::string j = good;
    size_t at = j.find("\"" + key + "\":");
    size_t end = j.find(",\"", at);
    j.erase(at, end - at + 1);
    return j;
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"as written", good, true},
      {"an unknown key", "{\"extra\":[1,{}]," + good.substr(1), true},
      {"an unknown key twice", "{\"extra\":1,\"extra\":2," + good.substr(1), true},
      {"hostname missing", without("hostname"), false},
      {"disks missing", without("disks"), false},
      {"a known key twice", "{\"os_name\":\"x\"," + good.substr(1), false},
      {"a disk key twice", std::string(good).replace(good.find("\"mount_point\""), 0,
                                                       "\"mount_point\":\"/x\","),
       false},
      {"a disk key missing", std::string(good).replace(good.find("\"filesystem_type\":\"apfs\","),
                                                       25, ""),
       false},
      {"disks null", std::string(good).replace(good.find("\"disks\":["), 9, "\"disks\":null,\"x\":["),
       false},
      {"core count negative", std::string(good).replace(good.find("\"cpu_core_count\":8"), 18,
                                                         "\"cpu_core_count\":-8"),
       false},
      {"core count over 32 bits",
       std::string(good).replace(good.find("\"cpu_core_count\":8"), 18,
                                 "\"cpu_core_count\":4294967296"),
       false},
      {"not an object", "[]", false},
      {"two values", good + good, false},
  };
  for (const auto& c : cases) {
    auto r = SerializableMetrics::from_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << c.text
                                   << (r ? "" : fmt::format(" -> {:#}", r.error()));
  }
}

}  // namespace
}  // namespace korvan::storage::sqlite

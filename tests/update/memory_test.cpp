#include "update/memory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "update/files.h"

namespace korvan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using update::memory::Entry;
using update::memory::Event;
using update::memory::Memory;
using update::release::Refusal;
using update::release::Version;
namespace mem = update::memory;

constexpr uint64_t kNow = 1'800'000'000;

std::string key_of(int n) { return fmt::format("{:064x}", n); }

Entry entry(uint64_t first_seen, std::string cls = "transient") {
  return Entry{"1.2.3", "io", std::move(cls), first_seen, first_seen + 3600, 1};
}

std::vector<std::string> event_texts(const Memory& m) {
  std::vector<std::string> out;
  for (const auto& e : m.events) out.push_back(e.event);
  return out;
}

struct MemoryFile : ::testing::Test {
  TempDir dir;
  std::filesystem::path path = dir / "update-memory.json";
  log::Capture capture;
  size_t warnings() const {
    size_t n = 0;
    for (const auto& line : capture.lines()) n += line.level == "WARN";
    return n;
  }
};

TEST_F(MemoryFile, LoadOfMissingOrEmptyObjectIsSilent) {
  EXPECT_EQ(Memory::load(path, kNow), Memory{});
  testing::write_file(path, "{}");
  EXPECT_EQ(Memory::load(path, kNow), Memory{});
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(MemoryFile, MalformedFilesLoadEmptyWithAWarningAndStayAsTheyAre) {
  const std::string k = key_of(1);
  // A file of one entry with these members.
  auto one_entry = [&](std::string_view members) {
    return fmt::format(R"({{"entries":{{"{}":{{{}}}}}}})", k, members);
  };
  const std::string common = R"("version":"1.2.3","code":"io","class":"transient")";
  std::vector<std::string> texts = {
      "",
      "{",
      "[]",
      one_entry(common + R"(,"first_seen":1,"next_try":0)"),
      R"({"events":[{"event":"x"}]})",
      R"({"events":[{"event":"x","sent":256}]})",
      R"({"events":[{"event":"x","sent":-1}]})",
      one_entry(common + R"(,"first_seen":1,"next_try":0,"attempts":4294967296)"),
      one_entry(common + R"(,"first_seen":-1,"next_try":0,"attempts":1)"),
      R"({"entries":{},"entries":{}})",
      one_entry(R"("version":"1",)" + common + R"(,"first_seen":1,"next_try":0,"attempts":1)"),
      R"({"events":[{"event":"x","sent":0,"sent":1}]})",
      R"({"events":{}})",
      R"({"entries":[]})",
      "{} x",
  };
  for (const auto& text : texts) {
    capture.clear();
    testing::write_file(path, text);
    EXPECT_EQ(Memory::load(path, kNow), Memory{}) << text;
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].level, "WARN");
    EXPECT_THAT(lines[0].message, HasSubstr("Ignoring the update memory " + path.string() + ": ")) << text;
    EXPECT_EQ(testing::read_file(path), text);
  }
  // The syntax error names where it is.
  testing::write_file(path, "{\n  \"entries\": ");
  capture.clear();
  (void)Memory::load(path, kNow);
  EXPECT_THAT(capture.messages().at(0), HasSubstr("line 2"));
  // A key named twice within "entries" keeps the later value; unknown members are ignored.
  const std::string earlier = "{" + common + R"(,"first_seen":1800000000,"next_try":0,"attempts":1})";
  const std::string later =
      R"({"version":"9.9.9","code":"io","class":"permanent","first_seen":1800000000,"next_try":0,"attempts":2,"x":[]})";
  testing::write_file(path, fmt::format(R"({{"other":1,"entries":{{"{}":{},"{}":{}}}}})", k, earlier, k, later));
  capture.clear();
  auto m = Memory::load(path, kNow);
  EXPECT_EQ(warnings(), 0u);
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries.at(k).version, "9.9.9");
}

TEST_F(MemoryFile, OversizedAndNonRegularFilesAreIgnored) {
  testing::write_file(path, "{}" + std::string(262144, ' '));
  EXPECT_EQ(Memory::load(path, kNow), Memory{});
  EXPECT_THAT(capture.messages().back(), HasSubstr("is larger than 262144 bytes"));
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(Memory::load(path, kNow), Memory{});  // returns: never waits for a writer
  EXPECT_EQ(warnings(), 2u);
}

TEST(MemoryPrune, Entries) {
  struct Case {
    std::string what;
    std::string key;
    Entry e;
    bool kept;
  } cases[] = {
      {"valid", key_of(1), entry(kNow), true},
      {"upper-case key", std::string(64, 'A'), entry(kNow), false},
      {"63 characters", std::string(63, 'a'), entry(kNow), false},
      {"65 characters", std::string(65, 'a'), entry(kNow), false},
      {"class Permanent", key_of(2), entry(kNow, "Permanent"), false},
      {"permanent", key_of(3), entry(kNow, "permanent"), true},
      {"age 2592000", key_of(4), entry(kNow - 2592000), true},
      {"age 2592001", key_of(5), entry(kNow - 2592001), false},
      {"future", key_of(6), entry(kNow + 100000000), true},
  };
  for (const auto& c : cases) {
    Memory m;
    m.entries[c.key] = c.e;
    m.prune(kNow);
    EXPECT_EQ(m.entries.size(), c.kept ? 1u : 0u) << c.what;
  }
}

TEST(MemoryPrune, SixtyFiveEntriesDropTheOldestAndOnATieTheFirstKey) {
  Memory m;
  for (int i = 0; i < 63; ++i) m.entries[key_of(100 + i)] = entry(kNow - 10);
  m.entries[key_of(7)] = entry(kNow - 500);  // tie on the smallest first_seen:
  m.entries[key_of(5)] = entry(kNow - 500);  // this key sorts first and goes
  m.prune(kNow);
  EXPECT_EQ(m.entries.size(), 64u);
  EXPECT_FALSE(m.entries.contains(key_of(5)));
  EXPECT_TRUE(m.entries.contains(key_of(7)));
}

TEST(MemoryPrune, Events) {
  Memory m;
  m.events = {{"sent-twice", 2}, {"", 0}, {"has/slash", 0}, {std::string(201, 'a'), 0}, {"ok:1.2.3", 1}};
  for (int i = 0; i < 17; ++i) m.events.push_back({fmt::format("e{}", i), 0});
  m.prune(kNow);
  ASSERT_EQ(m.events.size(), 16u);
  EXPECT_EQ(m.events.front().event, "e1");
  EXPECT_EQ(m.events.back().event, "e16");
}

TEST(MemoryRecord, BackOffSequences) {
  struct Case {
    bool fetching;
    std::vector<uint64_t> delays;
  } cases[] = {
      {false, {3600, 7200, 14400, 28800, 57600, 86400, 86400, 86400}},
      {true, {900, 1800, 3600, 7200, 14400, 21600, 21600}},
  };
  for (const auto& c : cases) {
    Memory m;
    uint64_t t = kNow;
    for (size_t i = 0; i < c.delays.size(); ++i) {
      t += 10;
      m.record(key_of(1), Version{1, 2, 3}, "io", true, c.fetching, t);
      const Entry& e = m.entries.at(key_of(1));
      EXPECT_EQ(e.next_try, t + c.delays[i]) << "refusal " << i + 1;
      EXPECT_EQ(e.attempts, i + 1);
      EXPECT_EQ(e.first_seen, kNow + 10);
      EXPECT_EQ(e.refusal_class, "transient");
    }
  }
  Memory m;
  m.entries[key_of(2)] = Entry{"1.0.0", "io", "transient", kNow, 0, 4294967295u};
  m.record(key_of(2), std::nullopt, "io", true, false, kNow);
  EXPECT_EQ(m.entries.at(key_of(2)).attempts, 4294967295u);
  EXPECT_EQ(m.entries.at(key_of(2)).next_try, kNow + 86400);
  EXPECT_EQ(m.entries.at(key_of(2)).version, "-");
  m.record(key_of(3), Version{1, 0, 0}, "io", true, false, UINT64_MAX - 5);  // no wrap past the end of time
  EXPECT_EQ(m.entries.at(key_of(3)).next_try, UINT64_MAX);
}

TEST(MemoryVerdict, TransientWindowAndPermanent) {
  Memory m;
  m.entries[key_of(1)] = Entry{"1.0.0", "io", "transient", kNow, kNow, 1};
  EXPECT_EQ(m.verdict(key_of(1), kNow), std::nullopt);
  m.entries[key_of(1)].next_try = kNow + 86400;
  EXPECT_EQ(m.verdict(key_of(1), kNow), "io");
  m.entries[key_of(1)].next_try = kNow + 86401;
  EXPECT_EQ(m.verdict(key_of(1), kNow), std::nullopt);
  EXPECT_EQ(m.verdict(key_of(9), kNow), std::nullopt);

  m.record(key_of(2), Version{1, 0, 0}, "bad-signature", false, false, kNow);
  EXPECT_EQ(m.entries.at(key_of(2)).next_try, 0u);
  EXPECT_EQ(m.verdict(key_of(2), kNow + 2592000), "bad-signature");
}

TEST(MemoryEvents, PushTable) {
  struct Case {
    std::string pushed;
    std::vector<std::string> held;
  } cases[] = {
      {std::string(250, 'x'), {std::string(200, 'x')}},
      {"promoted:1.2.3 (beta)", {"promoted:1.2.3__beta_"}},
      {"/ ()\xc3\xa9", {"_____"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Memory m;
    m.push_event(c.pushed);
    EXPECT_EQ(event_texts(m), c.held) << c.pushed;
  }
  Memory m;
  for (int i = 0; i < 17; ++i) m.push_event(fmt::format("e{}", i));
  EXPECT_EQ(m.events.size(), 16u);
  EXPECT_EQ(m.events.front().event, "e1");
  m.events[0].sent = 1;
  m.push_event("e1");  // a repeat moves to the newest place and counts again
  EXPECT_EQ(m.events.back(), (Event{"e1", 0}));
  EXPECT_EQ(m.events.front().event, "e2");
  EXPECT_EQ(m.events.size(), 16u);
  EXPECT_EQ(mem::refused_event(std::nullopt, "no-statement"), "refused:-:no-statement");
  EXPECT_EQ(mem::refused_event(Version{0, 1, 130}, "sha-mismatch"), "refused:0.1.130:sha-mismatch");
}

TEST_F(MemoryFile, SavedFileIsExactAndUnchangedMemoryIsNotRewritten) {
  Memory m;
  ASSERT_TRUE(m.save(path));
  EXPECT_EQ(testing::read_file(path), "{\n  \"entries\": {},\n  \"events\": []\n}");
  m.entries[key_of(2)] = Entry{"1.2.3", "io", "transient", 5, 3605, 1};
  m.entries[key_of(1)] = Entry{"-", "bad-signature", "permanent", 7, 0, 2};
  m.events = {{"refused:-:bad-signature", 1}};
  ASSERT_TRUE(m.save(path));
  EXPECT_EQ(testing::read_file(path), fmt::format(R"({{
  "entries": {{
    "{}": {{
      "version": "-",
      "code": "bad-signature",
      "class": "permanent",
      "first_seen": 7,
      "next_try": 0,
      "attempts": 2
    }},
    "{}": {{
      "version": "1.2.3",
      "code": "io",
      "class": "transient",
      "first_seen": 5,
      "next_try": 3605,
      "attempts": 1
    }}
  }},
  "events": [
    {{
      "event": "refused:-:bad-signature",
      "sent": 1
    }}
  ]
}})",
                                                  key_of(1), key_of(2)));
  EXPECT_EQ(testing::mode_of(path), 0600);
  EXPECT_EQ(Memory::load(path, 10), m);

  // Acknowledging a text no longer held changes nothing, so the file is not touched.
  struct stat before = testing::lstat_of(path);
  mem::update(path, 10, [](Memory& mm) { mm.acknowledge("promoted:9.9.9"); });
  struct stat after = testing::lstat_of(path);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  // Acknowledged a second time, the event goes.
  int got = mem::update(path, 10, [](Memory& mm) {
    mm.acknowledge("refused:-:bad-signature");
    return 42;
  });
  EXPECT_EQ(got, 42);
  EXPECT_TRUE(Memory::load(path, 10).events.empty());
  EXPECT_NE(testing::lstat_of(path).st_ino, before.st_ino);
}

TEST_F(MemoryFile, UnwritableMemoryIsLoggedAndTheChangeLost) {
  std::filesystem::create_directories(path);  // a directory where the file belongs
  mem::update(path, kNow, [](Memory& m) { m.push_event("x"); });
  EXPECT_THAT(capture.messages(), ::testing::Contains(HasSubstr("Could not write the update memory " + path.string())));
  EXPECT_FALSE(std::filesystem::exists(update::files::part_path(path)));
}

TEST(MemoryRemember, ClassAndEvent) {
  TempDir dir;
  ManualClock clock;
  uint64_t now = mem::seconds_now(clock);
  mem::remember(clock, dir.path(), Version{1, 2, 3}, key_of(1), Refusal(Refusal::ShaMismatch, "x"), true);
  mem::remember(clock, dir.path(), Version{1, 2, 4}, key_of(2), Refusal(Refusal::ShaMismatch, "x"), false);
  mem::remember(clock, dir.path(), std::nullopt, key_of(3), Refusal(Refusal::NoStatement), false);
  auto m = Memory::load(dir / "update-memory.json", now);
  EXPECT_EQ(m.entries.at(key_of(1)).refusal_class, "transient");
  EXPECT_EQ(m.entries.at(key_of(1)).next_try, now + 900);
  EXPECT_EQ(m.entries.at(key_of(2)).refusal_class, "permanent");
  EXPECT_EQ(m.entries.at(key_of(3)).refusal_class, "transient");
  EXPECT_EQ(m.entries.at(key_of(3)).next_try, now + 3600);
  EXPECT_THAT(event_texts(m), ElementsAre("refused:1.2.3:sha-mismatch", "refused:1.2.4:sha-mismatch",
                                          "refused:-:no-statement"));
}

TEST(MemoryRemember, TwoThreadsNeverLoseEachOthersChanges) {
  TempDir dir;
  ManualClock clock;
  auto run = [&](int key) {
    for (int i = 0; i < 200; ++i) {
      mem::remember(clock, dir.path(), Version{1, 0, 0}, key_of(key), Refusal(Refusal::Io, "x"), false);
    }
  };
  std::thread a(run, 1), b(run, 2);
  a.join();
  b.join();
  auto m = Memory::load(dir / "update-memory.json", mem::seconds_now(clock));
  EXPECT_EQ(m.entries.at(key_of(1)).attempts, 200u);
  EXPECT_EQ(m.entries.at(key_of(2)).attempts, 200u);
}

TEST(MemoryMarker, AwaitingPromotion) {
  TempDir dir;
  const uint64_t mtime = kNow - 1000;
  auto write_marker = [&](std::string_view text) {
    testing::write_file(dir / "update-staged", text);
    struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "update-staged").c_str(), times, 0), 0);
  };
  write_marker("staged 1.2.4 " + key_of(1) + "\n");
  Version running{1, 2, 3};
  EXPECT_TRUE(mem::awaiting_promotion(dir.path(), key_of(1), running, mtime + 599));
  EXPECT_FALSE(mem::awaiting_promotion(dir.path(), key_of(1), running, mtime + 600));
  EXPECT_FALSE(mem::awaiting_promotion(dir.path(), key_of(2), running, mtime + 1));
  EXPECT_FALSE(mem::awaiting_promotion(dir.path(), key_of(1), Version{1, 2, 4}, mtime + 1));
  EXPECT_TRUE(mem::awaiting_promotion(dir.path(), key_of(1), running, mtime - 50));  // future: age 0
  auto read = mem::read_marker(dir.path(), mtime + 42);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->age, 42u);

  write_marker("staged 1.2.4 " + key_of(1));
  EXPECT_TRUE(mem::read_marker(dir.path(), mtime).value().has_value());
  write_marker("garbage");
  EXPECT_FALSE(mem::awaiting_promotion(dir.path(), key_of(1), running, mtime + 1));
  EXPECT_FALSE(mem::read_marker(dir.path(), mtime));
  std::filesystem::remove(dir / "update-staged");
  EXPECT_EQ(mem::read_marker(dir.path(), mtime).value(), std::nullopt);
  std::filesystem::create_directory(dir / "update-staged");
  auto dir_marker = mem::read_marker(dir.path(), mtime);
  ASSERT_FALSE(dir_marker);
  EXPECT_EQ(dir_marker.error().code(), "malformed-record");
}

}  // namespace
}  // namespace korvan

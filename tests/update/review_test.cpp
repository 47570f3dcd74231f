#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "update/memory.h"

namespace korvan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using update::memory::Memory;
using update::release::Version;
namespace mem = update::memory;

const std::string kKey = std::string(64, 'b');
const std::string kOtherKey = std::string(64, 'c');
const Version kRunning{1, 2, 2};
const char* const kMissingLine =
    "Agent 1.2.5 was staged but never put in place; is the service's root step (--promote-update) running?";

struct Review : ::testing::Test {
  ManualClock clock;
  uint64_t now = mem::seconds_now(clock);
  TempDir pending;
  TempDir data;
  log::Capture capture;

  std::filesystem::path result_path() const { return pending / "promotion-result"; }
  std::filesystem::path marker_path() const { return data / "update-staged"; }
  std::filesystem::path memory_path() const { return data / "update-memory.json"; }

  void marker(std::string_view version, const std::string& key, int64_t age) {
    testing::write_file(marker_path(), fmt::format("staged {} {}\n", version, key));
    auto when = static_cast<time_t>(static_cast<int64_t>(now) - age);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, marker_path().c_str(), times, 0), 0);
  }
  void review() { mem::review_promotion(clock, pending.path(), data.path(), kRunning); }
  std::vector<log::Line> lines() const { return capture.lines(); }
  Memory memory() const { return Memory::load(memory_path(), now); }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : memory().events) out.push_back(e.event);
    return out;
  }
};

TEST_F(Review, NothingToReviewDoesNothing) {
  review();
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(memory_path()));
}

TEST_F(Review, ResultThatIsNotAnOutcomeIsLoggedRemovedAndNotRecorded) {
  struct Case {
    std::string bytes;
    std::string logged;
  } cases[] = {
      {"installed 1.2.3\n", "malformed-record: promotion-result: not a promoted or refused line"},
      {"promoted 1.2.3 " + std::string(4096, 'x'),
       fmt::format("malformed-record: {} is larger than 4096 bytes", (pending / "promotion-result").string())},
  };
  for (const auto& c : cases) {
    capture.clear();
    testing::write_file(result_path(), c.bytes);
    review();
    EXPECT_THAT(lines(), ElementsAre(log::Line{"WARN", "Ignoring the root step's result: " + c.logged}));
    EXPECT_FALSE(std::filesystem::exists(result_path()));
    EXPECT_FALSE(std::filesystem::exists(memory_path()));
  }
}

TEST_F(Review, ResultThatCannotBeRemovedIsSaidSo) {
  std::filesystem::create_directory(result_path());
  review();
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "Ignoring the root step's result: malformed-record: Is a directory (os error 21)");
  EXPECT_EQ(got[1], (log::Line{"WARN", fmt::format("Could not remove {}: Is a directory (os error 21)",
                                                   result_path().string())}));
}

TEST_F(Review, PromotionAddsItsEventAndSettlesItsMarkerBeforeTheVersionRuns) {
  testing::write_file(result_path(), "promoted 1.2.3 " + kKey + " env-warning\n");
  marker("1.2.3", kKey, 5);
  review();
  EXPECT_THAT(lines(), ElementsAre(log::Line{"WARN",
                                             "The update's root step ran with a loader variable in its environment "
                                             "(LD_PRELOAD, DYLD_* or similar); see its own output"},
                                   log::Line{"INFO", "The root step put agent 1.2.3 in place"}));
  EXPECT_THAT(events(), ElementsAre("promoted:1.2.3"));
  EXPECT_TRUE(memory().entries.empty());
  EXPECT_FALSE(std::filesystem::exists(result_path()));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
}

TEST_F(Review, RefusalWithoutKeyAddsOnlyItsEvent) {
  testing::write_file(result_path(), "refused - candidate-timeout transient -\n");
  review();
  EXPECT_THAT(lines(), ElementsAre(log::Line{"WARN", "The root step refused agent -: candidate-timeout (transient)"}));
  EXPECT_THAT(events(), ElementsAre("refused:-:candidate-timeout"));
  EXPECT_TRUE(memory().entries.empty());
}

TEST_F(Review, RefusalWithKeyIsRecordedAndOtherVersionsMarkerKeepsItsOwnAge) {
  testing::write_file(result_path(), "refused 1.2.4 wrong-version-output permanent " + kKey + "\n");
  marker("1.2.5", kOtherKey, 599);
  review();
  EXPECT_THAT(lines(),
              ElementsAre(log::Line{"WARN", "The root step refused agent 1.2.4: wrong-version-output (permanent)"}));
  auto m = memory();
  ASSERT_TRUE(m.entries.contains(kKey));
  EXPECT_EQ(m.entries.at(kKey).refusal_class, "permanent");
  EXPECT_EQ(m.entries.at(kKey).next_try, 0u);
  EXPECT_EQ(m.verdict(kKey, now + 100000), "wrong-version-output");
  EXPECT_THAT(events(), ElementsAre("refused:1.2.4:wrong-version-output"));
  EXPECT_TRUE(std::filesystem::exists(marker_path()));

  testing::write_file(result_path(), "refused 1.2.4 io transient " + kKey + "\n");
  review();
  EXPECT_EQ(memory().entries.at(kKey).next_try, now + 7200);  // the key's second refusal
  EXPECT_EQ(memory().entries.at(kKey).attempts, 2u);
}

TEST_F(Review, MarkerAges) {
  struct Case {
    std::string what;
    std::string version;
    int64_t age;
    bool kept;
    bool missing;
  } cases[] = {
      {"running version, old", "1.2.2", 100000, false, false},
      {"older version, new", "1.0.0", 0, false, false},
      {"newer, 599 s", "1.2.5", 599, true, false},
      {"newer, in the future", "1.2.5", -3600, true, false},
      {"newer, 600 s", "1.2.5", 600, false, true},
  };
  for (const auto& c : cases) {
    capture.clear();
    std::filesystem::remove(memory_path());
    marker(c.version, kKey, c.age);
    review();
    EXPECT_EQ(std::filesystem::exists(marker_path()), c.kept) << c.what;
    if (!c.missing) {
      EXPECT_THAT(lines(), IsEmpty()) << c.what;
      EXPECT_FALSE(std::filesystem::exists(memory_path())) << c.what;
      continue;
    }
    EXPECT_THAT(lines(), ElementsAre(log::Line{"WARN", kMissingLine})) << c.what;
    auto m = memory();
    ASSERT_TRUE(m.entries.contains(kKey));
    EXPECT_EQ(m.entries.at(kKey).code, "promotion-missing");
    EXPECT_EQ(m.entries.at(kKey).next_try, now + 3600);
    EXPECT_EQ(m.verdict(kKey, now + 3599), "promotion-missing");
    EXPECT_EQ(m.verdict(kKey, now + 3600), std::nullopt);
    EXPECT_THAT(events(), ElementsAre("promotion-missing:1.2.5"));
  }
}

TEST_F(Review, UnwritableMemoryIsLoggedAndTheReviewGoesOn) {
  std::filesystem::create_directories(memory_path());  // a directory where the memory belongs
  testing::write_file(result_path(), "promoted 1.2.5 -\n");
  marker("1.2.5", kKey, 5);
  review();
  auto got = lines();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), (log::Line{"INFO", "The root step put agent 1.2.5 in place"}));
  EXPECT_EQ(got.back().level, "WARN");
  EXPECT_EQ(got.back().message,
            fmt::format("Could not write the update memory {}: Is a directory (os error 21)", memory_path().string()));
  EXPECT_FALSE(std::filesystem::exists(result_path()));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
}

TEST_F(Review, BadMarkerIsLoggedAndRemoved) {
  testing::write_file(marker_path(), "staged 1.2.5\n");
  review();
  EXPECT_THAT(lines(), ElementsAre(log::Line{
                           "WARN", "Ignoring the staged-update marker: malformed-record: update-staged: not `staged "
                                   "<version> <key>`"}));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  EXPECT_FALSE(std::filesystem::exists(memory_path()));
}

}  // namespace
}  // namespace korvan

#include "policy/watcher.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "base/clock.h"
#include "base/log.h"
#include "fs/temp_dir.h"

#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan::policy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string contents(const fs::path& p) {
  if (!fs::is_regular_file(p)) return "<none>";
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

HostPolicy sample() {
  HostPolicy p;
  p.screen = false;
  p.updated_at = 1765000000;
  p.updated_by = "root";
  return p;
}

// A store in a fresh directory, a runtime and a manual clock; tick() lets 2 s pass and returns
// once the watcher has checked the files and gone back to sleep.
class Watcher : public ::testing::Test {
 protected:
  void start(std::shared_ptr<PolicyStore> s) {
    store = std::move(s);
    handle = spawn_watcher(store, runtime.executor(), clock, [this](HostPolicy p) {
      std::lock_guard lock(mu);
      changes.push_back(std::move(p));
    });
    ASSERT_TRUE(clock.wait_for_deadlines(1));
  }
  void tick() {
    clock.advance(kWatchInterval);
    ASSERT_TRUE(clock.wait_for_deadlines(1));
  }
  size_t change_count() {
    std::lock_guard lock(mu);
    return changes.size();
  }
  std::string changed_line() const {
    return "The host policy files in " + dir.path().string() +
           " were changed outside Korvan; putting them back";
  }
  void TearDown() override {
    handle.abort();
    handle = async::JoinHandle<void>();  // the task's state must go before the runtime does
    runtime.shutdown();
  }

  testing::TempDir dir;
  ManualClock clock;
  async::Runtime runtime{async::Runtime::Options{.threads = 2}};
  std::shared_ptr<PolicyStore> store;
  async::JoinHandle<void> handle;
  std::mutex mu;
  std::vector<HostPolicy> changes;
};

TEST_F(Watcher, StaysQuietWithTheDefaultsAndNoFiles) {
  start(PolicyStore::open(dir.path()));
  log::Capture capture;
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_FALSE(fs::exists(dir / "policy.json"));
  EXPECT_FALSE(fs::exists(dir / "policy.seal"));
}

TEST_F(Watcher, PutsBackADeletedFileAtTheNextCheck) {
  start(PolicyStore::open(dir.path()));
  ASSERT_TRUE(store->set(sample()).has_value());
  ASSERT_EQ(change_count(), 1u);
  fs::remove(dir / "policy.json");

  log::Capture capture;
  clock.advance(1s);  // not yet time for a check
  EXPECT_EQ(contents(dir / "policy.json"), "<none>");
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line()}));
  EXPECT_EQ(contents(dir / "policy.json"), sample().pretty());
  EXPECT_EQ(contents(dir / "policy.seal"), sample().pretty());

  capture.clear();
  tick();  // everything matches now
  EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST_F(Watcher, AnEditedFileDoesNotChangeThePolicy) {
  start(PolicyStore::open(dir.path()));
  ASSERT_TRUE(store->set(sample()).has_value());
  HostPolicy edited = sample();
  edited.screen = true;
  put(dir / "policy.json", edited.pretty());

  log::Capture capture;
  tick();
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line()}));
  EXPECT_EQ(contents(dir / "policy.json"), sample().pretty());
  EXPECT_EQ(store->current(), sample());
  EXPECT_EQ(change_count(), 1u);  // only the set() above
}

TEST_F(Watcher, SealThatDiffersOnlyInItsNameIsRewrittenAfterStart) {
  HostPolicy seal = sample();
  seal.updated_by = "someone else";
  put(dir / "policy.json", sample().pretty());
  put(dir / "policy.seal", seal.pretty());
  start(PolicyStore::open(dir.path()));  // switches agree: nothing rewritten at start
  ASSERT_EQ(contents(dir / "policy.seal"), seal.pretty());

  log::Capture capture;
  tick();
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line()}));
  EXPECT_EQ(contents(dir / "policy.seal"), sample().pretty());
  EXPECT_EQ(contents(dir / "policy.json"), sample().pretty());
}

TEST_F(Watcher, DamagedFileWithoutSealIsRewrittenWithTheDefaults) {
  put(dir / "policy.json", "{ damaged");
  start(PolicyStore::open(dir.path()));
  ASSERT_EQ(contents(dir / "policy.json"), "{ damaged");

  log::Capture capture;
  tick();
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line()}));
  EXPECT_EQ(contents(dir / "policy.json"), HostPolicy{}.pretty());
  EXPECT_EQ(contents(dir / "policy.seal"), HostPolicy{}.pretty());
}

TEST_F(Watcher, DirectoryInPlaceOfTheFileWarnsAtEveryCheck) {
  start(PolicyStore::open(dir.path()));
  ASSERT_TRUE(store->set(sample()).has_value());
  fs::remove(dir / "policy.json");
  fs::create_directory(dir / "policy.json");

  log::Capture capture;
  tick();
  tick();
  const log::Line changed{"WARN", changed_line()};
  const log::Line failed{"WARN", "Could not put the host policy files back: replacing " +
                                     (dir / "policy.json").string() +
                                     ": Is a directory (os error 21)"};
  EXPECT_THAT(capture.lines(), ElementsAre(changed, failed, changed, failed));
}

}  // namespace
}  // namespace korvan::policy

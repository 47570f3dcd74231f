#include "policy/watcher.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "base/clock.h"
#include "base/log.h"
#include "support/async/eventually.h"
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

void put_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

HostPolicy screen_off() {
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
  // With the files as they should be: the first check, after which the watcher waits on the
  // files (and on the quiet check, its one deadline).
  void settle() {
    log::Capture capture;
    tick();
    ASSERT_THAT(capture.lines(), IsEmpty());
    ASSERT_EQ(clock.pending_deadlines(), 1u);
  }
  // After an outside change: the watcher has seen it once a second deadline is pending (the
  // check kWatchInterval later, raced with the quiet check). Lets that time pass and returns
  // once the check that puts the files back has warned and the watcher sleeps again (the
  // quiet check's deadline may still be pending for a moment after the first one fired, so
  // the deadline count alone cannot tell).
  void advance_to_put_back(log::Capture& capture) {
    clock.advance(kWatchInterval);
    ASSERT_TRUE(testing::eventually([&] { return !capture.lines().empty(); }));
    ASSERT_TRUE(clock.wait_for_deadlines(1));
  }
  void expect_put_back_after_interval(const fs::path& changed, const std::string& wrong) {
    ASSERT_TRUE(clock.wait_for_deadlines(2));
    log::Capture capture;
    clock.advance(kWatchInterval - 1s);  // not yet time for the check
    EXPECT_EQ(contents(changed), wrong);
    clock.advance(1s);
    ASSERT_TRUE(testing::eventually([&] { return !capture.lines().empty(); }));
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line()}));
    EXPECT_EQ(contents(dir / "policy.json"), screen_off().pretty());
    EXPECT_EQ(contents(dir / "policy.seal"), screen_off().pretty());
  }
  size_t change_count() {
    std::lock_guard lock(mu);
    return changes.size();
  }
  std::string changed_line() const { return changed_line_in(dir.path()); }
  static std::string changed_line_in(const fs::path& where) {
    return "The host policy files in " + where.string() + " were changed outside Korvan; putting them back";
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
  ASSERT_TRUE(store->set(screen_off()).has_value());
  ASSERT_EQ(change_count(), 1u);
  fs::remove(dir / "policy.json");

  log::Capture capture;
  clock.advance(1s);  // not yet time for a check
  EXPECT_EQ(contents(dir / "policy.json"), "<none>");
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line()}));
  EXPECT_EQ(contents(dir / "policy.json"), screen_off().pretty());
  EXPECT_EQ(contents(dir / "policy.seal"), screen_off().pretty());

  capture.clear();
  tick();  // everything matches now
  EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST_F(Watcher, AnEditedFileDoesNotChangeThePolicy) {
  start(PolicyStore::open(dir.path()));
  ASSERT_TRUE(store->set(screen_off()).has_value());
  HostPolicy edited = screen_off();
  edited.screen = true;
  put_text(dir / "policy.json", edited.pretty());

  log::Capture capture;
  tick();
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line()}));
  EXPECT_EQ(contents(dir / "policy.json"), screen_off().pretty());
  EXPECT_EQ(store->current(), screen_off());
  EXPECT_EQ(change_count(), 1u);  // only the set() above
}

TEST_F(Watcher, SealThatDiffersOnlyInItsNameIsRewrittenAfterStart) {
  HostPolicy seal = screen_off();
  seal.updated_by = "someone else";
  put_text(dir / "policy.json", screen_off().pretty());
  put_text(dir / "policy.seal", seal.pretty());
  start(PolicyStore::open(dir.path()));  // switches agree: nothing rewritten at start
  ASSERT_EQ(contents(dir / "policy.seal"), seal.pretty());

  log::Capture capture;
  tick();
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line()}));
  EXPECT_EQ(contents(dir / "policy.seal"), screen_off().pretty());
  EXPECT_EQ(contents(dir / "policy.json"), screen_off().pretty());
}

TEST_F(Watcher, DamagedFileWithoutSealIsRewrittenWithTheDefaults) {
  put_text(dir / "policy.json", "{ damaged");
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
  ASSERT_TRUE(store->set(screen_off()).has_value());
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


// Outside changes made while the watcher waits on the files: each is seen without a timer and
// put back kWatchInterval later, and the watcher goes back to waiting.
struct OutsideChange {
  const char* name;
  const char* file;  // the file that ends up wrong
  std::function<void(const fs::path& dir)> make;
};

class WatcherEvents : public Watcher, public ::testing::WithParamInterface<OutsideChange> {};

TEST_P(WatcherEvents, AChangeSeenOnTheFilesIsPutBackOneIntervalLater) {
  start(PolicyStore::open(dir.path()));
  ASSERT_TRUE(store->set(screen_off()).has_value());
  // A second name for the file, made before the watcher last looked: writes through it are
  // seen on the file itself, not in the directory.
  ASSERT_EQ(::link((dir / "policy.json").c_str(), (dir / "elsewhere").c_str()), 0);
  settle();

  GetParam().make(dir.path());
  const fs::path changed = dir / GetParam().file;
  expect_put_back_after_interval(changed, contents(changed));

  log::Capture capture;
  tick();  // the check after a rewrite finds everything in order
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_EQ(clock.pending_deadlines(), 1u);

  // And it watches the files it wrote: the next change is seen too.
  fs::remove(dir / "policy.seal");
  expect_put_back_after_interval(dir / "policy.seal", "<none>");
}

HostPolicy edited() {
  HostPolicy p = screen_off();
  p.screen = true;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, WatcherEvents,
    ::testing::Values(
        OutsideChange{"JsonDeleted", "policy.json", [](const fs::path& d) { fs::remove(d / "policy.json"); }},
        OutsideChange{"SealDeleted", "policy.seal", [](const fs::path& d) { fs::remove(d / "policy.seal"); }},
        OutsideChange{"JsonEditedInPlace", "policy.json",
                      [](const fs::path& d) { put_text(d / "policy.json", edited().pretty()); }},
        OutsideChange{"SealTruncated", "policy.seal", [](const fs::path& d) { fs::resize_file(d / "policy.seal", 0); }},
        OutsideChange{"JsonReplacedByRename", "policy.json",
                      [](const fs::path& d) {
                        put_text(d / "new.json", edited().pretty());
                        fs::rename(d / "new.json", d / "policy.json");
                      }},
        OutsideChange{"SealMovedAway", "policy.seal",
                      [](const fs::path& d) { fs::rename(d / "policy.seal", d / "policy.seal.old"); }},
        OutsideChange{"JsonWrittenThroughAnotherName", "policy.json",
                      [](const fs::path& d) { put_text(d / "elsewhere", "{ damaged"); }},
        OutsideChange{"JsonReplacedByALink", "policy.json",
                      [](const fs::path& d) {
                        fs::remove(d / "policy.json");
                        fs::create_symlink(d / "policy.seal", d / "policy.json");
                      }}),
    [](const ::testing::TestParamInfo<OutsideChange>& info) { return std::string(info.param.name); });

// A data directory reached through a link that is pointed elsewhere: nothing the watches can
// see, so the quiet check finds it; after that the watches follow the path.
TEST_F(Watcher, TheQuietCheckFindsWhatTheWatchesCannotSee) {
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  fs::create_directory_symlink(dir / "a", dir / "data");
  start(PolicyStore::open(dir / "data"));
  ASSERT_TRUE(store->set(screen_off()).has_value());
  settle();

  fs::create_directory_symlink(dir / "b", dir / "data.new");
  fs::rename(dir / "data.new", dir / "data");
  ASSERT_EQ(contents(dir / "data" / "policy.json"), "<none>");

  log::Capture capture;
  clock.advance(kQuietCheckInterval - 1s);
  EXPECT_EQ(contents(dir / "data" / "policy.json"), "<none>");
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line_in(dir / "data")}));
  EXPECT_EQ(contents(dir / "b" / "policy.json"), screen_off().pretty());
  EXPECT_EQ(contents(dir / "b" / "policy.seal"), screen_off().pretty());

  tick();
  ASSERT_EQ(clock.pending_deadlines(), 1u);
  capture.clear();
  fs::remove(dir / "b" / "policy.json");
  ASSERT_TRUE(clock.wait_for_deadlines(2));
  advance_to_put_back(capture);
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line_in(dir / "data")}));
  EXPECT_EQ(contents(dir / "b" / "policy.json"), screen_off().pretty());
}

// Without a directory to watch the watcher checks at every interval; once the directory
// exists it waits on the files instead.
TEST_F(Watcher, ChecksOnATimerUntilTheDirectoryExists) {
  const fs::path data = dir / "data";
  start(PolicyStore::open(data));
  tick();
  tick();
  ASSERT_FALSE(fs::exists(data));

  fs::create_directory(data);
  put_text(data / "policy.json", "{ damaged");
  log::Capture capture;
  tick();  // no event could tell: the timer's check finds it
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line_in(data)}));
  EXPECT_EQ(contents(data / "policy.json"), HostPolicy{}.pretty());

  tick();  // in order now, and watched
  ASSERT_EQ(clock.pending_deadlines(), 1u);
  capture.clear();
  put_text(data / "policy.seal", "{ damaged");
  ASSERT_TRUE(clock.wait_for_deadlines(2));
  advance_to_put_back(capture);
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line_in(data)}));
  EXPECT_EQ(contents(data / "policy.seal"), HostPolicy{}.pretty());
}

// The quiet check comes however still the files are, and finds nothing to do.
TEST_F(Watcher, QuietFilesAreCheckedOnlyAtTheQuietInterval) {
  start(PolicyStore::open(dir.path()));
  ASSERT_TRUE(store->set(screen_off()).has_value());
  settle();
  // Other entries of the data directory come and go without a check.
  put_text(dir / "metrics.db-journal", "x");
  fs::remove(dir / "metrics.db-journal");
  log::Capture capture;
  clock.advance(kQuietCheckInterval);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_EQ(clock.pending_deadlines(), 1u);
}

}  // namespace
}  // namespace korvan::policy

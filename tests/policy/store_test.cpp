#include "policy/store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"

namespace korvan::policy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using korvan::testing::TempDir;

std::optional<std::string> slurp(const fs::path& p) {
  if (!fs::is_regular_file(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

HostPolicy sample() {
  HostPolicy p;
  p.screen = false;
  p.ask = true;
  p.updated_at = 1765000000;
  p.updated_by = "root";
  return p;
}

// ---- The stricter combination --------------------------------------------------------------

TEST(Stricter, EachSwitchTakesTheSettingThatGivesLess) {
  HostPolicy j;  // all at defaults: everything allowed, notice on
  HostPolicy s;
  s.remote_access = false;
  s.control = false;
  s.power = false;
  s.notice = false;
  s.ask = true;
  s.blank = true;
  HostPolicy got = stricter(j, s);
  EXPECT_FALSE(got.remote_access);
  EXPECT_TRUE(got.screen);
  EXPECT_FALSE(got.control);
  EXPECT_TRUE(got.commands);
  EXPECT_TRUE(got.files);
  EXPECT_FALSE(got.power);
  EXPECT_TRUE(got.notice);  // on in either
  EXPECT_TRUE(got.ask);
  EXPECT_FALSE(got.blank);  // blank is on only if on in both
  EXPECT_FALSE(got.lock_after);
  EXPECT_EQ(stricter(s, j), got);  // the switches do not depend on which file said what

  HostPolicy lock_on;
  lock_on.lock_after = true;
  EXPECT_TRUE(stricter(HostPolicy{}, lock_on).lock_after);
  HostPolicy both_blank;
  both_blank.blank = true;
  EXPECT_TRUE(stricter(both_blank, both_blank).blank);
}

TEST(Stricter, TimeAndNameFollowTheLaterChange) {
  struct Case {
    int64_t j_at;
    int64_t s_at;
    int64_t at;
    const char* by;
  };
  for (const Case& c : {Case{10, 20, 20, "seal"}, Case{20, 10, 20, "json"},
                        Case{15, 15, 15, "json"}, Case{-5, -3, -3, "seal"},
                        Case{-3, -5, -3, "json"}, Case{0, -1, 0, "json"}}) {
    HostPolicy j;
    j.updated_at = c.j_at;
    j.updated_by = "json";
    HostPolicy s;
    s.updated_at = c.s_at;
    s.updated_by = "seal";
    HostPolicy got = stricter(j, s);
    EXPECT_EQ(got.updated_at, c.at) << c.j_at << " " << c.s_at;
    EXPECT_EQ(got.updated_by, c.by) << c.j_at << " " << c.s_at;
  }
}

// ---- Reading one file ----------------------------------------------------------------------

TEST(PolicyStoreRead, FoundMissingAndUnreadable) {
  TempDir dir;
  const fs::path file = dir.path() / "policy.json";

  EXPECT_TRUE(PolicyStore::read(file).missing());
  EXPECT_TRUE(PolicyStore::read(dir.path() / "no" / "policy.json").missing());

  put(file, sample().pretty());
  OnDisk found = PolicyStore::read(file);
  ASSERT_TRUE(found.found());
  EXPECT_EQ(std::get<OnDisk::Found>(found.value).policy, sample());

  put(file, "{\"ask\":");
  OnDisk bad = PolicyStore::read(file);
  ASSERT_TRUE(bad.unreadable());
  const Error& parse_error = std::get<OnDisk::Unreadable>(bad.value).error;
  EXPECT_EQ(parse_error.message(), "parsing " + file.string());
  EXPECT_EQ(parse_error.chain().size(), 2u);

  fs::remove(file);
  fs::create_directory(file);
  OnDisk dir_read = PolicyStore::read(file);
  ASSERT_TRUE(dir_read.unreadable());
  EXPECT_EQ(fmt::format("{:#}", std::get<OnDisk::Unreadable>(dir_read.value).error),
            "reading " + file.string() + ": Is a directory (os error 21)");
}

// ---- Opening: the reconcile table ----------------------------------------------------------

// What a test puts where a policy file goes.
struct FileFixture {
  enum Kind { Absent, Text, Directory } kind = Absent;
  std::string text;
};
FileFixture absent() { return {}; }
FileFixture text(std::string t) { return {FileFixture::Text, std::move(t)}; }
FileFixture directory() { return {FileFixture::Directory, ""}; }

void lay(const fs::path& p, const FileFixture& f) {
  if (f.kind == FileFixture::Text) put(p, f.text);
  if (f.kind == FileFixture::Directory) fs::create_directory(p);
}

struct OpenCase {
  const char* name;
  FileFixture json;
  FileFixture seal;
  HostPolicy expected;
  bool rewritten;
  // The expected log lines, "{json}" standing for the path of policy.json and "{parse}" for
  // the whole chain of the error that reading policy.json gave.
  std::vector<log::Line> lines;
};

HostPolicy agreeing_json() {
  HostPolicy p = sample();
  p.updated_by = "from json";
  return p;
}
HostPolicy agreeing_seal() {
  HostPolicy p = sample();
  p.updated_by = "from seal";
  p.updated_at = 1765000999;
  return p;
}
HostPolicy open_json() {  // screen on, ask off
  HostPolicy p;
  p.updated_at = 100;
  p.updated_by = "alice";
  return p;
}
HostPolicy closed_seal() {  // screen off, ask on
  HostPolicy p;
  p.screen = false;
  p.ask = true;
  p.updated_at = 100;
  p.updated_by = "bob";
  return p;
}
HostPolicy combined() {
  HostPolicy p = closed_seal();
  p.updated_by = "alice";  // equal times keep the name from policy.json
  return p;
}
HostPolicy access_off() {
  HostPolicy p;
  p.remote_access = false;
  return p;
}

const std::string kDescribeSample =
    "Host policy: screen=false control=true commands=true files=true power=true notice=true "
    "ask=true blank=false lock_after=false";

std::vector<OpenCase> open_cases() {
  const std::string garbage = "{\"screen\": fals";
  return {
      {"both_agree", text(agreeing_json().pretty()), text(agreeing_seal().pretty()),
       agreeing_json(), false, {{"INFO", kDescribeSample}}},
      {"both_disagree", text(open_json().pretty()), text(closed_seal().pretty()), combined(),
       true,
       {{"WARN", "{json} and its sealed copy disagree; using the stricter setting of each switch"},
        {"INFO", kDescribeSample}}},
      {"seal_missing", text(sample().pretty()), absent(), sample(), true, {{"INFO", kDescribeSample}}},
      {"seal_damaged", text(sample().compact()), text(garbage), sample(), true,
       {{"INFO", kDescribeSample}}},
      {"json_damaged", text(garbage), text(sample().pretty()), sample(), true,
       {{"WARN", "Could not read {json}: {parse} - restoring it from the sealed copy"},
        {"INFO", kDescribeSample}}},
      {"json_missing", absent(), text(sample().pretty()), sample(), true,
       {{"WARN", "{json} is missing - restoring it from the sealed copy"}, {"INFO", kDescribeSample}}},
      {"json_damaged_seal_missing", text(garbage), absent(), HostPolicy{}, false,
       {{"WARN", "Could not read {json}: {parse} - using the defaults"}}},
      {"json_a_directory_seal_missing", directory(), absent(), HostPolicy{}, false,
       {{"WARN", "Could not read {json}: {parse} - using the defaults"}}},
      {"json_missing_seal_damaged", absent(), text(garbage), HostPolicy{}, false, {}},
      {"remote_access_off", text(access_off().pretty()), text(access_off().pretty()), access_off(),
       false, {{"INFO", "Remote access is switched off at this computer (policy.json)"}}},
      {"default_record_logs_nothing", text(HostPolicy{}.pretty()), text(HostPolicy{}.pretty()),
       HostPolicy{}, false, {}},
  };
}

class Open : public ::testing::TestWithParam<OpenCase> {};

TEST_P(Open, ChoosesLogsAndRewrites) {
  const OpenCase& c = GetParam();
  TempDir dir;
  const fs::path json_path = dir.path() / "policy.json";
  const fs::path seal_path = dir.path() / "policy.seal";
  lay(json_path, c.json);
  lay(seal_path, c.seal);
  std::string parse_chain;
  if (OnDisk before = PolicyStore::read(json_path); before.unreadable()) {
    parse_chain = fmt::format("{:#}", std::get<OnDisk::Unreadable>(before.value).error);
  }

  log::Capture capture;
  auto store = PolicyStore::open(dir.path());

  EXPECT_EQ(store->current(), c.expected);
  EXPECT_EQ(store->record()->read(), c.expected);
  std::vector<log::Line> expected_lines;
  for (log::Line line : c.lines) {
    auto replace = [&](const std::string& from, const std::string& to) {
      if (auto at = line.message.find(from); at != std::string::npos) line.message.replace(at, from.size(), to);
    };
    replace("{json}", json_path.string());
    replace("{parse}", parse_chain);
    expected_lines.push_back(line);
  }
  EXPECT_EQ(capture.lines(), expected_lines);

  if (c.rewritten) {
    EXPECT_EQ(slurp(json_path), c.expected.pretty());
    EXPECT_EQ(slurp(seal_path), c.expected.pretty());
    EXPECT_EQ(mode_of(seal_path), 0600u);
  } else {
    EXPECT_EQ(slurp(json_path), c.json.kind == FileFixture::Text ? std::optional(c.json.text) : std::nullopt);
    EXPECT_EQ(slurp(seal_path), c.seal.kind == FileFixture::Text ? std::optional(c.seal.text) : std::nullopt);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "policy.json.tmp"));
}

INSTANTIATE_TEST_SUITE_P(PolicyStore, Open, ::testing::ValuesIn(open_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PolicyStoreOpen, NoFilesGiveTheDefaultsAndCreateNothing) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  log::Capture capture;
  auto store = PolicyStore::open(data);
  EXPECT_EQ(store->current(), HostPolicy{});
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(store->json_path(), data / "policy.json");
  EXPECT_EQ(store->seal_path(), data / "policy.seal");
}

TEST(PolicyStoreOpen, FailedRewriteIsLoggedAndTheStoreStillStarts) {
  TempDir dir;
  const fs::path json_path = dir.path() / "policy.json";
  fs::create_directory(json_path);  // unreadable, and cannot be replaced
  put(dir.path() / "policy.seal", sample().pretty());

  log::Capture capture;
  auto store = PolicyStore::open(dir.path());
  EXPECT_EQ(store->current(), sample());
  const std::string p = json_path.string();
  EXPECT_THAT(capture.lines(),
              ElementsAre(log::Line{"WARN", "Could not read " + p + ": reading " + p +
                                                ": Is a directory (os error 21) - restoring it "
                                                "from the sealed copy"},
                          log::Line{"INFO", kDescribeSample},
                          log::Line{"WARN", "Could not rewrite the host policy files: replacing " +
                                                p + ": Is a directory (os error 21)"}));
  // The seal was written before policy.json failed; the temporary file stays behind.
  EXPECT_EQ(slurp(dir.path() / "policy.seal"), sample().pretty());
  EXPECT_EQ(slurp(dir.path() / "policy.json.tmp"), sample().pretty());
}

// ---- Both files unreadable: nothing is allowed ---------------------------------------------

// The ways both files are there and cannot be read: emptied, garbled, turned into directories or
// FIFOs. Each gives the strictest record, an ERROR, and files left as they are until the
// settings are set again at the computer.
TEST(PolicyStoreOpen, BothFilesUnreadableSwitchEveryRemoteFeatureOff) {
  struct Case {
    const char* name;
    void (*lay)(const fs::path& file);
  };
  const Case cases[] = {
      {"emptied", [](const fs::path& f) { put(f, ""); }},
      {"garbled", [](const fs::path& f) { put(f, "{\"remote_access\": tru"); }},
      {"directories", [](const fs::path& f) { fs::create_directory(f); }},
      {"fifos", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path json = dir.path() / "policy.json";
    const fs::path seal = dir.path() / "policy.seal";
    c.lay(json);
    c.lay(seal);

    log::Capture capture;
    auto store = PolicyStore::open(dir.path());
    const HostPolicy now = store->current();
    EXPECT_EQ(now, HostPolicy::strictest());
    for (Feature f : {Feature::ScreenSharing, Feature::RemoteControl, Feature::RunningCommands, Feature::FileAccess,
                      Feature::PowerActions, Feature::RemoteManagement}) {
      EXPECT_FALSE(now.allows(f)) << feature_name(f);
      EXPECT_FALSE(store->record()->read().allows(f)) << feature_name(f);
    }
    EXPECT_TRUE(now.ask);
    EXPECT_TRUE(now.notice);
    EXPECT_TRUE(now.lock_after);
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0].level, "ERROR");
    EXPECT_THAT(capture.lines()[0].message, StartsWith("Could not read " + json.string() + ": "));
    EXPECT_THAT(capture.lines()[0].message,
                HasSubstr("- every remote feature is switched off until the host settings are set again at this "
                          "computer"));
    EXPECT_EQ(capture.lines()[1], (log::Line{"INFO", "Remote access is switched off at this computer (policy.json)"}));

    // The watcher's check leaves the damaged files for someone to look at.
    const auto before = fs::symlink_status(json).type();
    capture.clear();
    EXPECT_FALSE(store->repair());
    EXPECT_THAT(capture.lines(), IsEmpty());
    EXPECT_EQ(fs::symlink_status(json).type(), before);
    EXPECT_FALSE(fs::exists(dir.path() / "policy.json.tmp"));

    // Set again at the computer, the new record is in force and written.
    if (fs::is_directory(json)) {
      fs::remove(json);
      fs::remove(seal);
    }
    ASSERT_TRUE(store->set(sample()).has_value());
    EXPECT_EQ(store->current(), sample());
    EXPECT_EQ(slurp(json), sample().pretty());
    EXPECT_EQ(slurp(seal), sample().pretty());
    EXPECT_FALSE(store->repair());
    fs::remove(seal);
    EXPECT_TRUE(store->repair());  // watched again like any other record
    EXPECT_EQ(slurp(seal), sample().pretty());
  }
}

// A FIFO at policy.json is judged unreadable at once, never waited on, and put back.
TEST(PolicyStoreRead, FifoIsUnreadableWithoutBlocking) {
  TempDir dir;
  const fs::path json = dir.path() / "policy.json";
  ASSERT_EQ(::mkfifo(json.c_str(), 0600), 0);
  put(dir.path() / "policy.seal", sample().pretty());
  EXPECT_TRUE(PolicyStore::read(json).unreadable());

  auto store = PolicyStore::open(dir.path());  // restored from the seal: the FIFO is renamed over
  EXPECT_EQ(store->current(), sample());
  EXPECT_EQ(slurp(json), sample().pretty());

  fs::remove(json);
  ASSERT_EQ(::mkfifo(json.c_str(), 0600), 0);
  EXPECT_TRUE(store->repair());
  EXPECT_EQ(slurp(json), sample().pretty());
}

TEST(PolicyStoreWrite, FilesAreCreatedClosedAndEndOpenToReading) {
  TempDir dir;
  const mode_t old = ::umask(0);  // no umask to narrow a 0666 creation
  auto store = PolicyStore::open(dir.path());
  auto done = store->set(sample());
  ::umask(old);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(mode_of(dir.path() / "policy.json"), 0644u);
  EXPECT_EQ(mode_of(dir.path() / "policy.seal"), 0600u);
}

// ---- Setting a record ----------------------------------------------------------------------

TEST(PolicyStoreSet, WritesBothFilesThenSwapsThenCalls) {
  TempDir dir;
  const fs::path data = dir.path() / "var" / "db";  // created by the first write
  auto store = PolicyStore::open(data);
  std::vector<HostPolicy> seen;
  std::vector<HostPolicy> current_during_callback;
  store->install_callback([&](HostPolicy p) {
    current_during_callback.push_back(store->current());
    seen.push_back(std::move(p));
  });

  log::Capture capture;
  ASSERT_TRUE(store->set(sample()).has_value());
  EXPECT_EQ(store->current(), sample());
  EXPECT_EQ(store->record()->read(), sample());
  EXPECT_THAT(seen, ElementsAre(sample()));
  EXPECT_THAT(current_during_callback, ElementsAre(sample()));
  EXPECT_EQ(slurp(data / "policy.json"), sample().pretty());
  EXPECT_EQ(slurp(data / "policy.seal"), sample().pretty());
  EXPECT_EQ(mode_of(data / "policy.seal"), 0600u);
  EXPECT_EQ(mode_of(data) & 077, 0u);
  EXPECT_FALSE(fs::exists(data / "policy.json.tmp"));
  EXPECT_THAT(capture.lines(),
              ElementsAre(log::Line{"INFO",
                                    "Host policy changed at the computer by root: remote_access=true "
                                    "screen=false control=true commands=true files=true power=true "
                                    "notice=true ask=true blank=false lock_after=false"}));

  // A later open reads back what was set.
  EXPECT_EQ(PolicyStore::open(data)->current(), sample());
}

TEST(PolicyStoreSet, EmptyNameIsLoggedAsQuestionMark) {
  TempDir dir;
  auto store = PolicyStore::open(dir.path());
  int calls = 0;
  store->install_callback([&](HostPolicy) { ++calls; });
  HostPolicy p;
  p.remote_access = false;
  log::Capture capture;
  ASSERT_TRUE(store->set(p).has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(capture.contains(
      "INFO",
      "Host policy changed at the computer by ?: remote_access=false screen=true control=true "
      "commands=true files=true power=true notice=true ask=false blank=false lock_after=false"));
}

// The name comes from whoever asked at the computer: a line break in it must not start a line
// of its own in the log.
TEST(PolicyStoreSet, TheNameIsCleanedAndCutInTheLog) {
  TempDir dir;
  auto store = PolicyStore::open(dir.path());
  store->install_callback([](HostPolicy) {});
  HostPolicy p;
  p.updated_by = "admin\n2026-12-17T10:00:00.000000Z  INFO forged\x1b[2J" + std::string(100, 'x');
  log::Capture capture;
  ASSERT_TRUE(store->set(p).has_value());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines().front().message,
              ::testing::StartsWith("Host policy changed at the computer by admin?2026-12-17T10:00:00.000000Z  INFO "
                                    "forged?[2J" + std::string(64 - 50, 'x') + "...: remote_access=true"));
}

TEST(PolicyStoreSet, InstallingAgainReplacesTheCallback) {
  TempDir dir;
  auto store = PolicyStore::open(dir.path());
  int first = 0;
  int second = 0;
  store->install_callback([&](HostPolicy) { ++first; });
  store->install_callback([&](HostPolicy) { ++second; });
  ASSERT_TRUE(store->set(sample()).has_value());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(PolicyStoreSet, WithoutCallbackStillWritesAndSwaps) {
  TempDir dir;
  auto store = PolicyStore::open(dir.path());
  log::Capture capture;
  ASSERT_TRUE(store->set(sample()).has_value());
  EXPECT_EQ(store->current(), sample());
  EXPECT_EQ(slurp(dir.path() / "policy.json"), sample().pretty());
  EXPECT_THAT(capture.lines(), IsEmpty());
}

struct FailedSetCase {
  const char* name;
  // Prepares the data directory so that writing fails; returns the data directory to open.
  fs::path (*prepare)(const fs::path& root);
  // The expected whole chain, "{data}" standing for the data directory.
  const char* chain_prefix;
  bool seal_written;
};

std::vector<FailedSetCase> failed_set_cases() {
  return {
      {"json_is_a_directory",
       [](const fs::path& root) {
         fs::create_directory(root / "policy.json");
         return root;
       },
       "replacing {data}/policy.json: Is a directory (os error 21)", true},
      {"seal_is_a_directory",
       [](const fs::path& root) {
         fs::create_directory(root / "policy.seal");
         return root;
       },
       "writing {data}/policy.seal: ", false},
      {"data_dir_under_a_file",
       [](const fs::path& root) {
         put(root / "file", "x");
         return root / "file" / "data";
       },
       "creating {data}: ", false},
  };
}

class FailedSet : public ::testing::TestWithParam<FailedSetCase> {};

TEST_P(FailedSet, LeavesTheRecordAndCallsNothing) {
  const FailedSetCase& c = GetParam();
  TempDir dir;
  const fs::path data = c.prepare(dir.path());
  auto store = PolicyStore::open(data);
  int calls = 0;
  store->install_callback([&](HostPolicy) { ++calls; });

  log::Capture capture;
  auto st = store->set(sample());
  ASSERT_FALSE(st.has_value());
  std::string prefix = c.chain_prefix;
  prefix.replace(prefix.find("{data}"), 6, data.string());
  EXPECT_THAT(fmt::format("{:#}", st.error()), StartsWith(prefix));
  EXPECT_EQ(store->current(), HostPolicy{});
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_EQ(slurp(data / "policy.seal") == sample().pretty(), c.seal_written);
  if (!c.seal_written) {
    // policy.json is not touched when the seal could not be written.
    EXPECT_FALSE(fs::exists(data / "policy.json.tmp"));
  }
}

INSTANTIATE_TEST_SUITE_P(PolicyStore, FailedSet, ::testing::ValuesIn(failed_set_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Putting the files back ----------------------------------------------------------------

class Repair : public ::testing::Test {
 protected:
  std::string changed_line() const {
    return "The host policy files in " + dir.path().string() +
           " were changed outside Korvan; putting them back";
  }
  fs::path json() const { return dir.path() / "policy.json"; }
  fs::path seal() const { return dir.path() / "policy.seal"; }

  TempDir dir;
};

TEST_F(Repair, DefaultRecordWithoutFilesIsLeftAlone) {
  auto store = PolicyStore::open(dir.path());
  log::Capture capture;
  EXPECT_FALSE(store->repair());
  EXPECT_THAT(capture.lines(), IsEmpty());
  EXPECT_FALSE(fs::exists(json()));
  EXPECT_FALSE(fs::exists(seal()));
}

TEST_F(Repair, PutsBackWhatWasChangedRemovedOrDamaged) {
  struct Change {
    const char* name;
    void (*apply)(const fs::path& json, const fs::path& seal);
  };
  const Change changes[] = {
      {"json removed", [](const fs::path& j, const fs::path&) { fs::remove(j); }},
      {"seal removed", [](const fs::path&, const fs::path& s) { fs::remove(s); }},
      {"both removed",
       [](const fs::path& j, const fs::path& s) {
         fs::remove(j);
         fs::remove(s);
       }},
      {"json screen switched back on",
       [](const fs::path& j, const fs::path&) {
         HostPolicy p = sample();
         p.screen = true;
         put(j, p.pretty());
       }},
      {"seal names someone else",
       [](const fs::path&, const fs::path& s) {
         HostPolicy p = sample();
         p.updated_by = "mallory";
         put(s, p.pretty());
       }},
      {"json made unparsable", [](const fs::path& j, const fs::path&) { put(j, "not json"); }},
      {"json set to the defaults", [](const fs::path& j, const fs::path&) { put(j, HostPolicy{}.pretty()); }},
  };
  auto store = PolicyStore::open(dir.path());
  int calls = 0;
  store->install_callback([&](HostPolicy) { ++calls; });
  ASSERT_TRUE(store->set(sample()).has_value());
  ASSERT_EQ(calls, 1);

  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(json(), seal());
    log::Capture capture;
    EXPECT_TRUE(store->repair());
    EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line()}));
    EXPECT_EQ(slurp(json()), sample().pretty());
    EXPECT_EQ(slurp(seal()), sample().pretty());
    EXPECT_EQ(store->current(), sample());
    // Put back, the files are accepted again.
    EXPECT_FALSE(store->repair());
  }
  EXPECT_EQ(calls, 1);  // repairs never change the record
}

TEST_F(Repair, ReformattedButEqualFilesAreAccepted) {
  auto store = PolicyStore::open(dir.path());
  ASSERT_TRUE(store->set(sample()).has_value());
  put(json(), sample().compact() + "\n");
  EXPECT_FALSE(store->repair());
  EXPECT_EQ(slurp(json()), sample().compact() + "\n");
}

TEST_F(Repair, DefaultRecordWithDamagedFileIsRewritten) {
  put(json(), "garbage");
  auto store = PolicyStore::open(dir.path());  // the defaults, nothing rewritten yet
  ASSERT_EQ(store->current(), HostPolicy{});
  log::Capture capture;
  EXPECT_TRUE(store->repair());
  EXPECT_THAT(capture.lines(), ElementsAre(log::Line{"WARN", changed_line()}));
  EXPECT_EQ(slurp(json()), HostPolicy{}.pretty());
  EXPECT_EQ(slurp(seal()), HostPolicy{}.pretty());
}

TEST_F(Repair, FailingRewriteWarnsEachTime) {
  auto store = PolicyStore::open(dir.path());
  ASSERT_TRUE(store->set(sample()).has_value());
  fs::remove(json());
  fs::create_directory(json());
  for (int round = 0; round < 2; ++round) {
    log::Capture capture;
    EXPECT_TRUE(store->repair());
    EXPECT_THAT(capture.lines(),
                ElementsAre(log::Line{"WARN", changed_line()},
                            log::Line{"WARN", "Could not put the host policy files back: replacing " +
                                                  json().string() + ": Is a directory (os error 21)"}));
  }
}

}  // namespace
}  // namespace korvan::policy

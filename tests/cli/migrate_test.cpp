#include "cli/migrate.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "layout/system.h"
#include "support/fs/temp_dir.h"

namespace korvan::layout::migrate {
namespace {

namespace fs = std::filesystem;
using korvan::testing::read_file;
using korvan::testing::TempDir;
using korvan::testing::write_file;

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

class Migrate : public ::testing::Test {
 protected:
  Migrate() : sys_(tmp_.path()) {
    for (auto d : {"etc", "var/lib", "var/log"}) fs::create_directories(tmp_ / d);
  }

  fs::path p(std::string_view absolute) const { return system_path(absolute); }

  RunResult migrate(std::vector<std::string> args = {}) {
    std::ostringstream out, err;
    int status = run(args, out, err);
    return {status, out.str(), err.str()};
  }
  RunResult undo_run(std::vector<std::string> args = {}) {
    std::ostringstream out, err;
    int status = run_undo(args, out, err);
    return {status, out.str(), err.str()};
  }

  // Every path under the root with its kind, size and contents' start, to show nothing moved.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      std::string kind = e.is_symlink() ? "link" : e.is_directory() ? "dir" : "file";
      std::string content = kind == "file" ? read_file(e.path()) : "";
      out.push_back(fs::relative(e.path(), tmp_.path()).string() + " " + kind + " " + content);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
  testing::ScopedSystem sys_;
};

constexpr std::string_view kSuccess =
    "Moved this computer's settings and state from the Quillmar layout to the Korvan one; it keeps its identity.\n";

TEST(PathMapRewrite, BoundariesAndLongestPrefixFirst) {
  const PathMap map = PathMap::for_os();
  EXPECT_EQ(map.pairs().front().first, "/usr/local/bin/quillmar-session-helper");
  EXPECT_EQ(map.pairs().back().first, "/etc/quillmar");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/etc/quillmar/certs/ca.pem", "/etc/korvan/certs/ca.pem"},
      {"X=\"/etc/quillmar\"", "X=\"/etc/korvan\""},
      {"/var/lib/quillmar/updates", "/var/lib/korvan/updates"},
      {"/run/quillmar/host-ui.sock", "/run/korvan/host-ui.sock"},
      {"/private/var/db/quillmar", "/private/var/db/quillmar"},  // macOS paths are not this system's
      {"a /var/log/quillmar-agent-update.log b", "a /var/log/korvan-agent-update.log b"},
      {"/var/log/quillmar:/var/lib/quillmar=", "/var/log/korvan:/var/lib/korvan="},
      {"/etc/quillmar2", "/etc/quillmar2"},
      {"/etc/quillmar.d", "/etc/quillmar.d"},
      {"/etc/quillmar\xC3\xA9", "/etc/quillmar\xC3\xA9"},  // a letter after it: another name
      {"x/etc/quillmar", "x/etc/quillmar"},
      {"/opt/etc/quillmar", "/opt/etc/quillmar"},
      {"\xC3\xA9/etc/quillmar", "\xC3\xA9/etc/quillmar"},
      {"\xE2\x80\x94/etc/quillmar", "\xE2\x80\x94/etc/korvan"},  // a dash that is not a letter
      {"/usr/local/bin/quillmar-agent --x", "/usr/local/bin/korvan-agent --x"},
      {"no legacy path", "no legacy path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(map.rewrite(in), want) << in;
}

TEST_F(Migrate, NothingToMove) {
  auto before = tree();
  auto r = migrate({"--record"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No Quillmar layout on this computer: nothing to move.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tree(), before);
}

TEST_F(Migrate, UsageErrors) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--record", "--record"}, {"--force"}, {"x"}}) {
    auto r = migrate(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "korvan-agent --migrate-layout: the only option it takes is --record\n");
  }
  auto u = undo_run({"--record"});
  EXPECT_EQ(u.status, 2);
  EXPECT_EQ(u.err, "korvan-agent --undo-migrate-layout takes no options\n");
}

TEST_F(Migrate, SettingsFileNamingLegacyPathsIsRewrittenAlone) {
  fs::create_directories(p("/etc/korvan"));
  write_file(p("/etc/korvan/agent.conf"), "QUILLMAR_DATA_DIR=/var/lib/quillmar\n");
  ::chmod(p("/etc/korvan/agent.conf").c_str(), 0604);
  auto r = migrate();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Changed the Quillmar paths in " + p("/etc/korvan/agent.conf").string() + " to the Korvan ones\n" +
                       std::string(kSuccess));
  EXPECT_EQ(read_file(p("/etc/korvan/agent.conf")), "QUILLMAR_DATA_DIR=/var/lib/korvan\n");
  EXPECT_EQ(korvan::testing::mode_of(p("/etc/korvan/agent.conf")), 0604);
  EXPECT_FALSE(fs::exists(p("/etc/korvan/migrate-layout.record")));
}

TEST_F(Migrate, WholeDirectoryMoveThenUndo) {
  fs::create_directories(p("/etc/quillmar/certs"));
  write_file(p("/etc/quillmar/agent.conf"), "QUILLMAR_DATA_DIR=/var/lib/quillmar\nQUILLMAR_LOG_DIR=/var/log/quillmar\n");
  write_file(p("/etc/quillmar/run-agent.sh"), "CONFIG_FILE=\"/etc/quillmar/agent.conf\"\n");
  write_file(p("/etc/quillmar/certs/ca.pem"), "ca");
  fs::create_directories(p("/var/lib/quillmar"));
  write_file(p("/var/lib/quillmar/identity.json"), "{}");
  const auto before = tree();

  auto r = migrate({"--record"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Moved " + p("/etc/quillmar").string() + " to " + p("/etc/korvan").string() + "\n" +
                       "Moved " + p("/var/lib/quillmar").string() + " to " + p("/var/lib/korvan").string() + "\n" +
                       "Changed the Quillmar paths in " + p("/etc/korvan/agent.conf").string() + " to the Korvan ones\n" +
                       "Changed the Quillmar paths in " + p("/etc/korvan/run-agent.sh").string() +
                       " to the Korvan ones\n" + std::string(kSuccess));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(p("/etc/quillmar")));
  EXPECT_EQ(read_file(p("/etc/korvan/run-agent.sh")), "CONFIG_FILE=\"/etc/korvan/agent.conf\"\n");
  EXPECT_EQ(read_file(p("/var/lib/korvan/identity.json")), "{}");

  // The record: root-owned, closed to writers other than root, and complete.
  const fs::path record = p("/etc/korvan/migrate-layout.record");
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::string text = read_file(record);
  EXPECT_FALSE(text.ends_with("\n"));
  auto json = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(json["moved"].size(), 2u);
  EXPECT_EQ(json["moved"][0][0], p("/etc/quillmar").string());
  EXPECT_EQ(json["rewritten"][1][1], "CONFIG_FILE=\"/etc/quillmar/agent.conf\"\n");
  EXPECT_EQ(json["roots"].size(), 4u);
  EXPECT_EQ(json["roots"][3], p("/var/log/quillmar-agent-update.log").string());

  auto u = undo_run();
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, "Moved " + p("/var/lib/korvan").string() + " back to " + p("/var/lib/quillmar").string() + "\n" +
                       "Moved " + p("/etc/korvan").string() + " back to " + p("/etc/quillmar").string() + "\n" +
                       "Put this computer's settings and state back in the Quillmar layout.\n");
  EXPECT_EQ(tree(), before);

  // A record is used once.
  u = undo_run();
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.out, "No record of a move on this computer: nothing to put back.\n");
}

TEST_F(Migrate, MergeKeepsTheCurrentSideAndLeavesConflicts) {
  fs::create_directories(p("/etc/quillmar/certs"));
  fs::create_directories(p("/etc/korvan/certs"));
  write_file(p("/etc/quillmar/certs/ca.pem"), "legacy ca");
  write_file(p("/etc/korvan/certs/ca.pem"), "current ca");
  write_file(p("/etc/quillmar/certs/agent.pem"), "legacy agent");
  write_file(p("/etc/quillmar/pairing-token"), "tok");
  write_file(p("/var/log/quillmar-agent-update.log"), "old log");
  write_file(p("/var/log/korvan-agent-update.log"), "new log");

  auto r = migrate({"--record"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(p("/etc/korvan/certs/ca.pem")), "current ca");
  EXPECT_EQ(read_file(p("/etc/quillmar/certs/ca.pem")), "legacy ca");
  EXPECT_EQ(read_file(p("/etc/korvan/certs/agent.pem")), "legacy agent");
  EXPECT_EQ(read_file(p("/etc/korvan/pairing-token")), "tok");
  EXPECT_EQ(r.out, "Moved " + p("/etc/quillmar/certs/agent.pem").string() + " to " +
                       p("/etc/korvan/certs/agent.pem").string() + "\n" + "Moved " +
                       p("/etc/quillmar/pairing-token").string() + " to " + p("/etc/korvan/pairing-token").string() +
                       "\n" + std::string(kSuccess));
  EXPECT_EQ(r.err, "Warning: " + p("/etc/korvan/certs/ca.pem").string() + " already exists, so it was kept, and " +
                       p("/etc/quillmar/certs/ca.pem").string() + " was left where it is\n" + "Warning: " +
                       p("/var/log/korvan-agent-update.log").string() + " already exists, so it was kept, and " +
                       p("/var/log/quillmar-agent-update.log").string() + " was left where it is\n" + "Warning: " +
                       p("/etc/quillmar").string() +
                       " was left in place: it still holds what the Korvan layout already had\n" + "Warning: " +
                       p("/var/log/quillmar-agent-update.log").string() +
                       " was left in place: it still holds what the Korvan layout already had\n");
  auto json = nlohmann::ordered_json::parse(read_file(p("/etc/korvan/migrate-layout.record")));
  EXPECT_EQ(json["moved"].size(), 2u);
  EXPECT_EQ(json["moved"][0][0], p("/etc/quillmar/certs/agent.pem").string());
}

TEST_F(Migrate, EmptiedLegacyTreeIsRemovedAndRecreatedByUndo) {
  fs::create_directories(p("/etc/quillmar/certs"));
  fs::create_directories(p("/etc/korvan"));
  fs::create_directories(p("/etc/quillmar/empty"));
  write_file(p("/etc/quillmar/certs/ca.pem"), "ca");
  write_file(p("/etc/quillmar/pairing-token"), "tok");
  ::chmod(p("/etc/quillmar").c_str(), 0755);

  auto r = migrate({"--record"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "empty" moved as a whole; "certs" went by one rename since the current side had none.
  EXPECT_NE(r.out.find("Removed " + p("/etc/quillmar").string() + ", which is now empty\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(p("/etc/quillmar")));
  EXPECT_EQ(r.err, "");

  auto u = undo_run();
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(read_file(p("/etc/quillmar/certs/ca.pem")), "ca");
  EXPECT_EQ(read_file(p("/etc/quillmar/pairing-token")), "tok");
  EXPECT_EQ(korvan::testing::mode_of(p("/etc/quillmar")), 0700);
  EXPECT_TRUE(fs::is_empty(p("/etc/korvan")));
}

TEST_F(Migrate, NonTextSettingsFileIsLeftWithAWarning) {
  fs::create_directories(p("/etc/quillmar"));
  const std::string bytes = "QUILLMAR_DATA_DIR=/var/lib/quillmar\xFF\n";
  write_file(p("/etc/quillmar/agent.conf"), bytes);
  auto r = migrate();
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Warning: " + p("/etc/korvan/agent.conf").string() + " is not text, so the paths in it were left as they are\n");
  EXPECT_EQ(read_file(p("/etc/korvan/agent.conf")), bytes);
  EXPECT_TRUE(r.out.ends_with(kSuccess));
}

TEST_F(Migrate, CrossDeviceRenameRollsEverythingBack) {
  // A legacy log folder on another file system: renaming it is refused, and the two moves
  // before it are reversed.
  fs::path shm = "/dev/shm";
  struct stat a {}, b {};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(tmp_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char tmpl[] = "/dev/shm/korvan-migrate-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path elsewhere = tmpl;
  fs::create_directories(elsewhere / "quillmar");
  write_file(elsewhere / "quillmar" / "agent.log", "log");

  fs::create_directories(p("/etc/quillmar"));
  write_file(p("/etc/quillmar/agent.conf"), "A=/etc/quillmar\n");
  fs::create_directories(p("/var/lib/quillmar"));
  Plan plan = Plan::for_os();
  plan.moves[2].first = elsewhere / "quillmar";
  const auto before = tree();

  Report report;
  auto outcome = execute(plan, report, true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(fmt::format("{:#}", outcome.error()), "could not move " + (elsewhere / "quillmar").string() + " to " +
                                                       p("/var/log/korvan").string() +
                                                       ": Invalid cross-device link (os error 18)");
  EXPECT_EQ(report.lines,
            (std::vector<std::string>{
                "Moved " + p("/etc/quillmar").string() + " to " + p("/etc/korvan").string(),
                "Moved " + p("/var/lib/quillmar").string() + " to " + p("/var/lib/korvan").string(),
                "Moved " + p("/var/lib/korvan").string() + " back to " + p("/var/lib/quillmar").string(),
                "Moved " + p("/etc/korvan").string() + " back to " + p("/etc/quillmar").string(),
            }));
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(fs::exists(elsewhere / "quillmar" / "agent.log"));
  fs::remove_all(elsewhere);
}

TEST_F(Migrate, FailedRewriteIsPutBackAndUndone) {
  fs::create_directories(p("/etc/quillmar"));
  write_file(p("/etc/quillmar/agent.conf"), "A=/etc/quillmar\n");
  // The run-agent.sh in its place is a directory: reading it fails after agent.conf was
  // rewritten, so that rewrite is put back and the move reversed.
  fs::create_directories(p("/etc/quillmar/run-agent.sh"));
  RunResult r = migrate();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvan-agent --migrate-layout: could not read " + p("/etc/korvan/run-agent.sh").string() +
                       ": Is a directory (os error 21)\n"
                       "The Quillmar layout was left as it was found. (This has to run as root, with the old "
                       "service stopped.)\n");
  EXPECT_EQ(read_file(p("/etc/quillmar/agent.conf")), "A=/etc/quillmar\n");
  EXPECT_FALSE(fs::exists(p("/etc/korvan")));
}

TEST_F(Migrate, PathThatIsNotUtf8CannotBeRecorded) {
  fs::create_directories(p("/var/lib/quillmar"));
  fs::create_directories(p("/var/lib/korvan"));
  write_file(p("/var/lib/quillmar") / "state\xFF", "x");
  RunResult r = migrate({"--record"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("korvan-agent --migrate-layout: could not write the record: ")) << r.err;
  EXPECT_EQ(read_file(p("/var/lib/quillmar") / "state\xFF"), "x");
  EXPECT_FALSE(fs::exists(p("/var/lib/korvan") / "state\xFF"));
  EXPECT_FALSE(fs::exists(p("/etc/korvan/migrate-layout.record")));
}

TEST_F(Migrate, MoveIntoItselfIsRefusedBeforeAnything) {
  Plan plan = Plan::for_os();
  plan.moves[1].second = plan.moves[1].first / "inner";
  fs::create_directories(p("/etc/quillmar"));
  Report report;
  auto outcome = execute(plan, report, false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), p("/var/lib/quillmar").string() + " would be moved into itself");
  EXPECT_TRUE(fs::exists(p("/etc/quillmar")));
}

TEST_F(Migrate, UndoCarriesOnPastAFailedRename) {
  for (auto d : {"/etc/quillmar", "/var/lib/quillmar", "/var/log/quillmar"}) fs::create_directories(p(d));
  ASSERT_EQ(migrate({"--record"}).status, 0);
  fs::remove(p("/var/lib/korvan"));  // the second rename back now fails

  auto u = undo_run();
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.out, "Moved " + p("/var/log/korvan").string() + " back to " + p("/var/log/quillmar").string() + "\n" +
                       "Moved " + p("/etc/korvan").string() + " back to " + p("/etc/quillmar").string() + "\n");
  EXPECT_EQ(u.err, "korvan-agent --undo-migrate-layout: these could not be put back in the Quillmar layout: " +
                       p("/var/lib/korvan").string() + " (No such file or directory (os error 2))\n");
  EXPECT_FALSE(fs::exists(p("/etc/korvan/migrate-layout.record")));
  EXPECT_TRUE(fs::exists(p("/etc/quillmar")));
}

TEST_F(Migrate, TamperedOrBrokenRecordsAreRefused) {
  fs::create_directories(p("/etc/quillmar"));
  ASSERT_EQ(migrate({"--record"}).status, 0);
  const fs::path record = p("/etc/korvan/migrate-layout.record");
  const std::string refused = "korvan-agent --undo-migrate-layout: " + record.string() +
                              " is not a regular file that only root can change, so it was not used\n";

  ASSERT_EQ(::chmod(record.c_str(), 0662), 0);
  auto u = undo_run();
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err, refused);
  ASSERT_EQ(::chmod(record.c_str(), 0640), 0);
  ASSERT_EQ(::chown(record.c_str(), 65534, 0), 0);
  u = undo_run();
  EXPECT_EQ(u.err, refused);
  EXPECT_TRUE(fs::exists(record));
  EXPECT_TRUE(fs::exists(p("/etc/korvan")));

  // A root-owned record that is not a record, or lacks "roots", stays in place.
  ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
  write_file(record, R"({"moved": [], "rewritten": []})");
  u = undo_run();
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err, "korvan-agent --undo-migrate-layout: " + record.string() + " is not a record of a move\n");
  EXPECT_TRUE(fs::exists(record));

  // Entries outside the plan's own paths are passed over.
  const fs::path outside = tmp_ / "outside";
  write_file(outside, "keep");
  using J = nlohmann::ordered_json;
  J doc = J::object();
  doc["moved"] = J::array({J::array({(tmp_ / "outside-old").string(), outside.string()})});
  doc["rewritten"] = J::array({J::array({outside.string(), "overwritten"})});
  doc["roots"] = J::array({(tmp_ / "outside-root").string()});
  write_file(record, doc.dump(2));
  u = undo_run();
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_FALSE(fs::exists(tmp_ / "outside-old"));
  EXPECT_FALSE(fs::exists(tmp_ / "outside-root"));
  EXPECT_NE(u.err.find("Warning: the record names " + outside.string()), std::string::npos) << u.err;
}

// A run killed at any step (before or after any rename, before or after any rewrite) leaves a
// record that --undo-migrate-layout puts back completely, and that the next --migrate-layout
// carries on with to the same end as a run that was never stopped.
class InterruptedMigrate : public Migrate {
 protected:
  void lay() {
    for (auto d : {"etc", "var"}) fs::remove_all(tmp_ / d);
    for (auto d : {"etc", "var/db", "var/log"}) fs::create_directories(tmp_ / d);
    fs::create_directories(p("/etc/quillmar/certs"));
    write_file(p("/etc/quillmar/agent.conf"), "QUILLMAR_DATA_DIR=/var/db/quillmar\nQUILLMAR_LOG_DIR=/var/log/quillmar\n");
    write_file(p("/etc/quillmar/run-agent.sh"), "CONFIG_FILE=\"/etc/quillmar/agent.conf\"\n");
    write_file(p("/etc/quillmar/certs/ca.pem"), "ca");
    fs::create_directories(p("/var/db/quillmar"));
    write_file(p("/var/db/quillmar/identity.json"), "{}");
    write_file(p("/var/db/quillmar/policy.json"), "{}");
    // The current side already has a log folder: the legacy one is merged entry by entry.
    fs::create_directories(p("/var/log/quillmar"));
    fs::create_directories(p("/var/log/korvan"));
    write_file(p("/var/log/quillmar/agent.log.1"), "one");
    write_file(p("/var/log/quillmar/agent.log.2"), "two");
    write_file(p("/var/log/quillmar-agent-update.log"), "update");
  }
  // The tree without the record, whose text depends on how the run went.
  std::vector<std::string> tree_without_record() const {
    std::vector<std::string> out;
    for (auto& line : tree()) {
      if (line.find("migrate-layout.record") == std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Runs the migration in a child killed at seam step `k` (counting from 0); true when it was
  // killed there, false when the run ended before reaching step k.
  bool killed_at(int k, bool record) {
    pid_t child = ::fork();
    if (child == 0) {
      int seen = 0;
      Report report;
      auto outcome = execute(Plan::for_os(), report, record, [&](std::string_view, const fs::path&) {
        if (seen++ == k) ::raise(SIGKILL);
      });
      ::_exit(outcome ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return false;
  }
};

TEST_F(InterruptedMigrate, KilledAtEveryStepCanBeUndone) {
  lay();
  const auto before = tree();
  ASSERT_EQ(migrate({"--record"}).status, 0);
  const auto after = tree_without_record();
  ASSERT_EQ(undo_run().status, 0);
  ASSERT_EQ(tree(), before);

  int steps = 0;
  for (int k = 0;; ++k) {
    SCOPED_TRACE(::testing::Message() << "killed at step " << k);
    lay();
    if (!killed_at(k, true)) break;
    ++steps;
    auto u = undo_run();
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.out.find("No record"), std::string::npos) << u.out;
    EXPECT_EQ(tree(), before);

    // Killed again at the same step, then finished by the next run.
    lay();
    ASSERT_TRUE(killed_at(k, true));
    auto r = migrate();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Carrying on with the interrupted move recorded in "), std::string::npos) << r.out;
    EXPECT_EQ(tree_without_record(), after);
    u = undo_run();
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(tree(), before);
  }
  // Every rename and rewrite the move makes in this tree, each stopped before and after.
  EXPECT_EQ(steps, 12);
}

TEST(RemoveEmptied, PrunesEmptyTreesButNeverFiles) {
  TempDir tmp;
  fs::create_directories(tmp / "a/b/c");
  fs::create_directories(tmp / "a/d");
  write_file(tmp / "a/d/file", "x");
  fs::create_directories(tmp / "e/f");
  EXPECT_FALSE(remove_emptied::prune(tmp / "a"));
  EXPECT_FALSE(fs::exists(tmp / "a/b"));
  EXPECT_TRUE(fs::exists(tmp / "a/d/file"));
  EXPECT_TRUE(remove_emptied::prune(tmp / "e"));
  EXPECT_FALSE(fs::exists(tmp / "e"));
  EXPECT_TRUE(remove_emptied::prune(tmp / "missing"));
  EXPECT_FALSE(remove_emptied::prune(tmp / "a/d/file"));
}

}  // namespace
}  // namespace korvan::layout::migrate

#include "config/mac_layout.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/privilege/as_user.h"
#include "layout/system.h"
#include "layout/units.h"
#include "build_config.h"

namespace korvan::config::mac_layout {
namespace {

namespace fs = std::filesystem;
using korvan::testing::lstat_of;
using korvan::testing::read_file;
using korvan::testing::write_file;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

class MacLayoutRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    settings_ = root_ / "etc-korvan";
    units_ = root_ / "systemd-system";
    fs::create_directories(settings_ / "certs");
    fs::create_directories(units_);
    names_ = Names::at(layout::Layout::Current, settings_, units_, "nogroup");
    ASSERT_EQ(names_.update_units.size(), 2u);
    path_unit_ = names_.update_units[0];
    service_unit_ = names_.update_units[1];
  }
  // Both update units hold their texts, owned by root:root with mode 0644.
  void expect_units_written() {
    for (const auto& unit : names_.update_units) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(unit.path))) << unit.path;
      EXPECT_EQ(read_file(unit.path), unit.text) << unit.path;
      auto st = lstat_of(unit.path);
      EXPECT_EQ(st.st_uid, 0u) << unit.path;
      EXPECT_EQ(st.st_gid, 0u) << unit.path;
      EXPECT_EQ(st.st_mode & 07777, 0644u) << unit.path;
    }
  }
  korvan::testing::TempDir tmp_{0755};  // nobody walks into it
  fs::path root_, settings_, units_;
  Names names_;
  layout::UnitFile path_unit_, service_unit_;
};

TEST(MacLayoutTexts, WrapperIsByteExact) {
  const std::string expected =
      "#!/bin/bash\n"
      "# Korvan Agent \xE2\x80\x94 launch wrapper of the systemd units\n"
      "# Sources configuration and executes the agent binary.\n"
      "#\n"
      "# This directory (/etc/korvan) and this script are owned by root, not by the\n"
      "# service account: the update job's unit runs this wrapper as root, and if the\n"
      "# service account could rewrite it - or the agent.conf it sources - that account\n"
      "# would have root. The service's unit runs it as _korvan, which only needs\n"
      "# group read+execute here. The agent's settings repair (--after-update and\n"
      "# --promote-update) writes this file from the program's own text.\n"
      "\n"
      "set -euo pipefail\n"
      "\n"
      "CONFIG_FILE=\"/etc/korvan/agent.conf\"\n"
      "BINARY=\"/usr/local/bin/korvan-agent\"\n"
      "\n"
      "if [ ! -f \"$CONFIG_FILE\" ]; then\n"
      "    echo \"ERROR: Configuration file not found: ${CONFIG_FILE}\" >&2\n"
      "    exit 1\n"
      "fi\n"
      "\n"
      "if [ ! -x \"$BINARY\" ]; then\n"
      "    echo \"ERROR: Agent binary not found or not executable: ${BINARY}\" >&2\n"
      "    exit 1\n"
      "fi\n"
      "\n"
      "# Export all config variables\n"
      "set -a\n"
      "# shellcheck disable=SC1090\n"
      ". \"$CONFIG_FILE\"\n"
      "set +a\n"
      "\n"
      "# Arguments pass through so the updater job can run the same wrapper with\n"
      "# --promote-update and see the same configuration.\n"
      "exec \"$BINARY\" \"$@\"\n";
  EXPECT_EQ(wrapper_text(layout::Layout::Current), expected);

  std::string legacy = wrapper_text(layout::Layout::Legacy);
  EXPECT_NE(legacy.find("# Korvan Agent \xE2\x80\x94 launch wrapper of the systemd units\n"), std::string::npos);
  EXPECT_NE(legacy.find("CONFIG_FILE=\"/etc/quillmar/agent.conf\"\n"), std::string::npos);
  EXPECT_NE(legacy.find("runs it as _quillmar, which"), std::string::npos);
  EXPECT_EQ(legacy.find("korvan"), std::string::npos);
}

TEST(MacLayoutTexts, UpdateJobUnitsOfEachLayout) {
  const std::string label = std::string(build::kLabelPrefix);
  const Names current = Names::for_layout(layout::Layout::Current);
  ASSERT_EQ(current.update_units.size(), 2u);
  EXPECT_EQ(current.update_units[0].path, fs::path("/etc/systemd/system/" + label + ".agent-update.path"));
  EXPECT_EQ(current.update_units[0].text, layout::update_path_unit(layout::Layout::Current).text);
  EXPECT_EQ(current.update_units[1].path, fs::path("/etc/systemd/system/" + label + ".agent-update.service"));
  EXPECT_EQ(current.update_units[1].text, layout::update_service_unit(layout::Layout::Current).text);

  const Names legacy = Names::for_layout(layout::Layout::Legacy);
  EXPECT_EQ(legacy.settings_dir, fs::path("/etc/quillmar"));
  EXPECT_EQ(legacy.group, "_quillmar");
  EXPECT_EQ(legacy.update_units[0].path,
            fs::path("/etc/systemd/system/" + std::string(build::kLegacyLabelPrefix) + ".agent-update.path"));
  EXPECT_EQ(legacy.update_units[1].text, layout::update_service_unit(layout::Layout::Legacy).text);
}

TEST_F(MacLayoutRepair, SecuresTheDirectoryAndWritesBothFiles) {
  ASSERT_EQ(::chown(settings_.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod(settings_.c_str(), 0777), 0);
  ASSERT_EQ(::chown((settings_ / "certs").c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod((settings_ / "certs").c_str(), 0777), 0);
  for (auto p : {names_.config, names_.pairing_token, names_.certs / "ca.pem", names_.certs / "agent-key.pem"}) {
    write_file(p, "x");
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  }
  log::Capture capture;
  ASSERT_TRUE(repair_if_root(names_));

  auto dir = lstat_of(settings_);
  EXPECT_EQ(dir.st_uid, 0u);
  EXPECT_EQ(dir.st_gid, kNogroup);
  EXPECT_EQ(dir.st_mode & 07777, 0750u);
  auto certs = lstat_of(settings_ / "certs");
  EXPECT_EQ(certs.st_uid, 0u);
  EXPECT_EQ(certs.st_mode & 07777, 0750u);
  for (auto p : {names_.config, names_.pairing_token, names_.certs / "ca.pem", names_.certs / "agent-key.pem"}) {
    auto st = lstat_of(p);
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_gid, kNogroup) << p;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
  }
  EXPECT_EQ(read_file(names_.wrapper), wrapper_text(layout::Layout::Current));
  auto w = lstat_of(names_.wrapper);
  EXPECT_EQ(w.st_uid, 0u);
  EXPECT_EQ(w.st_gid, kNogroup);
  EXPECT_EQ(w.st_mode & 07777, 0750u);
  expect_units_written();

  EXPECT_TRUE(capture.contains("INFO", "Took ownership of " + settings_.string() + " (root:nogroup)"));
  EXPECT_TRUE(capture.contains("INFO", "Refreshed " + names_.wrapper.string()));
  EXPECT_TRUE(capture.contains("INFO", "Refreshed " + path_unit_.path.string()));
  EXPECT_TRUE(capture.contains("INFO", "Refreshed " + service_unit_.path.string()));
  EXPECT_FALSE(fs::exists(settings_ / "run-agent.incoming"));
  EXPECT_EQ(std::distance(fs::directory_iterator(units_), fs::directory_iterator()), 2);

  // A second run finds everything in order: nothing is refreshed and root already owns it.
  capture.clear();
  ASSERT_TRUE(repair_if_root(names_));
  EXPECT_EQ(capture.lines().size(), 0u) << fmt::format("{}", fmt::join(capture.messages(), "\n"));
}

TEST_F(MacLayoutRepair, PlantedLinksFifosAndHardLinksAreNotFollowed) {
  const fs::path outside = root_ / "outside";
  write_file(outside, "victim");
  ASSERT_EQ(::chown(outside.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);

  fs::create_symlink(outside, names_.config);
  fs::create_symlink(outside, names_.wrapper);
  fs::create_symlink(outside, names_.certs / "ca.pem");
  ASSERT_EQ(::mkfifo(names_.pairing_token.c_str(), 0666), 0);
  ASSERT_EQ(::link(outside.c_str(), (names_.certs / "agent.pem").c_str()), 0);
  // A FIFO where a unit goes must not hang the comparison read, and a link there must not
  // carry root's write (or owner and mode) to the file it names.
  ASSERT_EQ(::mkfifo(path_unit_.path.c_str(), 0666), 0);
  fs::create_symlink(outside, service_unit_.path);

  log::Capture capture;
  ASSERT_TRUE(repair_if_root(names_));

  EXPECT_TRUE(capture.contains("INFO", "Removed a symlink planted at " + names_.config.string()));
  EXPECT_TRUE(capture.contains("INFO", "Removed a symlink planted at " + names_.wrapper.string()));
  EXPECT_TRUE(capture.contains("INFO", "Removed a symlink planted at " + (names_.certs / "ca.pem").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(names_.config)));
  EXPECT_TRUE(capture.contains("WARN", "Skipped " + names_.pairing_token.string() +
                                           ": it is not a regular file with a single link"));
  EXPECT_TRUE(capture.contains("WARN", "Skipped " + (names_.certs / "agent.pem").string() +
                                           ": it is not a regular file with a single link"));

  // The file outside kept its owner, mode and text through every link.
  auto st = lstat_of(outside);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(outside), "victim");
  // The wrapper and the units are regular files with the built-in texts now.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(names_.wrapper)));
  EXPECT_EQ(read_file(names_.wrapper), names_.wrapper_text);
  expect_units_written();
}

TEST_F(MacLayoutRepair, MatchingWrapperIsKeptOnlyWhenRootAloneCouldWriteIt) {
  // (owner, mode, kept in place): a wrapper that another account owns, or that group or others
  // may write, may be held open for writing, so even a matching one is replaced.
  struct Case {
    uid_t owner;
    mode_t mode;
    bool kept;
  };
  for (const Case& c : {Case{0, 0755, true}, Case{0, 0775, false}, Case{kNobody, 0750, false}}) {
    SCOPED_TRACE(::testing::Message() << "owner " << c.owner << " mode " << std::oct << c.mode);
    fs::remove(names_.wrapper);
    write_file(names_.wrapper, names_.wrapper_text);
    ASSERT_EQ(::chown(names_.wrapper.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(names_.wrapper.c_str(), c.mode), 0);
    ino_t inode = lstat_of(names_.wrapper).st_ino;
    std::string unit = service_unit_.text;
    unit[10] ^= 1;
    write_file(service_unit_.path, unit);
    write_file(path_unit_.path, path_unit_.text);
    ino_t path_inode = lstat_of(path_unit_.path).st_ino;

    log::Capture capture;
    ASSERT_TRUE(repair_if_root(names_));
    auto w = lstat_of(names_.wrapper);
    EXPECT_EQ(w.st_ino == inode, c.kept);
    EXPECT_EQ(w.st_uid, 0u);
    EXPECT_EQ(w.st_gid, kNogroup);
    EXPECT_EQ(w.st_mode & 07777, 0750u);
    EXPECT_EQ(read_file(names_.wrapper), names_.wrapper_text);
    EXPECT_EQ(capture.contains("INFO", "Refreshed " + names_.wrapper.string()), !c.kept);
    EXPECT_TRUE(capture.contains("INFO", "Refreshed " + service_unit_.path.string()));
    EXPECT_FALSE(capture.contains("INFO", "Refreshed " + path_unit_.path.string()));
    EXPECT_EQ(lstat_of(path_unit_.path).st_ino, path_inode);
    expect_units_written();
  }
}

// A descriptor the service account opened before the repair must not reach the file root trusts
// afterwards: files it owned are copied into fresh root-owned files, not re-owned in place.
TEST_F(MacLayoutRepair, DescriptorOpenedBeforeTheRepairWritesOnlyTheOldFile) {
  ASSERT_EQ(::chown(settings_.c_str(), kNobody, kNogroup), 0);
  const std::vector<fs::path> files = {names_.config, names_.pairing_token, names_.certs / "ca.pem"};
  for (const auto& p : files) {
    write_file(p, "QUILLMAR_SERVER_HOST=agents.example\n");
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  }
  // The service account opens each file for appending, then waits; once the repair is done it
  // writes a line that root's shell would run, through the descriptors it kept.
  const std::string injected = "PATH=/tmp/evil; touch /tmp/owned\n";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    std::vector<int> held;
    for (const auto& p : files) held.push_back(::open(p.c_str(), O_WRONLY | O_APPEND));
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
    for (int fd : held) {
      if (fd < 0 || ::write(fd, injected.data(), injected.size()) != static_cast<ssize_t>(injected.size())) ::_exit(4);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  log::Capture capture;
  ASSERT_TRUE(repair_if_root(names_));

  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Every late write went through: into the old files, which no name leads to any more.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    // The file at the name is root's, holds what it held, and never saw the late write.
    auto st = lstat_of(files[i]);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kNogroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(files[i]), "QUILLMAR_SERVER_HOST=agents.example\n");
    EXPECT_TRUE(capture.contains("INFO", "Replaced " + files[i].string() + " with a copy owned by root"));
  }
  EXPECT_FALSE(fs::exists(settings_ / "agent.incoming"));
  EXPECT_FALSE(fs::exists(settings_ / "pairing-token.incoming"));
}

// An 8 GiB sparse wrapper is refused by its size, unread: the repair runs in a child whose
// address space is far smaller than the file, and still replaces the wrapper with root's.
TEST_F(MacLayoutRepair, HugeSparseWrapperIsReplacedWithoutReadingIt) {
  {
    int fd = ::open(names_.wrapper.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0777);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
    ::close(fd);
  }
  ASSERT_EQ(::chown(names_.wrapper.c_str(), kNobody, kNobody), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    // Far below the file, well above what the repair needs. (AddressSanitizer reserves its
    // shadow memory up front, so no such limit can be set under it; there its allocator
    // refuses an allocation of the file's size outright, which fails the child just the same.)
    struct rlimit limit {rlim_t{1} << 30, rlim_t{1} << 30};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    bool ok = static_cast<bool>(repair_if_root(names_));
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the repair died: status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto w = lstat_of(names_.wrapper);
  EXPECT_EQ(w.st_uid, 0u);
  EXPECT_EQ(w.st_mode & 07777, 0750u);
  EXPECT_EQ(read_file(names_.wrapper), names_.wrapper_text);
}

TEST_F(MacLayoutRepair, LeftoverTemporaryFileIsRemovedButConfigureOnesAreNot) {
  write_file(settings_ / "agent.conf.tmp", "half");
  write_file(settings_ / "agent.configure-tmp", "half");
  log::Capture capture;
  ASSERT_TRUE(repair_if_root(names_));
  EXPECT_FALSE(fs::exists(settings_ / "agent.conf.tmp"));
  EXPECT_TRUE(fs::exists(settings_ / "agent.configure-tmp"));
  EXPECT_TRUE(capture.contains("INFO", "Removed leftover " + (settings_ / "agent.conf.tmp").string()));
  // Missing agent.conf, token and PEM files are skipped without a word.
  for (const auto& line : capture.lines()) EXPECT_NE(line.level, "WARN") << line.message;
}

TEST_F(MacLayoutRepair, MissingGroupOnlyWarns) {
  ASSERT_EQ(::chown(settings_.c_str(), kNobody, kNogroup), 0);
  names_.group = "korvan-no-such-group";
  log::Capture capture;
  ASSERT_TRUE(repair_if_root(names_));
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{
                                 {"WARN", settings_.string() + " exists but the korvan-no-such-group group does not; "
                                                               "leaving its ownership unchanged"}}));
  EXPECT_EQ(lstat_of(settings_).st_uid, kNobody);
  EXPECT_FALSE(fs::exists(names_.wrapper));
  EXPECT_TRUE(fs::is_empty(units_));
}

TEST_F(MacLayoutRepair, SettingsDirectoryThatIsALinkOrMissing) {
  fs::path real = root_ / "real";
  fs::rename(settings_, real);
  fs::create_symlink(real, settings_);
  auto r = repair_if_root(names_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fmt::format("{:#}", r.error())
                  .starts_with("opening " + settings_.string() + " without following symlinks: "))
      << fmt::format("{:#}", r.error());
  EXPECT_FALSE(fs::exists(real / "run-agent.sh"));

  fs::remove(settings_);
  EXPECT_TRUE(repair_if_root(names_));
  EXPECT_TRUE(fs::is_empty(units_));
}

TEST_F(MacLayoutRepair, NotRootChangesNothing) {
  ASSERT_EQ(::chmod(settings_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(units_.c_str(), 0777), 0);
  Names names = names_;
  EXPECT_EQ(korvan::testing::run_as_user("nobody", [&] { return repair_if_root(names) ? "ok" : "failed"; }),
            "ok");
  EXPECT_EQ(lstat_of(settings_).st_mode & 07777, 0777u);
  EXPECT_FALSE(fs::exists(names_.wrapper));
  EXPECT_TRUE(fs::is_empty(units_));
}

TEST_F(MacLayoutRepair, WriteRootFileFailuresNameTheStep) {
  // A directory where the file goes cannot be replaced by a rename.
  fs::create_directory(units_ / "x.path");
  auto r = write_root_file(units_ / "x.path", "text", 0, 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fmt::format("{:#}", r.error()).starts_with("moving " + (units_ / "x.path").string() + " into place: "));

  auto missing = write_root_file(root_ / "no-such-dir" / "x.path", "text", 0, 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fmt::format("{:#}", missing.error()).starts_with("creating " + (root_ / "no-such-dir" / "x.incoming").string()));
}

}  // namespace
}  // namespace korvan::config::mac_layout

namespace korvan::config::mac_layout {
namespace {

// The repair with the running layout's own names, in a moved system root: the settings
// directory under {root}/etc/korvan and the update job's units under
// {root}/etc/systemd/system, root-owned, with nothing written anywhere else.
TEST(MacLayoutSystemRoot, RepairWritesTheUnitsIntoTheSystemRoot) {
  korvan::testing::TempDir root;
  fs::create_directories(root / "etc/korvan");
  fs::create_directories(root / "etc/systemd/system");
  write_file(root / "etc/korvan/agent.conf", "QUILLMAR_SERVER_HOST=h\n");
  layout::testing::ScopedSystem sys(root.path(), "nogroup");
  log::Capture capture;
  ASSERT_TRUE(repair_if_root());
  for (const auto& unit : layout::update_job_units(layout::Layout::Current)) {
    EXPECT_EQ(unit.path.parent_path(), root / "etc/systemd/system");
    EXPECT_EQ(read_file(unit.path), unit.text);
    auto st = lstat_of(unit.path);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  EXPECT_EQ(read_file(root / "etc/korvan/run-agent.sh"), wrapper_text(layout::Layout::Current));
  EXPECT_EQ(lstat_of(root / "etc/korvan/agent.conf").st_gid, kNogroup);

  // A computer without systemd's folder: the units are reported, the rest is done.
  fs::remove_all(root / "etc/systemd");
  capture.clear();
  ASSERT_TRUE(repair_if_root());
  const std::string refused = "Could not refresh " + layout::update_path_unit(layout::Layout::Current).path.string() + ": creating ";
  bool warned = false;
  for (const auto& line : capture.lines()) warned |= line.level == "WARN" && line.message.starts_with(refused);
  EXPECT_TRUE(warned) << fmt::format("{}", fmt::join(capture.messages(), "\n"));
}

}  // namespace
}  // namespace korvan::config::mac_layout

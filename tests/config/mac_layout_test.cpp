#include "config/mac_layout.h"

#include <fcntl.h>
#include <grp.h>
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
    daemons_ = root_ / "LaunchDaemons";
    fs::create_directories(settings_ / "certs");
    fs::create_directories(daemons_);
    names_ = Names::at(layout::Layout::Current, settings_, daemons_, "nogroup");
  }
  korvan::testing::TempDir tmp_{0755};  // nobody walks into it
  fs::path root_, settings_, daemons_;
  Names names_;
};

TEST(MacLayoutTexts, WrapperIsByteExact) {
  const std::string expected =
      "#!/bin/bash\n"
      "# Korvan Agent \xE2\x80\x94 launchd wrapper\n"
      "# Sources configuration and executes the agent binary.\n"
      "#\n"
      "# This directory (/etc/korvan) and this script are owned by root, not by the\n"
      "# service account: the root updater LaunchDaemon runs this wrapper, and if the\n"
      "# service account could rewrite it - or the agent.conf it sources - that account\n"
      "# would have root. The agent runs it as _korvan for the ordinary daemon, which\n"
      "# only needs group read+execute here. Both install.sh and the agent's own\n"
      "# repair step write this file from the same source, so they stay identical.\n"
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
  EXPECT_NE(legacy.find("# Korvan Agent \xE2\x80\x94 launchd wrapper\n"), std::string::npos);
  EXPECT_NE(legacy.find("CONFIG_FILE=\"/etc/quillmar/agent.conf\"\n"), std::string::npos);
  EXPECT_NE(legacy.find("runs it as _quillmar for"), std::string::npos);
  EXPECT_EQ(legacy.find("korvan"), std::string::npos);
}

TEST(MacLayoutTexts, PropertyListOfEachLayout) {
  const std::string label = std::string(build::kLabelPrefix);
  const std::string current = update_plist_text(layout::Layout::Current);
  EXPECT_TRUE(current.starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "    <!-- The privileged half of auto-update. The agent runs as _korvan and\n"
      "         cannot replace /usr/local/bin/korvan-agent (root:wheel); it stages a\n"));
  EXPECT_NE(current.find("    <key>Label</key>\n    <string>" + label + ".agent-update</string>\n"
                         "    <key>ProgramArguments</key>\n    <array>\n"
                         "        <string>/etc/korvan/run-agent.sh</string>\n"
                         "        <string>--promote-update</string>\n    </array>\n"
                         "    <key>WatchPaths</key>\n    <array>\n"
                         "        <string>/var/db/korvan/updates/pending-update</string>\n    </array>\n"
                         "    <key>RunAtLoad</key>\n    <true/>\n"
                         "    <key>ThrottleInterval</key>\n    <integer>10</integer>\n"),
            std::string::npos);
  EXPECT_NE(current.find("         symlink and redirect root's writes. /var/log itself it cannot write. -->\n"
                         "    <key>StandardOutPath</key>\n"
                         "    <string>/var/log/korvan-agent-update.log</string>\n"
                         "    <key>StandardErrorPath</key>\n"
                         "    <string>/var/log/korvan-agent-update.log</string>\n"
                         "</dict>\n</plist>\n"),
            std::string::npos);

  const std::string legacy = update_plist_text(layout::Layout::Legacy);
  EXPECT_NE(legacy.find("<string>" + std::string(build::kLegacyLabelPrefix) + ".agent-update</string>\n"),
            std::string::npos);
  EXPECT_NE(legacy.find("<string>/var/log/quillmar-agent-update.log</string>"), std::string::npos);
  EXPECT_EQ(legacy.find("korvan"), std::string::npos);

  EXPECT_EQ(Names::for_layout(layout::Layout::Current).update_plist,
            fs::path("/Library/LaunchDaemons/" + label + ".agent-update.plist"));
  EXPECT_EQ(Names::for_layout(layout::Layout::Legacy).settings_dir, fs::path("/etc/quillmar"));
  EXPECT_EQ(Names::for_layout(layout::Layout::Legacy).group, "_quillmar");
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
  EXPECT_EQ(read_file(names_.update_plist), update_plist_text(layout::Layout::Current));
  auto pl = lstat_of(names_.update_plist);
  EXPECT_EQ(pl.st_uid, 0u);
  EXPECT_EQ(pl.st_gid, 0u);
  EXPECT_EQ(pl.st_mode & 07777, 0644u);

  EXPECT_TRUE(capture.contains("INFO", "Took ownership of " + settings_.string() + " (root:nogroup)"));
  EXPECT_TRUE(capture.contains("INFO", "Refreshed " + names_.wrapper.string()));
  EXPECT_TRUE(capture.contains("INFO", "Refreshed " + names_.update_plist.string()));
  EXPECT_FALSE(fs::exists(settings_ / "run-agent.incoming"));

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
  // A FIFO where the property list goes must not hang the comparison read either.
  ASSERT_EQ(::mkfifo(names_.update_plist.c_str(), 0666), 0);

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
  // The wrapper and property list are regular files with the built-in texts now.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(names_.wrapper)));
  EXPECT_EQ(read_file(names_.wrapper), names_.wrapper_text);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(names_.update_plist)));
  EXPECT_EQ(read_file(names_.update_plist), names_.plist_text);
}

TEST_F(MacLayoutRepair, MatchingWrapperIsReownedAndDifferingOneIsReplaced) {
  write_file(names_.wrapper, names_.wrapper_text);
  ASSERT_EQ(::chown(names_.wrapper.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(names_.wrapper.c_str(), 0777), 0);
  ino_t inode = lstat_of(names_.wrapper).st_ino;
  std::string plist = names_.plist_text;
  plist[10] ^= 1;
  write_file(names_.update_plist, plist);

  log::Capture capture;
  ASSERT_TRUE(repair_if_root(names_));
  auto w = lstat_of(names_.wrapper);
  EXPECT_EQ(w.st_ino, inode);  // not rewritten
  EXPECT_EQ(w.st_uid, 0u);
  EXPECT_EQ(w.st_gid, kNogroup);
  EXPECT_EQ(w.st_mode & 07777, 0750u);
  EXPECT_FALSE(capture.contains("INFO", "Refreshed " + names_.wrapper.string()));
  EXPECT_TRUE(capture.contains("INFO", "Refreshed " + names_.update_plist.string()));
  EXPECT_EQ(read_file(names_.update_plist), names_.plist_text);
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
  EXPECT_FALSE(fs::exists(names_.update_plist));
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
  EXPECT_FALSE(fs::exists(names_.update_plist));
}

TEST_F(MacLayoutRepair, NotRootChangesNothing) {
  ASSERT_EQ(::chmod(settings_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(daemons_.c_str(), 0777), 0);
  Names names = names_;
  EXPECT_EQ(korvan::testing::run_as_user("nobody", [&] { return repair_if_root(names) ? "ok" : "failed"; }),
            "ok");
  EXPECT_EQ(lstat_of(settings_).st_mode & 07777, 0777u);
  EXPECT_FALSE(fs::exists(names_.wrapper));
  EXPECT_FALSE(fs::exists(names_.update_plist));
}

TEST_F(MacLayoutRepair, WriteRootFileFailuresNameTheStep) {
  // A directory where the file goes cannot be replaced by a rename.
  fs::create_directory(daemons_ / "x.plist");
  auto r = write_root_file(daemons_ / "x.plist", "text", 0, 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fmt::format("{:#}", r.error()).starts_with("moving " + (daemons_ / "x.plist").string() + " into place: "));

  auto missing = write_root_file(root_ / "no-such-dir" / "x.plist", "text", 0, 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fmt::format("{:#}", missing.error()).starts_with("creating " + (root_ / "no-such-dir" / "x.incoming").string()));
}

}  // namespace
}  // namespace korvan::config::mac_layout

#include "layout/units.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_config.h"
#include "layout/system.h"
#include "support/fs/temp_dir.h"

namespace korvan::layout {
namespace {

namespace fs = std::filesystem;
using korvan::testing::read_file;
using korvan::testing::write_file;

// The unit files' fields: "[Section]" -> key -> values in order (a key may repeat).
using Fields = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

Fields parse_unit(const std::string& text) {
  Fields fields;
  std::string section;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      section = line;
      fields[section];
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << "not a field: " << line;
      continue;
    }
    fields[section][line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return fields;
}

std::string one(const Fields& f, const std::string& section, const std::string& key) {
  auto s = f.find(section);
  if (s == f.end()) return "<no section " + section + ">";
  auto k = s->second.find(key);
  if (k == s->second.end()) return "<no " + key + ">";
  if (k->second.size() != 1) return "<" + key + " repeated>";
  return k->second.front();
}

TEST(UnitNames, FormedFromTheLabels) {
  EXPECT_EQ(unit_name("com.example.agent", UnitKind::service), "com.example.agent.service");
  EXPECT_EQ(unit_name("com.example.agent-update", UnitKind::path), "com.example.agent-update.path");

  const std::string p(build::kLabelPrefix);
  const std::string lp(build::kLegacyLabelPrefix);
  struct Case {
    UnitFile (*unit)(Layout);
    std::string current, legacy, dir;
  };
  const std::vector<Case> cases = {
      {agent_service_unit, p + ".agent.service", lp + ".agent.service", "/etc/systemd/system"},
      {update_path_unit, p + ".agent-update.path", lp + ".agent-update.path", "/etc/systemd/system"},
      {update_service_unit, p + ".agent-update.service", lp + ".agent-update.service", "/etc/systemd/system"},
      {session_helper_unit, p + ".session-helper.service", lp + ".session-helper.service", "/etc/systemd/user"},
      {host_ui_unit, p + ".host-ui.service", lp + ".host-ui.service", "/etc/systemd/user"},
  };
  for (const auto& c : cases) {
    UnitFile cur = c.unit(Layout::Current);
    UnitFile leg = c.unit(Layout::Legacy);
    EXPECT_EQ(cur.name, c.current);
    EXPECT_EQ(leg.name, c.legacy);
    EXPECT_EQ(cur.path, fs::path(c.dir) / c.current);
    EXPECT_EQ(leg.path, fs::path(c.dir) / c.legacy);
    EXPECT_EQ(cur.user, c.dir == "/etc/systemd/user") << c.current;
  }
  EXPECT_EQ(unit_name(Layout(Layout::Current).service_label(), UnitKind::service), p + ".agent.service");

  testing::ScopedSystem sys("/tmp/root");
  EXPECT_EQ(update_path_unit(Layout::Current).path, fs::path("/tmp/root/etc/systemd/system") / (p + ".agent-update.path"));
  EXPECT_EQ(host_ui_unit(Layout::Current).path, fs::path("/tmp/root/etc/systemd/user") / (p + ".host-ui.service"));
  // The texts name the installed paths, never the test's root.
  for (const auto& unit : all_units(Layout::Current)) EXPECT_EQ(unit.text.find("/tmp/root"), std::string::npos);
}

TEST(UnitTexts, CurrentLayoutByteForByte) {
  const std::string p(build::kLabelPrefix);
  EXPECT_EQ(agent_service_unit(Layout::Current).text,
            "# Korvan Agent: the background service.\n"
            "#\n"
            "# Runs the launch wrapper, which exports /etc/korvan/agent.conf and executes\n"
            "# /usr/local/bin/korvan-agent, as the service account _korvan. systemd starts\n"
            "# it again whenever it ends, which brings the agent back after a reset and\n"
            "# after the restart that a staged update asks for.\n"
            "[Unit]\n"
            "Description=Korvan Agent\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=_korvan\n"
            "Group=_korvan\n"
            "ExecStart=/etc/korvan/run-agent.sh\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "KillSignal=SIGTERM\n"
            "# The local sockets live in /run/korvan, which is emptied at every boot; it is\n"
            "# kept across restarts so that clients find the sockets where they look.\n"
            "RuntimeDirectory=korvan\n"
            "RuntimeDirectoryMode=0755\n"
            "RuntimeDirectoryPreserve=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(update_path_unit(Layout::Current).text,
            "# The watch half of auto-update. The agent runs as _korvan and cannot replace\n"
            "# /usr/local/bin/korvan-agent (root's); it stages a verified download in\n"
            "# /var/lib/korvan/updates and writes the pending-update record there last.\n"
            "# PathChanged= starts the promotion when that record is written, not for as\n"
            "# long as it exists, so a record the promotion refuses and leaves in place\n"
            "# does not start it over and over.\n"
            "[Unit]\n"
            "Description=Korvan Agent update watch\n"
            "\n"
            "[Path]\n"
            "PathChanged=/var/lib/korvan/updates/pending-update\n"
            "Unit=" + p + ".agent-update.service\n"
            "\n"
            "[Install]\n"
            "WantedBy=paths.target\n");
  EXPECT_EQ(update_service_unit(Layout::Current).text,
            "# The privileged half of auto-update, started by " + p + ".agent-update.path\n"
            "# whenever the pending-update record is written, and once at boot in case a\n"
            "# record was left over. The promotion re-verifies the checksum, swaps the\n"
            "# binaries and restarts the service and the session helper. Same wrapper as\n"
            "# the agent, so the configuration is identical.\n"
            "#\n"
            "# Logged directly under /var/log, which is root-owned, not under\n"
            "# /var/log/korvan, which the service account owns: systemd opens these paths\n"
            "# as root before it runs the job, and a path inside a directory the service\n"
            "# account controls would let that account redirect root's writes.\n"
            "[Unit]\n"
            "Description=Korvan Agent update promotion\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=/etc/korvan/run-agent.sh --promote-update\n"
            "StandardOutput=append:/var/log/korvan-agent-update.log\n"
            "StandardError=append:/var/log/korvan-agent-update.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(session_helper_unit(Layout::Current).text,
            "# Korvan session helper: serves the agent's screen sessions inside the\n"
            "# graphical login of the user at the computer. It starts and stops with the\n"
            "# desktop's graphical-session.target; desktops that do not reach that target\n"
            "# start it through the XDG autostart entry " + p + ".session-helper.desktop.\n"
            "# It is started again whenever it ends while the session lasts.\n"
            "[Unit]\n"
            "Description=Korvan session helper\n"
            "PartOf=graphical-session.target\n"
            "After=graphical-session.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/local/bin/korvan-session-helper\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "KillSignal=SIGTERM\n"
            "\n"
            "[Install]\n"
            "WantedBy=graphical-session.target\n");
  EXPECT_EQ(host_ui_unit(Layout::Current).text,
            "# Korvan host window: the window and tray icon of the person at the computer.\n"
            "# Every user's service manager starts it at login. It is started again after\n"
            "# a crash; an exit with status 0 (no display to draw on, or the login already\n"
            "# has a window) is left alone.\n"
            "[Unit]\n"
            "Description=Korvan host window\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/local/bin/korvan-agent --host-ui --from-service\n"
            "Restart=on-failure\n"
            "RestartSec=30\n"
            "KillSignal=SIGTERM\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// The legacy texts are the current ones with the product word and label prefix of the legacy
// layout: no current name is left in them.
TEST(UnitTexts, LegacyLayoutTakesEveryNameFromItsColumn) {
  const auto current = all_units(Layout::Current);
  const auto legacy = all_units(Layout::Legacy);
  ASSERT_EQ(current.size(), legacy.size());
  for (size_t i = 0; i < current.size(); ++i) {
    EXPECT_EQ(legacy[i].text.find("korvan"), std::string::npos) << legacy[i].name;
    std::string expected = current[i].text;
    // Put the legacy names into the current text by hand: label prefix first, then the word.
    for (auto [from, to] : {std::pair<std::string, std::string>{std::string(build::kLabelPrefix) + ".",
                                                                std::string(build::kLegacyLabelPrefix) + "."},
                            {"korvan", "quillmar"}}) {
      for (size_t at = expected.find(from); at != std::string::npos; at = expected.find(from, at + to.size()))
        expected.replace(at, from.size(), to);
    }
    EXPECT_EQ(legacy[i].text, expected) << legacy[i].name;
  }
}

// What the units say must agree with the layout they belong to, in both layouts.
TEST(UnitTexts, FieldsAgreeWithTheLayout) {
  for (Layout l : {Layout::Current, Layout::Legacy}) {
    const std::string wrapper = (l.settings_dir() / "run-agent.sh").string();
    const std::string where = l.is_current() ? "current" : "legacy";

    Fields svc = parse_unit(agent_service_unit(l).text);
    EXPECT_EQ(one(svc, "[Service]", "Type"), "simple") << where;
    EXPECT_EQ(one(svc, "[Service]", "Restart"), "always") << where;
    EXPECT_EQ(one(svc, "[Service]", "KillSignal"), "SIGTERM") << where;
    EXPECT_EQ(one(svc, "[Service]", "ExecStart"), wrapper) << where;
    EXPECT_EQ(one(svc, "[Service]", "User"), l.service_account()) << where;
    EXPECT_EQ("/run/" + one(svc, "[Service]", "RuntimeDirectory"), l.runtime_dir().string()) << where;

    Fields path = parse_unit(update_path_unit(l).text);
    EXPECT_EQ(one(path, "[Path]", "PathChanged"), (l.update_staging_dir() / "pending-update").string()) << where;
    EXPECT_EQ(path["[Path]"].count("PathExists"), 0u) << where;
    EXPECT_EQ(one(path, "[Path]", "Unit"), update_service_unit(l).name) << where;

    Fields upd = parse_unit(update_service_unit(l).text);
    EXPECT_EQ(one(upd, "[Service]", "Type"), "oneshot") << where;
    EXPECT_EQ(one(upd, "[Service]", "ExecStart"), wrapper + " --promote-update") << where;
    EXPECT_EQ(upd["[Service]"].count("User"), 0u) << "the promotion runs as root";
    EXPECT_EQ(one(upd, "[Service]", "StandardOutput"), fmt::format("append:/var/log/{}-agent-update.log", l.word()));

    Fields helper = parse_unit(session_helper_unit(l).text);
    EXPECT_EQ(one(helper, "[Service]", "ExecStart"), fmt::format("/usr/local/bin/{}", l.session_helper_program()));
    // The helper needs the desktop's display: it comes and goes with the graphical session, not
    // with every login of the user (a text console or ssh has no display to capture).
    EXPECT_EQ(one(helper, "[Install]", "WantedBy"), "graphical-session.target") << where;
    EXPECT_EQ(one(helper, "[Unit]", "PartOf"), "graphical-session.target") << where;
    EXPECT_EQ(one(helper, "[Unit]", "After"), "graphical-session.target") << where;
    // Its autostart entry starts that same unit, so the desktop that reaches the target and also
    // runs autostart entries still has one helper.
    const AutostartEntry autostart = session_helper_autostart(l);
    EXPECT_EQ(autostart.path, fs::path("/etc/xdg/autostart") / (l.session_helper_label() + ".desktop")) << where;
    EXPECT_THAT(autostart.text,
                ::testing::HasSubstr(fmt::format("; exec systemctl --user start {}\"\n",
                                                 session_helper_unit(l).name)))
        << where;
    EXPECT_THAT(autostart.text, ::testing::HasSubstr("systemctl --user import-environment DISPLAY XAUTHORITY;"))
        << where;
    if (!l.is_current()) EXPECT_EQ(autostart.text.find("korvan"), std::string::npos);
    Fields host = parse_unit(host_ui_unit(l).text);
    EXPECT_EQ(one(host, "[Service]", "ExecStart"),
              fmt::format("/usr/local/bin/{} --host-ui --from-service", l.agent_program()));
    EXPECT_EQ(one(host, "[Install]", "WantedBy"), "default.target");
  }
}

// Installers use the copies under dist/systemd/; they must be the program's own texts, or the
// settings repair would rewrite them after every update.
TEST(UnitTexts, DistCopiesAreTheGeneratedTexts) {
  const fs::path dist = fs::path(KORVAN_DIST_DIR) / "systemd";
  if (!fs::exists(dist / agent_service_unit(Layout::Current).name))
    GTEST_SKIP() << "dist/systemd carries the units of the default label prefix, not " << build::kLabelPrefix;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dist)) {
    (void)entry;
    ++files;
  }
  const auto units = all_units(Layout::Current);
  EXPECT_EQ(files, units.size()) << "a unit under dist/systemd that the program does not write";
  for (const auto& unit : units) EXPECT_EQ(read_file(dist / unit.name), unit.text) << unit.name;
  const AutostartEntry autostart = session_helper_autostart(Layout::Current);
  EXPECT_EQ(read_file(fs::path(KORVAN_DIST_DIR) / autostart.path.relative_path()), autostart.text);
}

// The tool's output and whether it exited with 0.
std::pair<std::string, bool> run_tool(const std::string& cmd) {
  FILE* pipe = ::popen((cmd + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"popen failed", false};
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  int status = ::pclose(pipe);
  return {output, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// systemd's own check of the texts, where the tool is installed. System units are checked in an
// offline root holding the distribution's units, the programs the units run and our units in
// their places. The user manager's check has no offline root, so a user unit is checked as a
// copy whose programs are those placed in the root; nothing else of its text changes.
TEST(UnitTexts, SystemdAnalyzeVerifyAcceptsThem) {
  const fs::path tool = "/usr/bin/systemd-analyze";
  const fs::path vendor = "/usr/lib/systemd/system";
  if (!fs::exists(tool) || !fs::exists(vendor)) GTEST_SKIP() << "systemd-analyze is not installed";
  korvan::testing::TempDir root;
  korvan::testing::TempDir runtime;  // the user manager's XDG_RUNTIME_DIR
  fs::create_directories(root / "usr/lib/systemd");
  fs::copy(vendor, root / "usr/lib/systemd/system", fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  for (Layout l : {Layout::Current, Layout::Legacy}) {
    for (const auto& program : {l.settings_dir() / "run-agent.sh",
                                fs::path("/usr/local/bin") / std::string(l.agent_program()),
                                fs::path("/usr/local/bin") / std::string(l.session_helper_program())}) {
      fs::path placed = root.path() / program.relative_path();
      write_file(placed, "#!/bin/sh\n");
      fs::permissions(placed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    for (const auto& unit : all_units(l)) {
      std::string cmd;
      if (unit.user) {
        std::string text = unit.text;
        const std::string bin = "/usr/local/bin/";
        for (size_t at = text.find(bin); at != std::string::npos; at = text.find(bin, at + 1)) {
          const std::string moved = (root / "usr/local/bin").string() + "/";
          text.replace(at, bin.size(), moved);
          at += moved.size() - 1;
        }
        fs::path placed = root / "user-check" / unit.name;
        write_file(placed, text);
        cmd = fmt::format("XDG_RUNTIME_DIR='{}' {} --user verify --man=no --generators=no '{}'",
                          runtime.path().string(), tool.string(), placed.string());
      } else {
        fs::path placed = root.path() / unit.path.relative_path();
        write_file(placed, unit.text);
        cmd = fmt::format("{} verify --root='{}' --man=no --generators=no '{}'", tool.string(), root.path().string(),
                          placed.string());
      }
      auto [output, ok] = run_tool(cmd);
      EXPECT_TRUE(ok) << unit.name << ":\n" << output;
      // Unknown keys and bad values are only warned about: any word from the tool is a fault.
      EXPECT_EQ(output, "") << unit.name;
    }
  }
}

}  // namespace
}  // namespace korvan::layout

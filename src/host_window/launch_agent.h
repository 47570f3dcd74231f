// The host window's start at each login, installed by the root `--after-update` step (the
// installer runs it, and the update promotion after every update):
//   - the user unit "{label}.service" in /etc/systemd/user (layout::host_ui_unit): runs
//     `{program} --host-ui --from-service`, restarted 30 s after a crash, output in the user's
//     journal;
//   - an XDG autostart entry in /etc/xdg/autostart that runs `systemctl --user start
//     {label}.service` at each graphical login (every XDG desktop runs those; not all reach
//     graphical-session.target);
//   - the application-menu entry "Korvan" (`{program} --host-ui`, which brings the running
//     window forward: the way in where the desktop has no status icons);
//   - the polkit actions of the three administrator steps, matched by program path and first
//     argument, carrying their prompts.
// Then the window is started or restarted for the user at the computer through that user's
// service manager. Every path lies under layout::system_path(), and systemctl and the pauses are
// injectable, so tests run it in a temporary root.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "layout/layout.h"

namespace korvan::host_ui::launch_agent {

struct InstalledFile {
  std::filesystem::path path;
  std::string text;
};

// The four files of `layout`, unit first.
std::vector<InstalledFile> files(layout::Layout layout);

// Replaces `path` with `text` unless it already holds exactly that: "{path}.incoming", mode 0644,
// renamed into place. Returns whether it changed. Errors: "creating {dir}", "writing {tmp}",
// "setting permissions on {tmp}", "moving {tmp} into place", each over the system error.
Result<bool> write_if_different(const std::filesystem::path& path, const std::string& text);

struct Options {
  // Empty: platform::Systemctl()'s program.
  std::filesystem::path systemctl;
  // The pause between two looks at a unit that is stopping.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The whole step; lines on `out`, a legacy file that cannot be removed on `err`. Only writing a
// file fails the step; systemctl failures are reported as lines.
Status ensure_installed(std::ostream& out, std::ostream& err, const Options& options = {});

}  // namespace korvan::host_ui::launch_agent

#include "layout/units.h"

#include <fmt/format.h>

#include "base/text.h"
#include "layout/system.h"

namespace korvan::layout {

namespace {

// The current layout's texts. The legacy texts are the same with every lower-case "korvan"
// (paths, account, programs, log file) replaced by "quillmar"; "@LABEL@" stands for the
// layout's label prefix and is put in after that replacement.

constexpr std::string_view kAgentService =
    R"(# Korvan Agent: the background service.
#
# Runs the launch wrapper, which exports /etc/korvan/agent.conf and executes
# /usr/local/bin/korvan-agent, as the service account _korvan. systemd starts
# it again whenever it ends, which brings the agent back after a reset and
# after the restart that a staged update asks for.
[Unit]
Description=Korvan Agent
Wants=network-online.target
After=network-online.target

[Service]
Type=simple
User=_korvan
Group=_korvan
ExecStart=/etc/korvan/run-agent.sh
Restart=always
RestartSec=5
KillSignal=SIGTERM
# The local sockets live in /run/korvan, which is emptied at every boot; it is
# kept across restarts so that clients find the sockets where they look.
RuntimeDirectory=korvan
RuntimeDirectoryMode=0755
RuntimeDirectoryPreserve=yes

[Install]
WantedBy=multi-user.target
)";

constexpr std::string_view kUpdatePath =
    R"(# The watch half of auto-update. The agent runs as _korvan and cannot replace
# /usr/local/bin/korvan-agent (root's); it stages a verified download in
# /var/lib/korvan/updates and writes the pending-update record there last.
# PathChanged= starts the promotion when that record is written, not for as
# long as it exists, so a record the promotion refuses and leaves in place
# does not start it over and over.
[Unit]
Description=Korvan Agent update watch

[Path]
PathChanged=/var/lib/korvan/updates/pending-update
Unit=@LABEL@.agent-update.service

[Install]
WantedBy=paths.target
)";

constexpr std::string_view kUpdateService =
    R"(# The privileged half of auto-update, started by @LABEL@.agent-update.path
# whenever the pending-update record is written, and once at boot in case a
# record was left over. The promotion re-verifies the checksum, swaps the
# binaries and restarts the service and the session helper. Same wrapper as
# the agent, so the configuration is identical.
#
# Logged directly under /var/log, which is root-owned, not under
# /var/log/korvan, which the service account owns: systemd opens these paths
# as root before it runs the job, and a path inside a directory the service
# account controls would let that account redirect root's writes.
[Unit]
Description=Korvan Agent update promotion

[Service]
Type=oneshot
ExecStart=/etc/korvan/run-agent.sh --promote-update
StandardOutput=append:/var/log/korvan-agent-update.log
StandardError=append:/var/log/korvan-agent-update.log

[Install]
WantedBy=multi-user.target
)";

constexpr std::string_view kSessionHelper =
    R"(# Korvan session helper: serves the agent's screen sessions inside the
# graphical login of the user at the computer. It starts and stops with the
# desktop's graphical-session.target; desktops that do not reach that target
# start it through the XDG autostart entry @LABEL@.session-helper.desktop.
# It is started again whenever it ends while the session lasts.
[Unit]
Description=Korvan session helper
PartOf=graphical-session.target
After=graphical-session.target

[Service]
Type=simple
ExecStart=/usr/local/bin/korvan-session-helper
Restart=always
RestartSec=5
KillSignal=SIGTERM

[Install]
WantedBy=graphical-session.target
)";

// Runs in the desktop session, which has the display: the user manager learns it (a desktop
// that does not reach graphical-session.target may never tell it), then starts the one unit.
// The manager keeps one instance of a unit, so a desktop that also starts the target gets one
// helper.
constexpr std::string_view kSessionHelperAutostart =
    R"([Desktop Entry]
# Korvan session helper: starts the helper's user unit at each graphical login.
Type=Application
Name=Korvan session helper
Exec=sh -c "systemctl --user import-environment DISPLAY XAUTHORITY; exec systemctl --user start @LABEL@.session-helper.service"
NoDisplay=true
X-GNOME-Autostart-enabled=true
)";

constexpr std::string_view kHostUi =
    R"(# Korvan host window: the window and tray icon of the person at the computer.
# Every user's service manager starts it at login. It is started again after
# a crash; an exit with status 0 (no display to draw on, or the login already
# has a window) is left alone.
[Unit]
Description=Korvan host window

[Service]
Type=simple
ExecStart=/usr/local/bin/korvan-agent --host-ui --from-service
Restart=on-failure
RestartSec=30
KillSignal=SIGTERM

[Install]
WantedBy=default.target
)";

std::string text_for(std::string_view tmpl, Layout layout) {
  std::string body = layout.is_current() ? std::string(tmpl) : text::replace_all(tmpl, "korvan", "quillmar");
  return text::replace_all(body, "@LABEL@", layout.label_prefix());
}

UnitFile make(std::string_view label, UnitKind kind, std::string_view tmpl, Layout layout, bool user) {
  UnitFile unit;
  unit.name = unit_name(label, kind);
  unit.path = (user ? user_unit_dir() : system_unit_dir()) / unit.name;
  unit.text = text_for(tmpl, layout);
  unit.user = user;
  return unit;
}

}  // namespace

std::string unit_name(std::string_view label, UnitKind kind) {
  return fmt::format("{}.{}", label, kind == UnitKind::service ? "service" : "path");
}

std::filesystem::path system_unit_dir() { return system_path("/etc/systemd/system"); }
std::filesystem::path user_unit_dir() { return system_path("/etc/systemd/user"); }

UnitFile agent_service_unit(Layout layout) {
  return make(layout.service_label(), UnitKind::service, kAgentService, layout, false);
}

UnitFile update_path_unit(Layout layout) {
  return make(layout.update_job_label(), UnitKind::path, kUpdatePath, layout, false);
}

UnitFile update_service_unit(Layout layout) {
  return make(layout.update_job_label(), UnitKind::service, kUpdateService, layout, false);
}

UnitFile session_helper_unit(Layout layout) {
  return make(layout.session_helper_label(), UnitKind::service, kSessionHelper, layout, true);
}

AutostartEntry session_helper_autostart(Layout layout) {
  const std::string label = layout.session_helper_label();
  return {system_path("/etc/xdg/autostart") / (label + ".desktop"), text_for(kSessionHelperAutostart, layout)};
}

UnitFile host_ui_unit(Layout layout) {
  return make(layout.host_ui_label(), UnitKind::service, kHostUi, layout, true);
}

std::vector<UnitFile> update_job_units(Layout layout) {
  return {update_path_unit(layout), update_service_unit(layout)};
}

std::vector<UnitFile> all_units(Layout layout) {
  return {agent_service_unit(layout), update_path_unit(layout), update_service_unit(layout),
          session_helper_unit(layout), host_ui_unit(layout)};
}

}  // namespace korvan::layout

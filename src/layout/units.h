// The systemd units of the installation: their names, where they live and their texts.
//
// Each job of the service manager has a label chosen by the layout ("{prefix}.agent", ...);
// unit_name() is the one place that turns a label into a unit name, and every caller (the
// settings repair, the update promotion, the host window's installer, systemctl calls) takes
// names and texts from here:
//
//   layout::unit_name(layout.service_label(), layout::UnitKind::service)  // "com.korvan.agent.service"
//   for (const auto& unit : layout::update_job_units(layout)) write(unit.path, unit.text);
//
// System units live in /etc/systemd/system and run as root or the service account; the user
// units (session helper, host window) live in /etc/systemd/user and every user's service
// manager starts them at login. Paths are formed under layout::system_path(), so tests can move
// them. The texts are fixed per layout, byte for byte: the repair compares installed files with
// them, and the copies under dist/systemd/ that installers use must be the same text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "layout/layout.h"

namespace korvan::layout {

enum class UnitKind : uint8_t { service, path };

// "{label}.service" or "{label}.path".
std::string unit_name(std::string_view label, UnitKind kind);

// Where system units and the units of every user's service manager are installed.
std::filesystem::path system_unit_dir();  // "/etc/systemd/system"
std::filesystem::path user_unit_dir();    // "/etc/systemd/user"

struct UnitFile {
  std::string name;            // "com.korvan.agent.service"
  std::filesystem::path path;  // in system_unit_dir() or user_unit_dir()
  std::string text;
  bool user = false;  // a unit of the users' service managers
};

// The service: the launch wrapper as the service account, started again whenever it ends
// (reset, update restart, crash).
UnitFile agent_service_unit(Layout layout);
// The update job as a pair: the path unit watches "{staging}/pending-update" for changes and
// starts the oneshot service, which runs the wrapper with "--promote-update" as root.
UnitFile update_path_unit(Layout layout);
UnitFile update_service_unit(Layout layout);
// The session helper and the host window, started in each user's login. The helper's unit is
// bound to graphical-session.target.
UnitFile session_helper_unit(Layout layout);
UnitFile host_ui_unit(Layout layout);

// The session helper's XDG autostart entry in /etc/xdg/autostart, for desktops that do not reach
// graphical-session.target: it hands the session's DISPLAY and XAUTHORITY to the user's service
// manager and starts the helper's unit there (never a second helper beside the unit's).
struct AutostartEntry {
  std::filesystem::path path;
  std::string text;
};
AutostartEntry session_helper_autostart(Layout layout);

// The update job's two units, path unit first.
std::vector<UnitFile> update_job_units(Layout layout);
// Every unit of the installation: the service, the update pair, then the two user units.
std::vector<UnitFile> all_units(Layout layout);

}  // namespace korvan::layout

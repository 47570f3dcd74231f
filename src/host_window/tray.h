// The status icon: libayatana-appindicator3 (GTK 3) when the session bus has a
// StatusNotifierWatcher, else none. The icon goes to a PNG per style in the window's runtime
// folder; the tooltip becomes the indicator's title (the library has no tooltip). GTK's main
// context is iterated by pump(), once per frame, on the GUI thread.
#pragma once

#include <filesystem>
#include <memory>

#include "host_ui/app.h"

namespace korvan::host_ui::tray {

class Indicator : public app::Tray {
 public:
  virtual void pump() = 0;
};

// None, after one INFO line, when this desktop has no place for a status icon or it cannot be
// made (not fatal: the window opens by a second start or the application menu).
std::unique_ptr<Indicator> make(const std::filesystem::path& icon_dir);

// Whether the session bus has a StatusNotifierWatcher.
bool has_watcher();

// Whether the desktop asks for dark colours (the settings portal's color-scheme is 1).
bool desktop_prefers_dark();

}  // namespace korvan::host_ui::tray

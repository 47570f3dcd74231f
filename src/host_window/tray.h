// The status icon: libayatana-appindicator3 (GTK 3) when the session bus has a
// StatusNotifierWatcher, else none. The icon goes to a PNG per style in the window's runtime
// folder; the tooltip becomes the indicator's title (the library has no tooltip). GTK's main
// context is iterated by pump(), once per frame, on the GUI thread. The library, with GTK and the
// rest it brings, is loaded by the first icon made (libraries.h says why), not at program start.
#pragma once

#include <filesystem>
#include <memory>

#include "host_window/app.h"

namespace korvan::host_ui::tray {

class Indicator : public app::Tray {
 public:
  virtual void pump() = 0;
};

inline constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";

// None, after one INFO line, when this desktop has no place for a status icon or it cannot be
// made (not fatal: the window opens by a second start or the application menu). A library that
// cannot be loaded, or lacks a function the icon uses, is named in that line.
std::unique_ptr<Indicator> make(const std::filesystem::path& icon_dir);

// Whether the session bus has a StatusNotifierWatcher.
bool has_watcher();

// Loads the icon's library of that soname afresh and looks up every function the icon uses in it
// and the libraries it needs. The errors of libraries::open and
// libraries::Lookup ("{soname} could not be loaded: {reason}", "{soname} lacks {function}").
Status load_library(const char* soname);

// Whether the desktop asks for dark colours (the settings portal's color-scheme is 1).
bool desktop_prefers_dark();

}  // namespace korvan::host_ui::tray

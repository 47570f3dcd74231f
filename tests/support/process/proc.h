// Looking at processes through /proc, for tests that check what a kill left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::testing {

// Processes of group `pgid` that are still alive (zombies excluded).
int live_in_group(pid_t pgid);

// Whether `pid` is a live process (not a zombie).
bool alive(pid_t pid);

// The process id written to `file` by a child, waiting up to 5 s for it to appear; -1 if it
// does not.
pid_t read_pid(const std::filesystem::path& file);

// The files mapped by `pid` (/proc/PID/maps) whose names contain one of `names`: for each such
// name, the first such path. Empty when none is mapped.
std::vector<std::string> mapped_files(pid_t pid, std::span<const std::string_view> names);

// The file of the library `soname` that this process has loaded; empty when it has not.
std::string loaded_library(const char* soname);

// What the host window alone loads (`korvan-agent --host-ui`): GLFW, OpenGL, stb, and the status
// icon's libayatana-appindicator3 with the GTK 3 and GLib libraries it brings.
inline constexpr std::string_view kHostWindowLibraries[] = {
    "libglfw.so",        "libGL.so",       "libGLX",         "libGLdispatch", "libstb.so",
    "libayatana-appindicator3", "libgtk-3.so", "libgdk-3.so", "libgdk_pixbuf", "libglib-2.0",
    "libgobject-2.0",    "libcairo",       "libpango",
};

}  // namespace korvan::testing

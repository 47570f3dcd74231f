// The host window on the X display: the main window and the notice bar, each a GLFW window with
// its own GL and ImGui contexts, and the frame that runs the application's logic and draws both.
// `run` keeps one for the life of the process; the drawing tests open one on a private X server
// and look at what it drew.
//
//   auto windows = Windows::open({.from_service = false});   // after glfwInit
//   for (;;) { wait_events(); windows->frame(app, tray); }
//
// GUI thread only. While the main window is hidden a frame runs the logic and draws nothing but
// the notice bar (when it shows).
#pragma once

#include <imgui.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "host_window/app.h"

struct GLFWwindow;

namespace korvan::host_ui::app {

struct WindowOptions {
  bool from_service = false;
  bool dark = false;
  // Multiplies the text sizes; 0: the desktop's content scale.
  float font_scale = 0;
};

// One drawn frame of a window, read back: width x height pixels, RGBA, rows from the top.
struct Pixels {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

class Windows {
 public:
  // Opens the main window, hidden (`run` shows it when not started from the service). Needs
  // glfwInit. Errors: "the host window could not start: {}" with GLFW's description.
  static Result<std::unique_ptr<Windows>> open(const WindowOptions& options, const std::string* glfw_error = nullptr);
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  WindowCommands& commands();
  GLFWwindow* main_window() const;
  // Null while no bar shows.
  GLFWwindow* bar_window() const;

  // One frame: the application's logic, then the main window's drawing (while it is shown) and
  // the notice bar's. `input` (tests) adds input events to the main window's ImGui frame before
  // it starts.
  void frame(HostApp& app, Tray* tray, const std::function<void(ImGuiIO&)>& input = {});
  // Whether the main window is on screen.
  bool main_shown() const;
  // Whether a frame was asked for at once (the logic's repaint_now).
  bool take_again();
  // Keep the pixels of every frame drawn from now on (tests), read back before they are shown.
  void keep_pixels(bool keep);
  const std::optional<Pixels>& main_pixels() const;
  const std::optional<Pixels>& bar_pixels() const;

 private:
  struct Parts;
  explicit Windows(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace korvan::host_ui::app

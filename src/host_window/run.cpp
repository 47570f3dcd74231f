#include "host_window/run.h"

#include <GLFW/glfw3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "host_window/app.h"
#include "host_window/instance.h"
#include "host_window/libraries.h"
#include "host_window/tray.h"
#include "host_window/window.h"

namespace korvan::host_ui::app {

namespace {

std::atomic<bool> g_glfw_ready{false};
std::string g_last_glfw_error;

void wake() {
  if (g_glfw_ready.load()) glfwPostEmptyEvent();
}

}  // namespace

Status run(bool from_service) {
  auto claimed = platform::claim_single_instance(!from_service, wake);
  if (!claimed) return fail(std::move(claimed.error()));
  if (*claimed == nullptr) return {};
  std::unique_ptr<platform::Instance> instance = std::move(*claimed);
  if (Status loaded = libraries::load_window_libraries(); !loaded) {
    return fail(std::move(loaded.error()).context("the host window could not start"));
  }

  glfwSetErrorCallback([](int, const char* description) { g_last_glfw_error = description ? description : ""; });
  if (glfwInit() != GLFW_TRUE) return failf("the host window could not start: {}", g_last_glfw_error);
  g_glfw_ready = true;
  auto windows = Windows::open({.from_service = from_service, .dark = tray::desktop_prefers_dark()}, &g_last_glfw_error);
  if (!windows) {
    g_glfw_ready = false;
    glfwTerminate();
    return fail(std::move(windows.error()));
  }
  if (!from_service) glfwShowWindow((*windows)->main_window());

  std::unique_ptr<tray::Indicator> tray;
  if (auto dir = platform::instance_dir()) tray = tray::make(*dir);

  auto poll = std::make_shared<PollHolder>();
  Poller poller(poll, wake);
  trace(fmt::format("new: from_service={} hwnd={} {}", from_service, 0, kPlatform));
  HostApp app(from_service, poll, instance->show_flag(), Deps{.repaint = wake});

  for (;;) {
    if ((*windows)->take_again()) {
      glfwPollEvents();
    } else if (tray || (*windows)->main_shown() || app.bar()) {
      // Every quarter second: worker results, the message's expiry, the bar's countdown and the
      // status icon's events (GTK's, which wake nothing here) show without a wake of their own.
      glfwWaitEventsTimeout(0.25);
    } else {
      // Hidden, with nothing on screen: only a poll (every 2 s), a second start or a click's
      // worker has anything to change, and each of them wakes the loop.
      glfwWaitEventsTimeout(std::chrono::duration<double>(kPollEvery).count());
    }
    if (tray) tray->pump();
    (*windows)->frame(app, tray.get());
  }
}

}  // namespace korvan::host_ui::app

#include "screen/session_power.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <systemd/sd-bus.h>
#include <xcb/screensaver.h>

#include "screen/power.h"

namespace korvan::screen::session_power {

namespace {

// Suspends the screen saver and DPMS of the display for as long as `conn` stays open.
Status suspend_screen_saver(x11::Connection& conn) {
  KORVAN_TRY_STATUS(conn.require(x11::Extension::kScreenSaver, {1, 1}));
  power::declare_user_activity(conn);
  return conn.check(xcb_screensaver_suspend_checked(conn.get(), 1), "ScreenSaverSuspend");
}

// logind's "idle" inhibitor: a descriptor that holds it while open.
Result<int> idle_inhibitor() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail(os_error(-r).context("could not reach the system bus"));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "idle", "Korvan", "Korvan remote screen session", "block");
  Result<int> out = fail("logind gave no inhibitor");
  if (r < 0) {
    out = fail(Error(error.message != nullptr ? error.message : os_error_text(-r)).context("logind refused an idle inhibitor"));
  } else {
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (own >= 0) out = own;
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return out;
}

}  // namespace

std::unique_ptr<X11DisplayAwake> X11DisplayAwake::hold() {
  std::unique_ptr<X11DisplayAwake> awake(new X11DisplayAwake());
  std::vector<std::string> holders;
  std::vector<std::string> failures;
  Result<x11::Connection> conn = x11::Connection::open();
  if (conn) {
    Status suspended = suspend_screen_saver(*conn);
    if (suspended) {
      awake->conn_.emplace(std::move(*conn));
      holders.push_back("screen saver suspended");
    } else {
      failures.push_back(fmt::format("{:#}", suspended.error()));
    }
  } else {
    failures.push_back(fmt::format("{:#}", conn.error()));
  }
  Result<int> inhibitor = idle_inhibitor();
  if (inhibitor) {
    awake->inhibitor_ = *inhibitor;
    holders.push_back("logind idle inhibitor");
  } else {
    failures.push_back(fmt::format("{:#}", inhibitor.error()));
  }
  if (awake->held()) {
    spdlog::info("holding the display awake for this session ({})", fmt::join(holders, " and "));
  } else {
    spdlog::warn("could not hold the display awake: {}", fmt::join(failures, "; "));
  }
  return awake;
}

X11DisplayAwake::~X11DisplayAwake() {
  if (conn_ && !conn_->broken()) {
    xcb_screensaver_suspend(conn_->get(), 0);
    xcb_flush(conn_->get());
  }
  if (inhibitor_ >= 0) ::close(inhibitor_);
}

void X11Power::end_user_activity() { power::end_user_activity(); }

}  // namespace korvan::screen::session_power

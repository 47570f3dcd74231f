#include "screen/power.h"

#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <mutex>

#include "screen/x11.h"

namespace korvan::screen::power {
namespace {

std::mutex& record_mutex() {
  static std::mutex mu;
  return mu;
}

UserActivity& record() {
  static UserActivity r;
  return r;
}

}  // namespace

bool needs_wake(bool dpms_enabled, uint16_t power_level) {
  return dpms_enabled && power_level != XCB_DPMS_DPMS_MODE_ON;
}

void declare_user_activity(x11::Connection& conn) {
  {
    std::lock_guard lock(record_mutex());
    ++record().declarations;
    record().declared = true;
  }
  if (conn.broken()) return;
  xcb_force_screen_saver(conn.get(), XCB_SCREEN_SAVER_RESET);
  // Xvfb and some servers have no DPMS: their monitors never sleep.
  if (!conn.extension(x11::Extension::kDpms)) return;
  auto info = conn.answer_as<xcb_dpms_info_reply_t>(xcb_dpms_info(conn.get()).sequence, "DPMSInfo");
  if (!info) return;
  if (needs_wake((*info)->state != 0, (*info)->power_level)) {
    xcb_dpms_force_level(conn.get(), XCB_DPMS_DPMS_MODE_ON);
  }
}

void end_user_activity() {
  std::lock_guard lock(record_mutex());
  record().declared = false;
}

UserActivity user_activity() {
  std::lock_guard lock(record_mutex());
  return record();
}

}  // namespace korvan::screen::power

// Keeping the display awake while the agent captures it through the session helper.
//
//   X11Power power;
//   std::unique_ptr<DisplayAwake> awake = power.hold_display_awake();   // held or not
//   ...
//   awake.reset();              // the screen saver and DPMS may come back
//   power.end_user_activity();
//
// On X the hold declares user activity (which turns an active screen saver off and wakes the
// monitors), then suspends the screen saver and DPMS for this display (MIT-SCREEN-SAVER Suspend,
// which lasts as long as the connection that asked for it) and, where the system bus has logind,
// takes an "idle" inhibitor (its descriptor is the hold). Used from the serving loop's task only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "screen/x11.h"

namespace korvan::screen::session_power {

// One hold; dropping it releases what it holds.
class DisplayAwake {
 public:
  virtual ~DisplayAwake() = default;
  // Something holds the display awake.
  virtual bool held() const = 0;
};

class SessionPower {
 public:
  virtual ~SessionPower() = default;
  // Never fails: a guard that holds nothing is returned (and said at WARN) when nothing could.
  virtual std::unique_ptr<DisplayAwake> hold_display_awake() = 0;
  virtual void end_user_activity() = 0;
};

// The hold on this X session: logs INFO "holding the display awake for this session ({})" with
// what holds it ("screen saver suspended", "logind idle inhibitor", or both joined by " and "),
// or WARN "could not hold the display awake: {}" with both failures.
class X11DisplayAwake final : public DisplayAwake {
 public:
  static std::unique_ptr<X11DisplayAwake> hold();
  ~X11DisplayAwake() override;
  bool held() const override { return conn_.has_value() || inhibitor_ >= 0; }

 private:
  X11DisplayAwake() = default;
  std::optional<x11::Connection> conn_;  // suspended the screen saver; resumed when dropped
  int inhibitor_ = -1;                    // logind's idle inhibitor
};

class X11Power final : public SessionPower {
 public:
  std::unique_ptr<DisplayAwake> hold_display_awake() override { return X11DisplayAwake::hold(); }
  void end_user_activity() override;
};

}  // namespace korvan::screen::session_power

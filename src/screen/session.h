// Screen-sharing sessions of one connection.
//
// ScreenReport is an event of a screen session that the server hears of without having asked:
// the screen manager puts it on the connection's unbounded screen-report queue and the screen
// report forwarder sends it as a CommandResult.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace korvan::screen::session {

class ScreenReport {
 public:
  // The person at the computer ended the session.
  struct EndedAtComputer {
    std::string session_id;
    bool operator==(const EndedAtComputer&) const = default;
  };
  // Remote control was refused; `detail` says why.
  struct ControlRefused {
    std::string session_id;
    std::string detail;
    bool operator==(const ControlRefused&) const = default;
  };
  using Event = std::variant<EndedAtComputer, ControlRefused>;

  static ScreenReport ended_at_computer(std::string session_id) {
    return ScreenReport(EndedAtComputer{std::move(session_id)});
  }
  static ScreenReport control_refused(std::string session_id, std::string detail) {
    return ScreenReport(ControlRefused{std::move(session_id), std::move(detail)});
  }

  const Event& event() const { return event_; }
  const std::string& session_id() const {
    return std::visit([](const auto& e) -> const std::string& { return e.session_id; }, event_);
  }

  bool operator==(const ScreenReport&) const = default;

 private:
  explicit ScreenReport(Event event) : event_(std::move(event)) {}
  Event event_;
};

}  // namespace korvan::screen::session

// The secure attention sequence of the host (Ctrl+Alt+Delete on Windows), as the screen
// sessions offer it to a viewer. This host has none: NotWindows says so every time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvan::screen::sas {

// Shared by the screen manager and its capture loops; every operation may be called from any
// thread.
class SecureAttention {
 public:
  virtual ~SecureAttention() = default;
  // Why the sequence cannot be used here; none when it can.
  virtual std::optional<std::string> availability() const = 0;
  // Sends the sequence to the desktop.
  virtual Status send() const = 0;
  // Whether the sequence could be turned on.
  virtual bool can_enable() const = 0;
  // Turns the sequence on.
  virtual Status enable() const = 0;
};

inline constexpr std::string_view kNotWindows = "Ctrl+Alt+Delete is a Windows sequence; this host does not have one";

// The sequence of this system: unavailable, never enabled; send and enable fail with kNotWindows.
class NotWindows final : public SecureAttention {
 public:
  std::optional<std::string> availability() const override { return std::string(kNotWindows); }
  Status send() const override { return fail(std::string(kNotWindows)); }
  bool can_enable() const override { return false; }
  Status enable() const override { return fail(std::string(kNotWindows)); }
};

}  // namespace korvan::screen::sas

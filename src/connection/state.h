// The connection state machine and its reconnect back-off. Owned by the service loop and lent
// to each registration attempt; not thread-safe.
//
// The reconnect back-off counts failed attempts until the server has shown that the link works
// (`settled`: a heartbeat went through, or registration was refused and waits out its own
// back-off). A successful registration alone does not settle it: a link lost before its first
// heartbeat counts as one more failed attempt (`link_failed`), and the next pass first waits
// the delay `delay_before_connecting` gives, so a server that registers the agent but refuses
// its heartbeats sees a connection at the pace of the back-off, not hundreds a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "connection/registration.h"

namespace korvan::connection::state {

enum class ConnectionState : uint8_t { Disconnected = 0, Connecting = 1, Connected = 2, Reconnecting = 3 };

class ConnectionManager {
 public:
  // Draws a whole number uniformly from [0, bound); the service uses a thread-local generator.
  using Jitter = std::function<uint64_t(uint64_t bound)>;

  ConnectionManager(registration::RegistrationRetry retry, std::chrono::milliseconds base_delay = std::chrono::seconds(1),
                    std::chrono::milliseconds max_delay = std::chrono::seconds(60), Jitter jitter = {});

  void start_connecting();
  void mark_connected();
  void mark_disconnected();
  // The delay before the next connection attempt; each call counts one more failed attempt.
  std::chrono::milliseconds start_reconnecting();
  // Registration accepted.
  void reset();
  // The registered link was lost before any heartbeat went through on it.
  void link_failed();
  // At the start of a registration pass: the delay to wait first when the last link failed
  // before proving itself (counted like a failed connection attempt), else none.
  std::optional<std::chrono::milliseconds> delay_before_connecting();
  // The link works (or another back-off paces the next attempt): the reconnect back-off starts
  // again from its first delay.
  void settled();

  ConnectionState state() const { return state_; }
  uint32_t attempt() const { return attempt_; }
  registration::RegistrationRetry& retry() { return retry_; }

 private:
  registration::RegistrationRetry retry_;
  std::chrono::milliseconds next_delay();

  ConnectionState state_ = ConnectionState::Disconnected;
  // Failed attempts since the back-off last settled.
  uint32_t attempt_ = 0;
  bool owes_delay_ = false;
  std::chrono::milliseconds base_delay_;
  std::chrono::milliseconds max_delay_;
  Jitter jitter_;
};

}  // namespace korvan::connection::state

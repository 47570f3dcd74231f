// The connection state machine and its reconnect back-off. Owned by the service loop and lent
// to each registration attempt; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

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
  // The delay before the next connection attempt.
  std::chrono::milliseconds start_reconnecting();
  // Registration accepted.
  void reset();

  ConnectionState state() const { return state_; }
  uint32_t attempt() const { return attempt_; }
  registration::RegistrationRetry& retry() { return retry_; }

 private:
  registration::RegistrationRetry retry_;
  ConnectionState state_ = ConnectionState::Disconnected;
  uint32_t attempt_ = 0;
  std::chrono::milliseconds base_delay_;
  std::chrono::milliseconds max_delay_;
  Jitter jitter_;
};

}  // namespace korvan::connection::state

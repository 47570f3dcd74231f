#include "connection/state.h"

#include <algorithm>
#include <random>

#include <spdlog/spdlog.h>

#include "base/text.h"

namespace korvan::connection::state {

namespace {
uint64_t thread_random(uint64_t bound) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(gen);
}
}  // namespace

ConnectionManager::ConnectionManager(registration::RegistrationRetry retry, std::chrono::milliseconds base_delay,
                                     std::chrono::milliseconds max_delay, Jitter jitter)
    : retry_(std::move(retry)), base_delay_(base_delay), max_delay_(max_delay), jitter_(std::move(jitter)) {
  if (!jitter_) jitter_ = thread_random;
}

void ConnectionManager::start_connecting() {
  state_ = ConnectionState::Connecting;
  spdlog::info("Connection state: Connecting");
}

void ConnectionManager::mark_connected() {
  state_ = ConnectionState::Connected;
  spdlog::info("Connection state: Connected");
}

void ConnectionManager::mark_disconnected() {
  state_ = ConnectionState::Disconnected;
  spdlog::info("Connection state: Disconnected");
}

std::chrono::milliseconds ConnectionManager::next_delay() {
  if (attempt_ != UINT32_MAX) ++attempt_;
  uint64_t base = static_cast<uint64_t>(base_delay_.count()) << std::min<uint32_t>(attempt_ - 1, 10);
  uint64_t delay = std::min<uint64_t>(base, static_cast<uint64_t>(max_delay_.count()));
  uint64_t quarter = delay / 4;
  if (quarter > 0) delay += jitter_(quarter);
  return std::chrono::milliseconds(delay);
}

std::chrono::milliseconds ConnectionManager::start_reconnecting() {
  state_ = ConnectionState::Reconnecting;
  auto total = next_delay();
  spdlog::info("Connection state: Reconnecting (attempt {}, waiting {})", attempt_, text::debug_duration(total));
  return total;
}

void ConnectionManager::link_failed() { owes_delay_ = true; }

std::optional<std::chrono::milliseconds> ConnectionManager::delay_before_connecting() {
  if (!owes_delay_) return std::nullopt;
  owes_delay_ = false;
  return next_delay();
}

void ConnectionManager::settled() {
  attempt_ = 0;
  owes_delay_ = false;
}

void ConnectionManager::reset() {
  state_ = ConnectionState::Connected;
  uint32_t taken = retry_.accepted();
  if (taken > 0) spdlog::info("Registration accepted, after {} refusals", taken);
}

}  // namespace korvan::connection::state

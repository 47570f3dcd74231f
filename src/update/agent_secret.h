// The agent secret of the latest registration, shared between the service body, which writes
// it after each registration, and the updater, which reads it for its credentials.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace korvan {

// Empty until the first registration. A cheap handle: copies share one value. Written under
// the write lock, read under the read lock; the secret is never logged.
class AgentSecretCell {
 public:
  AgentSecretCell() : state_(std::make_shared<State>()) {}

  // Replaces the content (nullopt empties it).
  void replace(std::optional<std::string> secret) const {
    std::unique_lock lock(state_->mu);
    state_->secret = std::move(secret);
  }
  // A copy of the content.
  std::optional<std::string> get() const {
    std::shared_lock lock(state_->mu);
    return state_->secret;
  }

 private:
  struct State {
    std::shared_mutex mu;
    std::optional<std::string> secret;
  };
  std::shared_ptr<State> state_;
};

}  // namespace korvan

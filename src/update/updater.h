// The self-update engine and its loop. The service builds one Updater on its first successful
// registration and spawns the update loop with it, once per process.
//
// In this build the agent does not update itself: an Updater is always disabled, with the
// reason below, and the loop returns at once without setting the UpdateRestartFlag.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/flags.h"
#include "async/runtime.h"
#include "update/agent_secret.h"

namespace korvan::update {

class Updater {
 public:
  // Never fails: an updater that cannot work is disabled and says why.
  Updater(std::string update_url, std::string agent_id, AgentSecretCell secret);

  void set_data_dir(std::filesystem::path data_dir) { data_dir_ = std::move(data_dir); }

  // Why the updater does nothing; none when it is enabled.
  const std::optional<std::string>& disabled() const { return disabled_; }

 private:
  std::string update_url_;
  std::string agent_id_;
  AgentSecretCell secret_;
  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::string> disabled_;
};

// The update loop's task body: spawned once, detached; ends when the ShutdownFlag is set.
async::Task<void> run(std::shared_ptr<Updater> updater, ShutdownFlag shutdown, UpdateRestartFlag restart);

}  // namespace korvan::update

#include "update/updater.h"

namespace korvan::update {

Updater::Updater(std::string update_url, std::string agent_id, AgentSecretCell secret)
    : update_url_(std::move(update_url)),
      agent_id_(std::move(agent_id)),
      secret_(std::move(secret)),
      disabled_("self-update is not part of this build") {}

async::Task<void> run(std::shared_ptr<Updater> /*updater*/, ShutdownFlag /*shutdown*/, UpdateRestartFlag /*restart*/) {
  co_return;
}

}  // namespace korvan::update

#include "host_ui/status.h"

#include <mutex>

#include "base/text.h"

namespace korvan::host_ui {

std::shared_ptr<SharedStatus> SharedStatus::create(std::string hostname, std::string agent_id,
                                                   std::string agent_version, std::string server) {
  std::shared_ptr<SharedStatus> status(new SharedStatus());
  status->status_.hostname = std::move(hostname);
  status->status_.agent_id = std::move(agent_id);
  status->status_.agent_version = std::move(agent_version);
  status->status_.server = std::move(server);
  return status;
}

void SharedStatus::set_refusal(std::optional<std::string> refusal) {
  std::unique_lock lock(status_mu_);
  status_.refusal = std::move(refusal);
}

void SharedStatus::set_enrolled(bool enrolled) {
  std::unique_lock lock(status_mu_);
  status_.enrolled = enrolled;
}

void SharedStatus::set_connected(bool connected) {
  std::unique_lock lock(status_mu_);
  status_.connected = connected;
}

void SharedStatus::set_claim_source(std::string base, std::filesystem::path data_dir) {
  ClaimSource source{std::move(base), {}, {}, std::move(data_dir)};
  {
    std::shared_lock lock(status_mu_);
    source.agent_id = status_.agent_id;
    source.hostname = status_.hostname;
  }
  std::unique_lock lock(claim_mu_);
  claim_ = std::move(source);
}

void SharedStatus::set_share_credentials(std::string base_url, std::string agent_id,
                                         std::optional<std::string> agent_secret) {
  std::optional<ShareCredentials> credentials;
  if (!text::trim(base_url).empty() && agent_secret) {
    credentials = ShareCredentials{std::move(base_url), std::move(agent_id), std::move(*agent_secret)};
  }
  std::unique_lock lock(share_mu_);
  share_ = std::move(credentials);
}

StoredStatus SharedStatus::stored() const {
  std::shared_lock lock(status_mu_);
  return status_;
}

bool SharedStatus::enrolled() const {
  std::shared_lock lock(status_mu_);
  return status_.enrolled;
}

std::optional<ShareCredentials> SharedStatus::share_credentials() const {
  std::shared_lock lock(share_mu_);
  return share_;
}

std::optional<ClaimSource> SharedStatus::claim_source() const {
  std::shared_lock lock(claim_mu_);
  return claim_;
}

}  // namespace korvan::host_ui

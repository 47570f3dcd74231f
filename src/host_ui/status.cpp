#include "host_ui/status.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text.h"
#include "claim/claim.h"
#include "host_ui/respond.h"
#include "host_ui/share.h"
#include "join/error.h"
#include "join/messages.h"

namespace korvan::host_ui {

std::shared_ptr<SharedStatus> SharedStatus::create(std::string hostname, std::string agent_id,
                                                   std::string agent_version, std::string server, Clock& clock) {
  std::shared_ptr<SharedStatus> status(new SharedStatus(clock));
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

protocol::StatusSnapshot SharedStatus::snapshot(const policy::PolicyStore& store) const {
  protocol::StatusSnapshot snap;
  {
    std::shared_lock lock(status_mu_);
    snap.hostname = status_.hostname;
    snap.agent_id = status_.agent_id;
    snap.agent_version = status_.agent_version;
    snap.server = status_.server;
    snap.connected = status_.connected;
    snap.enrolled = status_.enrolled;
    snap.refusal = status_.refusal;
  }
  snap.policy = store.current();
  return snap;
}

protocol::StatusSnapshot SharedStatus::snapshot_for(const policy::PolicyStore& store, std::optional<uint32_t> user,
                                                    const presence::Presence& sessions,
                                                    const approval::Approvals& approvals) const {
  protocol::StatusSnapshot snap = snapshot(store);
  snap.sessions = sessions.for_desk(user);
  snap.asking = approvals.waiting_for(user);
  return snap;
}

protocol::StatusSnapshot SharedStatus::snapshot_for(const policy::PolicyStore& store,
                                                    std::optional<uint32_t> user) const {
  return snapshot_for(store, user, *presence::global(), *approval::global());
}

void SharedStatus::stage_join(uint32_t pid, std::optional<uint32_t> desktop_session, protocol::JoinCode code,
                              std::chrono::nanoseconds lifetime) {
  const auto now = clock_.steady_now();
  std::lock_guard lock(joins_mu_);
  std::erase_if(joins_, [&](const StagedJoin& j) {
    return j.deadline <= now || (j.pid == pid && j.desktop_session == desktop_session);
  });
  size_t same = 0;
  for (const auto& j : joins_) same += j.desktop_session == desktop_session ? 1 : 0;
  if (same >= kMaxStagedJoins) {
    auto oldest = std::find_if(joins_.begin(), joins_.end(),
                               [&](const StagedJoin& j) { return j.desktop_session == desktop_session; });
    joins_.erase(oldest);
  }
  joins_.push_back(StagedJoin{std::move(code), desktop_session,
                              now + std::chrono::duration_cast<Clock::SteadyPoint::duration>(lifetime), pid});
}

std::optional<protocol::JoinCode> SharedStatus::take_join(uint32_t pid, std::optional<uint32_t> desktop_session) {
  const auto now = clock_.steady_now();
  std::lock_guard lock(joins_mu_);
  std::erase_if(joins_, [&](const StagedJoin& j) { return j.deadline <= now; });
  auto it = std::find_if(joins_.begin(), joins_.end(), [&](const StagedJoin& j) {
    return j.pid == pid && j.desktop_session == desktop_session;
  });
  if (it == joins_.end()) return std::nullopt;
  protocol::JoinCode code = std::move(it->code);
  joins_.erase(it);
  return code;
}

void SharedStatus::drop_joins_of(uint32_t pid, std::optional<uint32_t> desktop_session) {
  std::lock_guard lock(joins_mu_);
  std::erase_if(joins_, [&](const StagedJoin& j) { return j.pid == pid && j.desktop_session == desktop_session; });
}

async::Task<protocol::Response> SharedStatus::start_claim() {
  if (enrolled()) co_return protocol::error(join::JoinError::already_enrolled().message());
  std::optional<ClaimSource> source = claim_source();
  auto guard = co_await desk_mu_.lock();
  if (desk_.held && desk_.held->open_at(text::unix_seconds(clock_.system_now()))) {
    co_return protocol::response::Claim{desk_.held->view()};
  }
  desk_.held.reset();
  if (desk_.last_failure && clock_.steady_now() - desk_.last_failure->at < kClaimRetryAfter) {
    co_return protocol::error(desk_.last_failure->sentence);
  }
  auto made = co_await claims::make(std::move(source), kClaimExchangeTime);
  if (!made) {
    spdlog::warn("Could not make a claim for this computer: {}", text::printable(made.error(), text::kLoggedErrorChars));
    desk_.last_failure = claims::Failure{clock_.steady_now(), made.error()};
    co_return protocol::error(std::move(made.error()));
  }
  spdlog::info("Made a claim a phone can add this computer with");
  desk_.held = std::move(*made);
  desk_.last_failure.reset();
  co_return protocol::response::Claim{desk_.held->view()};
}

async::Task<protocol::Response> SharedStatus::claim_status() {
  auto guard = co_await desk_mu_.lock();
  if (!desk_.held) co_return protocol::response::ClaimStatus{claim::Expired{}};
  claims::Held& held = *desk_.held;
  if (!held.open_at(text::unix_seconds(clock_.system_now()))) {
    if (const auto* done = std::get_if<claim::Completed>(&held.state)) {
      co_return protocol::response::ClaimStatus{*done};
    }
    desk_.held.reset();
    co_return protocol::response::ClaimStatus{claim::Expired{}};
  }
  const auto now = clock_.steady_now();
  if (held.last_asked && now - *held.last_asked < held.poll_every) {
    co_return protocol::response::ClaimStatus{held.state};
  }
  // Set before asking: a failed poll counts as asked too.
  held.last_asked = now;
  const claim::SecretOnly request{held.poll_secret.text()};
  auto answer = co_await join::post<claim::StatusAnswer>(held.service_base, "/api/v1/agent-claims/status",
                                                         kClaimExchangeTime, request, "a claim's status");
  join::JoinResult<claim::ClaimState> state =
      answer ? claim::state_of(std::move(*answer)) : join::failed(std::move(answer.error()));
  if (!state) {
    if (state.error().kind() != join::JoinError::Kind::ClaimGone) {
      co_return protocol::error(state.error().message());
    }
    state = claim::ClaimState(claim::Expired{});
  }
  // The desk was held throughout, so `held` is still the claim that was asked about.
  if (const auto* approved = std::get_if<claim::Approved>(&*state);
      approved && std::holds_alternative<claim::Pending>(held.state)) {
    spdlog::info("A phone approved adding this computer to {}; waiting for an answer here",
                 text::printable(approved->account, 256));
  }
  held.state = *state;
  if (std::holds_alternative<claim::Refused>(*state) || std::holds_alternative<claim::Expired>(*state)) {
    desk_.held.reset();
  }
  co_return protocol::response::ClaimStatus{std::move(*state)};
}

async::Task<protocol::Response> SharedStatus::refuse_claim() {
  auto guard = co_await desk_mu_.lock();
  std::optional<claims::Held> held = std::exchange(desk_.held, std::nullopt);
  if (!held) co_return protocol::response::ClaimStatus{claim::Refused{}};
  const claim::SecretOnly request{held->poll_secret.text()};
  auto answer = co_await join::post<join::AnyJson>(held->service_base, "/api/v1/agent-claims/refuse",
                                                   kClaimExchangeTime, request, "an answer");
  if (answer || answer.error().kind() == join::JoinError::Kind::ClaimGone) {
    spdlog::info("The person at this computer turned a claim down");
  } else {
    spdlog::warn("Could not tell the server a claim was turned down: {}",
                 text::printable(answer.error().message(), text::kLoggedErrorChars));
  }
  co_return protocol::response::ClaimStatus{claim::Refused{}};
}

async::Task<protocol::Response> SharedStatus::stage_claim(uint32_t pid, std::optional<uint32_t> desktop_session,
                                                          std::string label, std::chrono::nanoseconds lifetime) {
  if (enrolled()) co_return protocol::error(join::JoinError::already_enrolled().message());
  std::optional<std::string> refused;
  {
    auto guard = co_await desk_mu_.lock();
    const auto deadline = clock_.steady_now() + std::chrono::duration_cast<Clock::SteadyPoint::duration>(lifetime);
    refused = desk_.stage(pid, desktop_session, deadline, text::unix_seconds(clock_.system_now()));
  }
  if (refused) co_return protocol::error(std::move(*refused));
  drop_joins_of(pid, desktop_session);
  spdlog::info("A claim is waiting for an administrator, from the window pid {} ({})", pid, label);
  co_return protocol::response::Staged{};
}

async::Task<std::optional<std::string>> SharedStatus::take_claim(uint32_t pid,
                                                                std::optional<uint32_t> desktop_session) {
  auto guard = co_await desk_mu_.lock();
  co_return desk_.take(pid, desktop_session, clock_.steady_now());
}

async::Task<Result<protocol::ShareInfo>> SharedStatus::mint_share(std::string role, std::string approver) {
  std::optional<ShareCredentials> credentials = share_credentials();
  if (!credentials) co_return std::unexpected(Error(std::string(respond::kNoShareAddress)));
  co_return co_await share::mint(std::move(*credentials), std::move(role), std::move(approver));
}

async::Task<std::optional<claims::Held>> SharedStatus::held_claim() {
  auto guard = co_await desk_mu_.lock();
  co_return desk_.held;
}

}  // namespace korvan::host_ui

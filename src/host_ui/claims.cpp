#include "host_ui/claims.h"

#include <fmt/format.h>

#include "base/text.h"
#include "claim/flow.h"
#include "config/machine_key.h"
#include "host_ui/respond.h"
#include "host_ui/status.h"
#include "join/messages.h"

namespace korvan::host_ui::claims {

using join::JoinError;

protocol::ClaimView Held::view() const { return protocol::ClaimView{claim_url, match_code, expires_at}; }

bool Held::open_at(int64_t now_unix) const {
  const bool live = std::holds_alternative<claim::Pending>(state) || std::holds_alternative<claim::Approved>(state);
  return live && expires_at > now_unix;
}

std::optional<std::string> ClaimDesk::stage(uint32_t pid, std::optional<uint32_t> desktop_session,
                                            Clock::SteadyPoint deadline, int64_t now_unix) {
  if (!held || !held->open_at(now_unix)) return std::string(respond::kClaimNoLongerOpen);
  if (std::holds_alternative<claim::Pending>(held->state)) return std::string(kNotApproved);
  held->staged_for = StagedFor{desktop_session, pid, deadline};
  return std::nullopt;
}

std::optional<std::string> ClaimDesk::take(uint32_t pid, std::optional<uint32_t> desktop_session,
                                           Clock::SteadyPoint now) {
  if (!held || !held->staged_for) return std::nullopt;
  const StagedFor& staged = *held->staged_for;
  if (staged.pid != pid || staged.desktop_session != desktop_session || staged.deadline <= now) return std::nullopt;
  held->staged_for.reset();
  return held->poll_secret.text();
}

async::Task<std::expected<Held, std::string>> make(std::optional<ClaimSource> source,
                                                   std::chrono::milliseconds time_out) {
  if (!source) co_return std::unexpected(std::string(respond::kStillStarting));
  auto base = claim::service_base(source->base);
  if (!base) co_return std::unexpected(base.error().message());
  auto key = config::machine_key::MachineKey::load_or_create(source->data_dir);
  if (!key) co_return std::unexpected(fmt::format("Could not load this computer's key: {}", key.error().full()));

  // Named, not temporaries: g++ 12 destroys a temporary of a co_await expression twice.
  const claim::CreateRequest request{source->agent_id, source->hostname, text::base64_encode(key->public_key)};
  auto created = co_await join::post<claim::CreateAnswer>(*base, "/api/v1/agent-claims", time_out, request, "a claim");
  if (!created) {
    // A server without the enrolment API's paths lacks the claim's too: say which one is missing.
    if (created.error().kind() == JoinError::Kind::NoJoinApi) {
      co_return std::unexpected(JoinError::no_claim_api(created.error().carried()).message());
    }
    co_return std::unexpected(created.error().message());
  }
  auto checked = claim::checked(std::move(*created));
  if (!checked) co_return std::unexpected(checked.error().message());
  co_return Held{std::move(checked->link),  std::move(checked->match_code), std::move(checked->poll_secret),
                 checked->poll_interval,    checked->expiry,                std::move(*base),
                 claim::Pending{},          std::nullopt,                   std::nullopt};
}

}  // namespace korvan::host_ui::claims

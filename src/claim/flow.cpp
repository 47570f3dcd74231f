#include "claim/flow.h"


#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/time.h"
#include "base/text.h"
#include "join/code.h"
#include "layout/layout.h"
#include "update/transport.h"

namespace korvan::claim {

namespace {

using namespace std::chrono_literals;
using join::JoinError;
using join::JoinResult;

constexpr int kClaimsPerRun = 3;
constexpr int kAbsorbedFailures = 10;
// A claim is given up this long after the expiry the server named, to allow for clock skew.
constexpr int64_t kExpiryGrace = 60;

constexpr std::string_view kNothingChanged = "Nothing was changed on this computer.";

std::string key_text(const join::Ready& ready) { return text::base64_encode(ready.key.public_key); }

// Tells the server the person said no. Whatever happens, the run ends as Declined; a claim the
// server has already forgotten needs no word, any other failure only a debug line.
async::Task<void> refuse(const join::Ready& ready, const PollSecret& secret) {
  // Named, not temporaries: g++ 12 destroys a temporary of a co_await expression twice.
  const SecretOnly request{secret.text()};
  auto answer = co_await join::post<join::AnyJson>(ready.base, "/api/v1/agent-claims/refuse", 15s, request,
                                                   "an answer");
  if (!answer && answer.error().kind() != JoinError::Kind::ClaimGone) {
    spdlog::debug("could not turn the claim down: {}", answer.error().message());
  }
}

}  // namespace

async::Task<JoinResult<ClaimState>> wait(const join::Ready& ready, const Claim& claim, Clock& clock) {
  const SecretOnly request{claim.poll_secret.text()};
  int failures = 0;
  for (;;) {
    co_await async::sleep(clock, claim.poll_interval);
    auto answer = co_await join::post<StatusAnswer>(ready.base, "/api/v1/agent-claims/status", 15s, request,
                                                    "a claim's status");
    JoinResult<ClaimState> state = answer ? state_of(std::move(*answer)) : join::failed(std::move(answer.error()));
    if (state) {
      if (!std::holds_alternative<Pending>(*state)) co_return std::move(*state);
      failures = 0;
    } else {
      const JoinError::Kind kind = state.error().kind();
      if (kind == JoinError::Kind::ClaimGone) co_return ClaimState(Expired{});
      const bool retried = kind == JoinError::Kind::RateLimited || kind == JoinError::Kind::Unreachable;
      if (!retried || failures >= kAbsorbedFailures) co_return join::failed(std::move(state.error()));
      ++failures;
    }
    // `now` is never negative, so this cannot overflow where `expiry + 60` could.
    if (text::unix_seconds(clock.system_now()) - kExpiryGrace > claim.expiry) co_return ClaimState(Expired{});
  }
}

async::Task<JoinResult<Outcome>> claim_installation(AtTheTerminal& front, const join::Installation& installation,
                                                    std::optional<std::string> server, Clock& clock) {
  auto ready = join::Ready::prepare(installation, server);
  if (!ready) co_return join::failed(std::move(ready.error()));
  const CreateRequest create{ready->agent_id, ready->host_name, key_text(*ready)};

  for (int made = 0; made < kClaimsPerRun;) {
    const bool renewal = made > 0;
    ++made;
    auto created = co_await join::post<CreateAnswer>(ready->base, "/api/v1/agent-claims", 15s, create, "a claim");
    if (!created) {
      // A server without the join API's paths lacks the claim's too; say which one is missing.
      if (created.error().kind() == JoinError::Kind::NoJoinApi) {
        co_return join::failed(JoinError::no_claim_api(created.error().carried()));
      }
      co_return join::failed(std::move(created.error()));
    }
    auto claim = checked(std::move(*created));
    if (!claim) co_return join::failed(std::move(claim.error()));

    front.show(*claim, renewal);
    auto state = co_await wait(*ready, *claim, clock);
    if (!state) co_return join::failed(std::move(state.error()));

    if (const auto* approved = std::get_if<Approved>(&*state)) {
      if (!front.confirm(approved->account, approved->approved_by)) {
        co_await refuse(*ready, claim->poll_secret);
        co_return Outcome(Declined{});
      }
      auto answer = co_await join::complete_claim(*ready, claim->poll_secret.text());
      if (!answer) co_return join::failed(std::move(answer.error()));
      auto joined = join::Ready::finish(std::move(*ready), std::move(*answer));
      if (!joined) co_return join::failed(std::move(joined.error()));
      co_return Outcome(std::move(*joined));
    }
    if (std::holds_alternative<Refused>(*state)) co_return Outcome(TurnedDown{});
    if (std::holds_alternative<Completed>(*state)) co_return join::failed(JoinError::claim_gone());
    // Expired: the next claim is shown as a renewal.
  }
  co_return Outcome(TimedOut{});
}

int run_terminal(const std::optional<std::string>& server, const join::Streams& streams, Clock& clock) {
  const std::string_view program = layout::Layout::current().agent_program();
  const join::Installation installation = join::Installation::this_computer();
  auto rt = join::runtime();
  if (!rt) {
    join::report_failure(rt.error(), streams);
    return 1;
  }
  Terminal terminal(streams, plain_output(streams.output));
  JoinResult<Outcome> result = (*rt)->block_on(claim_installation(terminal, installation, server, clock));
  rt->reset();

  if (!result) {
    join::report_failure(result.error(), streams);
    return 1;
  }
  if (auto* joined = std::get_if<join::Joined>(&*result)) {
    join::Joined done = join::restart_after(std::move(*joined), [] { return join::restart_service(); });
    return join::report_joined(done, streams);
  }
  std::string line;
  if (std::holds_alternative<TurnedDown>(*result)) {
    line = fmt::format("Adding this computer was turned down in Korvan. {}", kNothingChanged);
  } else if (std::holds_alternative<Declined>(*result)) {
    line = fmt::format("This computer did not join. {}", kNothingChanged);
  } else {
    line = fmt::format("Nobody approved adding this computer in time. Run {} join to start again. {}", program,
                       kNothingChanged);
  }
  streams.err << line << "\n" << std::flush;
  return 1;
}

JoinResult<update::url::Url> service_base(std::string_view update_address) {
  if (text::trim(update_address).empty()) {
    return join::failed(JoinError::bad_address(
        "This computer has no server address to be added through: auto-update is off. Use a code from Add a "
        "computer instead."));
  }
  auto checked = update::transport::check_base_url(update_address);
  if (!checked) {
    return join::failed(JoinError::bad_address(
        fmt::format("The agent's update address cannot be used to add it: {}. Use a code from Add a computer instead.",
                    checked.error().message())));
  }
  return join::https_only(std::move(*checked));
}

}  // namespace korvan::claim

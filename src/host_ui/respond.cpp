#include "host_ui/respond.h"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text.h"
#include "join/code.h"
#include "join/error.h"

namespace korvan::host_ui::respond {

namespace {

using protocol::error;
using protocol::Response;

Response error_of(std::string_view sentence) { return error(std::string(sentence)); }

std::string already_enrolled() { return join::JoinError::already_enrolled().message(); }

Response apply_policy(protocol::request::ApplyPolicy req, const Caller& caller, const Context& ctx) {
  if (!caller.administrator) {
    spdlog::warn("Could not tell whether {} is an administrator: {}", caller.label, caller.administrator.error().full());
    return error_of(kCannotVerify);
  }
  if (!*caller.administrator) {
    spdlog::info("Refused a policy change from {}: not an administrator", caller.label);
    return error_of(kPolicyNeedsAdministrator);
  }
  policy::HostPolicy policy = std::move(req.policy);
  keep_unsaid(policy, req.keep, ctx.store->current());
  policy.updated_at = static_cast<int64_t>(approval::unix_now(*ctx.clock));
  if (policy.updated_by.empty()) policy.updated_by = "an administrator";
  if (Status st = ctx.store->set(policy); !st) {
    spdlog::warn("Could not write the host policy: {}", st.error().message());
    return error(fmt::format("The settings could not be saved: {}", st.error().message()));
  }
  // The name is the sender's own text: shown in the log only once cleaned.
  spdlog::info(
      "Host policy applied by {} ({}): remote_access={} screen={} control={} commands={} files={} power={} "
      "notice={} ask={} blank={} lock_after={}",
      text::printable(policy.updated_by, kLoggedNameChars), caller.label, policy.remote_access, policy.screen,
      policy.control, policy.commands, policy.files, policy.power, policy.notice, policy.ask, policy.blank,
      policy.lock_after);
  return protocol::response::Applied{std::move(policy)};
}

async::Task<Response> share(protocol::request::Share req, Caller caller, Context ctx) {
  auto role = role_or_default(req.role);
  if (!role) co_return error(role.error().message());
  if (!ctx.store->current().remote_access) co_return error_of(kShareRemoteAccessOff);
  if (!caller.share_administrator) {
    spdlog::warn("Could not tell whether {} is an administrator: {}", caller.label,
                 caller.share_administrator.error().full());
    co_return error_of(kCannotVerify);
  }
  if (!*caller.share_administrator) {
    spdlog::info("Refused a share request from {}: no administrator's approval", caller.label);
    co_return error_of(kShareNeedsAdministrator);
  }
  // The approver's name goes out as typed; only blank ones are replaced.
  std::string approver = req.approved_by && !text::trim(*req.approved_by).empty()
                             ? *req.approved_by
                             : fmt::format("an administrator ({})", caller.label);
  auto minted = co_await ctx.status->mint_share(std::move(*role), std::move(approver));
  if (!minted) {
    const std::string chain = minted.error().full();
    spdlog::warn("Could not create a share code: {}", chain);
    co_return error(chain);
  }
  spdlog::info("Share code created for this computer ({}, role {})", caller.label,
               text::printable(minted->role, kLoggedNameChars));
  co_return protocol::response::Share{std::move(*minted)};
}

Response authorize_share(const protocol::request::AuthorizeShare& req, const Caller& caller) {
  auto role = role_or_default(req.role);
  if (!role) return error(role.error().message());
  if (!caller.administrator) {
    spdlog::warn("Could not tell whether {} is an administrator: {}", caller.label, caller.administrator.error().full());
    return error_of(kCannotVerify);
  }
  if (*caller.administrator) return error_of(kApprovalsNotUsed);
  spdlog::info("Refused a share approval from {}: not an administrator", caller.label);
  return error_of(kShareNeedsAdministrator);
}

Response stage_join(const protocol::request::StageJoin& req, const Caller& caller, const Context& ctx) {
  if (caller.pid == 0 || !caller.at_the_desk) {
    spdlog::info("Refused a join code from {}: not signed in at the computer", caller.label);
    return error_of(kJoinNeedsDesk);
  }
  auto code = join::check_code(req.code.text);
  if (!code) return error(code.error().message());
  if (ctx.status->enrolled()) return error(already_enrolled());
  ctx.status->stage_join(caller.pid, caller.desktop_session, protocol::JoinCode{std::move(*code)}, kStagedJoinLifetime);
  spdlog::info("A join code is waiting for an administrator, from the window pid {} ({})", caller.pid, caller.label);
  return protocol::response::Staged{};
}

async::Task<Response> take_join(protocol::request::TakeJoin req, Caller caller, Context ctx) {
  if (!caller.administrator) {
    spdlog::warn("Could not tell whether {} is an administrator: {}", caller.label, caller.administrator.error().full());
    co_return error_of(kCannotVerify);
  }
  if (!*caller.administrator) {
    spdlog::info("Refused to hand a join code to {}: not an administrator", caller.label);
    co_return error_of(kJoinNeedsAdministrator);
  }
  if (auto code = ctx.status->take_join(req.for_pid, caller.desktop_session)) {
    spdlog::info("An administrator ({}) took the join code the window pid {} left", caller.label, req.for_pid);
    co_return protocol::response::Join{std::move(*code)};
  }
  auto secret = co_await ctx.status->take_claim(req.for_pid, caller.desktop_session);
  if (secret) {
    spdlog::info("An administrator ({}) took the claim the window pid {} asked to join with", caller.label,
                 req.for_pid);
    co_return protocol::response::JoinClaim{std::move(*secret)};
  }
  co_return error_of(kNothingToTake);
}

Response join_restarting(const Caller& caller) {
  if (!caller.administrator) return error_of(kCannotVerify);
  if (*caller.administrator) {
    spdlog::info("{} joined this computer to an account; restarting to connect", caller.label);
    return protocol::response::Noted{};
  }
  return error_of(kJoinNeedsAdministrator);
}

async::Task<Response> start_claim(Caller caller, Context ctx) {
  if (auto refused = away_from_the_desk(caller, "make a claim")) co_return std::move(*refused);
  co_return co_await ctx.status->start_claim();
}

async::Task<Response> claim_status(Caller caller, Context ctx) {
  if (auto refused = away_from_the_desk(caller, "ask how a claim stands")) co_return std::move(*refused);
  co_return co_await ctx.status->claim_status();
}

async::Task<Response> refuse_claim(Caller caller, Context ctx) {
  if (auto refused = away_from_the_desk(caller, "turn a claim down")) co_return std::move(*refused);
  co_return co_await ctx.status->refuse_claim();
}

async::Task<Response> stage_claim(Caller caller, Context ctx) {
  if (auto refused = away_from_the_desk(caller, "join with a claim")) co_return std::move(*refused);
  if (caller.pid == 0) co_return error_of(kJoinNeedsDesk);
  co_return co_await ctx.status->stage_claim(caller.pid, caller.desktop_session, caller.label, kStagedJoinLifetime);
}

}  // namespace

async::Task<protocol::Response> respond(protocol::Request request, Caller caller, Context ctx) {
  namespace rq = protocol::request;
  // The branches that wait on the server or on the claim desk.
  if (auto* req = std::get_if<rq::Share>(&request)) co_return co_await share(*req, caller, ctx);
  if (auto* req = std::get_if<rq::TakeJoin>(&request)) co_return co_await take_join(*req, caller, ctx);
  if (std::holds_alternative<rq::StartClaim>(request)) co_return co_await start_claim(caller, ctx);
  if (std::holds_alternative<rq::ClaimStatus>(request)) co_return co_await claim_status(caller, ctx);
  if (std::holds_alternative<rq::RefuseClaim>(request)) co_return co_await refuse_claim(caller, ctx);
  if (std::holds_alternative<rq::StageClaim>(request)) co_return co_await stage_claim(caller, ctx);
  // The rest answer at once, but read and write files (the policy store, the staged join, the
  // claim source): on the blocking pool. Everything they use is thread-safe.
  co_return co_await async::blocking([&] {
    return std::visit(
        [&](auto& req) -> Response {
          using T = std::decay_t<decltype(req)>;
          if constexpr (std::is_same_v<T, rq::Status>) {
            return protocol::response::Status{
                ctx.status->snapshot_for(*ctx.store, caller.user, *ctx.presence, *ctx.approvals)};
          } else if constexpr (std::is_same_v<T, rq::ApplyPolicy>) {
            return apply_policy(std::move(req), caller, ctx);
          } else if constexpr (std::is_same_v<T, rq::AuthorizeShare>) {
            return authorize_share(req, caller);
          } else if constexpr (std::is_same_v<T, rq::EndSession>) {
            return end_session(req.id, caller, *ctx.presence);
          } else if constexpr (std::is_same_v<T, rq::AnswerApproval>) {
            return answer_approval(req.id, req.allow, caller, *ctx.approvals);
          } else if constexpr (std::is_same_v<T, rq::StageJoin>) {
            return stage_join(req, caller, ctx);
          } else if constexpr (std::is_same_v<T, rq::JoinRestarting>) {
            return join_restarting(caller);
          } else {
            std::unreachable();  // answered above
          }
        },
        request);
  });
}

Response end_session(const std::string& id, const Caller& caller, presence::Presence& sessions) {
  if (!caller.at_the_desk) {
    spdlog::info("Refused to end a remote session for {}: not signed in at the computer", caller.label);
    return error_of(kEndNeedsDesk);
  }
  auto listed = sessions.for_desk(caller.user);
  if (std::none_of(listed.begin(), listed.end(), [&](const presence::RemoteSession& s) { return s.id == id; })) {
    return protocol::response::Ended{};
  }
  auto ended = sessions.end(id);
  if (ended) {
    spdlog::info("Remote session ended by the person at the computer ({}): {}", caller.label, ended->sentence());
    return protocol::response::Ended{};
  }
  if (ended.error() == presence::NotEnded::NoEndAction) return error_of(kCopyCannotEnd);
  return protocol::response::Ended{};
}

Response answer_approval(const std::string& id, bool allow, const Caller& caller, approval::Approvals& approvals) {
  if (!caller.at_the_desk) {
    spdlog::info("Refused an answer to a remote session request from {}: not signed in at the computer", caller.label);
    return error_of(kAnswerNeedsDesk);
  }
  if (auto answered = approvals.answer(id, allow, caller.user)) {
    spdlog::info("{} at the computer ({}): {}", allow ? "Allowed" : "Not allowed", caller.label, answered->sentence());
  }
  return protocol::response::Answered{};
}

void keep_unsaid(policy::HostPolicy& policy, const std::vector<std::string>& keep, const policy::HostPolicy& current) {
  for (const auto& name : keep) {
    if (name == "notice") {
      policy.notice = current.notice;
    } else if (name == "ask") {
      policy.ask = current.ask;
    } else if (name == "blank") {
      policy.blank = current.blank;
    } else if (name == "lock_after") {
      policy.lock_after = current.lock_after;
    }
  }
}

Result<std::string> role_or_default(const std::optional<std::string>& role) {
  if (!role) return std::string("support");
  if (*role == "support" || *role == "viewer") return *role;
  return failf("\"{}\" is not a role a share code can give.", *role);
}

std::optional<protocol::Response> away_from_the_desk(const Caller& caller, std::string_view what) {
  if (caller.at_the_desk) return std::nullopt;
  spdlog::info("Refused to {} for {}: not signed in at the computer", what, caller.label);
  return error_of(kJoinNeedsDesk);
}

}  // namespace korvan::host_ui::respond

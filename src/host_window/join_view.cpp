#include "host_window/join_view.h"

#include "host_window/client.h"
#include "host_window/platform.h"
#include "join/code.h"

namespace korvan::host_ui::app {

JoinSeams real_join_seams() {
  JoinSeams s;
  s.start_claim = [] { return client::start_claim(); };
  s.claim_status = [] { return client::claim_status(); };
  s.refuse_claim = [] { return client::refuse_claim(); };
  s.join_with_code = [](const std::string& code) -> Result<std::string> {
    KORVAN_TRY_STATUS(client::stage_join(code));
    return platform::run_join_helper();
  };
  s.join_with_claim = []() -> Result<std::string> {
    KORVAN_TRY_STATUS(client::stage_claim());
    return platform::run_join_helper();
  };
  return s;
}

void JoinView::reset() { *this = JoinView(); }

bool JoinView::shows(const std::optional<protocol::StatusSnapshot>& status, bool poll_error) {
  const bool joined = status && (status->enrolled || status->connected);
  if (joining()) return true;
  if (result && result->success) {
    if (!joined) return true;
    reset();
    return false;
  }
  if (!status || poll_error) return false;
  if (joined) {
    reset();
    return false;
  }
  return true;
}

void JoinView::clear_claim() {
  claim.reset();
  if (picture) picture_version = next_picture_version();
  picture.reset();
  claim_state.reset();
}

void JoinView::start_claim_worker(std::function<Asked()> fn) {
  claim_worker = std::make_unique<Worker<Asked>>(std::move(fn));
}

void JoinView::tend_claim(Instant now, const JoinSeams& seams) {
  if (claim_worker && claim_worker->finished()) {
    std::optional<Asked> got = claim_worker->take();
    claim_worker.reset();
    const Asked asked = got ? std::move(*got) : Asked(ClaimAnswer{fail("the claim request crashed")});
    if (const auto* failed = std::get_if<ClaimFailed>(&asked)) {
      clear_claim();
      claim_error = failed->error;
      next_claim_step = now + kClaimRetry;
    } else if (const auto* answer = std::get_if<ClaimAnswer>(&asked)) {
      if (!answer->state) {
        claim_error = answer->state.error().full();
        next_claim_step = now + kClaimPoll;
      } else if (std::holds_alternative<claim::Refused>(*answer->state) ||
                 std::holds_alternative<claim::Expired>(*answer->state)) {
        clear_claim();
        claim_error.reset();
        next_claim_step.reset();
      } else {
        if (std::holds_alternative<claim::Approved>(*answer->state)) turned_down = false;
        claim_state = *answer->state;
        claim_error.reset();
        next_claim_step = now + kClaimPoll;
      }
    } else if (const auto* started = std::get_if<ClaimStarted>(&asked)) {
      if (!claim || claim->expires_at != started->view.expires_at || claim->claim_url != started->view.claim_url ||
          claim->match_code != started->view.match_code) {
        picture = qr_image(started->view.claim_url);
        picture_version = next_picture_version();
        claim_state = claim::Pending{};
      }
      claim = started->view;
      claim_error.reset();
      next_claim_step = now + kClaimPoll;
    }
  }
  if (claim_worker) return;
  if (refuse_requested) {
    refuse_requested = false;
    turned_down = true;
    clear_claim();
    start_claim_worker([refuse = seams.refuse_claim] { return Asked(ClaimAnswer{refuse()}); });
    return;
  }
  if (busy() || (next_claim_step && *next_claim_step > now)) return;
  if (!claim) {
    start_claim_worker([start = seams.start_claim]() -> Asked {
      Result<protocol::ClaimView> view = start();
      if (!view) return ClaimFailed{view.error().full()};
      return ClaimStarted{std::move(*view)};
    });
  } else {
    start_claim_worker([status = seams.claim_status] { return Asked(ClaimAnswer{status()}); });
  }
}

bool JoinView::finish_join() {
  if (!join_worker || !join_worker->finished()) return false;
  std::optional<Result<std::string>> done = join_worker->take();
  join_worker.reset();
  if (!done) {
    result = JoinOutcome{"the join step crashed", false};
  } else if (!*done) {
    result = JoinOutcome{done->error().message(), false};
  } else {
    result = JoinOutcome{**done, true};
    typed_code.clear();
  }
  return true;
}

void JoinView::submit_code(const JoinSeams& seams) {
  if (joining()) return;
  join::JoinResult<std::string> checked = join::check_code(typed_code);
  if (!checked) {
    result = JoinOutcome{checked.error().message(), false};
    return;
  }
  result.reset();
  join_worker = std::make_unique<Worker<Result<std::string>>>(
      [join = seams.join_with_code, code = *checked] { return join(code); });
}

void JoinView::join_claim(const JoinSeams& seams) {
  if (joining()) return;
  result.reset();
  join_worker = std::make_unique<Worker<Result<std::string>>>([join = seams.join_with_claim] { return join(); });
}

void JoinView::not_me() {
  if (joining()) return;
  result.reset();
  refuse_requested = true;
}

}  // namespace korvan::host_ui::app

// The join panel's state and rules: whether the panel shows, the phone claim it tends (a claim
// made with the service, its picture and state, polled every 3 s, a new one at once when it is
// refused or expires, 30 s after a failed start), the typed code, and the join step on its worker.
// The window's drawing reads it and calls the actions; every rule is here, on the GUI thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.h"
#include "base/error.h"
#include "claim/claim.h"
#include "host_ui/protocol.h"
#include "host_window/share_view.h"
#include "host_window/worker.h"

namespace korvan::host_ui::app {

inline constexpr std::chrono::seconds kClaimPoll{3};
inline constexpr std::chrono::seconds kClaimRetry{30};

// What one claim worker brought back.
struct ClaimStarted {
  protocol::ClaimView view;
};
struct ClaimFailed {
  std::string error;  // with its causes
};
struct ClaimAnswer {
  Result<claim::ClaimState> state;
};
using Asked = std::variant<ClaimStarted, ClaimFailed, ClaimAnswer>;

// The blocking calls behind the panel; empty members take the real ones (the service's client and
// the elevated join step).
struct JoinSeams {
  std::function<Result<protocol::ClaimView>()> start_claim;
  std::function<Result<claim::ClaimState>()> claim_status;
  std::function<Result<claim::ClaimState>()> refuse_claim;
  // Stage the code with the service, then run the join step; gives the sentence to show.
  std::function<Result<std::string>(const std::string& code)> join_with_code;
  // Stage the approved claim, then run the join step.
  std::function<Result<std::string>()> join_with_claim;
};
JoinSeams real_join_seams();

struct JoinOutcome {
  std::string text;
  bool success = false;
};

struct JoinView {
  using Instant = Clock::SteadyPoint;

  std::optional<Picture> picture;
  uint64_t picture_version = 0;  // next_picture_version() of the current picture (or its removal)
  std::optional<protocol::ClaimView> claim;
  std::optional<std::string> claim_error;
  std::optional<claim::ClaimState> claim_state;
  std::optional<Instant> next_claim_step;
  std::unique_ptr<Worker<Asked>> claim_worker;
  bool refuse_requested = false;
  bool turned_down = false;
  std::string typed_code;
  std::optional<JoinOutcome> result;
  std::unique_ptr<Worker<Result<std::string>>> join_worker;

  bool joining() const { return join_worker != nullptr; }
  bool busy() const { return joining() || (result && result->success); }
  bool approved() const { return claim && claim_state && std::holds_alternative<claim::Approved>(*claim_state); }

  // Back to idle: a running claim worker is left to finish on its own thread.
  void reset();

  // Whether the panel shows this frame (joined: the snapshot says enrolled or connected); resets
  // the view when the computer has joined.
  bool shows(const std::optional<protocol::StatusSnapshot>& status, bool poll_error);

  // One frame of claim tending while the panel shows.
  void tend_claim(Instant now, const JoinSeams& seams);

  // Collects a finished join worker; true when one finished (the window then asks for a status).
  bool finish_join();

  // "Join" under the code field (or Return in it): checks the code; a refusal becomes the result
  // and nothing starts.
  void submit_code(const JoinSeams& seams);
  // "Join" under an approved claim.
  void join_claim(const JoinSeams& seams);
  // "Not me".
  void not_me();

 private:
  void clear_claim();
  void start_claim_worker(std::function<Asked()> fn);
};

}  // namespace korvan::host_ui::app

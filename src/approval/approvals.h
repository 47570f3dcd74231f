// The approvals registry: when a host window that can show questions last polled the service,
// and the questions waiting for the person at the computer to answer them.
//
// The ask-first gate (approval/ask_first.h) enters a question with ask() and waits for its
// answer; the host-window socket server records each status poll of a window that shows
// questions (window_seen), lists the waiting questions in the status snapshot (waiting_for) and
// hands the window's click to answer(); the screen-session manager holds remote input back while
// a question waits (holds_input_to).
//
//   auto approvals = approval::global();
//   approvals->window_seen(std::nullopt);                  // each poll from a window that asks
//   Status st = co_await approvals->ask(presence::Activity::terminal, who, std::nullopt, 20s);
//   if (!st) { auto* why = st.error().find<approval::Refused>(); ... }
//   approvals->answer("7", true, caller_uid);              // from the window's "Allow"
//
// One registry exists per process (global(), made on first use); tests make their own with
// Approvals::create and a clock they move by hand. Thread-safety: every operation may be called
// from any thread. One mutex guards Inner; each operation holds it only for its own short steps
// and never across a wait, so an answer can arrive while ask() waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "async/runtime.h"
#include "async/sync.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "presence/session.h"

namespace korvan::approval {

// How long a window's poll counts as a window that can answer.
inline constexpr std::chrono::seconds kSightingLifetime{6};

// Why a session was not allowed. Carried in an Error (to_error) whose message is the sentence,
// found again with err.find<approval::Refused>().
enum class Refused {
  Declined,     // "The person at the computer did not allow this session."
  Unanswered,   // "Nobody at the computer allowed this session within 20 seconds."
  NobodyThere,  // "This computer asks before each session, and nobody is signed in at it to allow one."
};

// "Declined", "Unanswered", "NobodyThere".
std::string_view debug_name(Refused refused);
// The sentence for the person asking. The wait in the Unanswered sentence is always written as
// 20 seconds, whatever the gate's wait.
std::string_view sentence(Refused refused);
// An Error whose message is the sentence and which carries `refused`.
Error to_error(Refused refused);

// Wall-clock whole seconds since 1970-01-01 UTC on `clock`; 0 before that.
uint64_t unix_now(const Clock& clock = real_clock());

// One question as the host window shows it. JSON form: {"id", "activity", "who" (string or
// null), "until"}, all keys always and in that order; `user` is never written. On reading, keys
// outside the four are ignored, a key given twice or a missing "id", "activity" or "until" fails
// the read, and an absent or null "who" reads as none.
struct Asking {
  // The question number in decimal digits.
  std::string id;
  presence::Activity activity = presence::Activity::other;
  // The requester's display name, already cleaned (presence::name_from_field).
  std::optional<std::string> who;
  // The user the question is addressed to; none lets anyone at the computer answer.
  std::optional<uint32_t> user;
  // Unix second at which the service stops waiting for the answer.
  uint64_t until = 0;

  bool operator==(const Asking&) const = default;

  // "{who or Someone} wants to see this screen" (viewing), "... wants to control this screen"
  // (controlling), "... wants to open a terminal on this computer" (terminal), "... wants to
  // connect to this computer" (the others).
  std::string sentence() const;

  json::Value to_json() const;
  // Reads `object`, a value inside `doc` (an element of a snapshot's "asking" array).
  static Result<Asking> from_json(const json::Document& doc, const json::Value& object);
};

// One entered question. `reply` is present while it is unanswered and taken by the first
// accepted answer.
struct Waiting {
  std::optional<async::OneshotSender<bool>> reply;
  Asking asking;
};

// The registry's state, guarded by Approvals' mutex.
struct Inner {
  // When a window that can answer was last seen, per user (none: a window of no particular
  // user). Entries are overwritten by each sighting and never removed; they only age.
  std::unordered_map<std::optional<uint32_t>, Clock::SteadyPoint> seen;
  // Questions entered so far in this process; the last question's number. Never reset.
  uint64_t counter = 0;
  // The questions entered and not yet withdrawn, by number.
  std::map<uint64_t, Waiting> waiting;

  // Whether a sighting counts at `now`: with a user id, that user's own sighting less than 6
  // whole seconds old (one recorded under none does not count for a user); with none, any
  // sighting less than 6 seconds old.
  bool window_for(std::optional<uint32_t> user, Clock::SteadyPoint now) const;
};

class Approvals : public std::enable_shared_from_this<Approvals> {
 public:
  // An empty registry (no sightings, counter 0, no questions) on `clock`, which times the
  // sightings and the waits and gives the wall time of `until`. The clock must outlive it.
  static std::shared_ptr<Approvals> create(Clock& clock = real_clock());

  // Records that a window that can show questions, of `user` (none in this system), polled now.
  void window_seen(std::optional<uint32_t> user);

  // The unanswered questions that `viewer` may see, by ascending number: with a viewer id, a
  // question addressed to another user is left out; a viewer of none sees them all.
  std::vector<Asking> waiting_for(std::optional<uint32_t> viewer) const;

  // True while some question is unanswered and it is addressed to no one, or `user` is none, or
  // it is addressed to `user`.
  bool holds_input_to(std::optional<uint32_t> user) const;

  // Delivers an answer to question `id` (decimal, white space around it allowed, an optional
  // leading "+"). Returns a copy of the question when the answer was delivered; none, changing
  // nothing, when the id is unreadable or unknown, the question is addressed to a user other
  // than `from`, or it was answered before. An answer that reaches a gate which has just stopped
  // waiting still counts as delivered.
  std::optional<Asking> answer(std::string_view id, bool allow, std::optional<uint32_t> from);

  // The registry's lock and state, for inspection. std::mutex cannot be left unusable by a
  // holder that failed part-way (its guards unlock while unwinding), so none of this registry's
  // operations has to recover from that. Never hold it across a wait.
  class Locked {
   public:
    Inner& operator*() { return *inner_; }
    Inner* operator->() { return inner_; }

   private:
    friend class Approvals;
    Locked(std::mutex& mu, Inner& inner) : lock_(mu), inner_(&inner) {}
    std::unique_lock<std::mutex> lock_;
    Inner* inner_;
  };
  Locked lock();

  // Enters a question and waits up to `wait` (on the registry's clock) for its answer: success
  // when allowed, an error carrying Refused otherwise. With no window of `user` seen within the
  // last 6 seconds it refuses with NobodyThere at once, entering nothing and using no number.
  // Otherwise logs INFO "Asking the person at the computer: {sentence}" and waits: "no" is
  // Declined; no answer in time, or the answer channel gone, is Unanswered. However the wait
  // ends, the question is withdrawn, including when the awaiting task is cancelled (which then
  // sees operation_aborted). The returned task holds its own handle on the registry.
  async::Task<Status> ask(presence::Activity activity, std::optional<std::string> who,
                          std::optional<uint32_t> user, std::chrono::nanoseconds wait);

  Clock& clock() const { return clock_; }

  // Use create(); public for make_shared.
  explicit Approvals(Clock& clock) : clock_(clock) {}

 private:
  friend class Shown;

  Clock& clock_;
  mutable std::mutex mu_;
  Inner inner_;
};

// The process-wide registry, made on first use on the real clock. Thread-safe.
std::shared_ptr<Approvals> global();

// Guard of one entered question: releasing it withdraws the question (an answer still pending
// then finds nothing). Move-only.
class [[nodiscard]] Shown {
 public:
  Shown(std::shared_ptr<Approvals> registry, uint64_t id) : registry_(std::move(registry)), id_(id) {}
  Shown(Shown&&) noexcept = default;
  Shown& operator=(Shown&&) = delete;
  Shown(const Shown&) = delete;
  Shown& operator=(const Shown&) = delete;
  ~Shown();

 private:
  std::shared_ptr<Approvals> registry_;
  uint64_t id_;
};

}  // namespace korvan::approval

template <>
struct fmt::formatter<korvan::approval::Refused> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(korvan::approval::Refused r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvan::approval::sentence(r), ctx);
  }
};

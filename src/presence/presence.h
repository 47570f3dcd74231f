// The registry of remote sessions in progress: every remote activity (a screen session being
// viewed or controlled, a terminal, a file copy to or from the computer) registers itself for as
// long as it runs, so that the person at the computer can see who is doing what, and end it.
//
//   presence::Held held = presence::global()->begin(presence::Activity::terminal, who)
//                             .with_end([weak = ...] { /* ask the terminal to close */ });
//   ...                               // the terminal runs; keep `held` in its record
//   held.release();                   // or let it go out of scope: the session leaves the list
//
// One registry exists per process (global(), made on first use); tests make their own with
// Presence::create. Thread-safety: every operation may be called from any thread. One mutex
// guards the sessions; each operation holds it only for its own short steps. End actions are
// called, and dropped, only after it is released, so an end action may release its own guard
// (or do anything else with the registry) on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "presence/session.h"

namespace korvan::presence {

// Asks the owner of a session to stop it. Called from any thread, possibly more than once, and
// from the task that answers the host-window socket: it must not wait.
using EndAction = std::function<void()>;

// One registered session.
struct Entry {
  RemoteSession session;
  std::shared_ptr<const EndAction> end;  // none: the session cannot be ended from the computer
};

// The registry's state, guarded by Presence's mutex.
struct Inner {
  // Sessions registered so far in this process; the last session's number. Never reset.
  uint64_t counter = 0;
  std::map<uint64_t, Entry> sessions;
};

// Why Presence::end did not end a session.
enum class NotEnded {
  NoSuchSession,  // the id does not name a registered session
  NoEndAction,    // the session has no end action (a file copy)
};

class Held;

class Presence : public std::enable_shared_from_this<Presence> {
 public:
  // An empty registry whose sessions take their start time from `clock`'s wall time. The clock
  // must outlive the registry.
  static std::shared_ptr<Presence> create(Clock& clock = real_clock());

  // Registers a session doing `activity` for the requester `who` (already cleaned), since now,
  // with no end action, and returns its guard. Numbers start at 1 and are never reused.
  Held begin(Activity activity, std::optional<std::string> who);

  // Changes a registered session; an unknown number changes nothing.
  void set_activity(uint64_t id, Activity activity);
  void set_privacy(uint64_t id, bool blank, bool lock_after);

  // Copies of every registered session, in ascending number.
  std::vector<RemoteSession> all() const;
  // all() without the screen sessions `viewer` may not see: a viewing or controlling session
  // that shows the screen of a user other than `viewer`. A viewer of none sees everything.
  std::vector<RemoteSession> for_desk(std::optional<uint32_t> viewer) const;

  // Asks the owner of session `id` (decimal, white space around it allowed, an optional leading
  // "+") to stop it: calls its end action on this thread, outside the lock, and returns the
  // session as it was. The session stays listed until its owner releases the guard.
  std::expected<RemoteSession, NotEnded> end(std::string_view id);

  // Use create(); public for make_shared.
  explicit Presence(Clock& clock);

 private:
  friend class Held;

  // The registry's lock. std::mutex cannot be left unusable by a holder that failed part-way:
  // its guards unlock while unwinding, so no operation needs to recover from that.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  void set_user(uint64_t id, std::optional<uint32_t> user);
  // The end action replaced (or the one given, when the session is gone), for the caller to
  // drop outside the lock.
  std::shared_ptr<const EndAction> set_end(uint64_t id, std::shared_ptr<const EndAction> end);
  // The removed entry, for the caller to drop outside the lock.
  std::optional<Entry> remove(uint64_t id);

  Clock& clock_;
  mutable std::mutex mu_;
  Inner inner_;
};

// The process-wide registry, made on first use. Thread-safe.
std::shared_ptr<Presence> global();

// The owner's guard of one registered session. Move-only; releasing it (release() or the
// destructor) removes the session, dropping its end action without calling it. Changes aimed at
// a session that is no longer registered do nothing.
class [[nodiscard]] Held {
 public:
  Held(std::shared_ptr<Presence> registry, uint64_t id) : registry_(std::move(registry)), id_(id) {}
  Held(Held&& other) noexcept = default;
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }

  // Records the user whose screen the session shows.
  Held showing(std::optional<uint32_t> user) &&;
  // Stores `end` as the session's end action, replacing an earlier one, and marks the session as
  // one the person at the computer can end. When the session is gone the action is dropped
  // without being called.
  Held with_end(EndAction end) &&;

  // The session number (0 once released or moved from).
  uint64_t id() const { return registry_ ? id_ : 0; }
  // Removes the session now; nothing when it is already gone.
  void release();

 private:
  std::shared_ptr<Presence> registry_;
  uint64_t id_ = 0;
};

// Reads a session or question id: white space trimmed from both ends, then an optional "+" and
// one or more decimal digits that fit in 64 bits, nothing else. None otherwise.
std::optional<uint64_t> parse_id(std::string_view id);

}  // namespace korvan::presence

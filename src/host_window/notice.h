// What the person at the computer is told about remote sessions, and their answers: the state
// shared by the window's frames and the notice workers, the rules that feed it from each status,
// the tray tooltip, the notice bar's title and size, and the workers that carry "Allow",
// "Don't allow" and "End" to the service. Drawing lives in the window's drawing library; every
// rule it follows is here.
//
//   auto state = std::make_shared<notice::Shared>();
//   notice::update(*state, clock, snapshot.sessions, snapshot.asking);   // each frame
//   notice::answer(state, "7", true, workers);                           // a click
//
// Ownership: one Shared per window, held by shared_ptr by the window and every worker thread.
// Every function that locks it does nothing (or gives nothing) when it is poisoned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "approval/approvals.h"
#include "base/clock.h"
#include "base/error.h"
#include "host_window/client.h"
#include "host_window/guarded.h"
#include "presence/session.h"

namespace korvan::host_ui::notice {

using Instant = Clock::SteadyPoint;

struct Note {
  std::string text;
  Instant at;
};

struct State {
  std::vector<presence::RemoteSession> sessions;  // of the last status
  std::vector<approval::Asking> asking;           // of the last status
  std::optional<Note> note;                       // the last failed click
  std::map<std::string, Instant> answered;        // question id -> when answered here
  std::map<std::string, Instant> ending;          // session id -> when "End" was clicked here
  std::map<std::string, Instant> ended;           // session id -> when seen gone after "End"
  bool refresh = false;                           // ask the poller for a status now
};

using Shared = Guarded<State>;

// Rows that answered here stay hidden this long while the service still lists them.
inline constexpr std::chrono::seconds kAnsweredHold{10};
// Sessions ended here are remembered this long (the privacy tracker asks).
inline constexpr std::chrono::seconds kEndedKeep{60};
// A note shows this long.
inline constexpr std::chrono::seconds kNoteLife{8};
// The bar shows at most this many session rows, then one line for the rest.
inline constexpr size_t kBarRows = 4;
inline constexpr float kBarWidth = 520;

// Applies a status's lists: prunes the answered and ending marks, moves sessions ended here to
// `ended`, ages the note.
void update(Shared& state, const Clock& clock, std::span<const presence::RemoteSession> sessions,
            std::span<const approval::Asking> asking);

// The questions not answered here, in list order.
std::vector<approval::Asking> unanswered(const State& state);

// The refresh request, cleared; false when poisoned.
bool take_refresh(Shared& state);

// "Korvan - {first question's sentence}", else "Korvan - {summary of the sessions}", else none.
std::optional<std::string> tooltip(std::span<const presence::RemoteSession> sessions,
                                   std::span<const approval::Asking> asking);

// The notice bar of one frame.
struct Bar {
  std::string title;
  float width = kBarWidth;
  float height = 0;    // 20 + 30 x rows + 32 x questions + 22 with a note
  bool list_sessions = false;  // the bar lists sessions (`show`)
  bool operator==(const Bar&) const = default;
};
// The bar to show this frame, or none when it has nothing to show (or the state is poisoned).
// `show`: the bar lists sessions.
std::optional<Bar> bar(Shared& state, bool show);

// "{n} s": whole seconds from `now` to `until`, never below 0.
std::string seconds_left(uint64_t until, uint64_t now);
// "since HH:MM" of `since` in the local time zone; empty when it cannot be represented.
std::string since_text(uint64_t since);
// "and {n} more - open Korvan from the tray to see them all"; without a status icon (`tray`
// false) the way that is there: "... from the applications menu ...", its menu entry.
std::string more_line(size_t left_out, bool tray);

// What a click needs: the clock for its marks, the service's socket, and the repaint request of
// the window (called from the worker thread).
struct Workers {
  const Clock* clock = &real_clock();
  client::Options service;
  std::function<void()> repaint;
};

// One request of a click, sent and judged. Errors: the service's message; "The Korvan service did
// not answer: {}" with the exchange's error; "The service gave an answer this window does not
// know."
Status send_answer(std::string_view id, bool allow, const client::Options& service);
Status send_end(std::string_view id, const client::Options& service);

// The clicks: mark the row, clear the note, and start a detached worker that sends the request.
// On success the worker sets `refresh`; on failure it takes the mark back and sets the note. Then
// it asks for a repaint. A thread that cannot be started stops the process.
void answer(const std::shared_ptr<Shared>& state, const std::string& id, bool allow, const Workers& workers);
void end(const std::shared_ptr<Shared>& state, const std::string& id, const Workers& workers);

}  // namespace korvan::host_ui::notice

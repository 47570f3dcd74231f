#include "host_window/notice.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "approval/approvals.h"
#include "host_window/threads.h"

namespace korvan::host_ui::notice {

namespace {

bool lists_session(std::span<const presence::RemoteSession> sessions, const std::string& id) {
  return std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) { return s.id == id; });
}

bool lists_question(std::span<const approval::Asking> asking, const std::string& id) {
  return std::any_of(asking.begin(), asking.end(), [&](const auto& q) { return q.id == id; });
}

// A mark lasts while fewer than 10 whole seconds have passed.
bool fresh(Instant at, Instant now) { return now - at < kAnsweredHold; }

template <class Sent>
void start_worker(const std::shared_ptr<Shared>& state, const std::string& id, const Workers& workers,
                  std::map<std::string, Instant> State::*marks, Sent send) {
  const Instant now = workers.clock->steady_now();
  (void)state->with([&](State& s) {
    (s.*marks)[id] = now;
    s.note.reset();
  });
  spawn_detached([state, id, workers, marks, send = std::move(send)] {
    Status sent = send();
    const Instant then = workers.clock->steady_now();
    (void)state->with([&](State& s) {
      if (sent) {
        s.refresh = true;
      } else {
        (s.*marks).erase(id);
        s.note = Note{sent.error().message(), then};
      }
    });
    if (workers.repaint) workers.repaint();
  });
}

template <class Accepted>
Status judge(Result<protocol::Response> reply) {
  if (!reply) return failf("The Korvan service did not answer: {}", reply.error().full());
  if (std::holds_alternative<Accepted>(*reply)) return {};
  if (const auto* e = std::get_if<protocol::response::Error>(&*reply)) return fail(e->message);
  return fail("The service gave an answer this window does not know.");
}

}  // namespace

void update(Shared& state, const Clock& clock, std::span<const presence::RemoteSession> sessions,
            std::span<const approval::Asking> asking) {
  const Instant now = clock.steady_now();
  (void)state.with([&](State& s) {
    std::vector<std::string> gone;
    for (const auto& [id, at] : s.ending) {
      if (!lists_session(sessions, id)) gone.push_back(id);
    }
    std::erase_if(s.ended, [&](const auto& e) { return now - e.second >= kEndedKeep; });
    for (const auto& id : gone) s.ended[id] = now;
    std::erase_if(s.ending,
                  [&](const auto& e) { return sessions.empty() || !fresh(e.second, now) || !lists_session(sessions, e.first); });
    std::erase_if(s.answered,
                  [&](const auto& e) { return asking.empty() || !fresh(e.second, now) || !lists_question(asking, e.first); });
    s.asking.assign(asking.begin(), asking.end());
    if (s.note && now - s.note->at > kNoteLife) s.note.reset();
    s.sessions.assign(sessions.begin(), sessions.end());
  });
}

std::vector<approval::Asking> unanswered(const State& state) {
  std::vector<approval::Asking> out;
  for (const auto& q : state.asking) {
    if (!state.answered.contains(q.id)) out.push_back(q);
  }
  return out;
}

bool take_refresh(Shared& state) {
  return state.with([](State& s) { return std::exchange(s.refresh, false); }).value_or(false);
}

std::optional<std::string> tooltip(std::span<const presence::RemoteSession> sessions,
                                   std::span<const approval::Asking> asking) {
  if (!asking.empty()) return fmt::format("Korvan - {}", asking.front().sentence());
  if (auto summary = presence::RemoteSession::summary(sessions)) return fmt::format("Korvan - {}", *summary);
  return std::nullopt;
}

std::optional<Bar> bar(Shared& state, bool show) {
  struct Counts {
    size_t questions, sessions;
    bool note;
  };
  std::optional<Counts> counts = state.with([&](State& s) {
    return Counts{unanswered(s).size(), show ? s.sessions.size() : 0, s.note.has_value()};
  });
  if (!counts || counts->questions + counts->sessions == 0) return std::nullopt;
  const size_t rows = std::min(counts->sessions, kBarRows) + (counts->sessions > kBarRows ? 1 : 0);
  Bar b;
  b.title = counts->questions > 0 ? "Korvan - someone is asking to connect" : "Korvan - someone is connected";
  b.height = 20.0f + 30.0f * rows + 32.0f * counts->questions + (counts->note ? 22.0f : 0.0f);
  b.list_sessions = show;
  return b;
}

std::string seconds_left(uint64_t until, uint64_t now) { return fmt::format("{} s", until > now ? until - now : 0); }

std::string since_text(uint64_t since) {
  if (since > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) return "";
  const time_t t = static_cast<time_t>(since);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return "";
  return fmt::format("since {:02}:{:02}", local.tm_hour, local.tm_min);
}

std::string more_line(size_t left_out, bool tray) {
  return fmt::format("and {} more - open Korvan from the {} to see them all", left_out,
                     tray ? "tray" : "applications menu");
}

Status send_answer(std::string_view id, bool allow, const client::Options& service) {
  return judge<protocol::response::Answered>(
      client::ask(protocol::request::AnswerApproval{std::string(id), allow}, service));
}

Status send_end(std::string_view id, const client::Options& service) {
  return judge<protocol::response::Ended>(client::ask(protocol::request::EndSession{std::string(id)}, service));
}

void answer(const std::shared_ptr<Shared>& state, const std::string& id, bool allow, const Workers& workers) {
  start_worker(state, id, workers, &State::answered,
               [id, allow, service = workers.service] { return send_answer(id, allow, service); });
}

void end(const std::shared_ptr<Shared>& state, const std::string& id, const Workers& workers) {
  start_worker(state, id, workers, &State::ending, [id, service = workers.service] { return send_end(id, service); });
}

}  // namespace korvan::host_ui::notice

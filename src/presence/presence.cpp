#include "presence/presence.h"

#include <charconv>
#include <utility>

#include "base/text.h"

namespace korvan::presence {

std::optional<uint64_t> parse_id(std::string_view id) {
  std::string_view s = text::trim(id);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::shared_ptr<Presence> Presence::create(Clock& clock) { return std::make_shared<Presence>(clock); }

Presence::Presence(Clock& clock) : clock_(clock) {}

Held Presence::begin(Activity activity, std::optional<std::string> who) {
  auto since = static_cast<uint64_t>(text::unix_seconds(clock_.system_now()));
  uint64_t id;
  {
    auto guard = lock();
    id = ++inner_.counter;
    RemoteSession s;
    s.id = std::to_string(id);
    s.activity = activity;
    s.who = std::move(who);
    s.since = since;
    inner_.sessions.emplace(id, Entry{std::move(s), nullptr});
  }
  return Held(shared_from_this(), id);
}

void Presence::set_activity(uint64_t id, Activity activity) {
  auto guard = lock();
  if (auto it = inner_.sessions.find(id); it != inner_.sessions.end()) it->second.session.activity = activity;
}

void Presence::set_privacy(uint64_t id, bool blank, bool lock_after) {
  auto guard = lock();
  if (auto it = inner_.sessions.find(id); it != inner_.sessions.end()) {
    it->second.session.blank = blank;
    it->second.session.lock_after = lock_after;
  }
}

void Presence::set_user(uint64_t id, std::optional<uint32_t> user) {
  auto guard = lock();
  if (auto it = inner_.sessions.find(id); it != inner_.sessions.end()) it->second.session.user = user;
}

std::shared_ptr<const EndAction> Presence::set_end(uint64_t id, std::shared_ptr<const EndAction> end) {
  auto guard = lock();
  auto it = inner_.sessions.find(id);
  if (it == inner_.sessions.end()) return end;
  it->second.session.can_end = true;
  return std::exchange(it->second.end, std::move(end));
}

std::optional<Entry> Presence::remove(uint64_t id) {
  auto guard = lock();
  auto node = inner_.sessions.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<RemoteSession> Presence::all() const {
  auto guard = lock();
  std::vector<RemoteSession> out;
  out.reserve(inner_.sessions.size());
  for (const auto& [id, entry] : inner_.sessions) out.push_back(entry.session);
  return out;
}

std::vector<RemoteSession> Presence::for_desk(std::optional<uint32_t> viewer) const {
  std::vector<RemoteSession> out = all();
  std::erase_if(out, [&](const RemoteSession& s) {
    bool screen = s.activity == Activity::viewing || s.activity == Activity::controlling;
    return screen && s.user && viewer && *s.user != *viewer;
  });
  return out;
}

std::expected<RemoteSession, NotEnded> Presence::end(std::string_view id) {
  auto number = parse_id(id);
  if (!number) return std::unexpected(NotEnded::NoSuchSession);
  RemoteSession view;
  std::shared_ptr<const EndAction> action;
  {
    auto guard = lock();
    auto it = inner_.sessions.find(*number);
    if (it == inner_.sessions.end()) return std::unexpected(NotEnded::NoSuchSession);
    view = it->second.session;
    action = it->second.end;
  }
  if (!action) return std::unexpected(NotEnded::NoEndAction);
  // Outside the lock: the action may lead straight to the release of the session's guard,
  // which takes the same lock. This reference keeps the action alive while it runs even if
  // that release drops the registry's own.
  if (*action) (*action)();
  return view;
}

std::shared_ptr<Presence> global() {
  // Never destroyed: detached tasks and the host-window server may still reach it while the
  // process exits.
  static const auto* registry = new std::shared_ptr<Presence>(Presence::create(real_clock()));
  return *registry;
}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    id_ = other.id_;
  }
  return *this;
}

Held Held::showing(std::optional<uint32_t> user) && {
  if (registry_) registry_->set_user(id_, user);
  return std::move(*this);
}

Held Held::with_end(EndAction end) && {
  auto action = std::make_shared<const EndAction>(std::move(end));
  // What comes back (an earlier action, or this one when the session is gone) is dropped here,
  // after the registry's lock: its captures may own things whose release reaches the registry.
  std::shared_ptr<const EndAction> dropped =
      registry_ ? registry_->set_end(id_, std::move(action)) : std::move(action);
  dropped.reset();
  return std::move(*this);
}

void Held::release() {
  auto registry = std::move(registry_);
  if (!registry) return;
  // The entry, and with it the end action, is destroyed after the lock is released.
  std::optional<Entry> removed = registry->remove(id_);
  removed.reset();
}

}  // namespace korvan::presence

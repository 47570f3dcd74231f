#include "approval/approvals.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "async/time.h"
#include "base/text.h"
#include "presence/presence.h"

namespace korvan::approval {

namespace {

std::string_view wants(presence::Activity activity) {
  switch (activity) {
    case presence::Activity::viewing: return "wants to see this screen";
    case presence::Activity::controlling: return "wants to control this screen";
    case presence::Activity::terminal: return "wants to open a terminal on this computer";
    case presence::Activity::copying_from:
    case presence::Activity::copying_to:
    case presence::Activity::other: return "wants to connect to this computer";
  }
  return "wants to connect to this computer";
}

bool addressed_to(const Asking& asking, std::optional<uint32_t> user) {
  return !user || !asking.user || *asking.user == *user;
}

Status refused(Refused r) { return std::unexpected(to_error(r)); }

// The asking steps after the registry handle has been taken, so that the registry lives as long
// as the wait whatever the caller does with its own handle.
async::Task<Status> ask_on(std::shared_ptr<Approvals> registry, presence::Activity activity,
                           std::optional<std::string> who, std::optional<uint32_t> user,
                           std::chrono::nanoseconds wait) {
  Clock& clock = registry->clock();
  auto [reply, answer] = async::oneshot<bool>();
  std::optional<uint64_t> number;
  Asking asking;
  {
    auto locked = registry->lock();
    // The sighting test, the counter step and the entry happen under one hold of the lock. With
    // no window the counter does not move: nobody could have seen a question with that number.
    if (locked->window_for(user, clock.steady_now())) {
      number = ++locked->counter;
      asking.id = std::to_string(*number);
      asking.activity = activity;
      asking.who = std::move(who);
      asking.user = user;
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
      asking.until = unix_now(clock) + static_cast<uint64_t>(std::max<int64_t>(whole, 0));
      locked->waiting.emplace(*number, Waiting{std::move(reply), asking});
    }
  }
  if (!number) co_return refused(Refused::NobodyThere);

  // From here on the question is withdrawn however the wait ends, a cancellation included.
  Shown shown(registry, *number);
  spdlog::info("Asking the person at the computer: {}", asking.sentence());
  std::optional<std::optional<bool>> got = co_await async::with_timeout(clock, wait, answer.receive());
  if (got && *got) co_return **got ? Status{} : refused(Refused::Declined);
  co_return refused(Refused::Unanswered);
}

}  // namespace

std::string_view debug_name(Refused r) {
  switch (r) {
    case Refused::Declined: return "Declined";
    case Refused::Unanswered: return "Unanswered";
    case Refused::NobodyThere: return "NobodyThere";
  }
  return "Declined";
}

std::string_view sentence(Refused r) {
  switch (r) {
    case Refused::Declined: return "The person at the computer did not allow this session.";
    case Refused::Unanswered: return "Nobody at the computer allowed this session within 20 seconds.";
    case Refused::NobodyThere:
      return "This computer asks before each session, and nobody is signed in at it to allow one.";
  }
  return "The person at the computer did not allow this session.";
}

Error to_error(Refused r) { return Error::typed(r, std::string(sentence(r))); }

uint64_t unix_now(const Clock& clock) { return static_cast<uint64_t>(text::unix_seconds(clock.system_now())); }

std::string Asking::sentence() const {
  return fmt::format("{} {}", who ? std::string_view(*who) : presence::kSomeone, wants(activity));
}

json::Value Asking::to_json() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["activity"] = presence::activity_to_json(activity);
  v["who"] = who ? json::Value(*who) : json::Value(nullptr);
  v["until"] = until;
  return v;
}

Result<Asking> Asking::from_json(const json::Document& doc, const json::Value& object) {
  json::ObjectReader reader(doc, object, "struct Asking");
  Asking a;
  if (auto id = reader.required<std::string>("id")) a.id = std::move(*id);
  if (auto activity = reader.required<json::Value>("activity")) {
    auto read = presence::activity_from_json(*activity);
    if (read) {
      a.activity = *read;
    } else {
      reader.record(std::move(read.error()));
    }
  }
  a.who = reader.optional<std::string>("who");
  if (auto until = reader.required<uint64_t>("until")) a.until = *until;
  KORVAN_TRY_STATUS(reader.finish());
  return a;
}

bool Inner::window_for(std::optional<uint32_t> user, Clock::SteadyPoint now) const {
  // Whole seconds, truncated: a sighting 5.9 s old counts, one 6.0 s old does not.
  auto fresh = [now](Clock::SteadyPoint at) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) < kSightingLifetime;
  };
  if (user) {
    auto it = seen.find(user);
    return it != seen.end() && fresh(it->second);
  }
  for (const auto& [key, at] : seen) {
    if (fresh(at)) return true;
  }
  return false;
}

std::shared_ptr<Approvals> Approvals::create(Clock& clock) { return std::make_shared<Approvals>(clock); }

Approvals::Locked Approvals::lock() { return Locked(mu_, inner_); }

void Approvals::window_seen(std::optional<uint32_t> user) {
  auto now = clock_.steady_now();
  std::lock_guard guard(mu_);
  inner_.seen.insert_or_assign(user, now);
}

std::vector<Asking> Approvals::waiting_for(std::optional<uint32_t> viewer) const {
  std::lock_guard guard(mu_);
  std::vector<Asking> out;
  for (const auto& [number, w] : inner_.waiting) {
    if (w.reply && addressed_to(w.asking, viewer)) out.push_back(w.asking);
  }
  return out;
}

bool Approvals::holds_input_to(std::optional<uint32_t> user) const {
  std::lock_guard guard(mu_);
  for (const auto& [number, w] : inner_.waiting) {
    if (w.reply && addressed_to(w.asking, user)) return true;
  }
  return false;
}

std::optional<Asking> Approvals::answer(std::string_view id, bool allow, std::optional<uint32_t> from) {
  auto number = presence::parse_id(id);
  if (!number) return std::nullopt;
  std::lock_guard guard(mu_);
  auto it = inner_.waiting.find(*number);
  if (it == inner_.waiting.end()) return std::nullopt;
  Waiting& w = it->second;
  if (from && w.asking.user && *w.asking.user != *from) return std::nullopt;
  if (!w.reply) return std::nullopt;
  async::OneshotSender<bool> reply = std::move(*w.reply);
  w.reply.reset();
  Asking copy = w.asking;
  // Sent under the lock, so that no other answer and no listing sees the question half
  // answered. A gate that has just stopped waiting no longer listens: not an error.
  (void)reply.send(allow);
  return copy;
}

async::Task<Status> Approvals::ask(presence::Activity activity, std::optional<std::string> who,
                                   std::optional<uint32_t> user, std::chrono::nanoseconds wait) {
  return ask_on(shared_from_this(), activity, std::move(who), user, wait);
}

std::shared_ptr<Approvals> global() {
  // Never destroyed: the host-window server and detached tasks may still reach it while the
  // process exits.
  static const auto* registry = new std::shared_ptr<Approvals>(Approvals::create(real_clock()));
  return *registry;
}

Shown::~Shown() {
  if (!registry_) return;
  std::optional<Waiting> withdrawn;
  {
    std::lock_guard guard(registry_->mu_);
    auto node = registry_->inner_.waiting.extract(id_);
    if (!node.empty()) withdrawn.emplace(std::move(node.mapped()));
  }
  // Dropped after the lock: a reply still present closes its channel here.
}

}  // namespace korvan::approval

#include "update/memory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "update/files.h"
#include "update/transport.h"

namespace korvan::update::memory {

using release::Refusal;
using release::Version;

namespace {

constexpr uint32_t kMaxAttempts = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxSeconds = std::numeric_limits<uint64_t>::max();

Result<Entry> read_entry(const json::Document& doc, const json::Value& value) {
  json::ObjectReader r(doc, value, "struct Entry");
  Entry e;
  auto version = r.required<std::string>("version");
  auto code = r.required<std::string>("code");
  auto cls = r.required<std::string>("class");
  auto first_seen = r.required<uint64_t>("first_seen");
  auto next_try = r.required<uint64_t>("next_try");
  auto attempts = r.required<uint32_t>("attempts");
  KORVAN_TRY_STATUS(r.finish());
  return Entry{*version, *code, *cls, *first_seen, *next_try, *attempts};
}

Result<Event> read_event(const json::Document& doc, const json::Value& value) {
  json::ObjectReader r(doc, value, "struct Event");
  auto event = r.required<std::string>("event");
  auto sent = r.required<uint8_t>("sent");
  KORVAN_TRY_STATUS(r.finish());
  return Event{*event, *sent};
}

Result<Memory> parse_memory(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    const Error& e = parsed.error();
    if (const auto* at = e.find<json::Location>()) return fail(json::with_location(e.message(), *at));
    return fail(e);
  }
  const json::Document& doc = *parsed;
  json::ObjectReader r(doc, doc.root(), "struct Memory");
  const json::Value* entries = r.member("entries");
  const json::Value* events = r.member("events");
  KORVAN_TRY_STATUS(r.finish());
  Memory m;
  if (entries) {
    json::ObjectReader check(doc, *entries);
    KORVAN_TRY_STATUS(check.finish());
    for (const auto& [key, value] : entries->items()) {
      KORVAN_TRY(Entry entry, with_context(read_entry(doc, value), fmt::format("entry {}", key)));
      m.entries[key] = std::move(entry);  // a key named twice keeps the later value
    }
  }
  if (events) {
    if (!events->is_array()) return fail(json::invalid_type(*events, "a sequence"));
    for (const auto& value : *events) {
      KORVAN_TRY(Event event, read_event(doc, value));
      m.events.push_back(std::move(event));
    }
  }
  return m;
}

void keep_newest_events(std::vector<Event>& events) {
  if (events.size() > kMaxEvents) events.erase(events.begin(), events.end() - kMaxEvents);
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace

Memory Memory::load(const std::filesystem::path& path, uint64_t now) {
  auto bytes = files::read_capped(path, kMaxMemoryBytes);
  if (!bytes) {
    if (!korvan::files::is_not_found(bytes.error())) {
      spdlog::warn("Ignoring the update memory {}: {:#}", path.string(), bytes.error());
    }
    return {};
  }
  auto memory = parse_memory(*bytes);
  if (!memory) {
    spdlog::warn("Ignoring the update memory {}: {:#}", path.string(), memory.error());
    return {};
  }
  memory->prune(now);
  return std::move(*memory);
}

std::string Memory::render() const {
  json::Value root = json::Value::object();
  json::Value entry_map = json::Value::object();
  for (const auto& [key, e] : entries) {
    json::Value v = json::Value::object();
    v["version"] = e.version;
    v["code"] = e.code;
    v["class"] = e.refusal_class;
    v["first_seen"] = e.first_seen;
    v["next_try"] = e.next_try;
    v["attempts"] = e.attempts;
    entry_map[key] = std::move(v);
  }
  json::Value event_list = json::Value::array();
  for (const auto& e : events) {
    json::Value v = json::Value::object();
    v["event"] = e.event;
    v["sent"] = e.sent;
    event_list.push_back(std::move(v));
  }
  root["entries"] = std::move(entry_map);
  root["events"] = std::move(event_list);
  return json::pretty(root);
}

Status Memory::save(const std::filesystem::path& path) const { return files::write_replacing(path, render(), 0600); }

void Memory::prune(uint64_t now) {
  std::erase_if(entries, [now](const auto& item) {
    const auto& [key, e] = item;
    uint64_t age = now > e.first_seen ? now - e.first_seen : 0;
    return !record::is_key(key) || (e.refusal_class != "permanent" && e.refusal_class != "transient") ||
           age > kMaxEntryAge;
  });
  while (entries.size() > kMaxEntries) {
    // The map is in key order, so the first smallest first_seen met is the one whose key sorts first.
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->second.first_seen < oldest->second.first_seen) oldest = it;
    }
    entries.erase(oldest);
  }
  std::erase_if(events, [](const Event& e) {
    return e.sent >= kEventSends || e.event.empty() || transport::report_value(e.event) != e.event;
  });
  keep_newest_events(events);
}

void Memory::record(const std::string& key, const std::optional<Version>& version, std::string_view code,
                    bool transient, bool fetching, uint64_t now) {
  auto [it, inserted] = entries.try_emplace(key, Entry{"", "", "", now, 0, 0});
  Entry& e = it->second;
  e.version = version ? version->to_string() : "-";
  e.code = std::string(code);
  e.refusal_class = transient ? "transient" : "permanent";
  if (e.attempts < kMaxAttempts) ++e.attempts;
  if (transient) {
    uint64_t base = fetching ? 900 : 3600;
    uint64_t ceiling = fetching ? 21600 : 86400;
    uint32_t doublings = std::min<uint32_t>(e.attempts - 1, 16);
    uint64_t delay = std::min(base << doublings, ceiling);
    e.next_try = now > kMaxSeconds - delay ? kMaxSeconds : now + delay;
  } else {
    e.next_try = 0;
  }
  prune(now);
}

std::optional<std::string> Memory::verdict(const std::string& key, uint64_t now) const {
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.refusal_class == "permanent") return e.code;
  if (e.refusal_class == "transient" && e.next_try > now && e.next_try - now <= kLongestWait) return e.code;
  return std::nullopt;
}

void Memory::push_event(std::string_view text) {
  std::string reduced = transport::report_value(text);
  if (reduced.empty()) return;
  std::erase_if(events, [&](const Event& e) { return e.event == reduced; });
  events.push_back(Event{std::move(reduced), 0});
  keep_newest_events(events);
}

void Memory::acknowledge(std::string_view last) {
  auto it = std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.event == last; });
  if (it != events.end() && it->sent < std::numeric_limits<uint8_t>::max()) ++it->sent;
  std::erase_if(events, [](const Event& e) { return e.sent >= kEventSends; });
}

uint64_t seconds_now(const Clock& clock) {
  auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void save_if_changed(const std::filesystem::path& path, const Memory& before, const Memory& memory) {
  if (memory == before) return;
  if (auto saved = memory.save(path); !saved) {
    spdlog::warn("Could not write the update memory {}: {:#}", path.string(), saved.error());
  }
}

std::string refused_event(const std::optional<Version>& version, std::string_view code) {
  return fmt::format("refused:{}:{}", version ? version->to_string() : "-", code);
}

void remember(const Clock& clock, const std::filesystem::path& data_dir, const std::optional<Version>& version,
              const std::string& key, const Refusal& refusal, bool fetching) {
  uint64_t now = seconds_now(clock);
  bool transient = refusal.refusal_class() == release::RefusalClass::Transient;
  if (fetching && (refusal.kind() == Refusal::ShaMismatch || refusal.kind() == Refusal::SizeMismatch)) {
    transient = true;
  }
  update(data_dir / kMemoryFile, now, [&](Memory& m) {
    m.record(key, version, refusal.code(), transient, fetching, now);
    m.push_event(refused_event(version, refusal.code()));
  });
}

std::expected<std::optional<MarkerRead>, Refusal> read_marker(const std::filesystem::path& data_dir, uint64_t now) {
  std::filesystem::path path = data_dir / kMarkerFile;
  auto bytes = files::read_capped(path, kMaxMarkerBytes);
  if (!bytes) {
    if (korvan::files::is_not_found(bytes.error())) return std::nullopt;
    return std::unexpected(Refusal(Refusal::MalformedRecord, bytes.error().full()));
  }
  uint64_t age = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    auto mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
    age = now > mtime ? now - mtime : 0;
  }
  auto marker = record::StagedMarker::parse(*bytes);
  if (!marker) return std::unexpected(marker.error());
  return MarkerRead{std::move(*marker), age};
}

bool awaiting_promotion(const std::filesystem::path& data_dir, const std::string& key, const Version& running,
                        uint64_t now) {
  auto read = read_marker(data_dir, now);
  if (!read || !*read) return false;
  const MarkerRead& m = **read;
  return m.marker.key == key && m.marker.version > running && m.age < kMarkerPatience;
}

void review_promotion(const Clock& clock, const std::filesystem::path& pending_dir,
                      const std::filesystem::path& data_dir, const Version& running) {
  const uint64_t now = seconds_now(clock);
  const std::filesystem::path memory_path = data_dir / kMemoryFile;

  // The root step's outcome.
  std::optional<Version> answered;  // the version the outcome speaks for
  std::filesystem::path result_path = pending_dir / kPromotionResultFile;
  auto bytes = files::read_capped(result_path, kMaxPromotionResultBytes);
  if (bytes || !korvan::files::is_not_found(bytes.error())) {
    std::expected<record::ParsedPromotion, Refusal> parsed =
        bytes ? record::PromotionResult::parse(*bytes)
              : std::unexpected(Refusal(Refusal::MalformedRecord, bytes.error().full()));
    if (!parsed) {
      spdlog::warn("Ignoring the root step's result: {}", parsed.error().to_string());
    } else {
      if (parsed->env_warning) {
        spdlog::warn(
            "The update's root step ran with a loader variable in its environment (LD_PRELOAD, DYLD_* or similar); "
            "see its own output");
      }
      if (const auto* p = std::get_if<record::Promoted>(&parsed->result.outcome)) {
        answered = p->version;
        spdlog::info("The root step put agent {} in place", p->version);
        update(memory_path, now, [&](Memory& m) { m.push_event(fmt::format("promoted:{}", p->version)); });
      } else {
        const auto& r = std::get<record::Refused>(parsed->result.outcome);
        answered = r.version;
        spdlog::warn("The root step refused agent {}: {} ({})", r.version ? r.version->to_string() : "-",
                     release::printable(r.code, 40), r.refusal_class.token());
        update(memory_path, now, [&](Memory& m) {
          if (r.key) {
            m.record(*r.key, r.version, r.code, r.refusal_class == release::RefusalClass::Transient, false, now);
          }
          m.push_event(refused_event(r.version, r.code));
        });
      }
    }
    if (::unlink(result_path.c_str()) != 0) {
      spdlog::warn("Could not remove {}: {}", result_path.string(), os_error(errno).message());
    }
  }

  // The marker.
  std::filesystem::path marker_path = data_dir / kMarkerFile;
  auto read = read_marker(data_dir, now);
  if (!read) {
    spdlog::warn("Ignoring the staged-update marker: {}", read.error().to_string());
    remove_file(marker_path);
    return;
  }
  if (!*read) return;
  const MarkerRead& m = **read;
  if (!(m.marker.version > running) || (answered && *answered == m.marker.version)) {
    remove_file(marker_path);
    return;
  }
  if (m.age < kMarkerPatience) return;
  spdlog::warn("Agent {} was staged but never put in place; is the service's root step (--promote-update) running?",
               m.marker.version);
  update(memory_path, now, [&](Memory& memory) {
    memory.record(m.marker.key, m.marker.version, "promotion-missing", true, false, now);
    memory.push_event(fmt::format("promotion-missing:{}", m.marker.version));
  });
  remove_file(marker_path);
}

}  // namespace korvan::update::memory

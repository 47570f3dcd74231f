// The update memory: refusals remembered per offer (so a refused release is not fetched or
// staged again at once) and the outcome texts waiting to reach the update server as the `last`
// report value. It lives in "update-memory.json" in the data directory:
//
//   {
//     "entries": {
//       "<64 hex key>": {"version": "0.1.130", "code": "sha-mismatch", "class": "transient",
//                        "first_seen": 1765000000, "next_try": 1765000900, "attempts": 1}
//     },
//     "events": [{"event": "refused:0.1.130:sha-mismatch", "sent": 0}]
//   }
//
// (pretty-printed, two spaces, no final newline). The file is stored data: keep its form.
//
// Nothing is held in memory beyond one operation: each loads the file, and each change writes
// it whole through files::write_replacing, so plain readers (which take no lock) see the file
// before or after a change, never half of one. Every load-change-save in the process holds
// MEMORY_LOCK. Times are whole seconds since the Unix epoch, given by the caller as `now`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/clock.h"
#include "base/error.h"
#include "update/record.h"
#include "update/release.h"

namespace korvan::update::memory {

inline constexpr std::string_view kMemoryFile = "update-memory.json";
inline constexpr std::string_view kMarkerFile = "update-staged";
inline constexpr std::string_view kPromotionResultFile = "promotion-result";
inline constexpr size_t kMaxMemoryBytes = 262144;
inline constexpr size_t kMaxMarkerBytes = 4096;
inline constexpr size_t kMaxPromotionResultBytes = 4096;
inline constexpr size_t kMaxEntries = 64;
inline constexpr uint64_t kMaxEntryAge = 2592000;
inline constexpr size_t kMaxEvents = 16;
inline constexpr uint8_t kEventSends = 2;
// A marker this old without an answer from the root step is a missing promotion.
inline constexpr uint64_t kMarkerPatience = 600;
// A transient next try further ahead than this is not honoured.
inline constexpr uint64_t kLongestWait = 86400;

// One remembered refusal of an offer.
struct Entry {
  std::string version;        // "x.y.z", or "-" for a refusal without a version
  std::string code;           // the refusal code
  std::string refusal_class;  // "permanent" or "transient" (stored as "class")
  uint64_t first_seen = 0;    // never changed once set
  uint64_t next_try = 0;      // 0 for a permanent refusal
  uint32_t attempts = 0;      // stops at its largest value
  bool operator==(const Entry&) const = default;
};

// One outcome text waiting to be reported, and how many acknowledged checks carried it.
struct Event {
  std::string event;
  uint8_t sent = 0;
  bool operator==(const Event&) const = default;
};

struct Memory {
  std::map<std::string, Entry> entries;  // by memory key
  std::vector<Event> events;             // oldest first

  // The memory in `path`, pruned with `now`. Never fails: a missing file gives an empty memory
  // silently; an unreadable, oversized or malformed one an empty memory and a WARN line (the
  // file is left as it is for the next change to replace).
  static Memory load(const std::filesystem::path& path, uint64_t now);
  // Writes the whole memory to `path` (mode 0600, parents created).
  Status save(const std::filesystem::path& path) const;
  // Drops entries with a bad key or class or older than 30 days, then the oldest beyond 64
  // entries; events sent twice, empty or not in report form, then the oldest beyond 16.
  void prune(uint64_t now);
  // Records one refusal of `key`; a transient one backs off from 3600 s (900 s while
  // `fetching`) doubling to 86400 s (21600 s).
  void record(const std::string& key, const std::optional<release::Version>& version, std::string_view code,
              bool transient, bool fetching, uint64_t now);
  // The remembered code when the offer with `key` must be skipped at `now`.
  std::optional<std::string> verdict(const std::string& key, uint64_t now) const;
  // Adds the report form of `text` as the newest event (an equal older one is dropped first).
  void push_event(std::string_view text);
  // The acknowledgement of a check the server answered with 2xx that carried `last`: its first
  // event counts one more send, then events sent twice are dropped.
  void acknowledge(std::string_view last);

  // The file's JSON text.
  std::string render() const;
  bool operator==(const Memory&) const = default;
};

// Every load-change-save of the memory file in this process holds this lock for its whole
// duration. A holder that throws releases it through its guard.
inline std::mutex MEMORY_LOCK;

// Whole seconds since the Unix epoch on the clock's system time; 0 before the epoch.
uint64_t seconds_now(const Clock& clock);

// Logs WARN "Could not write the update memory {}: {}" when `memory` differs from `before` and
// cannot be saved.
void save_if_changed(const std::filesystem::path& path, const Memory& before, const Memory& memory);

// Under MEMORY_LOCK: loads `path` with `now`, applies `change`, saves when the memory changed
// (a failed save is logged, not returned), and gives what the change gave.
template <class Change>
auto update(const std::filesystem::path& path, uint64_t now, Change&& change) {
  std::lock_guard guard(MEMORY_LOCK);
  Memory memory = Memory::load(path, now);
  const Memory before = memory;
  if constexpr (std::is_void_v<std::invoke_result_t<Change&, Memory&>>) {
    change(memory);
    save_if_changed(path, before, memory);
  } else {
    auto result = change(memory);
    save_if_changed(path, before, memory);
    return result;
  }
}

// "refused:{version or -}:{code}".
std::string refused_event(const std::optional<release::Version>& version, std::string_view code);

// Records `refusal` of the offer with `key` in the memory of `data_dir`, with its event. The
// refusal's own class decides, except that "sha-mismatch" and "size-mismatch" while fetching are
// transient. Now is read from `clock`.
void remember(const Clock& clock, const std::filesystem::path& data_dir,
              const std::optional<release::Version>& version, const std::string& key,
              const release::Refusal& refusal, bool fetching);

// The staged-update marker with its age in seconds (0 when its time is unknown or ahead).
struct MarkerRead {
  record::StagedMarker marker;
  uint64_t age = 0;
};
// update-staged of `data_dir`: nothing when it is missing; a "malformed-record" refusal when it
// cannot be read or parsed.
std::expected<std::optional<MarkerRead>, release::Refusal> read_marker(const std::filesystem::path& data_dir,
                                                                      uint64_t now);

// True while a staged release with `key` may still be put in place by the root step: a marker of
// that key, for a version newer than `running`, younger than 600 s.
bool awaiting_promotion(const std::filesystem::path& data_dir, const std::string& key,
                        const release::Version& running, uint64_t now);

// The service's side of the hand-off with the root step: reads, logs, records and removes the
// root step's outcome (promotion-result in `pending_dir`), then deals with the staged-update
// marker of `data_dir`, recording a release staged 600 s ago or more that nobody installed. Now
// is read once from `clock`. Its effects are log lines, removed files and memory changes.
void review_promotion(const Clock& clock, const std::filesystem::path& pending_dir,
                      const std::filesystem::path& data_dir, const release::Version& running);

}  // namespace korvan::update::memory

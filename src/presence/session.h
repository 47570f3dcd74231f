// What a remote session does, and one session as host windows see it.
//
// A RemoteSession travels in the "sessions" array of the host-window status snapshot. Its JSON
// form is an object with the keys "id", "activity", "who", "since", "can_end", "blank" and
// "lock_after", always all of them and in that order; `user` is never written. On reading, keys
// outside the seven are ignored, a key given twice or a missing "id", "activity" or "since"
// fails the read, an absent or null "who" reads as none and an absent flag as false.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace korvan::presence {

// What a remote session does or asks to do, in this order. The JSON form is the name as a
// string; a name outside the first five reads as `other`.
enum class Activity { viewing, controlling, terminal, copying_from, copying_to, other };

// "viewing", "controlling", "terminal", "copying_from", "copying_to", "other".
std::string_view activity_name(Activity activity);
// The activity named `name`; `other` for any name that is not one of the first five.
Activity activity_from_name(std::string_view name);
// The JSON string of the activity.
json::Value activity_to_json(Activity activity);
// Reads a JSON activity: a string, read as activity_from_name does; anything else fails with
// the JSON reader's "invalid type" description.
Result<Activity> activity_from_json(const json::Value& value);

// The name shown for a requester who gave none.
inline constexpr std::string_view kSomeone = "Someone";

struct RemoteSession {
  // The session number in decimal digits.
  std::string id;
  Activity activity = Activity::other;
  // The requester's display name, already cleaned (name_from_field); none when not given.
  std::optional<std::string> who;
  // For a screen session, the user whose screen it shows; none for every other session and
  // when not recorded. Never part of the JSON form.
  std::optional<uint32_t> user;
  // Wall-clock unix seconds at which the session was registered.
  uint64_t since = 0;
  // An end action is registered, so the person at the computer can end the session.
  bool can_end = false;
  // Privacy flags of a screen session: blank the computer's screen while it runs, lock the
  // computer when it ends.
  bool blank = false;
  bool lock_after = false;

  bool operator==(const RemoteSession&) const = default;

  // "{who or Someone} {phrase of the activity}", e.g. "Ana has a terminal open on this computer".
  std::string sentence() const;

  // The tray tooltip for `sessions`: none for an empty list, the first session's sentence for
  // one, "{first sentence} (and {n} more)" for more.
  static std::optional<std::string> summary(std::span<const RemoteSession> sessions);

  json::Value to_json() const;
  // Reads `object`, a value inside `doc` (an element of a snapshot's "sessions" array).
  static Result<RemoteSession> from_json(const json::Document& doc, const json::Value& object);
};

}  // namespace korvan::presence

#include "presence/session.h"

#include <utility>

#include <fmt/format.h>

namespace korvan::presence {

namespace {

std::string_view phrase(Activity activity) {
  switch (activity) {
    case Activity::viewing: return "is viewing this screen";
    case Activity::controlling: return "is controlling this screen";
    case Activity::terminal: return "has a terminal open on this computer";
    case Activity::copying_from: return "is copying a file from this computer";
    case Activity::copying_to: return "is copying a file to this computer";
    case Activity::other: return "is connected to this computer";
  }
  return "is connected to this computer";
}

}  // namespace

std::string_view activity_name(Activity activity) {
  switch (activity) {
    case Activity::viewing: return "viewing";
    case Activity::controlling: return "controlling";
    case Activity::terminal: return "terminal";
    case Activity::copying_from: return "copying_from";
    case Activity::copying_to: return "copying_to";
    case Activity::other: return "other";
  }
  return "other";
}

Activity activity_from_name(std::string_view name) {
  // "other" itself needs no case: it is what every unknown name reads as.
  for (Activity a : {Activity::viewing, Activity::controlling, Activity::terminal, Activity::copying_from,
                     Activity::copying_to}) {
    if (activity_name(a) == name) return a;
  }
  return Activity::other;
}

json::Value activity_to_json(Activity activity) { return json::Value(std::string(activity_name(activity))); }

Result<Activity> activity_from_json(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  return activity_from_name(value.get_ref<const std::string&>());
}

std::string RemoteSession::sentence() const {
  return fmt::format("{} {}", who ? std::string_view(*who) : kSomeone, phrase(activity));
}

std::optional<std::string> RemoteSession::summary(std::span<const RemoteSession> sessions) {
  if (sessions.empty()) return std::nullopt;
  if (sessions.size() == 1) return sessions.front().sentence();
  return fmt::format("{} (and {} more)", sessions.front().sentence(), sessions.size() - 1);
}

json::Value RemoteSession::to_json() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["activity"] = activity_to_json(activity);
  v["who"] = who ? json::Value(*who) : json::Value(nullptr);
  v["since"] = since;
  v["can_end"] = can_end;
  v["blank"] = blank;
  v["lock_after"] = lock_after;
  return v;
}

Result<RemoteSession> RemoteSession::from_json(const json::Document& doc, const json::Value& object) {
  json::ObjectReader reader(doc, object, "struct RemoteSession");
  RemoteSession s;
  if (auto id = reader.required<std::string>("id")) s.id = std::move(*id);
  if (auto activity = reader.required<json::Value>("activity")) {
    auto read = activity_from_json(*activity);
    if (read) {
      s.activity = *read;
    } else {
      reader.record(std::move(read.error()));
    }
  }
  s.who = reader.optional<std::string>("who");
  if (auto since = reader.required<uint64_t>("since")) s.since = *since;
  s.can_end = reader.optional<bool>("can_end").value_or(false);
  s.blank = reader.optional<bool>("blank").value_or(false);
  s.lock_after = reader.optional<bool>("lock_after").value_or(false);
  KORVAN_TRY_STATUS(reader.finish());
  return s;
}

}  // namespace korvan::presence

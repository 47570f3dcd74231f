#include "policy/host_policy.h"

#include <fmt/format.h>

namespace korvan::policy {

namespace {

constexpr std::string_view kRemoteAccessOff =
    "Remote access is switched off on this computer (Korvan host settings)";

// Reads one key of the record into `out`, leaving the default when the key is absent.
template <class T>
void read_key(json::ObjectReader& reader, const json::Value& object, const char* key, T& out) {
  auto value = reader.optional<T>(key);
  if (!reader.ok()) return;
  if (value) {
    out = std::move(*value);
    return;
  }
  // The generic reader takes null for absent; for the policy a null is a wrong type like any
  // other and fails the read.
  auto it = object.find(key);
  if (it != object.end() && it->is_null()) {
    auto converted = json::convert<T>(*it);
    reader.record(converted ? Error(fmt::format("invalid type: null, expected a value for `{}`", key))
                            : std::move(converted.error()));
  }
}

Result<HostPolicy> read_object(const json::Document& doc, const json::Value& object) {
  json::ObjectReader reader(doc, object);
  HostPolicy p;
  if (reader.ok()) {
    read_key(reader, object, "remote_access", p.remote_access);
    read_key(reader, object, "screen", p.screen);
    read_key(reader, object, "control", p.control);
    read_key(reader, object, "commands", p.commands);
    read_key(reader, object, "files", p.files);
    read_key(reader, object, "power", p.power);
    read_key(reader, object, "notice", p.notice);
    read_key(reader, object, "ask", p.ask);
    read_key(reader, object, "blank", p.blank);
    read_key(reader, object, "lock_after", p.lock_after);
    read_key(reader, object, "updated_at", p.updated_at);
    read_key(reader, object, "updated_by", p.updated_by);
  }
  KORVAN_TRY_STATUS(reader.finish());
  return p;
}

}  // namespace

std::string_view feature_name(Feature feature) {
  switch (feature) {
    case Feature::ScreenSharing: return "Screen sharing";
    case Feature::RemoteControl: return "Remote control";
    case Feature::RunningCommands: return "Running commands";
    case Feature::FileAccess: return "File access";
    case Feature::PowerActions: return "Power actions";
    case Feature::RemoteManagement: return "Remote management";
  }
  return "Remote management";
}

HostPolicy HostPolicy::strictest() {
  HostPolicy p;
  p.remote_access = false;
  p.screen = false;
  p.control = false;
  p.commands = false;
  p.files = false;
  p.power = false;
  p.blank = false;
  p.notice = true;
  p.ask = true;
  p.lock_after = true;
  return p;
}

bool HostPolicy::same_switches(const HostPolicy& o) const {
  return remote_access == o.remote_access && screen == o.screen && control == o.control &&
         commands == o.commands && files == o.files && power == o.power && notice == o.notice &&
         ask == o.ask && blank == o.blank && lock_after == o.lock_after;
}

bool HostPolicy::allows(Feature feature) const {
  if (!remote_access) return false;
  switch (feature) {
    case Feature::ScreenSharing: return screen;
    case Feature::RemoteControl: return screen && control;
    case Feature::RunningCommands: return commands;
    case Feature::FileAccess: return files;
    case Feature::PowerActions: return power;
    case Feature::RemoteManagement: return true;
  }
  return false;
}

std::string HostPolicy::refusal(Feature feature) const {
  if (!remote_access) return std::string(kRemoteAccessOff);
  // Remote control cannot work without the screen, so that is the switch to name.
  std::string_view name = (feature == Feature::RemoteControl && !screen)
                              ? feature_name(Feature::ScreenSharing)
                              : feature_name(feature);
  return fmt::format("{} is switched off on this computer (Korvan host settings)", name);
}

json::Value HostPolicy::to_json() const {
  json::Value v = json::Value::object();
  v["remote_access"] = remote_access;
  v["screen"] = screen;
  v["control"] = control;
  v["commands"] = commands;
  v["files"] = files;
  v["power"] = power;
  v["notice"] = notice;
  v["ask"] = ask;
  v["blank"] = blank;
  v["lock_after"] = lock_after;
  v["updated_at"] = updated_at;
  v["updated_by"] = updated_by;
  return v;
}

std::string HostPolicy::compact() const { return json::compact(to_json()); }

std::string HostPolicy::pretty() const { return json::pretty(to_json()); }

Result<HostPolicy> HostPolicy::from_bytes(std::string_view text) {
  KORVAN_TRY(json::Document doc, json::parse(text));
  return read_object(doc, doc.root());
}

Result<HostPolicy> HostPolicy::from_json(const json::Document& doc) {
  return read_object(doc, doc.root());
}

Result<HostPolicy> HostPolicy::from_json(const json::Document& doc, const json::Value& object) {
  return read_object(doc, object);
}

}  // namespace korvan::policy

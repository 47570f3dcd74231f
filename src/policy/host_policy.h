// The host policy: the switches an administrator sets at the computer to say what remote users
// may do there, and the gate that remote operations ask before they run.
//
//   policy::HostPolicy p = store.current();
//   if (!p.allows(policy::Feature::RunningCommands)) {
//     return refuse(p.refusal(policy::Feature::RunningCommands));
//   }
//
// One JSON form serves the policy files, the host-window protocol and the elevated settings
// step: an object with the twelve keys in declaration order. A key that is absent takes its
// default; keys other than the twelve are ignored; a key of the wrong type (null included) or
// given twice makes the read fail with the JSON reader's description.
//
// A HostPolicy is a plain value with no locking of its own. Shared between tasks it lives in a
// LockedPolicy (below), which the policy store owns and hands out by shared handle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace korvan::policy {

// The gated kinds of remote operation, in this order. Which request counts as which feature is
// decided by the code that handles the request.
enum class Feature {
  ScreenSharing,     // needs `screen`
  RemoteControl,     // needs `screen` and `control`
  RunningCommands,   // needs `commands`
  FileAccess,        // needs `files`
  PowerActions,      // needs `power`
  RemoteManagement,  // needs nothing besides `remote_access`
};

// The display name used in refusal sentences: "Screen sharing", "Remote control", ...
std::string_view feature_name(Feature feature);

struct HostPolicy {
  // Master switch: off refuses every gated feature.
  bool remote_access = true;
  bool screen = true;
  bool control = true;
  bool commands = true;
  bool files = true;
  bool power = true;
  // A notice bar names who is connected and offers to end the session.
  bool notice = true;
  // Screen and terminal sessions wait until someone at the computer allows them.
  bool ask = false;
  // The computer's own screen is blanked while it is watched.
  bool blank = false;
  // The computer is locked when a screen session ends, unless it was ended at the computer.
  bool lock_after = false;
  // Unix seconds of the last change through the settings path; 0 means never.
  int64_t updated_at = 0;
  // Who made that change.
  std::string updated_by;

  bool operator==(const HostPolicy&) const = default;

  // Every switch at its stricter setting (every remote feature off; notice, ask and lock_after
  // on), never set: what the store holds when neither policy file can be read.
  static HostPolicy strictest();

  // True when all twelve fields hold their defaults (a computer whose settings were never set).
  bool is_default() const { return *this == HostPolicy{}; }
  // True when the ten switches are equal (updated_at and updated_by are not compared).
  bool same_switches(const HostPolicy& other) const;

  // Whether the record allows `feature`; remote_access off refuses everything.
  bool allows(Feature feature) const;
  // The sentence that refuses `feature`, e.g.
  // "Running commands is switched off on this computer (Korvan host settings)". Always a
  // sentence; meant to be called after allows() answered false.
  std::string refusal(Feature feature) const;

  // The JSON object, keys in declaration order.
  json::Value to_json() const;
  // One line, no white space: {"remote_access":true,...,"updated_by":""}.
  std::string compact() const;
  // One key per line indented by two spaces, no newline after the closing brace.
  std::string pretty() const;

  // Reads the bytes of a policy file: one JSON value, then only white space.
  static Result<HostPolicy> from_bytes(std::string_view text);
  // Reads the root value of a parsed document.
  static Result<HostPolicy> from_json(const json::Document& doc);
  // Reads `object`, a value nested inside `doc` (the policy field of a protocol message).
  static Result<HostPolicy> from_json(const json::Document& doc, const json::Value& object);
};

// The current host policy behind a read-write lock. The policy store owns one and hands out
// shared handles; readers (heartbeat, command executor, file relays, ask-first gate, task
// scheduler, socket server) copy the record under the read lock. Only the store replaces it.
class LockedPolicy {
 public:
  explicit LockedPolicy(HostPolicy initial = {}) : policy_(std::move(initial)) {}

  // A copy of the record, taken under the read lock.
  HostPolicy read() const {
    std::shared_lock lock(mu_);
    return policy_;
  }
  // Replaces the record under the write lock.
  void replace(HostPolicy policy) {
    std::unique_lock lock(mu_);
    policy_ = std::move(policy);
  }

 private:
  mutable std::shared_mutex mu_;
  HostPolicy policy_;
};

using PolicyHandle = std::shared_ptr<LockedPolicy>;

}  // namespace korvan::policy

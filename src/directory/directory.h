// Directory requests: questions about a Windows domain's user and computer accounts, and
// changes to them (unlock, enable, disable, set a password).
//
// Only an agent on a Windows domain controller can reach such a directory, so this agent never
// carries a request out: it reads every request with the full checks, answers one that fails a
// check with the code "invalid" and the first failed check's message, and every valid one with
// the code "not_windows". A request is the marker "__QUILLMAR_DIRECTORY__|" followed by one JSON
// object whose "op" selects the request:
//
//   {"op":"users","query":"ali","filter":"locked"}   query "" and filter "all" by default
//   {"op":"computers","query":"web"}
//   {"op":"user","id":"0f8fad5b-d9cb-469f-a165-70867728950e"}
//   {"op":"unlock"|"enable"|"disable","id":"..."}
//   {"op":"set_password","id":"...","password":"...","mustChange":false,"unlock":false}
//
// Keys the op does not use are ignored however often they appear; "op" or a key of the op given
// twice, a missing required key, a value of the wrong JSON type (null included) or an unknown
// op make the request unreadable. The array form (["users","x"]) is not accepted.
//
// Requests can carry passwords: nothing here logs, and loggable() is the only view of a
// request that may reach a log line (a fixed op word, never the sent text).
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvan::directory {

inline constexpr std::string_view kMarker = "__QUILLMAR_DIRECTORY__|";

// The answer's message for every valid request on this computer.
inline constexpr std::string_view kNotWindowsMessage =
    "Active Directory is reached through the Korvan agent on a Windows domain controller.";

inline constexpr size_t kMaxQueryChars = 64;
inline constexpr size_t kMaxPasswordChars = 256;

// A failure is the message for the server.
template <class T>
using Checked = std::expected<T, std::string>;

// The directory id of an account: 16 bytes in the order their hex pairs stand in the text.
struct Guid {
  std::array<uint8_t, 16> bytes{};

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" exactly (36 bytes, hex of either case, no trimming),
  // else "That is not a directory id.".
  static Checked<Guid> parse(std::string_view text);
  bool operator==(const Guid&) const = default;
};

enum class UserFilter { all, locked, disabled };

struct Unlock {
  bool operator==(const Unlock&) const = default;
};
struct Enable {
  bool operator==(const Enable&) const = default;
};
struct Disable {
  bool operator==(const Disable&) const = default;
};
struct SetPassword {
  std::string password;  // as sent, not trimmed
  bool must_change = false;
  bool unlock = false;
  bool operator==(const SetPassword&) const = default;
};
using Change = std::variant<Unlock, Enable, Disable, SetPassword>;

// The validated request.
struct Users {
  std::string query;  // cleaned
  UserFilter filter = UserFilter::all;
  bool operator==(const Users&) const = default;
};
struct User {
  Guid id;
  bool operator==(const User&) const = default;
};
struct ChangeRequest {
  Guid id;
  Change change;
  bool operator==(const ChangeRequest&) const = default;
};
struct Computers {
  std::string query;  // cleaned
  bool operator==(const Computers&) const = default;
};
using Request = std::variant<Users, User, ChangeRequest, Computers>;

// Reads a whole command text; the first failed check's message otherwise. Never logs.
Checked<Request> parse(std::string_view text);

// A search text cleaned: white space off both ends, every leading "=" off, white space off the
// start once more. Then at most 64 characters and no control character.
Checked<std::string> checked_query(std::string_view text);

// The id read, paired with `change`; Guid::parse's message otherwise (the change, with any
// password it holds, is then dropped).
Checked<ChangeRequest> change(std::string_view id, Change change);

// The op word of a command text for logs: the fixed word of a known op, "unknown" for another
// op, "unreadable" when the text after the marker is not one JSON object with a string "op";
// nullopt when the text does not begin with the marker.
std::optional<std::string_view> loggable(std::string_view text);

// The answer to one request, rendered once as compact JSON: {"code":..,"message":..,"ok":..}.
struct Answer {
  bool ok = false;
  std::string code;
  std::string message;
  std::string json;

  static Answer failed(std::string_view code, std::string message);
};

// The whole answer to a command text on this computer.
Answer answer(std::string_view text);

// The computer's domain membership: on this platform two empty texts and the state 1 (not
// joined). Nothing here calls it.
struct DomainMembership {
  std::string domain;
  std::string forest;
  int state = 1;
};
DomainMembership domain_membership();

}  // namespace korvan::directory

#include "directory/directory.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace korvan::directory {
namespace {

constexpr std::string_view kUnreadable = "The directory request could not be read.";
constexpr std::string_view kNotAnId = "That is not a directory id.";

// The op words, as fixed texts of the program.
constexpr std::string_view kOps[] = {"users",   "user",         "unlock",   "enable",
                                     "disable", "set_password", "computers"};

// The characters of valid UTF-8 text, one call per character; false when the text is not
// valid UTF-8 (JSON strings always are).
template <class F>
bool for_each_char(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += n;
  }
  return true;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for_each_char(s, [&](char32_t) { ++n; });
  return n;
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool has_control(std::string_view s) {
  bool found = false;
  for_each_char(s, [&](char32_t cp) { found = found || is_control(cp); });
  return found;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The JSON after the marker, when it is one object; nullopt otherwise.
std::optional<json::Document> object_after_marker(std::string_view text) {
  auto doc = json::parse(text.substr(kMarker.size()));
  if (!doc || !doc->root().is_object()) return std::nullopt;
  return std::move(*doc);
}

// One object's members as a request reads them: a key is refused when given twice, and a
// present key must have the JSON type asked for (null is a wrong type, not an absence).
class Members {
 public:
  explicit Members(const json::Document& doc) : object_(doc.root()), repeated_(doc.duplicates_of(doc.root())) {}

  bool repeated(std::string_view key) const {
    return repeated_ != nullptr && repeated_->contains(std::string(key));
  }

  // nullopt: unreadable. An inner nullopt: absent.
  std::optional<std::optional<std::string>> string(std::string_view key) const {
    if (repeated(key)) return std::nullopt;
    auto it = object_.find(key);
    if (it == object_.end()) return std::optional<std::string>{};
    if (!it->is_string()) return std::nullopt;
    return std::optional<std::string>(it->get<std::string>());
  }
  std::optional<std::optional<bool>> boolean(std::string_view key) const {
    if (repeated(key)) return std::nullopt;
    auto it = object_.find(key);
    if (it == object_.end()) return std::optional<bool>{};
    if (!it->is_boolean()) return std::nullopt;
    return std::optional<bool>(it->get<bool>());
  }

 private:
  const json::Value& object_;
  const std::set<std::string>* repeated_;
};

// A required string member.
std::optional<std::string> required(const Members& m, std::string_view key) {
  auto v = m.string(key);
  if (!v || !*v) return std::nullopt;
  return std::move(**v);
}

Checked<Request> unreadable() { return std::unexpected(std::string(kUnreadable)); }

Checked<Request> read_set_password(const Members& m) {
  auto id = required(m, "id");
  auto password = required(m, "password");
  auto must_change = m.boolean("mustChange");
  auto unlock = m.boolean("unlock");
  if (!id || !password || !must_change || !unlock) return unreadable();
  const size_t chars = char_count(*password);
  if (chars < 1 || chars > kMaxPasswordChars) {
    return std::unexpected(fmt::format("A password is 1 to {} characters.", kMaxPasswordChars));
  }
  if (has_control(*password)) {
    return std::unexpected(std::string("The password has a character a password cannot have."));
  }
  auto c = change(*id, SetPassword{std::move(*password), must_change->value_or(false),
                                   unlock->value_or(false)});
  if (!c) return std::unexpected(std::move(c.error()));
  return Request(std::move(*c));
}

}  // namespace

Checked<Guid> Guid::parse(std::string_view text) {
  if (text.size() != 36) return std::unexpected(std::string(kNotAnId));
  Guid g;
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::unexpected(std::string(kNotAnId));
      ++i;
      continue;
    }
    // Pairs never straddle a hyphen: every group has an even number of digits.
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string(kNotAnId));
    g.bytes[byte++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return g;
}

Checked<std::string> checked_query(std::string_view text) {
  std::string_view q = text::trim(text);
  while (q.starts_with('=')) q.remove_prefix(1);
  q = text::trim_start(q);
  if (char_count(q) > kMaxQueryChars) {
    return std::unexpected(fmt::format("Search for at most {} characters.", kMaxQueryChars));
  }
  if (has_control(q)) {
    return std::unexpected(std::string("The search has a character that cannot be searched for."));
  }
  return std::string(q);
}

Checked<ChangeRequest> change(std::string_view id, Change change) {
  auto guid = Guid::parse(id);
  if (!guid) return std::unexpected(std::move(guid.error()));
  return ChangeRequest{*guid, std::move(change)};
}

Checked<Request> parse(std::string_view text) {
  if (text.size() < kMarker.size() || !text.starts_with(kMarker)) {
    return std::unexpected(std::string("Not a directory command."));
  }
  auto doc = object_after_marker(text);
  if (!doc) return unreadable();
  const Members m(*doc);
  auto op = required(m, "op");
  if (!op) return unreadable();

  if (*op == "users") {
    auto query = m.string("query");
    auto filter_word = m.string("filter");
    if (!query || !filter_word) return unreadable();
    UserFilter filter = UserFilter::all;
    if (*filter_word) {
      if (**filter_word == "all") {
        filter = UserFilter::all;
      } else if (**filter_word == "locked") {
        filter = UserFilter::locked;
      } else if (**filter_word == "disabled") {
        filter = UserFilter::disabled;
      } else {
        return unreadable();
      }
    }
    auto cleaned = checked_query(query->value_or(""));
    if (!cleaned) return std::unexpected(std::move(cleaned.error()));
    return Request(Users{std::move(*cleaned), filter});
  }
  if (*op == "computers") {
    auto query = m.string("query");
    if (!query) return unreadable();
    auto cleaned = checked_query(query->value_or(""));
    if (!cleaned) return std::unexpected(std::move(cleaned.error()));
    return Request(Computers{std::move(*cleaned)});
  }
  if (*op == "user") {
    auto id = required(m, "id");
    if (!id) return unreadable();
    auto guid = Guid::parse(*id);
    if (!guid) return std::unexpected(std::move(guid.error()));
    return Request(User{*guid});
  }
  if (*op == "unlock" || *op == "enable" || *op == "disable") {
    auto id = required(m, "id");
    if (!id) return unreadable();
    Change what = *op == "unlock" ? Change(Unlock{}) : *op == "enable" ? Change(Enable{}) : Change(Disable{});
    auto c = change(*id, what);
    if (!c) return std::unexpected(std::move(c.error()));
    return Request(std::move(*c));
  }
  if (*op == "set_password") return read_set_password(m);
  return unreadable();
}

std::optional<std::string_view> loggable(std::string_view text) {
  if (text.size() < kMarker.size() || !text.starts_with(kMarker)) return std::nullopt;
  auto doc = object_after_marker(text);
  if (!doc) return "unreadable";
  auto op = required(Members(*doc), "op");
  if (!op) return "unreadable";
  for (std::string_view word : kOps) {
    if (*op == word) return word;
  }
  return "unknown";
}

Answer Answer::failed(std::string_view code, std::string message) {
  Answer a;
  a.ok = false;
  a.code = std::string(code);
  a.message = std::move(message);
  json::Value v = json::Value::object();
  v["code"] = a.code;
  v["message"] = a.message;
  v["ok"] = a.ok;
  a.json = json::compact(v);
  return a;
}

Answer answer(std::string_view text) {
  auto request = parse(text);
  if (!request) return Answer::failed("invalid", std::move(request.error()));
  // The validated request, with any password in it, goes no further.
  return Answer::failed("not_windows", std::string(kNotWindowsMessage));
}

DomainMembership domain_membership() { return DomainMembership{}; }

}  // namespace korvan::directory

#include "screen/opening.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "presence/names.h"

namespace korvan::screen::opening {

namespace {

using text::split;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> read_number(std::string_view field, bool allow_minus) {
  std::string_view s = trim(field);
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  if (s.front() == '-' && (plus || !allow_minus)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Seconds with one decimal, from milliseconds (no sign).
std::string seconds_text(int64_t ms) {
  const double magnitude = ms < 0 ? -static_cast<double>(ms) : static_cast<double>(ms);
  return fmt::format("{:.1f}", magnitude / 1000.0);
}

}  // namespace

Result<OpenRequest> OpenRequest::parse(std::string_view rest) {
  std::vector<std::string_view> fields = split(rest, '|');
  if (fields[0].empty()) return fail("Invalid screen open format, expected sessionID|inputEnabled");
  OpenRequest r;
  r.session_id = std::string(fields[0]);
  r.input_enabled = fields.size() > 1 && fields[1] == "1";
  if (fields.size() > 2) r.requested = read_number<uint32_t>(fields[2], false);
  if (fields.size() > 3) r.requested_at = read_number<int64_t>(fields[3], true);
  if (fields.size() > 4) r.requester = presence::name_from_field(fields[4]);
  return r;
}

Error unwanted_open(std::string text) {
  std::string message = text;
  return Error::typed(UnwantedOpen{std::move(text)}, std::move(message));
}

std::string age_text(int64_t age_ms) {
  if (age_ms >= 0) return fmt::format("{}s ago", seconds_text(age_ms));
  return fmt::format("{}s from now, so the clock it was read by is behind the server's by at least that",
                     seconds_text(age_ms));
}

Error too_old_to_open(std::string_view session_id, int64_t age_ms, std::string_view phrase,
                      std::optional<int64_t> offset_ms) {
  std::string clocks =
      offset_ms ? fmt::format("by this host's clock and by the server's, which its heartbeats put {}s {}",
                              seconds_text(*offset_ms), *offset_ms >= 0 ? "ahead of it" : "behind it")
                : std::string(
                      "by this host's clock, with no heartbeat yet to say how far the server's is from it - if it "
                      "was asked for just now, this host's clock is ahead");
  return unwanted_open(fmt::format(
      "screen session {} {} {}, and an open is carried out only within {}s of being asked for: whoever asked has "
      "long been told the host refused. ({})",
      session_id, phrase, age_text(age_ms), kMaxOpenAgeMs / 1000, clocks));
}

std::optional<int64_t> age_of(std::optional<int64_t> requested_at, int64_t now_ms, std::optional<int64_t> offset_ms) {
  if (!requested_at) return std::nullopt;
  const int64_t plain = saturating_sub(now_ms, *requested_at);
  if (!offset_ms) return plain;
  const int64_t corrected = saturating_sub(saturating_add(now_ms, *offset_ms), *requested_at);
  return std::min(plain, corrected);
}

void Withdrawn::expire(Instant now) {
  while (!entries_.empty() &&
         std::chrono::duration_cast<std::chrono::seconds>(now - entries_.front().second) >= kKeep) {
    entries_.pop_front();
  }
}

void Withdrawn::remember(std::string_view id, Instant now) {
  expire(now);
  std::erase_if(entries_, [&](const auto& e) { return e.first == id; });
  if (entries_.size() >= kMax) entries_.pop_front();
  entries_.emplace_back(std::string(id), now);
}

bool Withdrawn::contains(std::string_view id, Instant now) {
  expire(now);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == id; });
}

}  // namespace korvan::screen::opening

#include "tasks/schedule.h"

#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text.h"

namespace korvan::tasks::schedule {
namespace {

using namespace std::chrono;

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

uint64_t add_sat(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
uint64_t mul_sat(uint64_t a, uint64_t b) { return (b != 0 && a > kSaturated / b) ? kSaturated : a * b; }

std::optional<uint64_t> unit_seconds(char c) {
  switch (c) {
    case 'd': return 86'400;
    case 'h': return 3'600;
    case 'm': return 60;
    case 's': return 1;
    default: return std::nullopt;
  }
}

// The whole seconds of `number` (digits with at most one point) times `unit`, saturated.
std::optional<uint64_t> part_seconds(std::string_view number, uint64_t unit) {
  size_t point = number.find('.');
  std::string_view whole = number.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  if (fraction.find('.') != std::string_view::npos) return std::nullopt;
  if (whole.empty() && fraction.empty()) return std::nullopt;  // "" or "."
  uint64_t w = 0;
  for (char c : whole) w = add_sat(mul_sat(w, 10), static_cast<uint64_t>(c - '0'));
  // floor(unit * 0.fraction), exactly: multiply the digit string by `unit` from its right end;
  // the carry out of the leftmost digit is the whole part of the product.
  uint64_t carry = 0;
  for (size_t i = fraction.size(); i-- > 0;) {
    carry = (static_cast<uint64_t>(fraction[i] - '0') * unit + carry) / 10;
  }
  return add_sat(mul_sat(w, unit), carry);
}

}  // namespace

UtcTime earliest() { return UtcTime(sys_days(year::min() / January / 1)); }

UtcTime latest() {
  return UtcTime(sys_days(year::max() / December / 31)) + hours(24) - microseconds(1);
}

bool representable(int64_t t) {
  static const int64_t first = floor<seconds>(earliest()).time_since_epoch().count();
  static const int64_t last = floor<seconds>(latest()).time_since_epoch().count();
  return t >= first && t <= last;
}

std::optional<uint64_t> interval_seconds(std::string_view rest) {
  rest = text::trim(rest);
  if (rest.empty()) return std::nullopt;
  uint64_t total = 0;
  size_t buffer_start = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= '0' && c <= '9') || c == '.') continue;
    auto unit = unit_seconds(c);
    if (!unit) return std::nullopt;
    auto part = part_seconds(rest.substr(buffer_start, i - buffer_start), *unit);
    if (!part) return std::nullopt;
    total = add_sat(total, *part);
    buffer_start = i + 1;
  }
  if (total == 0 || total > kMaxIntervalSeconds) return std::nullopt;
  return total;
}

std::optional<UtcTime> next_run(std::string_view schedule, UtcTime now) {
  if (schedule.starts_with(kIntervalPrefix)) {
    auto total = interval_seconds(schedule.substr(kIntervalPrefix.size()));
    if (!total) return std::nullopt;
    if (now > latest()) return std::nullopt;
    // Both sides are far inside the microsecond range: latest() is about 1e18 µs.
    const auto room = duration_cast<seconds>(latest() - now).count();
    if (static_cast<uint64_t>(std::max<int64_t>(room, 0)) < *total) return std::nullopt;
    return now + seconds(static_cast<int64_t>(*total));
  }
  auto parsed = cron::Schedule::parse(schedule);
  if (!parsed) {
    spdlog::warn("Failed to parse cron expression '{}': {}", text::printable(schedule, 256),
                 text::printable(parsed.error().message(), text::kLoggedErrorChars));
    return std::nullopt;
  }
  auto next = parsed->next_after(now);
  if (next && *next > latest()) return std::nullopt;
  return next;
}

int64_t unix_seconds(UtcTime t) { return floor<seconds>(t).time_since_epoch().count(); }

std::string utc_text(UtcTime t) {
  const sys_seconds s = floor<seconds>(t);
  const sys_days d = floor<days>(s);
  const year_month_day ymd(d);
  const hh_mm_ss<seconds> tod(s - d);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

}  // namespace korvan::tasks::schedule

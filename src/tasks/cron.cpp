#include "tasks/cron.h"

#include <bit>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace korvan::tasks::cron {
namespace {

using namespace std::chrono;

enum class Field { Second, Minute, Hour, DayOfMonth, Month, DayOfWeek };

struct FieldInfo {
  const char* name;
  int min;
  int max;
};

FieldInfo info(Field f) {
  switch (f) {
    case Field::Second: return {"second", 0, 59};
    case Field::Minute: return {"minute", 0, 59};
    case Field::Hour: return {"hour", 0, 23};
    case Field::DayOfMonth: return {"day of month", 1, 31};
    case Field::Month: return {"month", 1, 12};
    case Field::DayOfWeek: return {"day of week", 0, 7};
  }
  return {"field", 0, 0};
}

constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// What one field allows, as the parser collects it.
struct FieldSet {
  uint64_t values = 0;  // bit n: value n (day of week 7 folded onto 0)
  bool last = false;              // day of month "L"
  uint32_t nearest = 0;           // day of month "nW"
  uint8_t last_weekdays = 0;      // day of week "nL"
  std::array<uint8_t, 7> nth{};   // day of week "n#k"
};

// Reads one item of a field from `s`, which holds no comma.
class ItemReader {
 public:
  ItemReader(Field field, std::string_view s) : field_(field), info_(info(field)), s_(s) {}

  Status read(FieldSet& out) {
    if (s_.empty()) return fail(fmt::format("empty item in the {} field", info_.name));
    if (s_ == "*" || s_ == "?" || s_.starts_with("*/") || s_.starts_with("?/")) {
      int step = 1;
      if (s_.size() > 1) {
        pos_ = 2;
        KORVAN_TRY(step, read_step());
        KORVAN_TRY_STATUS(at_end());
      }
      add_range(out, info_.min, field_ == Field::DayOfWeek ? 6 : info_.max, step);
      return {};
    }
    if (field_ == Field::DayOfMonth && lower_eq(s_, "l")) {
      out.last = true;
      return {};
    }
    KORVAN_TRY(int first, read_value());
    if (pos_ == s_.size()) {
      add_range(out, first, first, 1);
      return {};
    }
    char c = s_[pos_];
    if (field_ == Field::DayOfMonth && lower(c) == 'w') {
      ++pos_;
      KORVAN_TRY_STATUS(at_end());
      out.nearest |= 1u << first;
      return {};
    }
    if (field_ == Field::DayOfWeek && lower(c) == 'l') {
      ++pos_;
      KORVAN_TRY_STATUS(at_end());
      out.last_weekdays |= static_cast<uint8_t>(1u << (first % 7));
      return {};
    }
    if (field_ == Field::DayOfWeek && c == '#') {
      ++pos_;
      KORVAN_TRY(int k, read_number());
      KORVAN_TRY_STATUS(at_end());
      if (k < 1 || k > 5) return fail(fmt::format("occurrence {} after \"#\" is not 1 to 5", k));
      out.nth[first % 7] |= static_cast<uint8_t>(1u << k);
      return {};
    }
    int last = first;
    int step = 1;
    if (c == '-') {
      ++pos_;
      KORVAN_TRY(last, read_value());
      if (last < first) {
        return fail(fmt::format("range {}-{} in the {} field runs backwards", first, last, info_.name));
      }
      if (pos_ < s_.size() && s_[pos_] == '/') {
        ++pos_;
        KORVAN_TRY(step, read_step());
      }
    } else if (c == '/') {
      ++pos_;
      KORVAN_TRY(step, read_step());
      last = field_ == Field::DayOfWeek ? 6 : info_.max;
    }
    KORVAN_TRY_STATUS(at_end());
    add_range(out, first, last, step);
    return {};
  }

 private:
  static bool lower_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (lower(a[i]) != b[i]) return false;
    }
    return true;
  }

  Status at_end() const {
    if (pos_ == s_.size()) return {};
    return fail(fmt::format("unexpected \"{}\" in the {} field", s_.substr(pos_), info_.name));
  }

  // Digits, refused past the field's reach long before they could overflow.
  Result<int> read_number() {
    size_t start = pos_;
    int64_t v = 0;
    while (pos_ < s_.size() && is_digit(s_[pos_])) {
      v = v * 10 + (s_[pos_] - '0');
      if (v > 1'000'000) return fail(fmt::format("number too large in the {} field", info_.name));
      ++pos_;
    }
    if (pos_ == start) return fail(fmt::format("expected a number in the {} field", info_.name));
    return static_cast<int>(v);
  }

  Result<int> read_value() {
    if (pos_ < s_.size() && is_alpha(s_[pos_])) {
      size_t start = pos_;
      while (pos_ < s_.size() && is_alpha(s_[pos_]) && pos_ - start < 3) ++pos_;
      std::string name;
      for (char c : s_.substr(start, pos_ - start)) name.push_back(lower(c));
      if (field_ == Field::Month) {
        for (size_t i = 0; i < std::size(kMonthNames); ++i) {
          if (name == kMonthNames[i]) return static_cast<int>(i) + 1;
        }
      } else if (field_ == Field::DayOfWeek) {
        for (size_t i = 0; i < std::size(kDayNames); ++i) {
          if (name == kDayNames[i]) return static_cast<int>(i);
        }
      }
      return fail(fmt::format("unknown name \"{}\" in the {} field", s_.substr(start), info_.name));
    }
    KORVAN_TRY(int v, read_number());
    if (v < info_.min || v > info_.max) {
      return fail(fmt::format("{} is outside the {} field's {}-{}", v, info_.name, info_.min, info_.max));
    }
    return v;
  }

  Result<int> read_step() {
    KORVAN_TRY(int step, read_number());
    if (step < 1 || step > info_.max - info_.min + 1) {
      return fail(fmt::format("step {} does not fit the {} field", step, info_.name));
    }
    return step;
  }

  void add_range(FieldSet& out, int first, int last, int step) const {
    for (int v = first; v <= last; v += step) {
      int bit = (field_ == Field::DayOfWeek) ? v % 7 : v;
      out.values |= uint64_t{1} << bit;
    }
  }

  Field field_;
  FieldInfo info_;
  std::string_view s_;
  size_t pos_ = 0;
};

Result<FieldSet> parse_field(Field field, std::string_view text) {
  FieldSet set;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    KORVAN_TRY_STATUS(ItemReader(field, item).read(set));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

bool restricted(std::string_view field) { return !(field.starts_with('*') || field.starts_with('?')); }

std::optional<std::string_view> nickname(std::string_view text) {
  std::string lowered;
  for (char c : text) lowered.push_back(lower(c));
  if (lowered == "@yearly" || lowered == "@annually") return "0 0 0 1 1 *";
  if (lowered == "@monthly") return "0 0 0 1 * *";
  if (lowered == "@weekly") return "0 0 0 * * 0";
  if (lowered == "@daily") return "0 0 0 * * *";
  if (lowered == "@hourly") return "0 0 * * * *";
  return std::nullopt;
}

// The first set bit at or above `from`, or -1.
int next_bit(uint64_t bits, int from) {
  if (from >= 64) return -1;
  uint64_t masked = bits & (~uint64_t{0} << from);
  return masked == 0 ? -1 : std::countr_zero(masked);
}

// How far ahead a search looks: one whole cycle of the Gregorian calendar.
constexpr int kSearchYears = 400;

}  // namespace

Result<Schedule> Schedule::parse(std::string_view expression) {
  size_t b = 0, e = expression.size();
  while (b < e && is_space(expression[b])) ++b;
  while (e > b && is_space(expression[e - 1])) --e;
  std::string_view text = expression.substr(b, e - b);
  if (text.empty()) return fail("the expression is empty");
  if (text.starts_with('@')) {
    auto expanded = nickname(text);
    if (!expanded) return fail(fmt::format("unknown nickname \"{}\"", text));
    text = *expanded;
  }
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() != 5 && fields.size() != 6) {
    return fail(fmt::format("expected 5 or 6 fields, found {}", fields.size()));
  }
  if (fields.size() == 5) fields.insert(fields.begin(), "0");

  Schedule s;
  KORVAN_TRY(FieldSet sec, parse_field(Field::Second, fields[0]));
  KORVAN_TRY(FieldSet min, parse_field(Field::Minute, fields[1]));
  KORVAN_TRY(FieldSet hour, parse_field(Field::Hour, fields[2]));
  KORVAN_TRY(FieldSet dom, parse_field(Field::DayOfMonth, fields[3]));
  KORVAN_TRY(FieldSet month, parse_field(Field::Month, fields[4]));
  KORVAN_TRY(FieldSet dow, parse_field(Field::DayOfWeek, fields[5]));
  s.seconds_ = sec.values;
  s.minutes_ = min.values;
  s.hours_ = static_cast<uint32_t>(hour.values);
  s.days_ = static_cast<uint32_t>(dom.values);
  s.last_day_ = dom.last;
  s.nearest_weekday_ = dom.nearest;
  s.months_ = static_cast<uint16_t>(month.values);
  s.weekdays_ = static_cast<uint8_t>(dow.values);
  s.last_weekdays_ = dow.last_weekdays;
  s.nth_weekdays_ = dow.nth;
  s.days_restricted_ = restricted(fields[3]);
  s.weekdays_restricted_ = restricted(fields[5]);
  return s;
}

bool Schedule::day_matches(year_month_day day) const {
  return day_matches(static_cast<int>(static_cast<unsigned>(day.day())), static_cast<int>(weekday(sys_days(day)).c_encoding()),
                     static_cast<int>(static_cast<unsigned>((day.year() / day.month() / std::chrono::last).day())));
}

bool Schedule::day_matches(int d, int wd, int last) const {
  bool dom = ((days_ >> d) & 1u) != 0 || (last_day_ && d == last);
  if (!dom && nearest_weekday_ != 0) {
    for (uint32_t bits = nearest_weekday_; bits != 0; bits &= bits - 1) {
      const int n = std::countr_zero(bits);
      if (n > last) continue;
      // The weekday of day n, from today's: the same distance in days, modulo the week.
      const int wn = ((wd + (n - d)) % 7 + 7) % 7;
      int target = n;
      if (wn == 6) target = (n == 1) ? 3 : n - 1;         // Saturday: Friday, or Monday the 3rd
      else if (wn == 0) target = (n == last) ? n - 2 : n + 1;  // Sunday: Monday, or Friday
      if (target == d) {
        dom = true;
        break;
      }
    }
  }
  bool dow = ((weekdays_ >> wd) & 1u) != 0 || (((last_weekdays_ >> wd) & 1u) != 0 && d + 7 > last) ||
             ((nth_weekdays_[wd] >> ((d - 1) / 7 + 1)) & 1u) != 0;
  if (days_restricted_ && weekdays_restricted_) return dom || dow;
  return dom && dow;
}

std::optional<int> Schedule::first_time_from(int from) const {
  const int h0 = from / 3600, m0 = (from % 3600) / 60, s0 = from % 60;
  for (int h = next_bit(hours_, h0); h >= 0; h = next_bit(hours_, h + 1)) {
    const int mfrom = (h == h0) ? m0 : 0;
    for (int m = next_bit(minutes_, mfrom); m >= 0; m = next_bit(minutes_, m + 1)) {
      const int sfrom = (h == h0 && m == m0) ? s0 : 0;
      const int s = next_bit(seconds_, sfrom);
      if (s >= 0) return h * 3600 + m * 60 + s;
    }
  }
  return std::nullopt;
}

std::optional<UtcTime> Schedule::next_after(UtcTime now) const {
  // The calendar types cover years -32767 to 32767; a search that would leave them has no answer.
  static const sys_seconds kFirst = sys_days(year::min() / January / 1);
  static const sys_seconds kLast = sys_days((year::max() - years(kSearchYears + 1)) / January / 1);
  const auto start_s = floor<seconds>(now) + seconds(1);
  if (start_s < kFirst || start_s >= kLast) return std::nullopt;
  const sys_days start_day = floor<days>(start_s);
  const int start_tod = static_cast<int>((start_s - start_day).count());
  const year_month_day start(start_day);

  year y = start.year();
  month m = start.month();
  for (int i = 0; i <= kSearchYears * 12; ++i) {
    if (((months_ >> static_cast<unsigned>(m)) & 1u) != 0) {
      const bool first_month = (i == 0);
      const int last = static_cast<int>(static_cast<unsigned>((y / m / std::chrono::last).day()));
      const sys_days first_day = sys_days(y / m / 1);
      const int first_wd = static_cast<int>(weekday(first_day).c_encoding());
      const int start_d = static_cast<int>(static_cast<unsigned>(start.day()));
      for (int d = first_month ? start_d : 1; d <= last; ++d) {
        if (!day_matches(d, (first_wd + d - 1) % 7, last)) continue;
        const int from = (first_month && d == start_d) ? start_tod : 0;
        if (auto t = first_time_from(from)) return UtcTime(first_day + days(d - 1) + seconds(*t));
      }
    }
    if (m == December) {
      m = January;
      y += years(1);
    } else {
      m += months(1);
    }
  }
  return std::nullopt;
}

}  // namespace korvan::tasks::cron

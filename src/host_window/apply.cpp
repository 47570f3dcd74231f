#include "host_window/apply.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/text.h"

namespace korvan::host_ui::apply {

namespace {

constexpr std::string_view kUnexpected = "unexpected reply from the service";

// The trimmed text when it is fit to name an approver.
std::optional<std::string> acceptable(std::string_view raw) {
  std::string lossy = text::lossy_utf8(raw);
  std::string_view name = text::trim(lossy);
  if (name.empty() || name.size() > 64) return std::nullopt;
  for (size_t i = 0; i < name.size();) {
    char32_t c = text::next_code_point(name, i);
    if (c < 32 || (c >= 127 && c <= 159)) return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> from_env(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value) return std::nullopt;
  return acceptable(value);
}

std::optional<std::string> login_name(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) return std::nullopt;
  return std::string(found->pw_name);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string approved_by() {
  if (auto name = from_env("KORVAN_APPROVED_BY")) return *name;
  if (const char* pkexec_uid = std::getenv("PKEXEC_UID")) {
    if (Result<uint32_t> uid = parse_pid(pkexec_uid)) {
      if (auto name = login_name(static_cast<uid_t>(*uid))) {
        if (auto ok = acceptable(*name)) return *ok;
      }
    }
  }
  if (auto name = from_env("SUDO_USER")) return *name;
  if (auto name = login_name(::getuid())) {
    if (auto ok = acceptable(*name)) return *ok;
  }
  return "unknown";
}

Result<std::string> encode(const policy::HostPolicy& policy) { return text::base64_encode(policy.compact()); }

std::string one_line(std::string_view raw) {
  std::string out;
  bool pending_blank = false;
  for (size_t i = 0; i < raw.size();) {
    size_t start = i;
    char32_t c = text::next_code_point(raw, i);
    if (is_white_space(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(raw.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> unsaid(const json::Value& value) {
  std::vector<std::string> names;
  for (const char* name : {"notice", "ask", "blank", "lock_after"}) {
    if (!value.is_object() || !value.contains(name)) names.emplace_back(name);
  }
  return names;
}

Result<uint32_t> parse_pid(std::string_view raw) {
  std::string_view digits = text::trim(raw);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("cannot parse integer from empty string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail("invalid digit found in string");
  return value;
}

Status run(std::string_view base64, std::ostream& out, const client::Options& options) {
  KORVAN_TRY(std::string bytes,
             with_context(text::base64_decode_string(text::trim(base64)), "the policy argument is not valid base64"));
  KORVAN_TRY(json::Document doc, with_context(json::parse(bytes), "the policy argument is not JSON"));
  std::vector<std::string> keep = unsaid(doc.root());
  KORVAN_TRY(policy::HostPolicy policy,
             with_context(policy::HostPolicy::from_json(doc), "the policy argument is not a policy"));
  policy.updated_by = approved_by();
  KORVAN_TRY(protocol::Response answer,
             client::ask(protocol::request::ApplyPolicy{std::move(policy), std::move(keep)}, options));
  if (auto* applied = std::get_if<protocol::response::Applied>(&answer)) {
    const policy::HostPolicy& p = applied->policy;
    out << fmt::format(
               "Applied: remote_access={} screen={} control={} commands={} files={} power={} notice={} ask={} "
               "blank={} lock_after={}\n",
               p.remote_access, p.screen, p.control, p.commands, p.files, p.power, p.notice, p.ask, p.blank,
               p.lock_after)
        << std::flush;
    return {};
  }
  if (auto* error = std::get_if<protocol::response::Error>(&answer)) return fail(error->message);
  return fail(std::string(kUnexpected));
}

Status authorize_share(std::string_view role, std::string_view pid_text, std::ostream& out,
                       const client::Options& options) {
  Result<uint32_t> pid = parse_pid(pid_text);
  if (!pid) return fail(std::move(pid.error()).context("the window argument is not a process id"));
  const std::string approver = approved_by();
  KORVAN_TRY(protocol::Response answer,
             client::ask(protocol::request::AuthorizeShare{std::string(role), *pid, approver}, options));
  if (std::holds_alternative<protocol::response::Authorized>(answer)) {
    out << fmt::format("Approved by {}: one share, as {}, for the window {}.\n", approver, role, *pid) << std::flush;
    return {};
  }
  if (auto* error = std::get_if<protocol::response::Error>(&answer)) return fail(error->message);
  return fail(std::string(kUnexpected));
}

}  // namespace korvan::host_ui::apply

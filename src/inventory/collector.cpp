#include "inventory/collector.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/json.h"
#include "base/text.h"
#include "process/command.h"

namespace korvan::inventory::collector {
namespace {

// The locale whose case tables lower-case any character; null when the system has none, and
// then only ASCII letters are lower-cased.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

// Decodes one UTF-8 character at `i`; false (and `len` 1) for a byte that does not start a
// valid one.
bool decode(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) {
    cp = b;
    return true;
  }
  size_t n;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

json::Value package_json(const SoftwarePackage& p) {
  json::Value v = json::Value::object();
  v["name"] = p.name;
  v["version"] = p.version;
  v["vendor"] = p.vendor;
  v["install_date"] = p.install_date;
  v["install_location"] = p.install_location;
  v["package_manager"] = p.package_manager;
  v["size_bytes"] = p.size_bytes;
  v["architecture"] = p.architecture;
  return v;
}

std::string or_unknown(std::optional<std::string_view> text) {
  if (!text) return "unknown";
  return text::lossy_utf8(*text);
}

// Installed-Size: KiB as an unsigned decimal; 0 when it does not read or would not fit.
int64_t kib_to_bytes(std::string_view kib) {
  if (kib.empty()) return 0;
  int64_t value = 0;
  constexpr int64_t kMaxKib = std::numeric_limits<int64_t>::max() / 1024;
  for (char c : kib) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    if (value > kMaxKib) return 0;
  }
  return value * 1024;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  const locale_t loc = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = 1;
    if (!decode(text, i, cp, len)) {
      out += text[i];
      i += 1;
      continue;
    }
    if (cp < 0x80) {
      cp = (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
    } else if (loc != static_cast<locale_t>(nullptr)) {
      const wint_t lower = ::towlower_l(static_cast<wint_t>(cp), loc);
      cp = static_cast<char32_t>(lower);
    }
    encode(cp, out);
    i += len;
  }
  return out;
}

Result<std::string> to_json(const SoftwareInventory& inventory) {
  json::Value v = json::Value::object();
  v["agent_id"] = inventory.agent_id;
  v["collected_at"] = inventory.collected_at;
  v["os_name"] = inventory.os_name;
  v["os_version"] = inventory.os_version;
  json::Value packages = json::Value::array();
  for (const auto& p : inventory.packages) packages.push_back(package_json(p));
  v["packages"] = std::move(packages);
  try {
    return json::compact(v);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("writing the inventory as JSON"));
  }
}

async::Task<Result<std::string>> run_command_with_timeout(
    process::Runner& runner, std::optional<std::string> search_path, std::string program,
    std::vector<std::string> args, std::chrono::nanoseconds timeout) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  if (search_path) cmd.env.emplace_back("PATH", *search_path);
  cmd.timeout = timeout;
  // One byte more than may be kept tells a full answer from a cut one.
  cmd.stdout_cap = kMaxProgramOutput + 1;
  cmd.stderr_cap = 0;
  Result<process::Output> out = co_await runner.run(std::move(cmd));
  if (!out) {
    if (out.error().has<process::TimedOut>()) {
      co_return failf("{} timed out after {}", program, text::debug_duration(timeout));
    }
    co_return std::unexpected(std::move(out.error()));
  }
  if (out->stdout_truncated || out->stdout_bytes.size() > kMaxProgramOutput) {
    co_return failf("{} printed more than {} bytes", program, kMaxProgramOutput);
  }
  if (!text::is_valid_utf8(out->stdout_bytes)) {
    co_return failf("{} printed output that is not valid UTF-8", program);
  }
  if (!out->status.success()) {
    co_return failf("{} exited with code {}", program, out->status.code_or_minus_one());
  }
  co_return std::move(out->stdout_bytes);
}

std::vector<SoftwarePackage> parse_brew_list(std::string_view output) {
  std::vector<SoftwarePackage> packages;
  for (std::string_view line : text::split(output, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t blank = line.find(' ');
    std::string_view name = line.substr(0, blank);
    if (name.empty()) continue;
    SoftwarePackage p;
    p.name = std::string(name);
    if (blank != std::string_view::npos) p.version = std::string(text::trim(line.substr(blank + 1)));
    p.package_manager = "brew";
    packages.push_back(std::move(p));
  }
  return packages;
}

std::optional<SoftwarePackage> dpkg_package(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> fields = text::split(line, '\t');
  if (fields.size() != 5 || fields[0].empty()) return std::nullopt;
  // "installed" only: not half-installed, unpacked, or removed with its settings kept.
  if (fields[4] != "installed") return std::nullopt;
  SoftwarePackage p;
  p.name = std::string(fields[0]);
  p.version = std::string(fields[1]);
  p.architecture = std::string(fields[2]);
  p.size_bytes = kib_to_bytes(fields[3]);
  p.package_manager = "dpkg";
  return p;
}

void sort_and_deduplicate(std::vector<SoftwarePackage>& packages) {
  struct Keyed {
    std::string key;
    SoftwarePackage package;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(packages.size());
  for (auto& p : packages) keyed.push_back({unicode_lower(p.name), std::move(p)});
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  packages.clear();
  const Keyed* kept = nullptr;
  for (auto& k : keyed) {
    if (kept != nullptr && kept->key == k.key && kept->package.version == k.package.version) {
      const std::string& a = kept->package.architecture;
      const std::string& b = k.package.architecture;
      if (a.empty() || b.empty() || a == b) continue;
    }
    packages.push_back(k.package);
    kept = &k;
  }
}

InventoryCollector::InventoryCollector(std::string agent_id, std::shared_ptr<process::Runner> runner,
                                       Clock& clock, std::optional<std::string> search_path)
    : agent_id_(std::move(agent_id)),
      runner_(std::move(runner)),
      clock_(&clock),
      search_path_(std::move(search_path)) {}

async::Task<Result<SoftwareInventory>> InventoryCollector::collect() {
  spdlog::info("Collecting software inventory...");
  const auto started = clock_->steady_now();
  SoftwareInventory inventory;
  inventory.agent_id = agent_id_;
  if (auto system = system_info ? system_info() : nullptr) {
    inventory.os_name = or_unknown(system->os_name());
    inventory.os_version = or_unknown(system->os_version());
  } else {
    inventory.os_name = inventory.os_version = "unknown";
  }
  inventory.packages = co_await collect_packages();
  inventory.collected_at = std::max<int64_t>(0, text::unix_seconds(clock_->system_now()));
  spdlog::info("Inventory collection complete: {} packages in {}", inventory.packages.size(),
               text::debug_duration(clock_->steady_now() - started));
  co_return inventory;
}

async::Task<std::vector<SoftwarePackage>> InventoryCollector::collect_packages() {
  std::vector<SoftwarePackage> packages = co_await collect_brew();
  std::vector<SoftwarePackage> debian = co_await collect_dpkg();
  packages.insert(packages.end(), std::make_move_iterator(debian.begin()),
                  std::make_move_iterator(debian.end()));
  sort_and_deduplicate(packages);
  co_return packages;
}

async::Task<std::vector<SoftwarePackage>> InventoryCollector::collect_brew() {
  auto runner = runner_;
  // Built before the await: g++ 12 cannot keep an initializer list's array in a coroutine frame.
  std::vector<std::string> args;
  args.emplace_back("list");
  args.emplace_back("--versions");
  auto out = co_await run_command_with_timeout(*runner, search_path_, std::string("brew"),
                                               std::move(args), kBrewTimeout);
  if (!out) {
    spdlog::debug("No Homebrew packages: {:#}", out.error());
    co_return std::vector<SoftwarePackage>{};
  }
  co_return parse_brew_list(*out);
}

async::Task<std::vector<SoftwarePackage>> InventoryCollector::collect_dpkg() {
  auto runner = runner_;
  std::vector<std::string> args;
  args.emplace_back("-W");
  args.emplace_back("--showformat=" + std::string(kDpkgFormat));
  auto out = co_await run_command_with_timeout(*runner, search_path_, std::string("dpkg-query"),
                                               std::move(args), kDpkgTimeout);
  std::vector<SoftwarePackage> packages;
  if (!out) {
    spdlog::debug("No Debian packages: {:#}", out.error());
    co_return packages;
  }
  for (std::string_view line : text::split(*out, '\n')) {
    if (auto p = dpkg_package(line)) packages.push_back(std::move(*p));
  }
  co_return packages;
}

}  // namespace korvan::inventory::collector

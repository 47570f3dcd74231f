#include "policy/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/file.h"
#include "config/secret_file.h"
#include "base/text.h"

namespace korvan::policy {

namespace fs = std::filesystem;

namespace {

const char* on_off(bool b) { return b ? "true" : "false"; }

// Logs what the starting record says, when it says anything other than the defaults.
void describe(const HostPolicy& p) {
  if (!p.remote_access) {
    spdlog::info("Remote access is switched off at this computer (policy.json)");
    return;
  }
  HostPolicy d;
  bool changed = p.screen != d.screen || p.control != d.control || p.commands != d.commands ||
                 p.files != d.files || p.power != d.power || p.notice != d.notice ||
                 p.ask != d.ask || p.blank != d.blank || p.lock_after != d.lock_after;
  if (!changed) return;
  spdlog::info(
      "Host policy: screen={} control={} commands={} files={} power={} notice={} ask={} blank={} "
      "lock_after={}",
      on_off(p.screen), on_off(p.control), on_off(p.commands), on_off(p.files), on_off(p.power),
      on_off(p.notice), on_off(p.ask), on_off(p.blank), on_off(p.lock_after));
}

// Whether something is at `path` (not following a link), readable or not.
bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether a file judged by repair() may stay as it is.
bool acceptable(const OnDisk& disk, const HostPolicy& current) {
  if (const auto* found = std::get_if<OnDisk::Found>(&disk.value)) return found->policy == current;
  if (disk.missing()) return current.is_default();
  return false;
}

}  // namespace

HostPolicy stricter(const HostPolicy& j, const HostPolicy& s) {
  HostPolicy out;
  out.remote_access = j.remote_access && s.remote_access;
  out.screen = j.screen && s.screen;
  out.control = j.control && s.control;
  out.commands = j.commands && s.commands;
  out.files = j.files && s.files;
  out.power = j.power && s.power;
  out.blank = j.blank && s.blank;
  out.notice = j.notice || s.notice;
  out.ask = j.ask || s.ask;
  out.lock_after = j.lock_after || s.lock_after;
  out.updated_at = std::max(j.updated_at, s.updated_at);
  out.updated_by = s.updated_at > j.updated_at ? s.updated_by : j.updated_by;
  return out;
}

PolicyStore::PolicyStore(fs::path data_dir, HostPolicy initial)
    : json_path_(data_dir / "policy.json"),
      seal_path_(data_dir / "policy.seal"),
      record_(std::make_shared<LockedPolicy>(std::move(initial))) {}

OnDisk PolicyStore::read(const fs::path& path) {
  auto bytes = files::read(path, files::kMaxSettingsFile);
  if (!bytes) {
    if (files::is_not_found(bytes.error())) return OnDisk{OnDisk::Missing{}};
    return OnDisk{OnDisk::Unreadable{std::move(bytes.error()).context(fmt::format("reading {}", path.string()))}};
  }
  auto parsed = HostPolicy::from_bytes(*bytes);
  if (!parsed) {
    return OnDisk{OnDisk::Unreadable{std::move(parsed.error()).context(fmt::format("parsing {}", path.string()))}};
  }
  return OnDisk{OnDisk::Found{std::move(*parsed)}};
}

std::shared_ptr<PolicyStore> PolicyStore::open(const fs::path& data_dir) {
  const fs::path json_path = data_dir / "policy.json";
  const fs::path seal_path = data_dir / "policy.seal";
  OnDisk json = read(json_path);
  OnDisk seal = read(seal_path);
  const std::string shown = json_path.string();

  HostPolicy chosen;
  bool rewrite = false;
  bool locked_down = false;
  if (auto* j = std::get_if<OnDisk::Found>(&json.value)) {
    if (auto* s = std::get_if<OnDisk::Found>(&seal.value)) {
      if (j->policy.same_switches(s->policy)) {
        chosen = j->policy;
      } else {
        spdlog::warn("{} and its sealed copy disagree; using the stricter setting of each switch", shown);
        chosen = stricter(j->policy, s->policy);
        rewrite = true;
      }
    } else {
      // The seal is missing or damaged: recreate it from policy.json without a word.
      chosen = j->policy;
      rewrite = true;
    }
  } else if (auto* s = std::get_if<OnDisk::Found>(&seal.value)) {
    if (auto* bad = std::get_if<OnDisk::Unreadable>(&json.value)) {
      spdlog::warn("Could not read {}: {:#} - restoring it from the sealed copy", shown, bad->error);
    } else {
      spdlog::warn("{} is missing - restoring it from the sealed copy", shown);
    }
    chosen = s->policy;
    rewrite = true;
  } else if (json.unreadable() && seal.unreadable() && present(json_path) && present(seal_path)) {
    // Both copies exist and neither can be read: the settings made at this computer are not
    // known, so nothing is allowed until they are set again, and the damaged files are left for
    // someone to look at.
    spdlog::error(
        "Could not read {}: {:#}, nor its sealed copy: {:#} - every remote feature is switched off until the host "
        "settings are set again at this computer",
        shown, std::get<OnDisk::Unreadable>(json.value).error, std::get<OnDisk::Unreadable>(seal.value).error);
    chosen = HostPolicy::strictest();
    locked_down = true;
  } else if (auto* bad = std::get_if<OnDisk::Unreadable>(&json.value)) {
    spdlog::warn("Could not read {}: {:#} - using the defaults", shown, bad->error);
  }

  describe(chosen);
  auto store = std::make_shared<PolicyStore>(data_dir, chosen);
  store->locked_down_ = locked_down;
  if (rewrite) {
    if (auto st = store->write_both(chosen); !st) {
      spdlog::warn("Could not rewrite the host policy files: {:#}", st.error());
    }
  }
  return store;
}

Status PolicyStore::write_both(const HostPolicy& policy) const {
  const fs::path dir = json_path_.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error(ec.value()).context(fmt::format("creating {}", dir.string())));
  }
  const std::string text = policy.pretty();
  if (auto st = config::secret_file::write_secret(seal_path_, text); !st) {
    return std::unexpected(std::move(st.error()).context(fmt::format("writing {}", seal_path_.string())));
  }
  fs::path tmp = json_path_;
  tmp.replace_extension("json.tmp");
  // policy.json is for people to read (the directory is closed to others all the same). The
  // temporary file is created 0600 and opened to 0644 only once written; it is synced, renamed
  // and the directory synced, as the seal is.
  files::ReplaceOptions options{.temp = tmp, .mode = 0600};
  options.before_rename = [](int fd) -> Status {
    if (::fchmod(fd, 0644) != 0) return fail(os_error(errno));
    return {};
  };
  const std::string writing = fmt::format("writing {}", tmp.string());
  const std::string replacing = fmt::format("replacing {}", json_path_.string());
  options.phrases = {.create = writing, .write = writing, .mode = writing, .rename = replacing, .sync_dir = replacing};
  return files::replace(json_path_, text, options);
}

Status PolicyStore::set(HostPolicy policy) {
  {
    std::lock_guard files(write_lock_);
    KORVAN_TRY_STATUS(write_both(policy));
    record_->replace(policy);
    locked_down_ = false;
  }
  std::lock_guard callback(on_change_mu_);
  if (on_change_) (*on_change_)(std::move(policy));
  return {};
}

HostPolicy PolicyStore::current() const { return record_->read(); }

bool PolicyStore::repair() {
  std::lock_guard files(write_lock_);
  // Both files were unreadable at start: they are not written over (with the strictest record
  // or anything else) until the settings are set again.
  if (locked_down_) return false;
  const HostPolicy now = current();
  bool ok = acceptable(read(json_path_), now) && acceptable(read(seal_path_), now);
  if (ok) return false;
  spdlog::warn("The host policy files in {} were changed outside Korvan; putting them back",
               json_path_.parent_path().string());
  if (auto st = write_both(now); !st) {
    spdlog::warn("Could not put the host policy files back: {:#}", st.error());
  }
  return true;
}

void PolicyStore::install_callback(Callback callback) {
  auto wrapped = [callback = std::move(callback)](HostPolicy p) {
    spdlog::info(
        "Host policy changed at the computer by {}: remote_access={} screen={} control={} "
        "commands={} files={} power={} notice={} ask={} blank={} lock_after={}",
        p.updated_by.empty() ? std::string("?") : text::printable(p.updated_by, 64), on_off(p.remote_access),
        on_off(p.screen), on_off(p.control), on_off(p.commands), on_off(p.files), on_off(p.power),
        on_off(p.notice), on_off(p.ask), on_off(p.blank), on_off(p.lock_after));
    callback(std::move(p));
  };
  std::lock_guard lock(on_change_mu_);
  on_change_ = std::move(wrapped);
}

}  // namespace korvan::policy

#include "config/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "base/file.h"
#include "base/text.h"
#include "build_config.h"
#include "layout/layout.h"

namespace korvan::config {

namespace fs = std::filesystem;

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

std::optional<fs::path> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return fs::path(*home);
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

bool switch_on(std::string_view value) { return value == "1" || text::ascii_lower(value) == "true"; }

std::optional<uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool TlsConfig::has_shared_certificate() const {
  if (!cert) return false;
  std::string c(text::trim(cert->native()));
  if (c.empty()) return false;
  if (!key) return false;
  std::string k(text::trim(key->native()));
  if (k.empty()) return false;
  return is_regular_file(c) && is_regular_file(k);
}

Result<std::optional<std::string>> read_token_file(const fs::path& path) {
  KORVAN_TRY(std::string contents, files::read(path, files::kMaxSettingsFile, files::Links::follow));
  if (!text::is_valid_utf8(contents)) return fail("stream did not contain valid UTF-8");
  std::string_view token = text::trim(contents);
  if (token.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(token));
}

fs::path default_data_dir() {
  auto folder = std::string(layout::Layout::current().data_folder_name());
  // XDG base directories: a relative XDG_DATA_HOME is invalid and ignored.
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / folder;
  auto home = home_dir();
  if (!home) return fs::path(".") / folder;
  return *home / ".local" / "share" / folder;
}

std::optional<std::string> data_dir_from_one_file(const fs::path& path) {
  auto contents = files::read(path, files::kMaxSettingsFile, files::Links::follow);
  if (!contents || !text::is_valid_utf8(*contents)) return std::nullopt;
  constexpr std::string_view kKey = "QUILLMAR_DATA_DIR=";
  std::string_view rest = *contents;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = text::trim(line.substr(kKey.size()));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> data_dir_from_files(const std::vector<fs::path>& own, const std::vector<fs::path>& other) {
  bool any_own = false;
  for (const auto& f : own) any_own = any_own || path_exists(f);
  if (any_own) {
    for (const auto& f : own) {
      if (auto v = data_dir_from_one_file(f)) return v;
    }
    return std::nullopt;
  }
  for (const auto& f : other) {
    if (auto v = data_dir_from_one_file(f)) {
      std::string names;
      for (const auto& o : own) {
        if (!names.empty()) names += ", ";
        names += o.string();
      }
      spdlog::warn("No settings file of this agent's install layout ({}); using {} instead", names, f.string());
      return v;
    }
  }
  return std::nullopt;
}

fs::path resolve_data_dir() {
  if (auto dir = env_var("QUILLMAR_DATA_DIR"); dir && !is_blank(*dir)) return fs::path(*dir);
  auto layout = layout::Layout::current();
  if (auto dir = data_dir_from_files(layout.data_dir_settings_files(), layout.other().data_dir_settings_files())) {
    return fs::path(*dir);
  }
  return default_data_dir();
}

namespace {

// Step 6 of from_env, also run again by retry_identity(): load or create the identity; an
// identity that cannot be saved is held in memory only, one that cannot be read is not replaced.
void load_identity(Config& cfg, Config::IdentitySaving saving) {
  auto agent_id_override = env_var("QUILLMAR_AGENT_ID");
  std::optional<std::string_view> override;
  if (agent_id_override) override = *agent_id_override;
  bool unsaved = false;
  auto loaded = saving == Config::IdentitySaving::deferred
                    ? identity::AgentIdentity::load_or_make(cfg.data_dir, override, unsaved)
                    : identity::AgentIdentity::load_or_create(cfg.data_dir, override);
  cfg.identity_unsaved = loaded && unsaved;
  cfg.identity_unreadable.reset();
  if (loaded) {
    cfg.identity = std::move(*loaded);
  } else if (loaded.error().has<identity::UnreadableFile>()) {
    cfg.identity = identity::AgentIdentity{};
    cfg.identity_unreadable = std::move(loaded.error());
  } else {
    spdlog::warn("Could not persist agent identity: {}", loaded.error());
    cfg.identity = identity::AgentIdentity{};
    cfg.identity.agent_id =
        agent_id_override && !agent_id_override->empty() ? *agent_id_override : identity::new_agent_id();
  }
  cfg.agent_id = cfg.identity.agent_id;
}

}  // namespace

bool Config::retry_identity() {
  load_identity(*this, IdentitySaving::now);
  return !identity_unreadable;
}

Config Config::from_env(IdentitySaving saving) {
  Config cfg;
  std::string host = env_var("QUILLMAR_SERVER_HOST").value_or(std::string(build::kDefaultServerHost));
  std::string port = env_var("QUILLMAR_SERVER_PORT").value_or("50051");
  auto tls = env_var("QUILLMAR_TLS_ENABLED");
  cfg.tls.enabled = tls && switch_on(*tls);
  std::string_view scheme = cfg.tls.enabled ? "https" : "http";
  auto data_dir = env_var("QUILLMAR_DATA_DIR");
  cfg.data_dir = data_dir ? fs::path(*data_dir) : default_data_dir();
  if (auto cap = env_var("QUILLMAR_MAX_BUFFERED_METRICS")) cfg.max_buffered_metrics = parse_count(*cap).value_or(1000);

  load_identity(cfg, saving);

  auto token = env_var("QUILLMAR_PAIRING_TOKEN");
  auto token_file = env_var("QUILLMAR_PAIRING_TOKEN_FILE");
  if (token && !is_blank(*token)) {
    cfg.pairing_token = std::move(*token);
  } else if (token_file && !is_blank(*token_file)) {
    fs::path file(std::string(text::trim(*token_file)));
    cfg.pairing_token_file = file;
    auto read = read_token_file(file);
    if (read) {
      cfg.pairing_token = std::move(*read);
    } else {
      spdlog::warn("Could not read pairing token file {}: {}", file.string(), read.error());
    }
  }

  cfg.server_url = fmt::format("{}://{}:{}", scheme, host, port);
  cfg.agent_id = cfg.identity.agent_id;
  if (auto v = env_var("QUILLMAR_TLS_CA_CERT")) cfg.tls.ca_cert = fs::path(*v);
  if (auto v = env_var("QUILLMAR_TLS_CERT")) cfg.tls.cert = fs::path(*v);
  if (auto v = env_var("QUILLMAR_TLS_KEY")) cfg.tls.key = fs::path(*v);
  cfg.update_url = env_var("QUILLMAR_UPDATE_URL").value_or(std::string(build::kDefaultUpdateUrl));
  return cfg;
}

}  // namespace korvan::config

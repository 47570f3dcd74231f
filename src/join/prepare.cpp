#include "join/prepare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "build_config.h"
#include "config/config.h"
#include "config/identity.h"
#include "config/server_roots.h"
#include "config/tls_roots.h"
#include "configure/configure.h"
#include "join/code.h"
#include "join/owner.h"
#include "layout/layout.h"
#include "update/release.h"
#include "update/transport.h"

namespace korvan::join {

namespace {

// The largest settings file read.
constexpr size_t kMaxSettingsBytes = 1 << 20;

std::string unquoted(std::string_view value) {
  std::string_view v = text::trim(value);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

std::string system_text(const Error& e) { return e.chain().back().message; }

bool existing_directory(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string system_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return text::lossy_utf8(buf);
}

}  // namespace

Installation Installation::this_computer() {
  const layout::Layout layout = layout::Layout::current();
  Installation i;
  i.config_file = layout.settings_file();
  i.settings_file = i.config_file;
  for (const auto& candidate : layout.data_dir_settings_files()) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      i.settings_file = candidate;
      break;
    }
  }
  i.data_dir = config::resolve_data_dir();
  return i;
}

std::optional<std::string> Settings::get(std::string_view key) const {
  if (!text) return std::nullopt;
  auto value = configure::value_of(*text, key);
  if (!value) return std::nullopt;
  std::string v = unquoted(*value);
  if (v.empty()) return std::nullopt;
  return v;
}

JoinResult<Ready> Ready::prepare(const Installation& installation, const std::optional<std::string>& server) {
  const std::string settings_path = installation.settings_file.string();
  // 1. The settings.
  Settings settings;
  {
    struct stat st {};
    if (::stat(installation.settings_file.c_str(), &st) != 0 && errno == ENOENT) {
      // No settings file: nothing to read.
    } else {
      auto read = files::read(installation.settings_file, kMaxSettingsBytes, files::Links::follow);
      if (!read) {
        return failed(JoinError::local_failure(fmt::format("Could not read {}: {}", settings_path,
                                                           system_text(read.error()))));
      }
      if (!text::is_valid_utf8(*read)) {
        return failed(JoinError::local_failure(
            fmt::format("Could not read {}: stream did not contain valid UTF-8", settings_path)));
      }
      settings.text = std::move(*read);
    }
  }

  // 2. The base address.
  std::optional<update::url::Url> checked;
  if (server) {
    auto c = update::transport::check_base_url(*server);
    if (!c) return failed(JoinError::bad_address(fmt::format("The server address is refused: {}", c.error().message())));
    checked = std::move(*c);
  } else if (auto configured = settings.text ? configure::value_of(*settings.text, "QUILLMAR_UPDATE_URL")
                                             : std::nullopt) {
    const std::string value = unquoted(*configured);
    if (value.empty()) {
      return failed(JoinError::bad_address(fmt::format(
          "This agent has no server address to join through: auto-update is off (QUILLMAR_UPDATE_URL is blank in "
          "{}). Give the server's address with --server https://...",
          settings_path)));
    }
    auto c = update::transport::check_base_url(value);
    if (!c) {
      return failed(JoinError::bad_address(
          fmt::format("The update address in {} cannot be joined through: {}. Give the server's address with "
                      "--server https://...",
                      settings_path, c.error().message())));
    }
    checked = std::move(*c);
  } else {
    auto c = update::transport::check_base_url(build::kDefaultUpdateUrl);
    if (!c) return failed(JoinError::bad_address(c.error().message()));
    checked = std::move(*c);
  }
  auto base = https_only(std::move(*checked));
  if (!base) return failed(std::move(base.error()));

  // 3, 4. The installation.
  std::filesystem::path settings_dir = installation.config_file.parent_path();
  if (settings_dir.empty()) settings_dir = ".";
  if (!existing_directory(settings_dir)) {
    return failed(JoinError::agent_not_installed(fmt::format("there is no {}", settings_dir.string())));
  }
  if (!existing_directory(installation.data_dir)) {
    return failed(JoinError::agent_not_installed(fmt::format("there is no {}", installation.data_dir.string())));
  }

  // 5. A pairing token in the settings would be used in place of the one fetched.
  if (settings.get("QUILLMAR_PAIRING_TOKEN")) {
    return failed(JoinError::token_in_settings(fmt::format(
        "{} sets QUILLMAR_PAIRING_TOKEN, which the agent would use instead of the token this fetches. Remove that "
        "line, then run join again.",
        settings_path)));
  }

  // 6. The configured agent id.
  const std::optional<std::string> configured_id = settings.get("QUILLMAR_AGENT_ID");

  // 7-9. The identity and the key, as the data directory's owner.
  struct stat dir_st {};
  if (::stat(installation.data_dir.c_str(), &dir_st) != 0) {
    return failed(JoinError::local_failure(
        fmt::format("Could not read {}: {}", installation.data_dir.string(), os_error_text(errno))));
  }
  std::optional<owner::Become> become;
  if (::geteuid() == 0 && dir_st.st_uid != 0) {
    auto b = owner::Become::account(dir_st.st_uid, dir_st.st_gid);
    if (!b) {
      return failed(JoinError::local_failure(fmt::format("Could not act as the owner of {}: {}",
                                                         installation.data_dir.string(), system_text(b.error()))));
    }
    become.emplace(std::move(*b));
  }
  auto identity = config::identity::AgentIdentity::load_or_create(
      installation.data_dir,
      configured_id ? std::optional<std::string_view>(*configured_id) : std::nullopt);
  if (!identity) {
    become.reset();
    return failed(JoinError::local_failure(fmt::format("Could not read this agent's identity: {:#}", identity.error())));
  }
  if (identity->enrolled && identity->tenant_id) {
    become.reset();
    return failed(JoinError::already_enrolled());
  }
  auto key = config::machine_key::MachineKey::load_or_create(installation.data_dir);
  become.reset();
  if (!key) {
    return failed(JoinError::local_failure(fmt::format("Could not load this computer's key: {:#}", key.error())));
  }

  // 10. Whether a shared certificate pair is installed.
  config::TlsConfig tls;
  tls.enabled = true;
  if (auto cert = settings.get("QUILLMAR_TLS_CERT")) tls.cert = *cert;
  if (auto k = settings.get("QUILLMAR_TLS_KEY")) tls.key = *k;

  Ready ready{std::move(*base), identity->agent_id, system_host_name(), std::move(*key),
              installation.config_file, installation.data_dir, tls.has_shared_certificate()};
  return ready;
}

namespace {

using text::next_code_point;

bool space_or_control(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool token_ok(std::string_view token) {
  if (token.empty() || token.size() > 4096 || !text::is_valid_utf8(token)) return false;
  for (size_t i = 0; i < token.size();) {
    if (space_or_control(next_code_point(token, i))) return false;
  }
  return true;
}

// RFC 7468: the end of a label naming a private key of any kind ("PRIVATE KEY-----").
bool holds_private_key(std::string_view pem) {
  return pem.find("-----BEGIN ") != std::string_view::npos && pem.find("PRIVATE KEY-----") != std::string_view::npos;
}

JoinError ca_refused(std::string_view why) {
  return JoinError::bad_answer(fmt::format("its CA certificates: {}", why));
}

}  // namespace

JoinResult<Joined> Ready::finish(Ready ready, JoinAnswer answer) {
  // 1. The pairing token.
  const std::string token(text::trim(answer.pairing_token));
  if (!token_ok(token)) return failed(JoinError::bad_answer("the pairing token it sent cannot be one"));

  // 2. The CA certificates, as sent.
  const std::string& ca = answer.ca_certificates;
  if (ca.size() > 1048576) return failed(ca_refused("it is larger than any certificate or key"));
  if (ca.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return failed(ca_refused("it is not a PEM certificate (no BEGIN CERTIFICATE line)"));
  }
  if (holds_private_key(ca)) return failed(ca_refused("it holds a private key, which must not travel with a certificate"));
  if (auto roots = config::server_roots::ServerRoots::parse(ca); !roots) {
    return failed(ca_refused(fmt::format("{:#}", roots.error())));
  }
  if (auto accepted = grpc::client::tls_accepts_roots(ca, ""); !accepted) {
    return failed(JoinError::bad_answer(fmt::format("its CA certificates cannot be used by TLS: {:#}", accepted.error())));
  }

  // 3. This computer's certificate.
  std::optional<std::string> certificate;
  if (answer.certificate) {
    const std::string_view trimmed = text::trim(*answer.certificate);
    if (!trimmed.empty()) {
      if (auto ok = config::machine_key::check_certificate(trimmed, ready.key); !ok) {
        return failed(JoinError::bad_answer(
            fmt::format("the certificate it sent cannot be this computer's: {:#}", ok.error())));
      }
      certificate = std::string(trimmed) + "\n";
    }
  }
  if (!certificate && !ready.shared_certificate) return failed(JoinError::no_certificate());

  // 4. The account name.
  std::string account = update::release::printable(text::trim(text::lossy_utf8(answer.account.value_or(""))), 100);

  // 5. The certificate, as the data directory's owner.
  if (certificate) {
    struct stat st {};
    if (::stat(ready.data_dir.c_str(), &st) != 0) {
      return failed(JoinError::not_saved(
          fmt::format("Could not read {}: {}", ready.data_dir.string(), os_error_text(errno))));
    }
    std::optional<owner::Become> become;
    if (::geteuid() == 0 && st.st_uid != 0) {
      auto b = owner::Become::account(st.st_uid, st.st_gid);
      if (!b) {
        return failed(JoinError::not_saved(fmt::format("Could not act as the owner of {}: {}",
                                                       ready.data_dir.string(), system_text(b.error()))));
      }
      become.emplace(std::move(*b));
    }
    auto stored = config::machine_key::store_certificate(ready.data_dir, *certificate);
    become.reset();
    if (!stored) return failed(JoinError::not_saved(fmt::format("{:#}", stored.error())));
  }

  // 6. The settings, as root.
  configure::Request request;
  request.config = ready.config_file;
  request.ca_pem = ca;
  if (auto applied = configure::apply(request, token); !applied) {
    return failed(JoinError::not_saved(fmt::format("{:#}", applied.error())));
  }
  return Joined{std::move(account), std::nullopt};
}

}  // namespace korvan::join

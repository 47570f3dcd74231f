#include "update/root_rehearse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/openssl.h"
#include "build_config.h"
#include "update/files.h"
#include "update/record.h"
#include "update/root_files.h"
#include "update/root_promote.h"
#include "update/updater.h"

namespace korvan::update::root::unix {

namespace fs = std::filesystem;
using release::Version;

namespace {

using Said = std::expected<std::string, std::string>;

std::unexpected<std::string> say(std::string text) { return std::unexpected(std::move(text)); }

// At most `limit` + 1 bytes of a release file, or "reading {path}: {error}".
std::expected<std::string, std::string> read_release(const fs::path& path, uint64_t limit) {
  auto bytes = files::read_up_to(path, static_cast<size_t>(limit));
  if (!bytes) return say(fmt::format("reading {}: {:#}", path.string(), bytes.error()));
  return std::move(*bytes);
}

std::string sha256_hex(std::string_view bytes) {
  return openssl::sha256_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The whole file, or an empty text when it cannot be read.
std::string read_or_empty(const fs::path& path) {
  auto bytes = files::read_up_to(path, std::numeric_limits<size_t>::max());
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

Status stage_deferred(const fs::path& staging, const Version& version, std::string_view statement,
                      std::string_view signature, std::string_view agent, const std::optional<std::string>& helper,
                      std::string_view key) {
  const fs::path agent_path = staging / staged_agent_name(version);
  const fs::path helper_path = staging / staged_helper_name(version);
  KORVAN_TRY_STATUS(write_whole(agent_path, agent, 0755));
  if (helper) KORVAN_TRY_STATUS(write_whole(helper_path, *helper, 0755));
  KORVAN_TRY_STATUS(write_whole(staging / statement_name(version), statement, 0644));
  KORVAN_TRY_STATUS(write_whole(staging / signature_name(version), signature, 0644));
  std::optional<record::StagedFile> staged_helper;
  if (helper) staged_helper = record::StagedFile{sha256_hex(*helper), helper_path};
  const std::string rendered = record::render_record(version, sha256_hex(agent), agent_path, staged_helper, key);
  return write_whole(staging / std::string(kPendingUpdate), rendered, 0644);
}

Said rehearse(const fs::path& release_dir, std::span<const keys::ReleaseKey> keys, const CodeSigning& signing) {
  const Version running = Version::parse_strict(build::kVersion).value_or(Version{});

  auto statement = read_release(release_dir / "release.statement", kSmallFileCap);
  if (!statement) return say(statement.error());
  auto signature = read_release(release_dir / "release.statement.sig", kSmallFileCap);
  if (!signature) return say(signature.error());
  auto accepted = release::judge(*statement, *signature, keys, release::kPlatform, running, std::nullopt);
  if (!accepted) return say(accepted.error().to_string());

  auto agent = read_release(release_dir / accepted->agent.name, accepted->agent.size);
  if (!agent) return say(agent.error());
  if (auto ok = release::check_bytes(*agent, accepted->agent); !ok) return say(ok.error().to_string());
  std::optional<std::string> helper;
  if (accepted->helper) {
    auto bytes = read_release(release_dir / accepted->helper->name, accepted->helper->size);
    if (!bytes) return say(bytes.error());
    if (auto ok = release::check_bytes(*bytes, *accepted->helper); !ok) return say(ok.error().to_string());
    helper = std::move(*bytes);
  }

  auto private_dir = PrivateDir::create();
  if (!private_dir) return say(fmt::format("making a private directory: {:#}", private_dir.error()));
  const fs::path root = private_dir->path();
  const fs::path staging = root / "updates";
  const fs::path bin = root / "bin";
  if (Status made = make_dir(staging); !made) {
    return say(fmt::format("laying out {}: {:#}", root.string(), made.error()));
  }
  if (::mkdir(bin.c_str(), 0777) != 0 || ::chmod(bin.c_str(), 0755) != 0) {
    return say(fmt::format("laying out {}: {}", root.string(), os_error(errno)));
  }

  // The running program's own file, even when a swap has renamed it since it started.
  const fs::path installed = bin / "quillmar-agent";
  std::error_code ec;
  fs::copy_file("/proc/self/exe", installed, ec);
  if (!ec && ::chmod(installed.c_str(), 0755) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) return say(fmt::format("copying this binary in as the one to replace: {}", os_error(ec.value())));

  const std::string key = record::judged_key(*accepted, *statement);
  if (Status staged = stage_deferred(staging, accepted->version, *statement, *signature, *agent, helper, key);
      !staged) {
    return say(fmt::format("staging the release: {:#}", staged.error()));
  }

  const RootLayout layout{root, staging, bin, ::geteuid()};
  const Promotion outcome = promote_with(layout, "quillmar-agent", running, keys, Budget::start_now(),
                                         RootEnv::for_rehearsal(), signing);
  if (std::holds_alternative<NothingStaged>(outcome)) return say("the root step found nothing staged");
  if (const auto* rejected = std::get_if<Rejected>(&outcome)) return say(rejected->refusal.to_string());
  const auto& installed_release = std::get<Installed>(outcome);
  if (installed_release.version != accepted->version) {
    return say(fmt::format("promoted {}, but the release is {}", installed_release.version, accepted->version));
  }
  if (read_or_empty(installed) != *agent) {
    return say("reported a promotion, but the agent in place is not the release's");
  }
  if (helper) {
    switch (installed_release.helper.kind) {
      case HelperOutcome::NotInRelease:
        return say("the session helper in place is not the release's");
      case HelperOutcome::NotInstalled:
        return say(fmt::format("the session helper was not put in place: {}", installed_release.helper.text));
      case HelperOutcome::Updated:
        if (read_or_empty(bin / "quillmar-session-helper") != *helper) {
          return say("the session helper in place is not the release's");
        }
        break;
    }
  }
  return fmt::format("rehearsal ok: promoted {}", installed_release.version);
}

}  // namespace korvan::update::root::unix

#include "update/root_promote.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "layout/layout.h"
#include "update/stage.h"
#include "update/updater.h"

extern char** environ;

namespace korvan::update::root::unix {

namespace fs = std::filesystem;
using release::Refusal;
using release::Version;

namespace {

constexpr uint64_t kMaxRecordBytes = 4096;

bool is_loader_var(std::string_view name) {
  return name == "LD_AUDIT" || name == "LD_PRELOAD" || name == "GCONV_PATH" || name == "LD_LIBRARY_PATH" ||
         (name.size() >= 5 && name.starts_with("DYLD_"));
}

// Whether `candidate` names the staging directory: the resolved paths when both resolve, else
// the paths as given, compared by components.
bool names_staging(const fs::path& candidate, const fs::path& staging) {
  std::error_code ec1, ec2;
  fs::path a = fs::canonical(candidate, ec1);
  fs::path b = fs::canonical(staging, ec2);
  if (!ec1 && !ec2) return stage::same_dir(a, b);
  return stage::same_dir(candidate, staging);
}

std::optional<std::string> override_objection(const RootEnv& env, const fs::path& staging) {
  std::vector<std::pair<std::string_view, std::optional<fs::path>>> candidates;
  candidates.emplace_back("QUILLMAR_UPDATE_STAGING_DIR", env.staging_override);
  candidates.emplace_back("QUILLMAR_DATA_DIR",
                          env.data_dir_override ? std::optional<fs::path>(*env.data_dir_override / "updates")
                                                : std::nullopt);
  for (const auto& [name, value] : candidates) {
    if (!value || names_staging(*value, staging)) continue;
    return fmt::format("{} puts staged updates in {}, but they are only promoted from {}", name,
                       release::printable(value->native(), 200), staging.string());
  }
  return std::nullopt;
}

// The staging directory's rules: every directory passed belongs to the layout's owner or to the
// staging directory's owner, and none is writable by group or others.
std::optional<Refusal> check_staging_path(const RootLayout& layout, const std::vector<Passed>& passed) {
  const uid_t staging_owner = passed.back().st.st_uid;
  for (const Passed& dir : passed) {
    if (dir.st.st_uid != layout.owner && dir.st.st_uid != staging_owner) {
      return Refusal(Refusal::StagingUnsafe,
                     fmt::format("{} belongs to uid {}, which is neither {} nor the staging directory's owner",
                                 dir.path.string(), dir.st.st_uid, layout.owner));
    }
    if ((dir.st.st_mode & 022) != 0) {
      return Refusal(Refusal::StagingUnsafe, fmt::format("{} can be written by its group or by others (mode {})",
                                                         dir.path.string(), mode_text(dir.st.st_mode)));
    }
  }
  return std::nullopt;
}

void print_loader_warning(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  std::cerr << fmt::format(
                   "Warning: the update step was started with {} set. It cannot undo how it was loaded; whatever "
                   "set it can run code as root, and should be found.\n",
                   joined)
            << std::flush;
}

}  // namespace

RootEnv RootEnv::from_entries(std::span<const std::string> entries) {
  RootEnv env;
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    const std::string_view raw_name = std::string_view(entry).substr(0, eq);
    const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    const std::string name = text::lossy_utf8(raw_name);
    if (is_loader_var(name)) {
      env.loader_vars.push_back(name);
    } else if (name == "QUILLMAR_UPDATE_STAGING_DIR") {
      env.staging_override = fs::path(std::string(value));
    } else if (name == "QUILLMAR_DATA_DIR") {
      env.data_dir_override = fs::path(std::string(value));
    }
  }
  std::sort(env.loader_vars.begin(), env.loader_vars.end());
  return env;
}

RootEnv RootEnv::from_process() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return from_entries(entries);
}

RootEnv RootEnv::for_rehearsal() {
  RootEnv env = from_process();
  env.staging_override.reset();
  env.data_dir_override.reset();
  return env;
}

std::string statement_name(const Version& v) { return fmt::format("release-{}.statement", v); }
std::string signature_name(const Version& v) { return fmt::format("release-{}.statement.sig", v); }
std::string staged_agent_name(const Version& v) { return stage::agent_file_name(v); }
std::string staged_helper_name(const Version& v) { return stage::helper_file_name(v); }

void remove_staged(int staging_fd, const Version& version) {
  for (const std::string& name :
       {staged_agent_name(version), staged_helper_name(version), statement_name(version), signature_name(version)}) {
    ::unlinkat(staging_fd, name.c_str(), 0);
  }
}

void write_result(int staging_fd, const record::PromotionResult& result, bool loader_flag) {
  auto written = write_new(staging_fd, kPromotionResult, result.render(loader_flag), 0600, 0644);
  if (!written) {
    std::cerr << fmt::format("Could not record the outcome of the update: {}\n", written.error()) << std::flush;
  }
}

Rejected refuse(int staging_fd, const std::optional<Version>& version, const std::optional<std::string>& key,
                Refusal refusal, bool loader_flag) {
  if (version) remove_staged(staging_fd, *version);
  write_result(staging_fd, record::PromotionResult::refused(version, refusal, key), loader_flag);
  return Rejected{key, version, std::move(refusal)};
}

std::expected<HelperOutcome, Refusal> promote_version(const RootLayout& layout, int staging_fd,
                                                      std::string_view agent_name, const Version& version,
                                                      const Version& installed, std::span<const keys::ReleaseKey> keys,
                                                      const Budget& budget, const CodeSigning& signing) {
  using Out = std::expected<HelperOutcome, Refusal>;
  if (auto ok = budget.check("reading the statement"); !ok) return Out(std::unexpect, ok.error());
  auto statement = read_small(staging_fd, statement_name(version));
  if (!statement) return Out(std::unexpect, statement.error());
  auto signature = read_small(staging_fd, signature_name(version));
  if (!signature) return Out(std::unexpect, signature.error());
  if (!*statement || !*signature) return Out(std::unexpect, Refusal(Refusal::NoStatement));

  auto accepted = release::judge(**statement, **signature, keys, release::kPlatform, installed, version);
  if (!accepted) return Out(std::unexpect, accepted.error());

  if (auto ok = budget.check("reading the staged files"); !ok) return Out(std::unexpect, ok.error());
  auto agent = read_verified(staging_fd, staged_agent_name(version), accepted->agent);
  if (!agent) return Out(std::unexpect, agent.error());
  std::optional<std::string> helper;
  const std::string helper_staged = staged_helper_name(version);
  if (accepted->helper) {
    auto bytes = read_verified(staging_fd, helper_staged, *accepted->helper);
    if (!bytes) return Out(std::unexpect, bytes.error());
    helper = std::move(*bytes);
  } else {
    auto present = open_staged(staging_fd, helper_staged);
    if (!present) return Out(std::unexpect, present.error());
    if (*present) {
      return Out(std::unexpect,
                 Refusal(Refusal::HelperMismatch,
                         fmt::format("{} is staged but the statement lists no session helper", helper_staged)));
    }
  }

  if (auto ok = budget.check("opening the binary directory"); !ok) return Out(std::unexpect, ok.error());
  auto bin_fd = open_bin_dir(layout);
  if (!bin_fd) return Out(std::unexpect, bin_fd.error());
  const bool verify = signing.installed_is_signed(layout.bin_dir / std::string(agent_name));
  const Installer installer{layout, bin_fd->get(), budget, verify, signing};

  if (auto ok = installer.install(agent_name, *agent, release::Role::Agent, version); !ok) {
    return Out(std::unexpect, ok.error());
  }
  if (!helper) return HelperOutcome{HelperOutcome::NotInRelease, {}};
  const std::string_view helper_name =
      layout::Layout::for_exe_name(agent_name).is_current() ? "korvan-session-helper" : "quillmar-session-helper";
  if (auto ok = installer.install(helper_name, *helper, release::Role::SessionHelper, std::nullopt); !ok) {
    return HelperOutcome{HelperOutcome::NotInstalled, ok.error().to_string()};
  }
  return HelperOutcome{HelperOutcome::Updated, {}};
}

Promotion promote_with(const RootLayout& layout, std::string_view agent_name, const Version& installed,
                       std::span<const keys::ReleaseKey> keys, const Budget& budget, const RootEnv& env,
                       const CodeSigning& signing) {
  const bool loader_flag = !env.loader_vars.empty();
  if (loader_flag) print_loader_warning(env.loader_vars);

  const std::optional<std::string> objection = override_objection(env, layout.staging);
  auto objected = [&]() -> Promotion {
    if (objection) return Rejected{std::nullopt, std::nullopt, Refusal(Refusal::StagingUnsafe, *objection)};
    return NothingStaged{};
  };

  auto walked = walk(layout.root, layout.staging);
  if (!walked) return Rejected{std::nullopt, std::nullopt, std::move(walked.error())};
  auto* opened = std::get_if<Opened>(&*walked);
  if (!opened) return objected();
  if (auto unsafe = check_staging_path(layout, opened->passed)) return Rejected{std::nullopt, std::nullopt, *unsafe};
  const int staging_fd = opened->fd.get();

  // From here on the record exists (or could not be looked at): it is removed at once, whatever
  // follows, and every outcome is recorded.
  const std::string record_name(kPendingUpdate);
  auto record = open_staged(staging_fd, kPendingUpdate);
  if (record && !*record) return objected();
  ::unlinkat(staging_fd, record_name.c_str(), 0);
  if (!record) return refuse(staging_fd, std::nullopt, std::nullopt, std::move(record.error()), loader_flag);

  auto bytes = read_capped(std::move((*record)->fd), kMaxRecordBytes, kPendingUpdate);
  if (!bytes) return refuse(staging_fd, std::nullopt, std::nullopt, std::move(bytes.error()), loader_flag);
  auto pending = record::parse_record(*bytes);

  if (objection) {
    std::optional<Version> version;
    std::optional<std::string> key;
    if (pending) {
      version = pending->version;
      key = pending->key;
    }
    return refuse(staging_fd, version, key, Refusal(Refusal::StagingUnsafe, *objection), loader_flag);
  }
  if (!pending) return refuse(staging_fd, std::nullopt, std::nullopt, std::move(pending.error()), loader_flag);

  auto helper = promote_version(layout, staging_fd, agent_name, pending->version, installed, keys, budget, signing);
  if (!helper) return refuse(staging_fd, pending->version, pending->key, std::move(helper.error()), loader_flag);
  remove_staged(staging_fd, pending->version);
  write_result(staging_fd, record::PromotionResult{record::Promoted{pending->version, pending->key}}, loader_flag);
  return Installed{pending->key, pending->version, std::move(*helper)};
}

}  // namespace korvan::update::root::unix

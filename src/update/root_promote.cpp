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

// Every LD_ variable is the dynamic loader's to read (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH and
// whatever else a loader version reads, such as LD_DEBUG_OUTPUT), and GCONV_PATH makes the C
// library load conversion modules from elsewhere. DYLD_ names stay on the list as well.
bool is_loader_var(std::string_view name) {
  return name.starts_with("LD_") || name == "GCONV_PATH" || (name.size() >= 5 && name.starts_with("DYLD_"));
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

void remove_staged(int staging_fd, const Version& version, FileSteps* steps) {
  for (const std::string& name :
       {staged_agent_name(version), staged_helper_name(version), statement_name(version), signature_name(version)}) {
    if (::unlinkat(staging_fd, name.c_str(), 0) == 0) step_done(steps, fmt::format("removed {}", name));
  }
}

void write_result(int staging_fd, const record::PromotionResult& result, bool loader_flag, FileSteps* steps) {
  // Written under another name and renamed: the service reads the record whenever it likes, and
  // one read between the create and the write would take an empty record for a broken one.
  const std::string part = fmt::format("{}.part", kPromotionResult);
  auto written = write_new(staging_fd, part, result.render(loader_flag), 0600, 0644);
  if (written) {
    step_done(steps, fmt::format("wrote {}", part));
    if (Status renamed = rename_within(staging_fd, part, kPromotionResult); !renamed) {
      ::unlinkat(staging_fd, part.c_str(), 0);
      written = std::unexpected(Refusal(Refusal::Io, fmt::format("writing {}: {}", kPromotionResult, renamed.error())));
    } else {
      step_done(steps, fmt::format("renamed {} to {}", part, kPromotionResult));
      ::fsync(staging_fd);
    }
  }
  if (!written) {
    std::cerr << fmt::format("Could not record the outcome of the update: {}\n", written.error()) << std::flush;
  }
}

namespace {

// One promotion's record and what it ends with: the outcome recorded, then the record and the
// staged files of its version removed.
struct Ending {
  int staging_fd;
  bool loader_flag;
  FileSteps* steps;
  std::string_view record_name;  // where the record lies while it is acted on

  void finish(const record::PromotionResult& result, const std::optional<Version>& version) const {
    write_result(staging_fd, result, loader_flag, steps);
    // Once the outcome is recorded there is nothing left for a later start to finish.
    if (::unlinkat(staging_fd, std::string(record_name).c_str(), 0) == 0) {
      step_done(steps, fmt::format("removed {}", record_name));
    }
    if (version) remove_staged(staging_fd, *version, steps);
  }

  Rejected refuse(const std::optional<Version>& version, const std::optional<std::string>& key,
                  Refusal refusal) const {
    finish(record::PromotionResult::refused(version, refusal, key), version);
    return Rejected{key, version, std::move(refusal)};
  }
};

// Whether the installed program under `name` is byte for byte the file `listed` names.
bool installed_is(int bin_fd, std::string_view name, const release::FileSpec& listed) {
  return read_verified(bin_fd, name, listed).has_value();
}

}  // namespace

std::expected<HelperOutcome, Refusal> promote_version(const RootLayout& layout, int staging_fd,
                                                      std::string_view agent_name, const Version& version,
                                                      const Version& installed, std::span<const keys::ReleaseKey> keys,
                                                      const Budget& budget, const CodeSigning& signing,
                                                      FileSteps* steps) {
  using Out = std::expected<HelperOutcome, Refusal>;
  if (auto ok = budget.check("reading the statement"); !ok) return Out(std::unexpect, ok.error());
  auto statement = read_small(staging_fd, statement_name(version));
  if (!statement) return Out(std::unexpect, statement.error());
  auto signature = read_small(staging_fd, signature_name(version));
  if (!signature) return Out(std::unexpect, signature.error());
  if (!*statement || !*signature) return Out(std::unexpect, Refusal(Refusal::NoStatement));

  auto accepted = release::judge(**statement, **signature, keys, release::kPlatform, installed, version);
  // A step stopped after it swapped the agent in is finished by the next start, which runs the new
  // agent: its own version is the staged one. The release is judged as before without the newer
  // rule, and counts as in place only when the installed agent is the signed one (checked below).
  std::optional<Refusal> not_newer;
  if (!accepted && accepted.error().kind() == Refusal::NotNewer && version == installed) {
    if (auto again = release::judge(**statement, **signature, keys, release::kPlatform, Version{}, version)) {
      not_newer = std::move(accepted.error());
      accepted = std::move(again);
    }
  }
  if (!accepted) return Out(std::unexpect, accepted.error());

  if (auto ok = budget.check("reading the staged files"); !ok) return Out(std::unexpect, ok.error());
  std::optional<std::string> agent;
  if (!not_newer) {
    auto bytes = read_verified(staging_fd, staged_agent_name(version), accepted->agent);
    if (!bytes) return Out(std::unexpect, bytes.error());
    agent = std::move(*bytes);
  }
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
  const Installer installer{layout, bin_fd->get(), budget, verify, signing, steps};

  if (not_newer) {
    if (!installed_is(bin_fd->get(), agent_name, accepted->agent)) return Out(std::unexpect, std::move(*not_newer));
  } else if (auto ok = installer.install(agent_name, *agent, release::Role::Agent, version); !ok) {
    return Out(std::unexpect, ok.error());
  }
  if (!helper) return HelperOutcome{HelperOutcome::NotInRelease, {}};
  const std::string_view helper_name =
      layout::Layout::for_exe_name(agent_name).is_current() ? "korvan-session-helper" : "quillmar-session-helper";
  // A step that was stopped may have put this very helper in place already.
  if (not_newer && installed_is(bin_fd->get(), helper_name, *accepted->helper)) {
    return HelperOutcome{HelperOutcome::Updated, {}};
  }
  if (auto ok = installer.install(helper_name, *helper, release::Role::SessionHelper, std::nullopt); !ok) {
    return HelperOutcome{HelperOutcome::NotInstalled, ok.error().to_string()};
  }
  return HelperOutcome{HelperOutcome::Updated, {}};
}

Promotion promote_with(const RootLayout& layout, std::string_view agent_name, const Version& installed,
                       std::span<const keys::ReleaseKey> keys, const Budget& budget, const RootEnv& env,
                       const CodeSigning& signing, FileSteps* steps) {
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

  // A new record is taken under another name before anything is done with it, so that it is acted
  // on by this start alone, and a start that finds a taken record and no new one finishes what a
  // stopped step began. Every outcome from here on is recorded.
  Ending ending{staging_fd, loader_flag, steps, kPendingUpdate};
  auto record = open_staged(staging_fd, kPendingUpdate);
  if (record && !*record) {
    ending.record_name = kTakenUpdate;
    record = open_staged(staging_fd, kTakenUpdate);
    if (record && !*record) return objected();
  } else if (record) {
    if (rename_within(staging_fd, kPendingUpdate, kTakenUpdate)) {
      ending.record_name = kTakenUpdate;
      ::fsync(staging_fd);
      step_done(steps, fmt::format("renamed {} to {}", kPendingUpdate, kTakenUpdate));
    } else {
      ::unlinkat(staging_fd, std::string(kPendingUpdate).c_str(), 0);
    }
  }
  if (!record) {
    // Not a plain file: removed at once, whatever it is.
    ::unlinkat(staging_fd, std::string(ending.record_name).c_str(), 0);
    return ending.refuse(std::nullopt, std::nullopt, std::move(record.error()));
  }

  auto bytes = read_capped(std::move((*record)->fd), kMaxRecordBytes, ending.record_name);
  if (!bytes) return ending.refuse(std::nullopt, std::nullopt, std::move(bytes.error()));
  auto pending = record::parse_record(*bytes);

  if (objection) {
    std::optional<Version> version;
    std::optional<std::string> key;
    if (pending) {
      version = pending->version;
      key = pending->key;
    }
    return ending.refuse(version, key, Refusal(Refusal::StagingUnsafe, *objection));
  }
  if (!pending) return ending.refuse(std::nullopt, std::nullopt, std::move(pending.error()));

  auto helper =
      promote_version(layout, staging_fd, agent_name, pending->version, installed, keys, budget, signing, steps);
  if (!helper) return ending.refuse(pending->version, pending->key, std::move(helper.error()));
  ending.finish(record::PromotionResult{record::Promoted{pending->version, pending->key}}, pending->version);
  return Installed{pending->key, pending->version, std::move(*helper)};
}

}  // namespace korvan::update::root::unix

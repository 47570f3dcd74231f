#include "update/root.h"

#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "base/text.h"
#include "build_config.h"
#include "config/mac_layout.h"
#include "layout/layout.h"
#include "layout/system.h"
#include "layout/units.h"
#include "platform/console_user.h"
#include "platform/systemctl.h"
#include "update/child.h"
#include "update/release.h"
#include "update/root_promote.h"

namespace korvan::update::root {

namespace fs = std::filesystem;
using release::Refusal;
using release::Version;

namespace {

constexpr std::chrono::seconds kRestartLimit{20};
constexpr std::chrono::seconds kAfterUpdateLimit{60};

// systemctl is given a user name only when it cannot be read as an option or another machine.
bool plain_user_name(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    if (c == '@' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
  }
  return true;
}

void restart(const std::vector<std::string>& args, const std::string& target) {
  if (run_reported(platform::Systemctl().program(), args, kRestartLimit)) {
    std::cout << fmt::format("Restarted {}\n", target) << std::flush;
  } else {
    std::cerr << fmt::format("Could not restart {}\n", target) << std::flush;
  }
}

}  // namespace

Result<std::optional<std::string>> promote_pending(const fs::path& exe, const PromoteOptions& options) {
  const fs::path dir = exe.parent_path();
  const fs::path name = exe.filename();
  if (dir.empty() || name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name.native())) {
    return failf("{} has no directory or file name", exe.string());
  }
  const unix::RootLayout layout{layout::system_root(), layout::Layout::current().update_staging_dir(), dir, 0};
  const unix::Budget budget = unix::Budget::start_now();
  const unix::RootEnv env = unix::RootEnv::from_process();
  const unix::NoCodeSigning unsigned_platform;
  const unix::CodeSigning& signing = options.signing ? *options.signing : unsigned_platform;
  const Version running = Version::parse_strict(build::kVersion).value_or(Version{});

  unix::Promotion outcome = unix::promote_with(layout, name.native(), running, options.keys, budget, env, signing);
  if (std::holds_alternative<unix::NothingStaged>(outcome)) return std::optional<std::string>();
  if (auto* installed = std::get_if<unix::Installed>(&outcome)) {
    const std::string version = installed->version.to_string();
    switch (installed->helper.kind) {
      case unix::HelperOutcome::Updated:
        std::cout << fmt::format("Session helper updated to {}\n", version) << std::flush;
        break;
      case unix::HelperOutcome::NotInstalled:
        std::cerr << fmt::format(
                         "Agent updated to {} but its session helper could not be: {}. Screen capture may not work "
                         "until this is put right.\n",
                         version, installed->helper.text)
                  << std::flush;
        break;
      case unix::HelperOutcome::NotInRelease:
        break;
    }
    return std::optional<std::string>(version);
  }
  const auto& rejected = std::get<unix::Rejected>(outcome);
  const std::string what =
      rejected.version ? fmt::format("the staged update {}", *rejected.version) : std::string("the staged update");
  return fail(rejected.refusal.to_error().context(
      fmt::format("refused {}; the installed binary was left in place", what)));
}

bool run_reported(const fs::path& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::string command = program.string();
  for (const auto& arg : args) command += " " + arg;
  auto ran = child::run_restricted(program, args, limit);
  if (!ran) {
    if (ran.error().kind() == child::ChildError::TimedOut) {
      std::cerr << fmt::format("{} did not finish within {} s and was stopped\n", command, limit.count());
    } else {
      std::cerr << fmt::format("Could not run {}: {:#}\n", command, *ran.error().error());
    }
    std::cerr << std::flush;
    return false;
  }
  std::cout << ran->stdout_bytes << std::flush;
  std::cerr << ran->stderr_bytes << std::flush;
  if (!ran->status.success()) {
    std::cerr << fmt::format("{} exited {}\n", command, ran->status.display()) << std::flush;
    return false;
  }
  return true;
}

void restart_after_promotion() {
  const layout::Layout layout = layout::Layout::current();
  const std::string service = layout::unit_name(layout.service_label(), layout::UnitKind::service);
  restart({"restart", service}, service);

  const std::optional<platform::ConsoleUser> user = platform::console_user();
  if (!user || user->uid == 0) return;
  const std::string helper = layout::unit_name(layout.session_helper_label(), layout::UnitKind::service);
  const std::string target = fmt::format("{} for {}", helper, user->name);
  if (!plain_user_name(user->name)) {
    std::cerr << fmt::format("Could not restart {}: not a user name systemctl can be given\n", target) << std::flush;
    return;
  }
  restart({"--user", fmt::format("--machine={}@", user->name), "restart", helper}, target);
}

int promote_update_main(const std::optional<fs::path>& exe, const PromoteOptions& options) {
  auto promoted = [&]() -> Result<std::optional<std::string>> {
    if (!exe) return fail("the path of the running program could not be found");
    return promote_pending(*exe, options);
  }();
  if (!promoted) {
    std::cerr << fmt::format("Could not promote the staged update: {:#}\n", promoted.error()) << std::flush;
  } else if (*promoted) {
    std::cout << fmt::format("Promoted staged agent {}\n", **promoted) << std::flush;
    // The path the program was started from now holds the new program (the running file was
    // moved aside to "{name}.old", which is where /proc/self/exe points after the swap).
    run_reported(*exe, {"--after-update"}, kAfterUpdateLimit);
    restart_after_promotion();
  }
  if (Status s = config::mac_layout::repair_if_root(); !s) {
    std::cerr << fmt::format("Could not repair the config directory layout: {:#}\n", s.error()) << std::flush;
  }
  // The update job's status says whether a staged release could not be put in place.
  return promoted ? 0 : 1;
}

}  // namespace korvan::update::root

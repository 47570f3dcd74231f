// The root promotion step as the command line runs it ("--promote-update", started as root by the
// update job when the service leaves "pending-update" in the root staging directory).
//
// promote_pending() promotes whatever is staged for the running executable (unix::promote_with
// with the built-in release keys, the layout's root staging directory and the executable's
// directory); promote_update_main() is the whole mode: the promotion, then the new program run
// with "--after-update", the restarts of the service and of the console user's session helper,
// and the settings repair.
//
//   int code = update::root::promote_update_main(layout::launch_path());   // 1 when it failed
//
// Synchronous, on the main thread. Output goes to the process's standard output and error (the
// update job's log).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "update/keys.h"
#include "update/root_signing.h"

namespace korvan::update::root {

// What a promotion trusts; the product takes the defaults. Tests sign releases with keys of
// their own and put a fake code-signing check in.
struct PromoteOptions {
  std::vector<keys::ReleaseKey> keys = keys::release_keys();
  const unix::CodeSigning* signing = nullptr;  // unix::NoCodeSigning when null
};

// One promotion for the program at `exe`. Nothing when nothing was staged, else the promoted
// version ("x.y.z"). Prints "Session helper updated to {version}" (standard output) or "Agent
// updated to {version} but its session helper could not be: {text}. ..." (standard error).
// Errors: "{exe} has no directory or file name"; a refusal (found with find<release::Refusal>)
// under "refused the staged update[ {version}]; the installed binary was left in place".
Result<std::optional<std::string>> promote_pending(const std::filesystem::path& exe,
                                                   const PromoteOptions& options = {});

// Runs `program` with `args` (child::run_restricted) and passes its output through. True when it
// ran and exited 0; otherwise it prints "Could not run {command}: {error}", "{command} did not
// finish within {seconds} s and was stopped" or "{command} exited {status}" and gives false.
bool run_reported(const std::filesystem::path& program, const std::vector<std::string>& args,
                  std::chrono::seconds limit);

// Restarts the service's unit through systemctl, then, when someone other than root is at the
// console, that user's session helper unit. Each success or failure is printed.
void restart_after_promotion();

// "--promote-update" for the program started from `exe` (its launch path, recorded before a swap
// could move it): prints "Promoted staged agent {version}" or "Could not promote the staged
// update: {error}", runs the program now at `exe` with "--after-update" (60 s) and restarts after
// a promotion, then repairs the settings directory. Returns the exit status: 1 when the promotion
// failed, else 0 (nothing staged, or promoted).
int promote_update_main(const std::optional<std::filesystem::path>& exe, const PromoteOptions& options = {});

}  // namespace korvan::update::root

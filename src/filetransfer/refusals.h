// The refusals of a file relay before it starts: the host settings, and the agent's own files.
//
//   auto refusal = filetransfer::files_refusal(policy);
//   if (!refusal) refusal = filetransfer::protected_refusal(command, protected_paths);
//   if (refusal) answer_refused(*refusal);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/host_policy.h"

namespace korvan::filetransfer {

// The host-settings refusal of a file relay: none without a policy handle or with remote access
// and file access both on; otherwise the sentence of policy::HostPolicy::refusal for file
// access ("Remote access is switched off ..." or "File access is switched off ...").
std::optional<std::string> files_refusal(const policy::PolicyHandle& policy);

// The refusal of a relay command whose path argument climbs upward ("Paths containing \"..\"
// are not accepted.") or touches one of `protected_paths` ("That location holds Korvan's own
// files, which cannot be read or changed remotely."). The path is the one the relay uses: for
// upload and download all the text after the first "|" of the argument (leading "|" skipped),
// for the vault backup the field between the first and second "|". No refusal for other
// commands, or without a path.
std::optional<std::string> protected_refusal(std::string_view command,
                                             const std::vector<std::filesystem::path>& protected_paths);

}  // namespace korvan::filetransfer

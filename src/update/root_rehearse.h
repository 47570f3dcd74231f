// A whole root promotion tried on a release directory without touching the installation.
//
// rehearse() judges the release directory ("release.statement", "release.statement.sig" and the
// program files under the names the statement gives), lays out a private copy in a PrivateDir
// ("updates" for staging, "bin" holding a copy of the running program as "quillmar-agent"),
// stages the release there as the service does for the root step, runs the real promote_with on
// the copy, and checks that the programs then in "bin" are byte for byte the release's. The
// private copy is removed on every path.
//
//   std::expected<std::string, std::string> said = unix::rehearse(dir, keys);
//   fmt::print("{}\n", said ? *said : "rehearsal refused: " + said.error());
//
// Synchronous, on the calling thread; the promotion's child runs add their output readers.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/keys.h"
#include "update/release.h"
#include "update/root_signing.h"

namespace korvan::update::root::unix {

// "rehearsal ok: promoted {version}", or the sentence that says why not: "reading {path}:
// {error}", a refusal's display text, "making a private directory: {error}", "laying out {path}:
// {error}", "copying this binary in as the one to replace: {error}", "staging the release:
// {error}", "the root step found nothing staged", "promoted {v}, but the release is {w}",
// "reported a promotion, but the agent in place is not the release's", "the session helper in
// place is not the release's", "the session helper was not put in place: {text}".
// `signing` answers for the copy of the running program (the product's NoCodeSigning on Linux).
std::expected<std::string, std::string> rehearse(const std::filesystem::path& release_dir,
                                                 std::span<const keys::ReleaseKey> keys,
                                                 const CodeSigning& signing = NoCodeSigning());

// Writes the staged set of `version` into `staging` with write_whole: the agent (0755), the
// helper when there is one (0755), the statement and its signature (0644), then "pending-update"
// (0644) naming them with `key`. The system error of the first write that failed.
Status stage_deferred(const std::filesystem::path& staging, const release::Version& version,
                      std::string_view statement, std::string_view signature, std::string_view agent,
                      const std::optional<std::string>& helper, std::string_view key);

}  // namespace korvan::update::root::unix

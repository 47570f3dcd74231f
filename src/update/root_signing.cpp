#include "update/root_signing.h"

#include <fmt/format.h>

#include "base/text.h"
#include "build_config.h"
#include "update/child.h"

namespace korvan::update::root::unix {

using release::Refusal;

std::string_view signing_identifier(release::Role role) {
  return role == release::Role::Agent ? "quillmar-agent" : "quillmar-session-helper";
}

std::string requirement_argument(release::Role role, std::string_view team_id) {
  return fmt::format(
      "-R=identifier \"{}\" and anchor apple generic and certificate leaf[subject.OU] = \"{}\"",
      signing_identifier(role), team_id);
}

std::string_view CodesignProgram::kDefaultTeamId() { return build::kSigningTeamId; }

CodesignProgram::CodesignProgram(std::filesystem::path program, std::string team_id)
    : program_(std::move(program)), team_id_(std::move(team_id)) {}

bool CodesignProgram::installed_is_signed(const std::filesystem::path& installed_agent) const {
  if (!text::is_valid_utf8(installed_agent.native())) return true;
  auto run = child::run_restricted(program_, {"-dv", "--verbose=4", installed_agent.string()}, kLimit);
  if (!run) return true;
  const std::string err = text::lossy_utf8(run->stderr_bytes);
  for (std::string_view line : text::split(err, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kKey = "TeamIdentifier=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = text::trim(line.substr(kKey.size()));
    if (!value.empty() && value != "not set") return true;
  }
  return false;
}

std::expected<void, Refusal> CodesignProgram::verify(const std::filesystem::path& path, release::Role role) const {
  const std::string_view identifier = signing_identifier(role);
  if (!text::is_valid_utf8(path.native())) {
    return std::unexpected(Refusal(Refusal::Io, fmt::format("{} is not a path codesign can be given",
                                                            text::lossy_utf8(path.native()))));
  }
  auto run = child::run_restricted(
      program_, {"--verify", "--strict", "--deep", requirement_argument(role, team_id_), path.string()}, kLimit);
  if (!run) {
    return std::unexpected(
        Refusal(Refusal::Io, fmt::format("checking {} with codesign: {}", identifier, run.error().to_string())));
  }
  if (run->status.success()) return {};
  const std::string output = release::printable(text::trim(text::lossy_utf8(run->stderr_bytes)), 300);
  if (run->status.code == 1 || run->status.code == 3) {
    return std::unexpected(Refusal(Refusal::BadSignature, fmt::format("codesign refused {}: {}", identifier, output)));
  }
  return std::unexpected(Refusal(
      Refusal::Io, fmt::format("codesign could not check {} ({}): {}", identifier, run->status.display(), output)));
}

}  // namespace korvan::update::root::unix

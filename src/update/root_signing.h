// The operating system's code-signature check of installed programs, as the root promotion step
// uses it: whether the installed agent is signed with a developer team identifier (then every
// new program must pass verification before it is swapped in), and that verification.
//
// Linux programs carry no such signature: the product uses NoCodeSigning, which answers "not
// signed" without starting anything, so the promotion takes its unsigned path and the signed
// release statement with its hashes stays the guarantee. CodesignProgram keeps the logic for a
// "codesign" program (its arguments, the TeamIdentifier= reading, any doubt counting as signed,
// the meaning of its exit statuses, 20 s per run); tests drive it with a fake script.
//
//   unix::CodesignProgram codesign("/usr/bin/codesign");
//   bool verify = codesign.installed_is_signed(bin_dir / "korvan-agent");
//   if (verify) KORVAN_TRY(codesign.verify(bin_dir / "korvan-agent.incoming", release::Role::Agent));
//
// Both are stateless and synchronous; runs start through child::run_restricted.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/release.h"

namespace korvan::update::root::unix {

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;
  // Whether new programs must pass verify() before they are installed beside `installed_agent`.
  virtual bool installed_is_signed(const std::filesystem::path& installed_agent) const = 0;
  // Nothing when the program at `path` is signed as `role` requires, else the refusal.
  virtual std::expected<void, release::Refusal> verify(const std::filesystem::path& path,
                                                       release::Role role) const = 0;
};

// The product's answer on Linux: nothing is signed, and verify is never asked.
class NoCodeSigning final : public CodeSigning {
 public:
  bool installed_is_signed(const std::filesystem::path&) const override { return false; }
  std::expected<void, release::Refusal> verify(const std::filesystem::path&, release::Role) const override {
    return {};
  }
};

// The signing identifier a role must carry: "quillmar-agent" or "quillmar-session-helper".
std::string_view signing_identifier(release::Role role);

// The requirement argument of a verification: -R=identifier "{identifier}" and anchor apple
// generic and certificate leaf[subject.OU] = "{team id}".
std::string requirement_argument(release::Role role, std::string_view team_id);

// The check through a codesign program.
class CodesignProgram final : public CodeSigning {
 public:
  static constexpr std::chrono::seconds kLimit{20};

  explicit CodesignProgram(std::filesystem::path program = "/usr/bin/codesign",
                           std::string team_id = std::string(kDefaultTeamId()));

  // "-dv --verbose=4 {path}": true when a line of its standard error reads "TeamIdentifier=X"
  // with X neither empty nor "not set"; also true when the path is not UTF-8 or the program
  // could not run or finish. Its exit status is not looked at.
  bool installed_is_signed(const std::filesystem::path& installed_agent) const override;

  // "--verify --strict --deep {requirement} {path}". Exit 0 accepts; 1 or 3 refuses
  // "bad-signature" "codesign refused {identifier}: {output}"; any other end refuses "io"
  // "codesign could not check {identifier} ({status}): {output}"; a run that fails refuses "io"
  // "checking {identifier} with codesign: {error}"; a path that is not UTF-8 refuses "io"
  // "{path} is not a path codesign can be given".
  std::expected<void, release::Refusal> verify(const std::filesystem::path& path, release::Role role) const override;

 private:
  static std::string_view kDefaultTeamId();
  std::filesystem::path program_;
  std::string team_id_;
};

}  // namespace korvan::update::root::unix

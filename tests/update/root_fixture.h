// A promotion tree for the root step's tests: a root-owned 0755 temporary root holding the staging
// directory and the binary directory with an installed agent, releases signed with keys made for
// the test suite, and helpers that stage them as the service does.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fs/temp_dir.h"
#include "sshsig/ssh_signer.h"
#include "update/offer_fixture.h"
#include "update/record.h"
#include "update/root_promote.h"

namespace korvan::update::testing {

namespace fs = std::filesystem;

// A key that the promotion-result and the record carry.
inline const std::string kKey(64, 'a');

// A program that prints its version for "--version" and appends "{tag} {args}" to `record`
// otherwise.
inline std::string recording_program(std::string_view version, std::string_view tag, const fs::path& record) {
  return fmt::format(
      "#!/bin/sh\nif [ \"$1\" = --version ]; then echo korvan-agent {}; exit 0; fi\necho \"{} $*\" >> '{}'\n", version,
      tag, record.string());
}

// Makes `dir` and its parents below `root` with mode 0755.
inline void make_dirs_0755(const fs::path& root, const fs::path& dir) {
  fs::path at = root;
  for (const auto& part : dir.lexically_relative(root)) {
    at /= part;
    ::mkdir(at.c_str(), 0755);
    ::chmod(at.c_str(), 0755);
  }
}

class PromotionTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new korvan::testing::SshSigner;
    b_ = new korvan::testing::SshSigner;
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }

  // Builds the tree below `root`: staging and binary directories, and the installed agent.
  void build_tree(const fs::path& root, const fs::path& staging, const fs::path& bin) {
    layout_ = root::unix::RootLayout{root, staging, bin, 0};
    make_dirs_0755(root, staging);
    make_dirs_0755(root, bin);
    install_old_agent();
  }
  void SetUp() override {
    build_tree(tree_.path(), tree_ / "var/lib/korvan/updates", tree_ / "opt/korvan/bin");
  }

  void install_old_agent() {
    old_agent_ = recording_program("1.0.0", "old", tree_ / "ran");
    korvan::testing::write_file(installed(), old_agent_);
    ::chmod(installed().c_str(), 0755);
  }

  std::vector<keys::ReleaseKey> keys() const { return keys_of(*a_, *b_); }
  const root::unix::RootLayout& layout() const { return layout_; }
  fs::path staging() const { return layout_.staging; }
  fs::path bin() const { return layout_.bin_dir; }
  fs::path installed() const { return layout_.bin_dir / "korvan-agent"; }

  // A release whose agent records "new {args}" in tree/ran.
  ReleaseFiles release(std::string_view version = "9.0.0", std::optional<std::string> helper = std::nullopt) const {
    return make_release(*a_, version, std::move(helper), recording_program(version, "new", tree_ / "ran"));
  }

  // The record the service writes for `r`.
  std::string record_for(const ReleaseFiles& r) const {
    const auto v = release::Version::parse_strict(r.version).value();
    std::optional<record::StagedFile> helper;
    if (r.helper) helper = record::StagedFile{sha256_of(*r.helper), staging() / root::unix::staged_helper_name(v)};
    return record::render_record(v, sha256_of(r.agent), staging() / root::unix::staged_agent_name(v), helper, kKey);
  }

  // The release's files in the staging directory, then "pending-update".
  void stage(const ReleaseFiles& r) const {
    const auto v = release::Version::parse_strict(r.version).value();
    using korvan::testing::write_file;
    write_file(staging() / root::unix::statement_name(v), r.statement);
    write_file(staging() / root::unix::signature_name(v), r.signatures);
    write_file(staging() / root::unix::staged_agent_name(v), r.agent);
    if (r.helper) write_file(staging() / root::unix::staged_helper_name(v), *r.helper);
    write_file(staging() / "pending-update", record_for(r));
  }

  root::unix::Promotion promote(const root::unix::RootEnv& env = {},
                                const root::unix::CodeSigning& signing = root::unix::NoCodeSigning(),
                                std::optional<root::unix::Budget> budget = std::nullopt) const {
    const auto b = budget ? *budget : root::unix::Budget::start_now();
    return root::unix::promote_with(layout_, "korvan-agent", release::Version{1, 0, 0}, keys(), b, env, signing);
  }

  // The names in the staging directory, sorted.
  std::vector<std::string> staging_names() const { return names_in(staging()); }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<std::string> result_file() const {
    if (!fs::exists(fs::symlink_status(staging() / "promotion-result"))) return std::nullopt;
    return korvan::testing::read_file(staging() / "promotion-result");
  }

  korvan::testing::TempDir tree_{0755};
  root::unix::RootLayout layout_;
  std::string old_agent_;
  static korvan::testing::SshSigner* a_;
  static korvan::testing::SshSigner* b_;
};

inline korvan::testing::SshSigner* PromotionTree::a_ = nullptr;
inline korvan::testing::SshSigner* PromotionTree::b_ = nullptr;

}  // namespace korvan::update::testing

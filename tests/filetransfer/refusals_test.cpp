// The refusals of a file relay before it starts: the host settings, and paths that climb upward
// or touch the agent's own files.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filetransfer/refusals.h"
#include "support/fs/temp_dir.h"
#include "policy/host_policy.h"

namespace korvan::filetransfer {
namespace {

TEST(RelayRefusals, TheFilesRefusalFollowsTheHostSettings) {
  policy::PolicyHandle handle;
  EXPECT_EQ(files_refusal(handle), std::nullopt);  // no settings handle
  handle = std::make_shared<policy::LockedPolicy>();
  EXPECT_EQ(files_refusal(handle), std::nullopt);
  struct Case {
    bool remote_access, files;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {true, false, "File access is switched off on this computer (Korvan host settings)"},
      {false, true, "Remote access is switched off on this computer (Korvan host settings)"},
      {false, false, "Remote access is switched off on this computer (Korvan host settings)"},
  };
  for (const auto& c : cases) {
    policy::HostPolicy p;
    p.remote_access = c.remote_access;
    p.files = c.files;
    handle->replace(p);
    EXPECT_EQ(files_refusal(handle), c.refusal);
  }
}

TEST(RelayRefusals, TheProtectedRefusalLooksAtTheRelayPath) {
  korvan::testing::TempDir dir;
  const auto canonical = std::filesystem::canonical(dir.path());
  const std::vector<std::filesystem::path> protected_paths = {canonical};
  const std::string own = canonical.string();
  const std::string kOwn = "That location holds Korvan's own files, which cannot be read or changed remotely.";
  const std::string kDots = "Paths containing \"..\" are not accepted.";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"__QUILLMAR_FILE_RELAY_UPLOAD__|t1|/srv/a", std::nullopt},
      {"__QUILLMAR_FILE_RELAY_UPLOAD__|t1", std::nullopt},
      {"__QUILLMAR_FILE_RELAY_UPLOAD__|t1|", std::nullopt},
      {"__QUILLMAR_FILE_RELAY_UPLOAD__|t1|/srv/../etc", kDots},
      {"__QUILLMAR_FILE_RELAY_UPLOAD__|t1|/srv/a..b", std::nullopt},
      // Upload and download write to everything after the transfer id, "|" included.
      {"__QUILLMAR_FILE_RELAY_DOWNLOAD__|t1|" + own + "/x|y", kOwn},
      {"__QUILLMAR_FILE_RELAY_UPLOAD__|t1|" + own + "|x", std::nullopt},  // a name beside own
      {"__QUILLMAR_FILE_RELAY_DOWNLOAD__|t1|/srv/a|/x/../y", kDots},
      {"__QUILLMAR_FILE_RELAY_DOWNLOAD__|t1|/srv/a|" + own, std::nullopt},
      // The vault's path ends where its key begins.
      {"__QUILLMAR_VAULT_BACKUP__|t1|/srv/a|" + own, std::nullopt},
      {"__QUILLMAR_VAULT_BACKUP__||t1|" + own, kOwn},
      {"__QUILLMAR_VAULT_BACKUP__|t1|" + canonical.parent_path().string() + "|key", kOwn},
      {"ls " + own, std::nullopt},
  };
  for (const auto& [text, refusal] : cases) EXPECT_EQ(protected_refusal(text, protected_paths), refusal) << text;
}

}  // namespace
}  // namespace korvan::filetransfer

#include <gtest/gtest.h>

#include "filetransfer/executor.h"
#include "filetransfer/protected.h"
#include "layout/layout.h"
#include "layout/system.h"
#include "support/env/scoped_env.h"
#include "support/fs/temp_dir.h"

namespace korvan::filetransfer::protected_ {
namespace {

namespace fs = std::filesystem;
using korvan::testing::TempDir;
using korvan::testing::write_file;

TEST(Protected, ResolveAppendsWhatDoesNotExistToTheNearestExistingAncestor) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  const fs::path base = fs::canonical(dir.path());
  EXPECT_EQ(resolve(dir / "link"), base / "real");
  EXPECT_EQ(resolve(dir / "link" / "missing" / "file"), base / "real" / "missing" / "file");
  // A bare name runs out of parents before anything resolves: it stays as given.
  EXPECT_EQ(resolve("name-that-does-not-exist"), fs::path("name-that-does-not-exist"));
}

TEST(Protected, PartsDropTheRootAndDotsButKeepDotDot) {
  EXPECT_EQ(parts("/a/./b/../c/"), (std::vector<std::string>{"a", "b", "..", "c"}));
  EXPECT_TRUE(parts("/").empty());
}

TEST(Protected, InsideAtAndAboveAProtectedLocation) {
  TempDir dir;
  fs::create_directories(dir / "data" / "sub");
  fs::create_directories(dir / "other");
  const std::vector<fs::path> locations{resolve(dir / "data")};
  struct Case {
    fs::path path;
    bool is;
    bool touches;
  };
  const Case cases[] = {
      {dir / "data", true, true},
      {dir / "data" / "sub" / "new-file", true, true},
      {dir.path(), false, true},  // contains the location
      {"/", false, true},
      {dir / "other", false, false},
      {dir / "data-2", false, false},             // a common prefix of text is not a common component
      {dir / "other" / ".." / "x", true, true},  // ".." is refused outright
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_protected(c.path, locations), c.is) << c.path;
    EXPECT_EQ(touches_protected(c.path, locations), c.touches) << c.path;
  }
}

TEST(Protected, TheListForAConfigurationIsResolvedSortedAndWithoutDuplicates) {
  TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "bin");
  write_file(dir / "bin" / "korvan-agent", "");
  write_file(dir / "bin" / "Korvan-Session-Helper", "");
  write_file(dir / "bin" / "unrelated", "");
  config::Config cfg;
  cfg.data_dir = dir / "data";
  cfg.tls.ca_cert = dir / "data";  // the same place twice
  cfg.tls.key = dir / "certs" / "agent-key.pem";
  cfg.pairing_token_file = dir / "pairing-token";
  korvan::testing::ScopedEnv no_runtime_dir("QUILLMAR_RUNTIME_DIR", std::nullopt);

  const auto list = for_config(cfg, dir / "bin" / "korvan-agent");
  const fs::path base = fs::canonical(dir.path());
  std::vector<fs::path> expected{base / "bin" / "Korvan-Session-Helper",
                                 base / "bin" / "korvan-agent",
                                 base / "certs" / "agent-key.pem",
                                 base / "data",
                                 base / "pairing-token"};
  for (const char* file : kSettingsFiles) expected.push_back(resolve(file));
  expected.push_back(resolve(layout::Layout::current().runtime_dir()));
  std::sort(expected.begin(), expected.end(), [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  EXPECT_EQ(list, expected);
}

TEST(Protected, AnInstallationFolderNamedForTheAgentIsProtectedWhole) {
  TempDir dir;
  fs::create_directories(dir / "Korvan.app");
  write_file(dir / "Korvan.app" / "korvan-agent", "");
  config::Config cfg;
  cfg.data_dir = dir / "data";
  const auto list = for_config(cfg, dir / "Korvan.app" / "korvan-agent");
  const fs::path folder = fs::canonical(dir / "Korvan.app");
  EXPECT_NE(std::find(list.begin(), list.end(), folder), list.end());
  EXPECT_EQ(std::find(list.begin(), list.end(), folder / "korvan-agent"), list.end());
}

// The local sockets' directory is the agent's own: a remote delete of the host window's socket
// there would leave it unbound until the service restarts.
TEST(Protected, TheRuntimeDirectoryOfTheLocalSocketsIsTheAgentsOwn) {
  TempDir dir;
  layout::testing::ScopedSystem system(dir.path());
  const fs::path runtime = layout::Layout::current().runtime_dir();
  fs::create_directories(runtime);
  write_file(runtime / "host-ui.sock", "");
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "screen.sock", "");
  config::Config cfg;
  cfg.data_dir = dir / "data";

  for (const std::optional<std::string>& variable : {std::optional<std::string>(), std::optional<std::string>("")}) {
    korvan::testing::ScopedEnv env("QUILLMAR_RUNTIME_DIR", variable);
    const auto list = for_config(cfg, std::nullopt);
    EXPECT_TRUE(is_protected(runtime / "host-ui.sock", list));
    EXPECT_FALSE(is_protected(dir / "elsewhere" / "screen.sock", list));
  }
  // The directory the sockets were moved to is the agent's too.
  korvan::testing::ScopedEnv env("QUILLMAR_RUNTIME_DIR", (dir / "elsewhere").string());
  const auto list = for_config(cfg, std::nullopt);
  EXPECT_TRUE(is_protected(runtime / "host-ui.sock", list));
  EXPECT_TRUE(is_protected(dir / "elsewhere" / "screen.sock", list));

  filetransfer::executor::FileTransferConfig config;
  config.protected_paths = list;
  filetransfer::executor::FileTransferExecutor files(std::move(config));
  auto deleted = files.delete_file_blocking((runtime / "host-ui.sock").string(), false);
  EXPECT_FALSE(deleted.success);
  EXPECT_EQ(deleted.message, filetransfer::executor::kProtectedRefusal);
  EXPECT_TRUE(fs::exists(runtime / "host-ui.sock"));
  EXPECT_FALSE(files.delete_file_blocking(runtime.string(), true).success);
  EXPECT_TRUE(fs::exists(runtime / "host-ui.sock"));
}

}  // namespace
}  // namespace korvan::filetransfer::protected_

// The path gate of the file commands: one table of path -> refusal or resolved path over a
// temporary tree with links, dangling links, a link into a protected location, blocked
// extensions and missing parent chains; the allowed roots; and the platform's root links.
#include <unistd.h>

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "filetransfer/executor.h"
#include "filetransfer/protected.h"
#include "support/fs/temp_dir.h"

namespace korvan::filetransfer::executor {
namespace {

namespace fs = std::filesystem;
using korvan::testing::TempDir;
using korvan::testing::write_file;

constexpr std::string_view kOwnFiles =
    "That location holds Korvan's own files, which cannot be read or changed remotely.";

std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// <dir>/real/f.txt, <dir>/real/sub/, <dir>/link -> real, <dir>/dangling -> nowhere,
// <dir>/data/identity.json (protected), <dir>/to-data -> data/identity.json
class Gate : public ::testing::Test {
 protected:
  Gate() {
    fs::create_directories(dir / "real" / "sub");
    write_file(dir / "real" / "f.txt", "x");
    write_file(dir / "data" / "identity.json", "{}");
    fs::create_symlink(dir / "real", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "data" / "identity.json", dir / "to-data");
    base = fs::canonical(dir.path());
    FileTransferConfig config;
    config.protected_paths = {protected_::resolve(dir / "data")};
    files.emplace(std::move(config));
  }

  TempDir dir;
  fs::path base;
  std::optional<FileTransferExecutor> files;
};

TEST_F(Gate, EachPathGivesItsRefusalOrItsResolvedForm) {
  struct Case {
    std::string path;
    std::variant<std::string, fs::path> expected;  // refusal text, or resolved path
  };
  const std::string d = dir.path().string();
  const Case cases[] = {
      {std::string("/tmp/a\0b", 8), "Null byte in path: " + std::string("/tmp/a\0b", 8)},
      {d + "/real/../data", "Path traversal detected (..): " + d + "/real/../data"},
      {"../x", std::string("Path traversal detected (..): ../x")},
      {d + "/real/a..b", "Path traversal pattern detected: " + d + "/real/a..b"},
      {d + "/link", "Symlinks are not allowed: " + q(dir / "link")},
      {d + "/to-data", "Symlinks are not allowed: " + q(dir / "to-data")},
      // A trailing slash or "." makes the system look through the link; the gate does not.
      {d + "/link/", "Symlinks are not allowed: \"" + d + "/link/\""},
      {d + "/link/.", "Symlinks are not allowed: \"" + d + "/link/.\""},
      {d + "/link/f.txt", "Symlink in path ancestry: " + q(dir / "link")},
      // Missing below a link: the climb reaches the link and refuses it.
      {d + "/link/new/deeper/f.txt", "Symlink in path ancestry: " + q(dir / "link")},
      // A dangling link is not there to check; it resolves beside its parent.
      {d + "/dangling", base / "dangling"},
      {d + "/data/identity.json", std::string(kOwnFiles)},
      {d + "/data/not-yet-written", std::string(kOwnFiles)},
      {d + "/data", std::string(kOwnFiles)},
      {d + "/real/report.JS", std::string("Blocked file extension: .js")},
      {d + "/real/a.jar.bak", std::string("Blocked file extension in filename: a.jar.bak (found .jar)")},
      {d + "/real/Setup.EXE.txt", std::string("Blocked file extension in filename: setup.exe.txt (found .exe)")},
      {d + "/real/notes.json", base / "real" / "notes.json"},
      {d + "/real/f.txt", base / "real" / "f.txt"},
      {d + "/real/./sub/", base / "real" / "sub"},
      {d + "/real/new/deep/f.txt", base / "real" / "new" / "deep" / "f.txt"},
      {d + "/real/back\\slash", std::string("Invalid filename contains path separators: back\\slash")},
      {d + "/real/\xff\xfe.bin", base / "real" / "\xff\xfe.bin"},
      {"", std::string("Invalid path: no filename")},
      {"/", fs::path("/")},
      {"korvan-no-such-name", std::string("Relative paths without parent are not allowed: \"korvan-no-such-name\"")},
      {"korvan-no-such-dir/a/b", std::string("No existing ancestor directory found for: \"korvan-no-such-dir/a/b\"")},
  };
  for (const auto& c : cases) {
    auto r = files->validate_path(c.path);
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(r) << c.path << " resolved to " << *r;
      EXPECT_EQ(r.error().message(), *text) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, std::get<fs::path>(c.expected)) << c.path;
    }
  }
}

TEST_F(Gate, ARelativePathResolvesFromTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir / "real");
  auto existing = files->validate_path("f.txt");
  auto beside = files->validate_path("./new-dir");
  auto bare = files->validate_path("new-dir");
  fs::current_path(before);
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, base / "real" / "f.txt");
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, base / "real" / "new-dir");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "Relative paths without parent are not allowed: \"new-dir\"");
}

TEST_F(Gate, AnOverlongNameOrPathIsRefusedOrResolvedWithoutHarm) {
  const std::string long_name(300, 'n');
  auto r = files->validate_path((dir / "real" / long_name).string());
  ASSERT_TRUE(r);  // it cannot exist, so it resolves beside its parent; creating it fails later
  EXPECT_EQ(*r, base / "real" / long_name);

  // A path beyond PATH_MAX whose existing part is short resolves from that part.
  std::string deep = (dir / "real").string();
  for (int i = 0; i < 40; ++i) deep += "/" + std::string(200, 'd');
  auto far = files->validate_path(deep);
  ASSERT_TRUE(far) << far.error().message();
  EXPECT_EQ(far->string().size(), deep.size() - dir.path().string().size() + base.string().size());
}

TEST_F(Gate, AllowedRootsAreComparedComponentByComponent) {
  fs::create_directories(dir / "real-2");
  FileTransferConfig config;
  config.allowed_roots = {dir / "link", dir / "missing-root"};  // a link root counts by its target
  FileTransferExecutor limited(std::move(config));
  EXPECT_TRUE(limited.validate_path((dir / "real" / "f.txt").string()));
  EXPECT_TRUE(limited.validate_path((dir / "real" / "new").string()));
  auto sibling = limited.validate_path((dir / "real-2").string());
  ASSERT_FALSE(sibling);
  EXPECT_EQ(sibling.error().message(), "Path not in allowed list: " + q(dir / "real-2"));
  EXPECT_FALSE(limited.validate_path("/"));
}

TEST(RootLinks, TheSystemLinksPassOnlyWhileTheyPointWhereTheSystemPutsThem) {
  TempDir dir;
  fs::create_directories(dir / "private" / "tmp");
  fs::create_directories(dir / "private" / "var");
  fs::create_directories(dir / "elsewhere");
  // The same shape as macOS's /tmp, /var and /etc, inside the temporary tree.
  const std::string root = dir.path().string();
  const std::vector<RootLink> table{{root + "/tmp", root + "/private/tmp"},
                                    {root + "/var", root + "/private/var"},
                                    {root + "/etc", root + "/private/etc"}};
  fs::create_symlink(dir / "private" / "tmp", dir / "tmp");
  fs::create_symlink(dir / "elsewhere", dir / "var");  // moved: no longer the system's link
  // Written without its leading slash, as the rule allows.
  fs::create_symlink(root.substr(1) + "/private/etc", dir / "etc");

  EXPECT_TRUE(is_platform_root_symlink(dir / "tmp", table));
  EXPECT_TRUE(is_platform_root_symlink(root + "/tmp/", table));  // compared component-wise
  EXPECT_FALSE(is_platform_root_symlink(dir / "var", table));
  EXPECT_TRUE(is_platform_root_symlink(dir / "etc", table));
  EXPECT_FALSE(is_platform_root_symlink(dir / "private" / "tmp", table));  // not a row
  EXPECT_FALSE(is_platform_root_symlink(dir / "tmp", {}));

  FileTransferConfig config;
  config.root_links = table;
  FileTransferExecutor mac_like(std::move(config));
  auto through = mac_like.validate_path(root + "/tmp/a");
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(*through, fs::canonical(dir / "private" / "tmp") / "a");
  auto moved = mac_like.validate_path(root + "/var/a");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "Symlink in path ancestry: " + q(dir / "var"));

  // Linux has no such links: the default table lets no link through.
  FileTransferExecutor linux_default;
  auto refused = linux_default.validate_path(root + "/tmp/a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Symlink in path ancestry: " + q(dir / "tmp"));
  // macOS's own table, on a host where /tmp is a real directory, names no link.
  EXPECT_FALSE(is_platform_root_symlink("/tmp", macos_root_links()));
}

// On a merged-/usr system /bin, /sbin and the /lib folders are links into /usr: the table holds
// each that points at its /usr counterpart, however written, and nothing for real folders,
// missing names or links elsewhere.
TEST(RootLinks, TheMergedUsrLinksAreReadFromTheSystem) {
  TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  for (const char* name : {"bin", "sbin", "lib", "lib64", "libx32"}) fs::create_directories(dir / "usr" / name);
  fs::create_symlink(root + "/usr/bin", dir / "bin");
  fs::create_symlink(root.substr(1) + "/usr/lib64", dir / "lib64");  // without its leading slash
  fs::create_symlink(root + "/usr/lib", dir / "sbin");                // not its counterpart
  fs::create_directories(dir / "lib");                                // a real folder
  fs::create_symlink(root + "/usr/libx32", dir / "libx32");
  // lib32 is missing.
  const std::vector<RootLink> links = merged_usr_links(root);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].link, root + "/bin");
  EXPECT_EQ(links[0].target, root + "/usr/bin");
  EXPECT_EQ(links[1].link, root + "/lib64");
  EXPECT_EQ(links[1].target, root + "/usr/lib64");
  EXPECT_EQ(links[2].link, root + "/libx32");

  FileTransferConfig config;
  config.root_links = links;
  FileTransferExecutor gate(std::move(config));
  write_file(dir / "usr" / "bin" / "tool", "x");
  auto through = gate.validate_path(root + "/bin/tool");
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(*through, fs::path(root + "/usr/bin/tool"));
  auto elsewhere = gate.validate_path(root + "/sbin/x");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "Symlink in path ancestry: " + q(root + "/sbin"));
}

// This host's own links, through the default table: /bin and what lies under it can be named.
TEST(RootLinks, TheSystemsOwnBinFolderCanBeListed) {
  std::error_code ec;
  if (!fs::is_symlink("/bin", ec) || fs::canonical("/bin", ec) != fs::path("/usr/bin")) {
    GTEST_SKIP() << "/bin is not a link into /usr on this system";
  }
  EXPECT_EQ(platform_root_links().size(), merged_usr_links("/").size());
  FileTransferExecutor files;
  auto bin = files.validate_path("/bin");
  ASSERT_TRUE(bin) << bin.error().message();
  EXPECT_EQ(*bin, fs::path("/usr/bin"));
  auto ls = files.validate_path("/bin/ls");
  ASSERT_TRUE(ls) << ls.error().message();
  EXPECT_EQ(*ls, fs::path("/usr/bin/ls"));
  auto listed = files.list_files_blocking("/bin", false, 1);
  EXPECT_TRUE(listed.success) << listed.message;
}

TEST(MimeTypes, GuessedFromTheLastExtensionInAnyLetterCase) {
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"notes.txt", "text/plain"}, {"PHOTO.JPG", "image/jpeg"}, {"a.tar.gz", "application/gzip"},
      {"data.json", "application/json"}, {".profile", std::nullopt}, {"Makefile", std::nullopt},
      {"x.unknownext", std::nullopt}, {"trailing.", std::nullopt},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(guess_mime_type(name), type) << name;
}

TEST(Depth, AnUnsignedDecimalWithAnOptionalPlusElseOne) {
  const std::pair<std::string_view, uint64_t> cases[] = {
      {"3", 3}, {"+7", 7}, {"0", 0}, {"", 1}, {"abc", 1}, {"-1", 1}, {"+", 1}, {"++1", 1}, {" 2", 1},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 1}, {"2x", 1},
  };
  for (const auto& [field, depth] : cases) EXPECT_EQ(parse_depth(field), depth) << field;
}

}  // namespace
}  // namespace korvan::filetransfer::executor

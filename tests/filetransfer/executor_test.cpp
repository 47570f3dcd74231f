// The file commands against real temporary trees: parsing, listing (depth, links, FIFOs,
// unreadable and non-UTF-8 entries, protected locations), folder creation, deletion, renaming
// and cancellation; the descriptor-relative operations that a link planted after the check
// cannot redirect, a thread swapping a directory and a link while deletes run, and "permission
// denied" reached by a child that has dropped to an unprivileged account.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "filetransfer/executor.h"
#include "filetransfer/handles.h"
#include "filetransfer/protected.h"
#include "support/async/run.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/privilege/as_user.h"

namespace korvan::filetransfer::executor {
namespace {

namespace fs = std::filesystem;
using korvan::testing::read_file;
using korvan::testing::TempDir;
using korvan::testing::write_file;

constexpr std::string_view kProtected =
    "That location holds Korvan's own files, which cannot be read or changed remotely.";

class FileCommands : public ::testing::Test {
 protected:
  FileOperationResult run(const std::string& command) {
    return korvan::testing::run_task(rt, files->handle_command(command));
  }
  // The entries of a successful listing by path.
  std::map<std::string, json::Value> listed(const std::string& command) {
    FileOperationResult r = run(command);
    EXPECT_TRUE(r.success) << command << ": " << r.message;
    std::map<std::string, json::Value> out;
    if (!r.data) return out;
    for (const auto& entry : (*r.data)["files"]) out[entry["path"].get<std::string>()] = entry;
    return out;
  }
  std::string d() const { return dir.path().string(); }

  async::Runtime rt;
  TempDir dir;
  std::shared_ptr<FileTransferExecutor> files = std::make_shared<FileTransferExecutor>();
};

TEST_F(FileCommands, MalformedCommandsAreAnsweredWithTheirText) {
  const std::pair<std::string, std::string> cases[] = {
      {"__QUILLMAR_FILE_COPY__|a|b", "Unknown file command: __QUILLMAR_FILE_COPY__"},
      {"__QUILLMAR_FILE_LIST__x|/", "Unknown file command: __QUILLMAR_FILE_LIST__x"},
      {"__QUILLMAR_FILE_LIST__", "Missing path parameter"},
      {"__QUILLMAR_FILE_MKDIR__", "Missing path parameter"},
      {"__QUILLMAR_FILE_DELETE__", "Missing path parameter"},
      {"__QUILLMAR_FILE_CANCEL__", "Missing transfer ID"},
      {"__QUILLMAR_FILE_RENAME__", "Missing rename parameters"},
      {"__QUILLMAR_FILE_RENAME__|/a", "Missing rename parameters"},
      {"__QUILLMAR_FILE_CANCEL__|abc", "Transfer abc not found"},
      {"__QUILLMAR_FILE_CANCEL__|", "Transfer  not found"},
      {"__QUILLMAR_FILE_LIST__|", "Invalid path: no filename"},
  };
  for (const auto& [command, message] : cases) {
    FileOperationResult r = run(command);
    EXPECT_FALSE(r.success) << command;
    EXPECT_EQ(r.message, message) << command;
    EXPECT_FALSE(r.data) << command;
  }
}

TEST_F(FileCommands, ACancelFlagsARegisteredTransferAndKeepsIt) {
  async::WatchedBool carried;
  {
    auto& table = *files->active_transfers();
    ActiveTransfer transfer;
    carried = transfer.cancel_flag;
    table.transfers.emplace("t-1", std::move(transfer));
  }
  FileOperationResult r = run("__QUILLMAR_FILE_CANCEL__|t-1");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Transfer t-1 cancelled");
  EXPECT_TRUE(carried.get());
  ASSERT_EQ(files->active_transfers()->transfers.count("t-1"), 1u);
  EXPECT_EQ(files->active_transfers()->transfers.at("t-1").status, TransferStatus::Cancelled);
}

// <dir>/a.txt (0644, 5 bytes), .hidden, sub/inner.txt, sub/deeper/x.txt, link-to-sub -> sub,
// dangling -> nowhere, fifo.
class Listing : public FileCommands {
 protected:
  Listing() {
    write_file(dir / "a.txt", "hello");
    ::chmod((dir / "a.txt").c_str(), 0644);
    write_file(dir / ".hidden", "");
    write_file(dir / "sub" / "inner.txt", "");
    write_file(dir / "sub" / "deeper" / "x.txt", "");
    ::chmod((dir / "sub").c_str(), 0755);
    fs::create_symlink(dir / "sub", dir / "link-to-sub");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  }
};

TEST_F(Listing, ADirectoryListsItsEntriesButNeverItself) {
  log::Capture logs;
  FileOperationResult r = run("__QUILLMAR_FILE_LIST__|" + d());
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Found 5 files");
  ASSERT_TRUE(r.data);
  EXPECT_EQ((*r.data)["path"], d());
  std::set<std::string> paths;
  for (const auto& entry : (*r.data)["files"]) paths.insert(entry["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{d() + "/a.txt", d() + "/.hidden", d() + "/sub", d() + "/link-to-sub",
                                          d() + "/fifo"}));
  EXPECT_TRUE(logs.contains("WARN", "Failed to get metadata for \"" + d() +
                                        "/dangling\": No such file or directory (os error 2)"));
  EXPECT_TRUE(logs.contains("INFO", "Listed 5 files in \"" + d() + "\""));
}

TEST_F(Listing, EntriesAreDescribedByWhatTheyAreFollowingLinks) {
  auto entries = listed("__QUILLMAR_FILE_LIST__|" + d());
  const json::Value& file = entries[d() + "/a.txt"];
  std::vector<std::string> keys;
  for (const auto& item : file.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "is_directory", "mime_type", "modified_at", "name", "path",
                                            "permissions", "size"}));
  EXPECT_EQ(file["name"], "a.txt");
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["permissions"], 33188);
  EXPECT_EQ(file["is_directory"], false);
  EXPECT_EQ(file["mime_type"], "text/plain");
  EXPECT_GT(file["modified_at"].get<int64_t>(), 1'600'000'000);

  const json::Value& link = entries[d() + "/link-to-sub"];
  EXPECT_EQ(link["is_directory"], true);
  EXPECT_EQ(link["permissions"], 16877);
  EXPECT_TRUE(link["mime_type"].is_null());

  const json::Value& fifo = entries[d() + "/fifo"];
  EXPECT_EQ(fifo["is_directory"], false);
  EXPECT_EQ(fifo["permissions"].get<int>() & 0xF000, 0x1000);
  EXPECT_TRUE(fifo["mime_type"].is_null());
}

TEST_F(Listing, DepthCountsOnlyWithTheExactRecursiveFlag) {
  struct Case {
    std::string fields;
    std::set<std::string> below_sub;  // entries under sub/ listed
    size_t count;
  };
  const Case cases[] = {
      {"", {}, 5},
      {"|True|5", {}, 5},
      {"|1|5", {}, 5},
      {"|true", {}, 5},
      {"|true|abc", {}, 5},
      {"|true|-1", {}, 5},
      {"|true|0", {}, 0},
      {"|true|2", {"/sub/inner.txt", "/sub/deeper"}, 7},
      {"|true|+9", {"/sub/inner.txt", "/sub/deeper", "/sub/deeper/x.txt"}, 8},
  };
  for (const auto& c : cases) {
    auto entries = listed("__QUILLMAR_FILE_LIST__|" + d() + c.fields);
    std::set<std::string> below;
    for (const auto& [path, entry] : entries) {
      if (path.starts_with(d() + "/sub/")) below.insert(path.substr(d().size()));
      // A link to a directory is never walked into.
      EXPECT_FALSE(path.starts_with(d() + "/link-to-sub/")) << path;
    }
    EXPECT_EQ(below, c.below_sub) << c.fields;
    EXPECT_EQ(entries.size(), c.count) << c.fields;
  }
}

TEST_F(Listing, ADirectoryComesJustBeforeItsContents) {
  FileOperationResult r = run("__QUILLMAR_FILE_LIST__|" + d() + "|true|9");
  ASSERT_TRUE(r.data);
  std::vector<std::string> order;
  for (const auto& entry : (*r.data)["files"]) order.push_back(entry["path"].get<std::string>());
  const auto at = [&](const std::string& p) { return std::find(order.begin(), order.end(), d() + p) - order.begin(); };
  EXPECT_LT(at("/sub"), at("/sub/inner.txt"));
  EXPECT_LT(at("/sub"), at("/sub/deeper"));
  EXPECT_EQ(at("/sub/deeper") + 1, at("/sub/deeper/x.txt"));
  // The sub-tree is contiguous: nothing from outside it in between.
  const auto first = at("/sub");
  for (auto i = first + 1; i < first + 4; ++i) EXPECT_TRUE(order[i].starts_with(d() + "/sub/")) << order[i];
}

TEST_F(Listing, AFileOrAFifoIsItsOwnOnlyEntry) {
  for (const std::string name : {"a.txt", "fifo"}) {
    FileOperationResult r = run("__QUILLMAR_FILE_LIST__|" + d() + "/" + name + "|true|0");
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.message, "Found 1 files");
    ASSERT_EQ((*r.data)["files"].size(), 1u);
    EXPECT_EQ((*r.data)["files"][0]["name"], name);
    EXPECT_EQ((*r.data)["files"][0]["path"], d() + "/" + name);
  }
}

TEST_F(Listing, PathsAreFormedFromThePathAsGiven) {
  auto entries = listed("__QUILLMAR_FILE_LIST__|" + d() + "/");
  EXPECT_TRUE(entries.count(d() + "/a.txt"));
  auto dotted = listed("__QUILLMAR_FILE_LIST__|" + d() + "/./sub");
  EXPECT_TRUE(dotted.count(d() + "/./sub/inner.txt"));
  FileOperationResult missing = run("__QUILLMAR_FILE_LIST__|" + d() + "/missing");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.message, "Path does not exist: " + d() + "/missing");
  FileOperationResult through_link = run("__QUILLMAR_FILE_LIST__|" + d() + "/link-to-sub");
  EXPECT_EQ(through_link.message, "Symlinks are not allowed: \"" + d() + "/link-to-sub\"");
}

TEST_F(Listing, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  write_file(dir / "sub" / "caf\xe9.txt", "");
  FileOperationResult r = run("__QUILLMAR_FILE_LIST__|" + d() + "/sub");
  ASSERT_TRUE(r.success);
  std::set<std::string> names;
  for (const auto& entry : (*r.data)["files"]) names.insert(entry["name"].get<std::string>());
  EXPECT_TRUE(names.count("caf\xef\xbf\xbd.txt"));
  EXPECT_NO_THROW((void)r.data->dump());
}

TEST_F(FileCommands, ListingsLeaveOutProtectedLocationsAndLinksIntoThem) {
  write_file(dir / "var" / "lib" / "korvan" / "identity.json", "{}");
  write_file(dir / "var" / "lib" / "korvan" / "machine_key.pem", "key");
  write_file(dir / "var" / "lib" / "other" / "kept.txt", "");
  write_file(dir / "var" / "lib" / "korvan-not-it.txt", "");
  fs::create_symlink(dir / "var" / "lib" / "korvan" / "machine_key.pem", dir / "var" / "key-link");
  FileTransferConfig config;
  config.protected_paths = {protected_::resolve(dir / "var" / "lib" / "korvan")};
  files = std::make_shared<FileTransferExecutor>(std::move(config));

  for (const std::string fields : {"|true|20", ""}) {
    auto entries = listed("__QUILLMAR_FILE_LIST__|" + d() + "/var" + fields);
    for (const auto& [path, entry] : entries) {
      EXPECT_EQ(path.find("/korvan/"), std::string::npos) << path;
      EXPECT_NE(path, d() + "/var/lib/korvan") << path;
      EXPECT_NE(path, d() + "/var/key-link") << path;
    }
    EXPECT_TRUE(entries.count(d() + "/var/lib")) << fields;
  }
  auto deep = listed("__QUILLMAR_FILE_LIST__|" + d() + "/var|true|20");
  EXPECT_TRUE(deep.count(d() + "/var/lib/other/kept.txt"));
  EXPECT_TRUE(deep.count(d() + "/var/lib/korvan-not-it.txt"));

  FileOperationResult inside = run("__QUILLMAR_FILE_LIST__|" + d() + "/var/lib/korvan");
  EXPECT_EQ(inside.message, kProtected);
}

TEST_F(FileCommands, CreatingAFolderMakesEveryMissingLevelAndNeverReplaces) {
  log::Capture logs;
  FileOperationResult made = run("__QUILLMAR_FILE_MKDIR__|" + d() + "/x/y/z");
  EXPECT_TRUE(made.success) << made.message;
  EXPECT_EQ(made.message, "Folder created: " + d() + "/x/y/z");
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y" / "z"));
  EXPECT_TRUE(logs.contains("INFO", "Created directory: \"" + d() + "/x/y/z\""));

  write_file(dir / "x" / "file", "kept");
  EXPECT_EQ(::mkfifo((dir / "x" / "fifo").c_str(), 0600), 0);
  for (const std::string there : {"/x/y/z", "/x/file", "/x/fifo"}) {
    FileOperationResult again = run("__QUILLMAR_FILE_MKDIR__|" + d() + there);
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.message, "A file or folder already exists at " + d() + there);
  }
  EXPECT_EQ(read_file(dir / "x" / "file"), "kept");

  FileOperationResult under_file = run("__QUILLMAR_FILE_MKDIR__|" + d() + "/x/file/sub");
  EXPECT_EQ(under_file.message, "Failed to create folder: Not a directory (os error 20)");
  FileOperationResult too_long = run("__QUILLMAR_FILE_MKDIR__|" + d() + "/" + std::string(300, 'n'));
  EXPECT_EQ(too_long.message, "Failed to create folder: File name too long (os error 36)");
}

TEST_F(FileCommands, APathLongerThanTheSystemLimitIsReachedByHandle) {
  std::string deep = d();
  for (int i = 0; i < 30; ++i) deep += "/" + std::string(200, 'd');
  ASSERT_GT(deep.size(), size_t{PATH_MAX});
  FileOperationResult made = run("__QUILLMAR_FILE_MKDIR__|" + deep + "/leaf");
  ASSERT_TRUE(made.success) << made.message;
  FileOperationResult listed_deep = run("__QUILLMAR_FILE_LIST__|" + deep);
  ASSERT_TRUE(listed_deep.success) << listed_deep.message;
  EXPECT_EQ(listed_deep.message, "Found 1 files");
  FileOperationResult removed = run("__QUILLMAR_FILE_DELETE__|" + d() + "/" + std::string(200, 'd') + "|true");
  EXPECT_TRUE(removed.success) << removed.message;
  EXPECT_FALSE(fs::exists(dir / std::string(200, 'd')));
}

TEST_F(FileCommands, DeletingFollowsWhatThePathIs) {
  write_file(dir / "f.txt", "");
  fs::create_directories(dir / "empty");
  write_file(dir / "full" / "a" / "b.txt", "");
  EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string flag;
    std::string message;
    bool gone;
  };
  const Case cases[] = {
      {"/f.txt", "", "File deleted: " + d() + "/f.txt", true},
      {"/fifo", "", "File deleted: " + d() + "/fifo", true},
      {"/empty", "", "Directory deleted: " + d() + "/empty", true},
      {"/full", "", "Failed to delete directory (not empty?): Directory not empty (os error 39)", false},
      {"/full", "|TRUE", "Failed to delete directory (not empty?): Directory not empty (os error 39)", false},
      {"/full", "|true", "Directory deleted: " + d() + "/full", true},
      {"/missing", "|true", "Path does not exist: " + d() + "/missing", true},
  };
  for (const auto& c : cases) {
    FileOperationResult r = run("__QUILLMAR_FILE_DELETE__|" + d() + c.path + c.flag);
    EXPECT_EQ(r.message, c.message) << c.path << c.flag;
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir.path().string() + c.path)), c.gone) << c.path << c.flag;
  }
}

TEST_F(FileCommands, ARecursiveDeleteRemovesLinksInsideButNothingTheyPointTo) {
  write_file(dir / "outside" / "precious.txt", "keep");
  write_file(dir / "tree" / "own.txt", "");
  fs::create_symlink(dir / "outside", dir / "tree" / "to-outside-dir");
  fs::create_symlink(dir / "outside" / "precious.txt", dir / "tree" / "to-outside-file");
  FileOperationResult r = run("__QUILLMAR_FILE_DELETE__|" + d() + "/tree|true");
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(read_file(dir / "outside" / "precious.txt"), "keep");
}

TEST_F(FileCommands, NothingAtAboveOrInsideAProtectedLocationCanBeDeletedOrMoved) {
  write_file(dir / "var" / "db" / "korvan" / "identity.json", "{}");
  write_file(dir / "var" / "db" / "other.txt", "");
  FileTransferConfig config;
  config.protected_paths = {protected_::resolve(dir / "var" / "db" / "korvan")};
  files = std::make_shared<FileTransferExecutor>(std::move(config));
  const std::string commands[] = {
      "__QUILLMAR_FILE_DELETE__|" + d() + "/var|true",
      "__QUILLMAR_FILE_DELETE__|" + d() + "/var/db",
      "__QUILLMAR_FILE_DELETE__|" + d() + "/var/db/korvan|true",
      "__QUILLMAR_FILE_DELETE__|" + d() + "/var/db/korvan/identity.json",
      "__QUILLMAR_FILE_DELETE__|/|true",
      "__QUILLMAR_FILE_RENAME__|" + d() + "/var|" + d() + "/moved",
      "__QUILLMAR_FILE_RENAME__|" + d() + "/var/db/other.txt|" + d() + "/var/db/korvan/other.txt",
      "__QUILLMAR_FILE_RENAME__|/|" + d() + "/root",
      "__QUILLMAR_FILE_MKDIR__|" + d() + "/var/db/korvan/new",
  };
  for (const auto& command : commands) {
    FileOperationResult r = run(command);
    EXPECT_FALSE(r.success) << command;
    EXPECT_EQ(r.message, kProtected) << command;
  }
  EXPECT_EQ(read_file(dir / "var" / "db" / "korvan" / "identity.json"), "{}");
  EXPECT_TRUE(fs::exists(dir / "var" / "db" / "other.txt"));
  EXPECT_FALSE(fs::exists(dir / "moved"));
}

TEST_F(FileCommands, RenamingNeverReplacesAndRefusesBlockedNames) {
  log::Capture logs;
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "b");
  FileOperationResult onto = run("__QUILLMAR_FILE_RENAME__|" + d() + "/a.txt|" + d() + "/b.txt");
  EXPECT_EQ(onto.message, "A file or folder already exists at " + d() + "/b.txt");
  EXPECT_EQ(read_file(dir / "a.txt"), "a");
  EXPECT_EQ(read_file(dir / "b.txt"), "b");

  // A dangling link counts as nothing there for the check, yet is never replaced.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  FileOperationResult onto_link = run("__QUILLMAR_FILE_RENAME__|" + d() + "/a.txt|" + d() + "/dangling");
  EXPECT_EQ(onto_link.message, "Failed to rename: File exists (os error 17)");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));

  FileOperationResult blocked = run("__QUILLMAR_FILE_RENAME__|" + d() + "/a.txt|" + d() + "/a.exe");
  EXPECT_EQ(blocked.message, "Blocked file extension: .exe");
  FileOperationResult missing = run("__QUILLMAR_FILE_RENAME__|" + d() + "/zzz|" + d() + "/c.txt");
  EXPECT_EQ(missing.message, "Path does not exist: " + d() + "/zzz");

  FileOperationResult moved = run("__QUILLMAR_FILE_RENAME__|" + d() + "/a.txt|" + d() + "/c.txt");
  EXPECT_TRUE(moved.success) << moved.message;
  EXPECT_EQ(moved.message, "Renamed to " + d() + "/c.txt");
  EXPECT_EQ(read_file(dir / "c.txt"), "a");
  EXPECT_TRUE(logs.contains("INFO", "Renamed \"" + d() + "/a.txt\" -> \"" + d() + "/c.txt\""));
}

TEST_F(FileCommands, ABlockedExtensionStopsEveryOperation) {
  write_file(dir / "tool.exe", "MZ");
  write_file(dir / "setup.exe.txt", "");
  const std::pair<std::string, std::string> cases[] = {
      {"__QUILLMAR_FILE_LIST__|" + d() + "/tool.exe", "Blocked file extension: .exe"},
      {"__QUILLMAR_FILE_DELETE__|" + d() + "/tool.exe", "Blocked file extension: .exe"},
      {"__QUILLMAR_FILE_RENAME__|" + d() + "/tool.exe|" + d() + "/tool.txt", "Blocked file extension: .exe"},
      {"__QUILLMAR_FILE_MKDIR__|" + d() + "/new.DLL", "Blocked file extension: .dll"},
      {"__QUILLMAR_FILE_DELETE__|" + d() + "/setup.exe.txt",
       "Blocked file extension in filename: setup.exe.txt (found .exe)"},
  };
  for (const auto& [command, message] : cases) EXPECT_EQ(run(command).message, message) << command;
  EXPECT_EQ(read_file(dir / "tool.exe"), "MZ");
  EXPECT_TRUE(fs::exists(dir / "setup.exe.txt"));
  EXPECT_FALSE(fs::exists(dir / "new.DLL"));
}

// The use half of every operation, with a link already planted where the check saw a
// directory: each fails with the system's error and nothing beyond the link changes.
TEST(Handles, ALinkInAnyComponentIsNeverFollowed) {
  TempDir dir;
  write_file(dir / "outside" / "f", "keep");
  fs::create_directories(dir / "tree");
  fs::create_symlink(dir / "outside", dir / "tree" / "swapped");
  const fs::path base = fs::canonical(dir.path());

  auto place = handles::place_of(base / "tree" / "swapped" / "f");
  ASSERT_FALSE(place);
  EXPECT_EQ(place.error().message(), "Not a directory (os error 20)");

  auto made = handles::create_directories(base / "tree" / "swapped" / "new");
  ASSERT_FALSE(made);
  EXPECT_FALSE(fs::exists(dir / "outside" / "new"));

  auto tree = handles::open_directory(base / "tree");
  ASSERT_TRUE(tree);
  auto removed = handles::remove_tree(tree->get(), "swapped");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir / "outside" / "f"), "keep");

  write_file(dir / "tree" / "a", "a");
  write_file(dir / "tree" / "b", "b");
  auto renamed = handles::rename_no_replace(tree->get(), "a", tree->get(), "b");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "File exists (os error 17)");
  EXPECT_EQ(read_file(dir / "tree" / "b"), "b");
}

// A thread keeps swapping a directory of the tree for a link to a look-alike directory outside
// it, while deletes of that directory and of names inside it run. Whatever wins each race,
// nothing outside the tree is ever removed.
TEST(Races, ALinkSwappedInDuringDeletesNeverLeadsOutOfTheTree) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  write_file(outside / "f", "keep");
  write_file(outside / "sub" / "g", "keep");
  fs::create_directories(dir / "tree");
  const std::string v = (dir / "tree" / "v").string();
  const std::string held = (dir / "tree" / "held").string();

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load()) {
      // A real directory at v, shaped like the outside one.
      ::mkdir(v.c_str(), 0755);
      ::close(::open((v + "/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ::mkdir((v + "/sub").c_str(), 0755);
      ::close(::open((v + "/sub/g").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      // Swap it for a link to outside, then back.
      if (::rename(v.c_str(), held.c_str()) == 0) {
        (void)::symlink(outside.c_str(), v.c_str());
        std::this_thread::yield();
        ::unlink(v.c_str());
        (void)::rename(held.c_str(), v.c_str());
      }
    }
  });

  FileTransferExecutor files;
  const std::string deletes[][2] = {{v, "true"}, {v + "/f", ""}, {v + "/sub", "true"}, {v + "/sub/g", ""}, {v, ""}};
  size_t succeeded = 0;
  // On a busy machine the flipper may not have run yet: go on until a delete has met the real
  // directory.
  for (int round = 0; round < 1500 || (succeeded == 0 && round < 200'000); ++round) {
    for (const auto& [path, flag] : deletes) {
      if (files.delete_file_blocking(path, flag == "true").success) ++succeeded;
    }
    ASSERT_EQ(read_file(outside / "f"), "keep") << "round " << round;
    ASSERT_EQ(read_file(outside / "sub" / "g"), "keep") << "round " << round;
  }
  stop = true;
  flipper.join();
  EXPECT_GT(succeeded, 0u);  // the deletes did run against the real directory too
}

// "Permission denied" as the service account would meet it: a child dropped to nobody.
TEST(Privilege, WhatTheAccountMayNotReachFailsWithTheSystemsText) {
  TempDir dir(0755);
  write_file(dir / "locked" / "secret", "s");
  ::chmod((dir / "locked").c_str(), 0700);
  write_file(dir / "ro" / "victim", "v");
  ::chmod((dir / "ro").c_str(), 0755);
  ::chmod((dir / "ro" / "victim").c_str(), 0644);
  write_file(dir / "open" / "closed" / "x", "");
  ::chmod((dir / "open").c_str(), 0755);
  ::chmod((dir / "open" / "closed").c_str(), 0700);
  const std::string d = dir.path().string();

  const std::string out = korvan::testing::run_as_user("nobody", [&] {
    FileTransferExecutor files;
    std::string lines;
    const auto add = [&](const FileOperationResult& r) { lines += r.message + "\n"; };
    add(files.list_files_blocking(d + "/locked", false, 1));
    add(files.list_files_blocking(d + "/locked/secret", false, 1));
    add(files.create_dir_blocking(d + "/ro/new"));
    add(files.delete_file_blocking(d + "/ro/victim", false));
    add(files.rename_path_blocking(d + "/ro/victim", d + "/ro/renamed"));
    add(files.list_files_blocking(d + "/open", true, 5));
    return lines;
  });
  EXPECT_EQ(out, "Cannot read directory " + d + "/locked: Permission denied (os error 13)\n" +
                     "Path does not exist: " + d + "/locked/secret\n" +
                     "Failed to create folder: Permission denied (os error 13)\n" +
                     "Failed to delete file: Permission denied (os error 13)\n" +
                     "Failed to rename: Permission denied (os error 13)\n" +
                     "Found 1 files\n");
  EXPECT_TRUE(fs::exists(dir / "ro" / "victim"));
  EXPECT_FALSE(fs::exists(dir / "ro" / "new"));
}

}  // namespace
}  // namespace korvan::filetransfer::executor

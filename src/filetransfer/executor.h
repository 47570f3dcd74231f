// The file commands of the management server: listing, folder creation, deletion, renaming and
// transfer cancellation, each behind one path gate.
//
//   FileTransferConfig config;                        // the default: 14 blocked extensions
//   config.protected_paths = protected_::for_config(service_config);
//   auto files = std::make_shared<FileTransferExecutor>(std::move(config));
//   FileOperationResult r = co_await files->handle_command("__QUILLMAR_FILE_LIST__|/srv|true|3");
//
// Every path a command names passes validate_path first; a refusal ends the command with its
// text and leaves the file system untouched. The gate reads the file system (status, link
// status, canonical forms, link targets) and hands back the path's resolved form: absolute,
// canonical where it exists, and free of links at the moment of the check. Since no link passes
// the link checks (apart from the platform's own root links), a canonical form that differs from
// the path read component by component means a link was swapped in between the two looks, and
// the path is refused as holding that link.
//
// The work itself never trusts that moment. Each operation reaches the resolved path's parent
// one component at a time with O_NOFOLLOW and then acts relative to that directory handle
// (mkdirat, unlinkat, renameat2, openat), and a recursive delete or listing descends by handle,
// so a component swapped for a symbolic link after the check makes the operation fail with the
// system's error instead of following the link out of the tree. A rename never replaces a name
// that appeared after the check. Texts always show the path as the command gave it.
//
// File contents never travel here; uploads and downloads are the relays of the server link.
//
// Threading: an executor is shared by the tasks of one connection's commands and may serve any
// number of them at once. Its configuration is fixed at construction; the only mutable state is
// the transfer table, behind its async mutex. Copies share both. The async operations run their file-system work
// on the runtime's blocking pool; the *_blocking forms do the same work on the calling thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/runtime.h"
#include "async/sync.h"
#include "base/error.h"
#include "base/json.h"

namespace korvan::filetransfer::executor {

// A system link that the path gate accepts wherever links are refused, when it still points
// where the operating system puts it.
struct RootLink {
  std::string link;    // "/tmp"
  std::string target;  // "/private/tmp"
};

// The system links of macOS: "/tmp", "/var" and "/etc" into "/private".
inline const std::vector<RootLink>& macos_root_links() {
  static const std::vector<RootLink> links{
      {"/tmp", "/private/tmp"}, {"/var", "/private/var"}, {"/etc", "/private/etc"}};
  return links;
}

// The links of a merged-/usr Linux system, read from the file system under `root` ("/" but in
// tests): a row for each of /bin, /sbin, /lib, /lib32, /lib64 and /libx32 that is a link to its
// counterpart under /usr, written either way ("usr/bin" or "/usr/bin"). Names that are real
// folders, missing, or links elsewhere give no row.
std::vector<RootLink> merged_usr_links(const std::filesystem::path& root = "/");

// The system links of the platform this build runs on: macOS's three there; on Linux the
// merged-/usr links this system has, read once.
const std::vector<RootLink>& platform_root_links();

// True when `path` equals (component-wise) the link of a row of `table` and the link there
// reads as the row's target, written as it is or without its leading slashes. A link that
// cannot be read is not one.
bool is_platform_root_symlink(const std::filesystem::path& path,
                              std::span<const RootLink> table = platform_root_links());

// The extensions refused in any name, in the order they are tested.
inline constexpr std::string_view kBlockedExtensions[] = {
    ".exe", ".dll", ".so", ".dylib", ".bat", ".cmd", ".com", ".scr", ".pif", ".msi", ".ps1", ".vbs", ".js", ".jar",
};

struct FileTransferConfig {
  // Empty: any place may be named. Otherwise a resolved path must lie in one of them.
  std::vector<std::filesystem::path> allowed_roots;
  std::vector<std::string> blocked_extensions{std::begin(kBlockedExtensions), std::end(kBlockedExtensions)};
  // The agent's own files and folders (protected_::for_config), in resolved form.
  std::vector<std::filesystem::path> protected_paths;
  // The system links the gate lets through.
  std::vector<RootLink> root_links = platform_root_links();
};

enum class TransferStatus { Pending, InProgress, Completed, Failed, Cancelled };

// One transfer in progress. `cancel_flag` is shared with whoever carries the transfer (copies
// of a WatchedBool share one flag); a cancel sets it.
struct ActiveTransfer {
  async::WatchedBool cancel_flag;
  TransferStatus status = TransferStatus::Pending;
};

// The transfers in progress by id, under `mu` (an async mutex, held for the whole of a cancel).
struct TransferTable {
  async::Mutex mu;
  std::unordered_map<std::string, ActiveTransfer> transfers;
};

// The answer of one file command. `data` is set only by a successful listing.
struct FileOperationResult {
  bool success = false;
  std::string message;
  std::optional<json::Value> data;

  static FileOperationResult ok(std::string message, std::optional<json::Value> data = std::nullopt) {
    return {true, std::move(message), std::move(data)};
  }
  static FileOperationResult failed(std::string message) { return {false, std::move(message), std::nullopt}; }
};

// The refusal texts shared with the dispatch and the tests.
inline constexpr std::string_view kProtectedRefusal =
    "That location holds Korvan's own files, which cannot be read or changed remotely.";

class FileTransferExecutor {
 public:
  explicit FileTransferExecutor(FileTransferConfig config = {});

  const FileTransferConfig& config() const { return *config_; }
  // The transfer table, shared; nothing in the agent registers transfers, tests and a future
  // carrier of transfers do.
  const std::shared_ptr<TransferTable>& active_transfers() const { return active_transfers_; }

  // Parses one whole command text ("__QUILLMAR_FILE_…__|field|…") and carries it out. Never
  // fails otherwise: every problem is a result with success false.
  async::Task<FileOperationResult> handle_command(std::string command);

  // The path gate: the resolved form of `path`, or an error whose message is the refusal text
  // the server is shown ("Symlinks are not allowed: \"/x/ln\"", "Blocked file extension: .exe",
  // "That location holds Korvan's own files, …"). Reads the file system, never changes it.
  Result<std::filesystem::path> validate_path(std::string_view path) const;
  // The link checks of the gate for one path and each of its existing ancestors.
  Status validate_no_symlinks(const std::filesystem::path& path) const;

  // The operations; `path` texts exactly as the command gave them.
  async::Task<FileOperationResult> list_files(std::string path, bool recursive, uint64_t depth);
  async::Task<FileOperationResult> create_dir(std::string path);
  async::Task<FileOperationResult> delete_file(std::string path, bool recursive);
  async::Task<FileOperationResult> rename_path(std::string from, std::string to);
  async::Task<FileOperationResult> cancel_transfer(std::string id);

  // The same operations, synchronously on the calling thread.
  FileOperationResult list_files_blocking(const std::string& path, bool recursive, uint64_t depth) const;
  FileOperationResult create_dir_blocking(const std::string& path) const;
  FileOperationResult delete_file_blocking(const std::string& path, bool recursive) const;
  FileOperationResult rename_path_blocking(const std::string& from, const std::string& to) const;

 private:
  // Shared with the blocking jobs, which may outlive a cancelled command (and the executor).
  std::shared_ptr<const FileTransferConfig> config_;
  std::shared_ptr<TransferTable> active_transfers_;
};

// The fields of a listing's depth: an unsigned decimal with an optional leading "+"; anything
// else (empty, a sign, other characters, too large) gives 1.
uint64_t parse_depth(std::string_view field);

// The media type guessed from a file name's extension ("notes.TXT" -> "text/plain"); none for
// an unknown or missing extension.
std::optional<std::string_view> guess_mime_type(std::string_view file_name);

}  // namespace korvan::filetransfer::executor

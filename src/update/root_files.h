// Safe file access for the root promotion step, which runs as root over directories that the
// unprivileged service account can write to.
//
// Every file is reached relative to an already opened directory, never through a symbolic link
// below a trusted root; files must be regular with a single name, are read under byte caps, and
// are written as new files (a planted link or file at the name is removed first, then the file is
// created exclusively without following links). Directories are reached by walk(), which opens
// one component at a time with O_NOFOLLOW | O_DIRECTORY and keeps the status of each directory
// passed, taken from its own descriptor, for the callers' owner and mode rules.
//
//   auto walked = unix::walk(layout.root, layout.staging);
//   auto* opened = std::get_if<unix::Opened>(&*walked);      // or Missing, or a Refusal
//   auto record = unix::open_file(opened->fd.get(), "pending-update");
//
// The opening, checking, reading and writing operations fail with a release::Refusal ("io",
// "staging-unsafe", "size-mismatch", ...) whose detail names the entry; rename_within, make_dir,
// write_whole and PrivateDir::create give the system's error and leave the wording to callers.
// Descriptors handed out are owned by the caller (an Fd); read_capped consumes its descriptor.
// Everything is synchronous on the calling thread and keeps no state.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "update/release.h"

namespace korvan::update::root::unix {

// The directories of one promotion.
struct RootLayout {
  std::filesystem::path root;     // every path below is walked from here ("/" in the product)
  std::filesystem::path staging;  // the root staging directory
  std::filesystem::path bin_dir;  // the directory of the installed programs
  uid_t owner = 0;                // the user that must own the directories (0 in the product)
};

// One directory passed by walk(): its path (the root joined with the components so far) and
// what fstat said of its own descriptor.
struct Passed {
  std::filesystem::path path;
  struct stat st;
};

struct Opened {
  Fd fd;                      // the target directory
  std::vector<Passed> passed; // from the directory just below the root down to the target
};
struct Missing {};

using Walked = std::variant<Opened, Missing>;

// openat(2) with O_CLOEXEC added. Errors are the system's (OsError); a name holding a NUL byte
// fails with OsError EINVAL without a call.
Result<Fd> openat(int dir_fd, std::string_view name, int flags, mode_t mode = 0);

// Opens `name` read-only, non-blocking, without following a link. Nothing when it does not
// exist; "staging-unsafe" "{name} is a symbolic link"; "io" "opening {name}: {error}".
std::expected<std::optional<Fd>, release::Refusal> open_file(int dir_fd, std::string_view name);

// The size of an open regular file with exactly one name. "io" "inspecting {name}: {error}";
// "staging-unsafe" "{name} is not a regular file" or "{name} has {n} names; a staged file must
// have exactly one". Does not close `fd`.
std::expected<uint64_t, release::Refusal> regular_single(int fd, std::string_view name);

struct StagedFile {
  Fd fd;
  uint64_t size = 0;
};
// open_file, then regular_single (whose refusal closes the descriptor).
std::expected<std::optional<StagedFile>, release::Refusal> open_staged(int dir_fd, std::string_view name);

inline constexpr uint64_t kNoCap = std::numeric_limits<uint64_t>::max();

// Reads `fd` (consumed) to its end or until cap + 1 bytes have arrived, so a caller can tell a
// longer file; kNoCap reads without limit. "io" "reading {name}: {error}".
std::expected<std::string, release::Refusal> read_capped(Fd fd, uint64_t cap, std::string_view name);

// The most bytes kept of a release statement or its signature file (one more shows it is longer).
inline constexpr uint64_t kSmallFileCap = 16384;
// open_file, regular_single, read_capped with kSmallFileCap. Nothing when the file is absent.
std::expected<std::optional<std::string>, release::Refusal> read_small(int dir_fd, std::string_view name);

// The bytes of a staged file that match `entry`: "io" "{name} is not in the staging directory";
// the refusals of open_file and regular_single; "size-mismatch" "{name} is {size} bytes on disk,
// the statement says {expected}" before a byte is read; then check_bytes on what was read (a file
// that grew since gives cap + 1 bytes, which it refuses).
std::expected<std::string, release::Refusal> read_verified(int dir_fd, std::string_view name,
                                                           const release::FileSpec& entry);

// Writes `bytes` as a new file `name` in the directory: anything at the name is unlinked first,
// the file is created with O_EXCL | O_NOFOLLOW and `create_mode`, written, given `final_mode`
// through its descriptor and synced. On a failure the file is removed again and the refusal is
// "io" "writing {name}: {error}".
std::expected<void, release::Refusal> write_new(int dir_fd, std::string_view name, std::string_view bytes,
                                                mode_t create_mode, mode_t final_mode);

// renameat(2) within one directory. The system's error (EINVAL for a name with a NUL byte).
Status rename_within(int dir_fd, std::string_view from, std::string_view to);
// linkat(2) within one directory: `to` becomes a second name of the entry `from` (a link itself,
// never what it points at). The system's error (EINVAL for a name with a NUL byte).
Status link_within(int dir_fd, std::string_view from, std::string_view to);

// Walks from `root` (opened normally: it is trusted) down to `target` one component at a time.
// Missing when the root or a component does not exist. Refusals, all "staging-unsafe":
// "{target} is not under {root}", "{target} is not a plain path below {root}",
// "{target} is {root} itself", "{root}: {error}", and "{path} is not a directory",
// "{path} is a symbolic link", "{path} could not be opened: {error}", "{path}: {error}" (fstat).
// Owner and mode rules are the callers'.
std::expected<Walked, release::Refusal> walk(const std::filesystem::path& root, const std::filesystem::path& target);

// The binary directory of `layout`, every directory on the way from the root (and itself) owned
// by `layout.owner` and writable by neither group nor others. Refusals: "io" "{bin_dir} does not
// exist"; walk's refusals; "staging-unsafe" "{path} belongs to uid {uid}, not {owner}" or
// "{path} can be written by its group or by others (mode {mode})".
std::expected<Fd, release::Refusal> open_bin_dir(const RootLayout& layout);

// The owner rule's wording of a directory's mode: the low 12 permission bits in octal.
std::string mode_text(mode_t mode);

// Creates the one directory `path` (not its parents) with 0777 before the umask, then gives it
// mode 0750 (links followed). The system's error.
Status make_dir(const std::filesystem::path& path);

// Path-based whole-file write for the rehearsal's private directory only: "{path}.part" created
// or truncated (links followed, 0666 before the umask), written, given `mode`, synced, closed and
// renamed to `path`. The system's error; a ".part" left by a failure stays.
Status write_whole(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// A private temporary directory ("{TMPDIR or /tmp}/korvan-rehearsal-XXXXXX", mode 0700) that is
// removed with everything in it when the value is dropped (errors ignored). Move-only.
class PrivateDir {
 public:
  static Result<PrivateDir> create();
  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();
  std::filesystem::path path_;
};

}  // namespace korvan::update::root::unix

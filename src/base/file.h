// The agent's one way to read, write and replace whole files.
//
// Reading takes only a regular file and never more than the caller's cap: a FIFO, a device or a
// directory is refused without blocking on it, and a file that holds more than the cap (even one
// that grows while it is read) is refused rather than read without end. Links are refused unless
// the caller asks to follow them, which only files an administrator names need (a CA bundle
// under /etc/ssl may well be a link).
//
// Replacing never leaves a half-written target: the bytes go to a temporary file beside it,
// created with the final mode, written, synced and renamed over the target, and the directory is
// synced so the rename survives a crash.
//
//   auto text = files::read(path, files::kMaxSettingsFile);
//   if (!text && !files::is_not_found(text.error())) return fail(...context("could not read ..."));
//
//   KORVAN_TRY_STATUS(files::replace(target, bytes, {.temp = tmp, .mode = 0600}));
//
// Every function is synchronous and keeps no state; errors are the system's (an OsError value,
// found with find<OsError>()) or one of the refusals below, without a context phrase of their
// own unless stated.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace korvan::files {

// Caps for whole-file reads. Settings, tokens, keys, identity and policy records are a few
// kilobytes; a certificate bundle (the system's trusted roots among them) a few hundred.
inline constexpr size_t kMaxSettingsFile = size_t{1} << 20;
inline constexpr size_t kMaxCertificateBundle = size_t{16} << 20;

enum class Links { refuse, follow };

// The refusal of a file that is neither regular nor a directory (a FIFO, socket or device). A
// directory is refused with the system's own "Is a directory" (EISDIR); a link that is not
// followed with its "Too many levels of symbolic links" (ELOOP).
struct NotRegular {
  mode_t type;  // the S_IFMT bits found
};
// The refusal of a file holding more than the cap: "it is larger than {limit} bytes".
struct TooLarge {
  size_t limit;
};

// A regular file opened for reading, and what fstat said of it when it was opened.
struct Opened {
  Fd fd;
  struct stat st;
};

// Opens `path` read-only without blocking, following a link at its last component only when
// `links` says so, and checks through the descriptor that it is a regular file. `dir_fd`, when
// given, is the directory a relative `path` is taken from (a descriptor the caller opened
// without following links, for example). The descriptor is non-blocking and close-on-exec.
Result<Opened> open_regular(const std::filesystem::path& path, Links links = Links::refuse, int dir_fd = AT_FDCWD);

// Reads `fd` from its current offset to the end; refuses with TooLarge once more than
// `max_bytes` arrive. EINTR is retried.
Result<std::string> read_all(int fd, size_t max_bytes);

// The rest of a file open_regular() opened: a refusal when its size already exceeds the cap (no
// byte is read then), else read_all.
Result<std::string> read_opened(const Opened& file, size_t max_bytes);

// The whole regular file at `path`, at most `max_bytes` of it: open_regular, then read_opened.
Result<std::string> read(const std::filesystem::path& path, size_t max_bytes, Links links = Links::refuse);

// Writes every byte of `bytes` to `fd`, through interrupted and short writes.
Status write_all(int fd, std::string_view bytes);

// The context phrases of replace()'s failed steps. An empty phrase stands for the default given.
struct ReplacePhrases {
  std::string create;    // opening the target's directory, clearing and creating the temporary
                         // file: "creating {temp}"
  std::string write;     // writing, syncing and closing it: "writing {temp}"
  std::string mode;      // setting its mode: "setting the mode of {temp}"
  std::string rename;    // renaming it over the target: "moving {target} into place"
  std::string sync_dir;  // syncing the directory after the rename, when the target is already
                         // replaced: "syncing the directory of {target}"
};

struct ReplaceOptions {
  // The temporary file; it must lie in the target's directory. A non-directory left at this
  // name (an earlier failed write, or a FIFO or link planted there) is removed first; the file
  // is then created exclusively, without following a link.
  std::filesystem::path temp;
  // The mode the file is created with. With `exact_mode` it is also set through the descriptor,
  // so the umask cannot narrow it; without, the umask applies as to any new file.
  mode_t mode = 0600;
  bool exact_mode = true;
  // The target's directory when the caller already holds it open (opened without following
  // links, say); otherwise the parent of the target's path is opened.
  int dir_fd = -1;
  // Runs on the written temporary file before the rename (to give it to another owner, say);
  // its error is returned as it is, and stops the replacement.
  std::function<Status(int fd)> before_rename;
  // The phrases put over the system error of a failed step.
  ReplacePhrases phrases;
  // By default a failure leaves the temporary file for the next replacement to remove (it can
  // show what was being written); this removes it at once instead.
  bool remove_temp_on_failure = false;
};

// Replaces `target` with `bytes` through the temporary file, so the target holds either the old
// or the new bytes whatever happens. Each failure carries the failed step's phrase over the
// system error.
Status replace(const std::filesystem::path& target, std::string_view bytes, const ReplaceOptions& options);

// A folder of this process's user, held open: made when missing (with `mode`; missing parents
// with 0755), then opened without following a link at its last component and checked through
// the descriptor, so that root never works in a folder another account can steer. Files are then
// made relative to the handle (openat, mkdirat, or a socket bound through
// "/proc/self/fd/{fd}/{name}"). An existing folder writable by group or others is refused, or,
// with `set_mode`, given `mode` (it is the caller's own). Refusals, as the error's text under
// which the system error rides where there is one: "{path} is a link", "{path} is not a folder",
// "{path} belongs to uid {n}, not to uid {euid}", "{path} is writable by other users"; "making
// {path}" and "opening {path}" over the system's errors.
Result<Fd> open_own_dir(const std::filesystem::path& path, mode_t mode, bool set_mode);

// True when `e` is the system's "no such file or directory".
bool is_not_found(const Error& e);

// True when `e` refuses a file for its type: a directory or a NotRegular.
bool is_not_regular(const Error& e);

}  // namespace korvan::files

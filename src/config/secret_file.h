// The one writer of credential files (the agent identity, this computer's key and
// certificate, the server roots, the policy seal), and two companions for files and
// directories that already exist.
//
// write_secret never lets another account read a credential, not even for a moment, and never
// leaves a half-written target: the parent directory is closed to group and others before the
// first byte is written, the bytes go to a temporary file beside the target (its extension
// replaced by "tmp": identity.json is written as identity.tmp), the temporary file gets mode 0600
// whatever the umask, and one rename puts it in place; the file and the directory are synced so
// the new contents survive a crash (files::replace).
//
// When the process runs as root and the target's directory belongs to another account (a
// root-run tool such as `--reset` under sudo writing into the service account's data directory),
// the temporary file is given that account's user and group before the rename, so the service
// can still read what root wrote.
//
// Synchronous, no locks; callers write each credential file from one place at a time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace korvan::config::secret_file {

// Replaces `target` with `contents`. Errors carry the step's phrase as the outermost message and
// the system error as the cause: "failed to create {parent}", "failed to read permissions of
// {parent}", "failed to restrict {parent}", "failed to write {tmp}", "failed to restrict
// permissions on {tmp}", "failed to give {tmp} to the owner of {parent}", "failed to move
// {target} into place", "failed to sync {parent}" (the target is replaced by then). A failure
// after the temporary file was created leaves it behind; the next write of the same target
// removes it first.
Status write_secret(const std::filesystem::path& target, std::string_view contents);

// The temporary name write_secret uses for `target`.
std::filesystem::path temporary_name(const std::filesystem::path& target);

// Narrows an existing file to mode 0600 when group or others hold any bit, logging INFO
// "Tightened permissions on {} from {} to 600; it holds a credential" (or a WARN when that fails).
// The file is opened without following a link and without blocking, and changed through that
// descriptor only when it is a regular file: a link planted at the name (to a system file, say)
// is never followed, so a root tool working in the service account's directory cannot be turned
// against another file. A missing file, a link, a FIFO or a directory is left alone silently.
// Never fails.
void tighten_existing(const std::filesystem::path& file);

// tighten_existing on a file already open as `fd` (with what fstat said of it as `st`); `shown`
// names it in the log lines.
void tighten_open(int fd, const struct stat& st, const std::filesystem::path& shown);

// Reads an existing credential file whole: opened as tighten_existing opens it (no link
// followed, no blocking), narrowed to 0600 through the descriptor, then read within
// `max_bytes`. The errors are those of files::open_regular and files::read_opened.
Result<std::string> read_tightened(const std::filesystem::path& file, size_t max_bytes);

// Clears group's and others' bits of an existing directory (through a descriptor, so the
// directory examined is the one changed); problems are logged at WARN as "Could not restrict
// {}: {}". Never creates the directory; never fails.
void restrict_new_dir(const std::filesystem::path& dir);

}  // namespace korvan::config::secret_file

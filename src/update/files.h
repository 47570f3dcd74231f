// The file operations every file of the self-update code goes through: a bounded read, a capped
// read that refuses an oversized file, and a whole-file replacement through a temporary sibling
// ("{name}.part") that is synced and then renamed into place.
//
//   auto bytes = files::read_capped(dir / "update-staged", 4096);
//   if (!bytes && files::is_not_found(bytes.error())) ...   // korvan::files::is_not_found
//   KORVAN_TRY_STATUS(files::write_replacing(dir / "update-memory.json", text, 0600));
//
// Errors are the system's own (an OsError, no phrase added) except read_capped's one refusal;
// callers add their context. Reads take only a regular file (a link is followed), so a FIFO or
// a device planted where a record belongs is refused without blocking on it. Nothing keeps
// state: two writers of one target at once share one temporary name, so callers serialise them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvan::update::files {

// The refusal of read_capped: "{path} is larger than {cap} bytes".
struct TooLarge {
  size_t cap;
};

// The first bytes of the file at `path`: at most limit + 1 of them, so that a caller can tell a
// file of exactly `limit` bytes from a longer one (SIZE_MAX reads to the end).
Result<std::string> read_up_to(const std::filesystem::path& path, size_t limit);

// The whole file when it holds at most `cap` bytes; else TooLarge.
Result<std::string> read_capped(const std::filesystem::path& path, size_t cap);

// `path` with ".part" appended to its last component; ".part" alone when it has none.
std::filesystem::path part_path(const std::filesystem::path& path);

// Replaces `path` with `bytes` of permission `mode` (set exactly, whatever the umask): missing
// parent directories are created, the bytes go to part_path(path), created exclusively (a
// left-over of an interrupted write is removed first), written, synced and renamed over `path`.
// After a failure the target is unchanged and no temporary file is left.
Status write_replacing(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace korvan::update::files

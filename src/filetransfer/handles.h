// File-system work done relative to directory handles, so that nothing a command changes can be
// redirected by a symbolic link planted after its path was checked.
//
// A path is reached from "/" one component at a time, each opened with O_NOFOLLOW: a component
// that is (or has just become) a link fails with the system's ENOTDIR or ELOOP instead of being
// followed. Intermediate directories are opened with O_PATH, which needs search permission only,
// as an ordinary path lookup does.
//
//   KORVAN_TRY(handles::Place place, handles::place_of(resolved));
//   if (::unlinkat(place.dir.get(), place.name.c_str(), 0) != 0) return fail(os_error(errno));
//
// Errors are the system's (os_error). Every function is synchronous and stateless.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace korvan::filetransfer::handles {

// The directory at the absolute path `dir`, as an O_PATH handle.
Result<Fd> open_directory(const std::filesystem::path& dir);

// Where the entry at the absolute path `path` sits: its parent directory's handle and its
// name. The root has no name (empty) and is its own parent.
struct Place {
  Fd dir;
  std::string name;
};
Result<Place> place_of(const std::filesystem::path& path);

// Creates the directory at the absolute path `path` and every missing directory above it
// (mode 0777 less the umask), each made and then entered by handle. A directory that is already
// there at the end counts as made; anything else there fails with EEXIST.
Status create_directories(const std::filesystem::path& path);

// Removes the directory `name` in `dir` and everything below it, never following a link: a link
// inside is removed itself, and a `name` that is not a directory (a link swapped in included)
// fails with the system's error without anything being removed. Stops at the first failure,
// leaving what it has not reached. Entries that vanish meanwhile are passed over.
Status remove_tree(int dir, const std::string& name);

// Renames `from` in `from_dir` to `to` in `to_dir`, failing with EEXIST rather than replacing
// anything at `to` (where the file system cannot promise that, a plain rename).
Status rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

}  // namespace korvan::filetransfer::handles

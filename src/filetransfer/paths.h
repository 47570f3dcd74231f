// Path texts taken apart the way the file commands read them: a path is an optional root ("/")
// or leading "." followed by names; repeated and trailing slashes and inner "." components
// carry no meaning, while ".." is kept as a component of its own. These helpers never touch
// the file system apart from exists().
//
//   auto c = paths::components("/srv//data/./f.txt/");   // {"/", "srv", "data", "f.txt"}
//   paths::file_name(c);                                  // "f.txt"
//   paths::join(*paths::parent(c));                       // "/srv/data"
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::filetransfer::paths {

using Components = std::vector<std::string>;

Components components(std::string_view path);
// The text of `c`: "/" for the root alone, "" for nothing.
std::string join(std::span<const std::string> c);
// The last component when it is a name (not the root, ".", or "..").
std::optional<std::string> file_name(const Components& c);
// `c` without its last component; none for the root alone and for nothing. The parent of a
// bare name is empty.
std::optional<Components> parent(const Components& c);
// Whether `a` begins with every component of `prefix`.
bool starts_with(const Components& a, const Components& prefix);

// True when the status of `path` (links followed) can be read.
bool exists(const std::string& path);

}  // namespace korvan::filetransfer::paths

// The path gate of the file commands.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/text.h"
#include "filetransfer/executor.h"
#include "filetransfer/paths.h"
#include "filetransfer/protected.h"

namespace korvan::filetransfer::executor {

namespace fs = std::filesystem;

namespace {


Error refusal(std::string text) { return Error(std::move(text)); }

// realpath(3): the path with every link resolved, absolute, without "." or "..". The errno of
// a failure is kept for the one refusal that shows it.
Result<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> out(::realpath(path.c_str(), nullptr), &::free);
  if (!out) return fail(os_error(errno));
  return std::string(out.get());
}

// The form `c` has when no component is a link: absolute (a relative path taken from the working
// directory), with a platform root link at its start replaced by that link's target.
std::optional<paths::Components> lexical_form(const paths::Components& c, std::span<const RootLink> root_links) {
  paths::Components out;
  auto rest = c.begin();
  if (c.empty() || c.front() != "/") {
    std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
    if (!cwd) return std::nullopt;
    out = paths::components(cwd.get());
    if (!c.empty() && c.front() == ".") ++rest;
  }
  out.insert(out.end(), rest, c.end());
  for (const RootLink& row : root_links) {
    const paths::Components link = paths::components(row.link);
    if (!paths::starts_with(out, link) || !is_platform_root_symlink(paths::join(link), root_links)) continue;
    paths::Components replaced = paths::components(row.target);
    replaced.insert(replaced.end(), out.begin() + static_cast<std::ptrdiff_t>(link.size()), out.end());
    return replaced;
  }
  return out;
}

fs::path joined(const std::string& base, std::span<const std::string> names) {
  fs::path out(base);
  for (const std::string& name : names) out /= name;
  return out;
}

// One link check: `not_allowed` names the refusal when `path` itself is a link.
Status check_link(const std::string& path, std::string_view not_allowed, std::span<const RootLink> root_links) {
  if (!paths::exists(path)) return {};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(refusal("Failed to get symlink metadata for " + text::debug_quoted(path)));
  if (S_ISLNK(st.st_mode) && !is_platform_root_symlink(path, root_links)) {
    return fail(refusal(fmt::format("{}: {}", not_allowed, text::debug_quoted(path))));
  }
  return {};
}

}  // namespace

bool is_platform_root_symlink(const fs::path& path, std::span<const RootLink> table) {
  const paths::Components mine = paths::components(path.native());
  for (const RootLink& row : table) {
    if (paths::components(row.link) != mine) continue;
    std::error_code ec;
    // The link itself, not what a trailing slash would make of it.
    const fs::path target = fs::read_symlink(paths::join(mine), ec);
    if (ec) return false;
    const paths::Components theirs = paths::components(target.native());
    const paths::Components as_written = paths::components(row.target);
    std::string_view bare = row.target;
    while (bare.starts_with('/')) bare.remove_prefix(1);
    return theirs == as_written || theirs == paths::components(bare);
  }
  return false;
}

std::vector<RootLink> merged_usr_links(const fs::path& root) {
  std::vector<RootLink> out;
  for (const char* name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    RootLink row{(root / name).string(), (root / "usr" / name).string()};
    if (is_platform_root_symlink(row.link, std::span(&row, 1))) out.push_back(std::move(row));
  }
  return out;
}

const std::vector<RootLink>& platform_root_links() {
#ifdef __APPLE__
  return macos_root_links();
#else
  static const std::vector<RootLink> links = merged_usr_links();
  return links;
#endif
}

Status FileTransferExecutor::validate_no_symlinks(const fs::path& path) const {
  const std::string& text = path.native();
  KORVAN_TRY_STATUS(check_link(text, "Symlinks are not allowed", config_->root_links));
  std::optional<paths::Components> ancestor = paths::parent(paths::components(text));
  while (ancestor && !ancestor->empty()) {
    KORVAN_TRY_STATUS(check_link(paths::join(*ancestor), "Symlink in path ancestry", config_->root_links));
    ancestor = paths::parent(*ancestor);
  }
  return {};
}

Result<fs::path> FileTransferExecutor::validate_path(std::string_view path_text) const {
  const std::string path(path_text);
  const std::string shown = text::lossy_utf8(path);
  if (path.find('\0') != std::string::npos) return fail(refusal("Null byte in path: " + shown));
  const paths::Components parts = paths::components(path);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    return fail(refusal("Path traversal detected (..): " + shown));
  }
  if (path.find("..") != std::string::npos) return fail(refusal("Path traversal pattern detected: " + shown));

  KORVAN_TRY_STATUS(validate_no_symlinks(path));

  const std::optional<std::string> name = paths::file_name(parts);
  if (name) {
    const std::string lower = text::ascii_lower(text::lossy_utf8(*name));
    for (const std::string& configured : config_->blocked_extensions) {
      const std::string extension = text::ascii_lower(configured);
      if (lower.ends_with(extension)) return fail(refusal("Blocked file extension: " + configured));
      if (lower.find(extension + ".") != std::string::npos) {
        return fail(refusal(fmt::format("Blocked file extension in filename: {} (found {})", lower, extension)));
      }
    }
  }

  fs::path resolved;
  // A link swapped into the path after the link checks would be followed by realpath; since no
  // link passed those checks, the canonical form must read as the path itself, or the path has
  // changed under the check and is refused as the link it now holds.
  const auto same_as_checked = [&](const std::string& canonical_form, const paths::Components& checked) {
    const auto expected = lexical_form(checked, config_->root_links);
    return expected && paths::components(canonical_form) == *expected;
  };

  if (paths::exists(path)) {
    auto c = canonical(path);
    if (!c) return fail(refusal("Failed to canonicalize path: " + text::debug_quoted(path)));
    if (!same_as_checked(*c, parts)) return fail(refusal("Symlinks are not allowed: " + text::debug_quoted(path)));
    resolved = std::move(*c);
  } else {
    if (!name) return fail(refusal("Invalid path: no filename"));
    if (name->find_first_of("/\\") != std::string::npos) {
      return fail(refusal("Invalid filename contains path separators: " + text::lossy_utf8(*name)));
    }
    if (name->find("..") != std::string::npos) {
      return fail(refusal("Invalid filename contains path traversal: " + text::lossy_utf8(*name)));
    }
    const std::optional<paths::Components> parent = paths::parent(parts);
    if (!parent) return fail(refusal("Invalid path: no parent directory"));
    const std::string parent_text = paths::join(*parent);
    if (paths::exists(parent_text)) {
      KORVAN_TRY_STATUS(validate_no_symlinks(parent_text));
      auto c = canonical(parent_text);
      if (!c) return fail(refusal("Failed to canonicalize parent: " + text::debug_quoted(parent_text)));
      if (!same_as_checked(*c, *parent)) return fail(refusal("Symlink in path ancestry: " + text::debug_quoted(parent_text)));
      resolved = fs::path(*c) / *name;
    } else if (parent->empty()) {
      return fail(refusal("Relative paths without parent are not allowed: " + text::debug_quoted(path)));
    } else {
      paths::Components ancestor = *parent;
      while (!paths::exists(paths::join(ancestor))) {
        std::optional<paths::Components> up = paths::parent(ancestor);
        if (!up || up->empty()) return fail(refusal("No existing ancestor directory found for: " + text::debug_quoted(path)));
        ancestor = std::move(*up);
      }
      const std::string ancestor_text = paths::join(ancestor);
      KORVAN_TRY_STATUS(validate_no_symlinks(ancestor_text));
      auto c = canonical(ancestor_text);
      if (!c) return fail(refusal(c.error().message()));
      if (!same_as_checked(*c, ancestor)) return fail(refusal("Symlink in path ancestry: " + text::debug_quoted(ancestor_text)));
      resolved = joined(*c, std::span(parts).subspan(ancestor.size()));
    }
  }

  if (protected_::is_protected(resolved, config_->protected_paths)) return fail(refusal(std::string(kProtectedRefusal)));

  if (!config_->allowed_roots.empty()) {
    const paths::Components mine = paths::components(resolved.native());
    const bool inside = std::any_of(config_->allowed_roots.begin(), config_->allowed_roots.end(), [&](const fs::path& root) {
      std::string form = root.native();
      if (paths::exists(form)) {
        auto c = canonical(form);
        if (!c) return false;
        form = std::move(*c);
      }
      return paths::starts_with(mine, paths::components(form));
    });
    if (!inside) return fail(refusal("Path not in allowed list: " + text::debug_quoted(path)));
  }
  return resolved;
}

}  // namespace korvan::filetransfer::executor

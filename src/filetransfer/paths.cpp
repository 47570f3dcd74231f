#include "filetransfer/paths.h"

#include <sys/stat.h>

#include <algorithm>

namespace korvan::filetransfer::paths {

Components components(std::string_view path) {
  Components out;
  size_t i = 0;
  if (path.starts_with('/')) {
    out.emplace_back("/");
    i = 1;
  }
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    // Only a relative path's very first "." means anything ("./x" is not "x" to a parent walk).
    if (!part.empty() && (part != "." || out.empty())) out.emplace_back(part);
    i = end + 1;
  }
  return out;
}

std::string join(std::span<const std::string> c) {
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) {
    if (i > 0 && !(i == 1 && c[0] == "/")) out += '/';
    out += c[i];
  }
  return out;
}

std::optional<std::string> file_name(const Components& c) {
  if (c.empty()) return std::nullopt;
  const std::string& last = c.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<Components> parent(const Components& c) {
  if (c.empty() || (c.size() == 1 && c[0] == "/")) return std::nullopt;
  return Components(c.begin(), c.end() - 1);
}

bool starts_with(const Components& a, const Components& prefix) {
  return prefix.size() <= a.size() && std::equal(prefix.begin(), prefix.end(), a.begin());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace korvan::filetransfer::paths

#include "filetransfer/protected.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "layout/layout.h"

namespace korvan::filetransfer::protected_ {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_form(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

bool begins_with(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

bool has_dot_dot(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& c) { return c == ".."; });
}

// Adds the installation that `executable` belongs to.
void add_installation(const fs::path& executable, std::vector<fs::path>& out) {
  const fs::path parent = executable.parent_path();
  if (parent.empty() || parent == executable) {
    out.push_back(executable);
    return;
  }
  const std::string parent_name = text::ascii_lower(parent.filename().string());
  if (parent_name.find("quillmar") != std::string::npos || parent_name.find("korvan") != std::string::npos) {
    out.push_back(parent);
    return;
  }
  out.push_back(executable);
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = text::ascii_lower(it->path().filename().string());
    if (name.starts_with("quillmar") || name.starts_with("korvan")) out.push_back(it->path());
  }
}

}  // namespace

fs::path resolve(const fs::path& path) {
  if (auto c = canonical_form(path)) return *c;
  std::vector<fs::path> tail;
  fs::path current = path;
  for (;;) {
    if (current.has_filename()) tail.push_back(current.filename());
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return path;
    current = std::move(parent);
    if (auto c = canonical_form(current)) {
      fs::path out = *c;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out;
    }
  }
}

std::vector<std::string> parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& c : path.relative_path()) {
    const std::string name = c.string();
    if (name.empty() || name == ".") continue;
    out.push_back(text::lossy_utf8(name));
  }
  return out;
}

bool is_protected(const fs::path& path, const std::vector<fs::path>& locations) {
  if (has_dot_dot(path)) return true;
  const auto mine = parts(resolve(path));
  return std::any_of(locations.begin(), locations.end(), [&](const fs::path& location) {
    const auto theirs = parts(location);
    return !theirs.empty() && begins_with(mine, theirs);
  });
}

bool touches_protected(const fs::path& path, const std::vector<fs::path>& locations) {
  if (has_dot_dot(path)) return true;
  const auto mine = parts(resolve(path));
  return std::any_of(locations.begin(), locations.end(), [&](const fs::path& location) {
    const auto theirs = parts(location);
    return (!theirs.empty() && begins_with(mine, theirs)) || begins_with(theirs, mine);
  });
}

std::vector<fs::path> for_config(const config::Config& config, const std::optional<fs::path>& executable) {
  std::vector<fs::path> out;
  out.push_back(config.data_dir);
  for (const auto& file : {config.tls.ca_cert, config.tls.cert, config.tls.key}) {
    if (file) out.push_back(*file);
  }
  if (config.pairing_token_file) out.push_back(*config.pairing_token_file);
  for (const char* file : kSettingsFiles) out.emplace_back(file);
  // The runtime directory of the local sockets: a socket removed there is never bound again
  // while the service runs.
  out.push_back(layout::Layout::current().runtime_dir());
  if (const char* dir = std::getenv("QUILLMAR_RUNTIME_DIR"); dir != nullptr && *dir != '\0') out.emplace_back(dir);
  if (executable) add_installation(*executable, out);

  for (auto& entry : out) entry = resolve(entry);
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
            out.end());
  return out;
}

std::vector<fs::path> for_config(const config::Config& config) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return for_config(config, std::nullopt);
  return for_config(config, self);
}

}  // namespace korvan::filetransfer::protected_

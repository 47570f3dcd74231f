#include "filetransfer/refusals.h"

#include "filetransfer/protected.h"

namespace korvan::filetransfer {

std::optional<std::string> files_refusal(const policy::PolicyHandle& policy) {
  if (!policy) return std::nullopt;
  const policy::HostPolicy settings = policy->read();
  if (settings.allows(policy::Feature::FileAccess)) return std::nullopt;
  return settings.refusal(policy::Feature::FileAccess);
}

std::optional<std::string> protected_refusal(std::string_view command,
                                             const std::vector<std::filesystem::path>& protected_paths) {
  std::string_view rest;
  bool relay = false;
  // Upload and download take all the text after the transfer id as their path, further "|"
  // included; the vault backup's path ends at the next "|", where its key begins. The check
  // must look at exactly the path the relay will open.
  bool path_ends_at_bar = false;
  for (auto [marker, ends_at_bar] : {std::pair{std::string_view("__QUILLMAR_FILE_RELAY_UPLOAD__"), false},
                                     std::pair{std::string_view("__QUILLMAR_FILE_RELAY_DOWNLOAD__"), false},
                                     std::pair{std::string_view("__QUILLMAR_VAULT_BACKUP__"), true}}) {
    if (command.starts_with(marker)) {
      rest = command.substr(marker.size());
      relay = true;
      path_ends_at_bar = ends_at_bar;
      break;
    }
  }
  if (!relay) return std::nullopt;
  while (rest.starts_with('|')) rest.remove_prefix(1);
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(bar + 1);
  if (path_ends_at_bar) path = path.substr(0, path.find('|'));
  if (path.empty()) return std::nullopt;
  const std::filesystem::path p{std::string(path)};
  for (const auto& component : p) {
    if (component.native() == "..") return std::string("Paths containing \"..\" are not accepted.");
  }
  if (protected_::touches_protected(p, protected_paths)) {
    return std::string("That location holds Korvan's own files, which cannot be read or changed remotely.");
  }
  return std::nullopt;
}

}  // namespace korvan::filetransfer

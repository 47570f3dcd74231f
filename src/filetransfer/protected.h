// The agent's own files and folders, which no remote file operation may read or change: the
// protected-location list, built once at service start-up, and the tests of a path against it.
//
//   auto locations = filetransfer::protected_::for_config(config);   // once, at start-up
//   if (filetransfer::protected_::touches_protected(path, locations)) refuse();
//
// ("protected" is a C++ keyword, hence the trailing underscore of the namespace.)
// Everything here reads the file system (canonical forms, directory listings) but never
// changes it, and never fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace korvan::filetransfer::protected_ {

// The settings files of both layouts, protected whether or not they exist.
inline constexpr const char* kSettingsFiles[] = {
    "/etc/korvan/agent.env",    "/etc/korvan/agent.conf", "/Library/Application Support/Quillmar/agent.conf",
    "/etc/quillmar/agent.env", "/etc/quillmar/agent.conf",
};

// The list for `config`: the data directory, the configured CA, shared certificate and key
// files, the pairing-token file, the settings files, the runtime directory of the local sockets
// (the layout's, and QUILLMAR_RUNTIME_DIR when set), and the installation found from
// `executable` (none: nothing for it). Each entry resolved, sorted component by component,
// without duplicates.
std::vector<std::filesystem::path> for_config(const config::Config& config,
                                              const std::optional<std::filesystem::path>& executable);
// The same for the running executable (/proc/self/exe).
std::vector<std::filesystem::path> for_config(const config::Config& config);

// The canonical form of `path`; for a path that does not exist, the canonical form of its
// nearest existing ancestor with the missing components appended; `path` as given when no
// ancestor has a canonical form.
std::filesystem::path resolve(const std::filesystem::path& path);

// The comparison form: one text per component (invalid UTF-8 replaced), without the root and
// without "." components; ".." kept as "..".
std::vector<std::string> parts(const std::filesystem::path& path);

// True when `path` has a ".." component, or lies at or inside a protected location.
bool is_protected(const std::filesystem::path& path, const std::vector<std::filesystem::path>& locations);
// As is_protected, and also true when `path` contains a protected location (lies above it).
bool touches_protected(const std::filesystem::path& path, const std::vector<std::filesystem::path>& locations);

}  // namespace korvan::filetransfer::protected_

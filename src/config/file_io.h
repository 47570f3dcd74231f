// Whole-file reading for the configuration modules.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace korvan::config {

// The whole file as bytes. The error is the system's (an OsError value: find<OsError>() tells
// "not found" from other failures), without a context phrase of its own.
Result<std::string> read_file(const std::filesystem::path& path);

// True when `e` is the system's "no such file or directory".
bool is_not_found(const Error& e);

}  // namespace korvan::config

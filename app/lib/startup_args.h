// The program's command line: `--version` alone, nothing, or `--data-dir` and an absolute path.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/app_error.h"

namespace varnwick::app {

// The arguments after the program path, as the operating system passed them.
using Arguments = std::span<const std::string>;

// True when the only argument is exactly "--version".
bool is_version_request(Arguments args);

// The data directory the arguments name: none without arguments, otherwise the value of
// `--data-dir` exactly as given (never canonicalized or tested here). A refusal is the message
// of the start-up error: "Unknown argument", "Missing --data-dir value",
// "--data-dir requires an absolute path" or "Unexpected argument".
std::expected<std::optional<std::string>, std::string_view> read_data_dir_argument(
    Arguments args, bool (*is_absolute)(std::string_view));

// This system's absolute paths: those that start with "/".
bool is_absolute_path(std::string_view path);
// The Windows rule for the same command line is is_absolute_windows_path (windows_rules.h).

// The executable's folder joined with "VarnwickData"; "STORAGE_UNAVAILABLE" /
// "errors.storage" when the executable path has no parent folder.
Result<std::string> default_data_directory(std::string_view executable_path);

}  // namespace varnwick::app

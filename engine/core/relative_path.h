// The syntax rules of relative game paths, the form in which archives, journals, mappings and
// plans name files inside an installation. Pure text checks: they keep Windows peers safe, so
// they hold unchanged on every host.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"

namespace varnwick {

// Accepts a relative game path: 1 to 4096 bytes of UTF-8, at most 64 components separated by
// "/", no backslash, inside "WTF" or "Interface/AddOns", and every component a name that
// Windows can store without surprise (no "." or "..", no trailing dot or space, no control or
// reserved character, no device name, at most 255 UTF-16 code units). Any failure is
// "INVALID_ARCHIVE" / "export.invalidArchive" without context.
Result<void> validate_relative_path(std::string_view text);

// validate_relative_path, and the path names a file: at least 2 components under "WTF/",
// otherwise at least 3 (the addon folder and something in it). Same error.
Result<void> validate_relative_file_path(std::string_view text);

// The pieces of `text` between "/" characters, empty pieces included.
std::vector<std::string_view> split_at_slash(std::string_view text);

// The number of pieces of `text` split at "/" (empty pieces count): the "/" count plus one.
std::size_t count_segments(std::string_view text);

}  // namespace varnwick

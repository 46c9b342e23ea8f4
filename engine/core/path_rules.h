// Path guards for folders on disk and the syntax rules of relative game paths, the form in
// which archives, journals, mappings and plans name files inside an installation. The syntax
// rules keep Windows peers safe, so they hold unchanged on every host.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"

namespace varnwick {

// Requires `folder` and every ancestor up to the root to exist and to be plain folders: not a
// link (the root of another mount is an ordinary folder here), nothing but a folder.
// Checks from `folder` towards the root and reports the first failure: a metadata read that
// fails gives import_io_error ("IMPORT_FAILED" / "import.io" with "OS n", or
// "import.noSpace"); anything else gives "IMPORT_FAILED" / "import.unsafePath". Reads only.
Result<void> ensure_safe_path(const std::string& folder);

// The parent of a path as a standard path library gives it: the path less its last component,
// trailing separators ignored ("" for a single relative name). None for a root or "".
std::optional<std::string> path_parent(std::string_view path);

// The last component of a path, trailing separators ignored ("" for "/" and for "").
std::string_view path_last_component(std::string_view path);

// `path` less any trailing "/" and "/.": a trailing "/" or "/." makes the system resolve a link
// in the last component, so "link/" would read as the folder behind it; the entry itself is what
// must be examined.
std::string without_trailing_separators(std::string_view path);

// True when `path` itself (no link followed) is a plain folder as ensure_safe_path requires of
// each element; every failure, including one to read the metadata, reads as false.
bool is_plain_directory(const std::string& path);

// Accepts a relative game path: 1 to 4096 bytes of UTF-8, at most 64 components separated by
// "/", no backslash, inside "WTF" or "Interface/AddOns", and every component a name that
// Windows can store without surprise (no "." or "..", no trailing dot or space, no control or
// reserved character, no device name, at most 255 UTF-16 code units). Any failure is
// "INVALID_ARCHIVE" / "export.invalidArchive" without context.
Result<void> validate_relative_path(std::string_view text);

// validate_relative_path, and the path names a file: at least 2 components under "WTF/",
// otherwise at least 3 (the addon folder and something in it). Same error.
Result<void> validate_relative_file_path(std::string_view text);

// A profile path "WTF/Account/..." of 3 to 5 segments whose later segments are not
// "SavedVariables" in any ASCII case. A path that fails validate_relative_file_path gives that
// error unchanged; a path of the wrong shape "IMPORT_FAILED" / "import.mappingInvalid".
Result<void> validate_profile_path(std::string_view text);

// The number of pieces of `text` split at "/" (empty pieces count): the "/" count plus one.
std::size_t count_segments(std::string_view text);

// The names of a path with "/" separators, in order; empty pieces and "." name nothing
// and are left out ("/a//./b/" gives "a", "b"). The names point into `path`.
std::vector<std::string_view> path_names(std::string_view path);

// The components of a relative path with "/" separators, in order; empty pieces and "." name
// no component and are left out. A component that is not valid UTF-8 fails with
// "IMPORT_FAILED" / "import.mappingInvalid" without context.
Result<std::vector<std::string>> collect_components(std::string_view relative_path);

}  // namespace varnwick

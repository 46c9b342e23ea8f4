// Guards for folders on disk: the checks a folder must pass before the program reads or
// writes there.
#pragma once

#include <string>

#include "engine/core/app_error.h"

namespace varnwick {

// Requires `folder` and every ancestor up to the root to exist and to be plain folders: not a
// link (the root of another mount is an ordinary folder here), nothing but a folder.
// Checks from `folder` towards the root and reports the first failure: a metadata read that
// fails gives import_io_error ("IMPORT_FAILED" / "import.io" with "OS n", or
// "import.noSpace"); anything else gives "IMPORT_FAILED" / "import.unsafePath". Reads only.
Result<void> ensure_safe_path(const std::string& folder);

// True when `path` itself (no link followed) is a plain folder as ensure_safe_path requires of
// each element; every failure, including one to read the metadata, reads as false.
bool is_plain_directory(const std::string& path);

}  // namespace varnwick

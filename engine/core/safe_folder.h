// A folder of the program's own (the data directory, an operation area), checked and then held
// by a handle until the last flush, so the folder written in is the folder that was checked.
//
// Usage:
//   auto dir = hold_safe_directory(data_dir);
//   if (!dir) return std::unexpected(dir.error());
//   replace_file_at(*dir, "state.json", text, names);   // see engine/core/file_io.h
#pragma once

#include <string>

#include "engine/core/app_error.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

// ensure_safe_path(`folder`), then the folder pinned with no link followed anywhere on its
// path. ensure_safe_path's errors pass through unchanged; a link or non-folder that appears on
// the path after the check is "IMPORT_FAILED" / "import.unsafePath" as the check itself would
// say, and any other failure to open it import_io_error.
Result<platform::DirHandle> hold_safe_directory(const std::string& folder);

}  // namespace varnwick

/*
 * Checks a folder's path, then pins the folder and hands its handle to the caller, turning
 * failures into application errors.
 */
#include "engine/core/safe_folder.h"

#include <cerrno>

#include "engine/core/path_guards.h"

namespace varnwick {

Result<platform::DirHandle> hold_safe_directory(const std::string& folder) {
  if (auto safe = ensure_safe_path(folder); !safe) return std::unexpected(safe.error());
  auto pinned = platform::pin_directory(folder);
  if (!pinned) {
    // The path can change between the two calls, so pinning judges it again.
    int err = pinned.error().number;
    if (err == platform::kLinkOnTheWay || err == ENOTDIR) return fail("IMPORT_FAILED", "import.unsafePath");
    return std::unexpected(import_io_error(pinned.error()));
  }
  return std::move(*pinned);
}

}  // namespace varnwick

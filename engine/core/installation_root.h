// An installation's root folder, checked once and held for the whole of an operation.
//
// Links above the root are the user's own layout (a Wine prefix moved to another disk and linked
// back, `~/Games` -> `/mnt/data/Games`): the root's real path is resolved once and that folder is
// held by a handle. The root itself must be a plain folder, not a link; below it the walks that
// start from the handle refuse links and other volumes. The path as the user gave it stays the
// name that is stored and shown.
//
// Usage:
//   auto root = open_installation_root(plan.root);
//   if (!root) return std::unexpected(root.error());
//   auto target = hold_target(*root, "WTF/Config.wtf");      // resolved beneath root->handle
//   ...
//   if (auto same = check_installation_root(*root); !same) ...  // before the files change
#pragma once

#include <string>

#include "engine/core/app_error.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"

namespace varnwick {

struct InstallationRoot {
  std::string path;          // as given: the user's spelling, stored in journals and shown
  std::string real_path;     // the same folder with every link above it resolved
  platform::DirHandle handle;  // the folder itself, held
  platform::FileInfo info;     // its metadata when it was opened (device and inode name it)
};

// Opens the installation root `path`: its own entry (links above it followed) must be a plain
// folder, not a link; its real path is resolved once and opened with no link followed on it, and
// must be that same folder (device and inode). A missing root or a failed read or open:
// import_io_error; a link or anything but a folder at the root, or a root that changed between
// the look and the open: "IMPORT_FAILED" / "import.unsafePath". Reads only.
Result<InstallationRoot> open_installation_root(const std::string& path);

// Whether the root's path still leads to the folder held: opened again as above, it must show
// the same device and inode. Another folder there: "IMPORT_FAILED" / "import.changed"; the
// errors of open_installation_root otherwise. Reads only.
Result<void> check_installation_root(const InstallationRoot& root);

}  // namespace varnwick

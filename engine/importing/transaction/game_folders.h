// The folders of a game path, as the transaction creates them and its roll-back removes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

// The folders above the game file path `relative`, shortest first: for WTF/Account/A/x.lua
// these are WTF, WTF/Account and WTF/Account/A.
std::vector<std::string_view> ancestor_folders(std::string_view relative);

// Where the game folder `relative` is under `root`: its absolute path with every existing
// component spelt as on disk (the game ignores letter case), and whether it exists.
struct GameFolder {
  std::string path;
  bool exists = false;
};

// Looks `relative` up under `root` as resolve_game_folder does (its errors unchanged). "Interface",
// the one folder above a game path that is not a game path itself, is looked up by its name.
Result<GameFolder> find_game_folder(const std::string& root, std::string_view relative);

// Creates the missing game folder `folder` (its parent must exist and pass ensure_safe_path)
// and flushes the parent, so the new name is as durable as anything written into it. The
// parent's checks: ensure_safe_path's errors; the creation or flush failing: import_io_error.
Result<void> create_game_folder(const GameFolder& folder);

// Removes the empty game folder `folder` and flushes its parent; a folder that is not empty (or
// already gone) stays without error. Failures otherwise: import_io_error, or the parent's
// ensure_safe_path error.
Result<void> remove_game_folder_if_empty(const GameFolder& folder);

// Deletes the file `name` of `folder` and flushes the folder: import_io_error on failure.
Result<void> delete_and_flush(const platform::DirHandle& folder, std::string_view name);

}  // namespace varnwick

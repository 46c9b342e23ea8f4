// The folders of a game path, as the transaction creates them and its roll-back removes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/core/installation_root.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

// The folders above the game file path `relative`, shortest first: for WTF/Account/A/x.lua
// these are WTF, WTF/Account and WTF/Account/A.
std::vector<std::string_view> ancestor_folders(std::string_view relative);

// Where the game folder `relative` is below the root: its relative path with every existing
// component spelt as on disk (the game ignores letter case), and whether it exists.
struct GameFolder {
  std::string relative;
  bool exists = false;
};

// Looks `relative` up below the held `root` as resolve_game_folder does (its errors unchanged).
// "Interface", the one folder above a game path that is not a game path itself, is looked up by
// its name.
Result<GameFolder> find_game_folder(const InstallationRoot& root, std::string_view relative);

// Creates the missing game folder `folder`, whose parent must exist below the root (reached with
// no link followed). Not flushed: the caller's barrier makes the new name durable, with the
// parent folder (answered, relative to the root) among the folders it names. A parent that cannot
// be reached: "IMPORT_FAILED" / "import.unsafePath" for a link, else import_io_error, as for the
// creation.
Result<std::string> create_game_folder(const InstallationRoot& root, const GameFolder& folder);

// Removes the empty game folder `folder`; a folder that is not empty (or already gone) stays
// without error. Answers the parent folder (relative to the root) when a folder was removed, for
// the caller's barrier. Failures as for create_game_folder.
Result<std::optional<std::string>> remove_game_folder_if_empty(const InstallationRoot& root,
                                                                const GameFolder& folder);

}  // namespace varnwick

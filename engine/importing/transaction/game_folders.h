// The folders of a game path, as the transaction creates them and its roll-back removes them.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/core/installation_root.h"
#include "engine/importing/transaction/verified_copy.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

// The folders above the game file path `relative`, shortest first: for WTF/Account/A/x.lua
// these are WTF, WTF/Account and WTF/Account/A.
std::vector<std::string_view> ancestor_folders(std::string_view relative);

// Every folder above a game file path of `paths` that cannot be found below `root` now, once for
// each folder the game sees, sorted: the first spelling in the order of `paths` names a folder
// (the game takes the others for it), and a missing folder below it is spelt under that
// spelling too. What a transaction's journal lists as the folders it may create.
std::vector<std::string> missing_game_folders(const InstallationRoot& root, std::span<const std::string_view> paths);

// Where the game folder `relative` is below the root: its relative path with every existing
// component spelt as on disk (the game ignores letter case), and whether it exists.
struct GameFolder {
  std::string relative;
  bool exists = false;
  std::optional<platform::FileInfo> info;  // its own metadata, when it exists
};

// Looks `relative` up below the held `root` as resolve_game_folder does (its errors unchanged),
// "Interface" included.
Result<GameFolder> find_game_folder(const InstallationRoot& root, std::string_view relative);
// The same through a pass's resolver.
Result<GameFolder> find_game_folder(TargetResolver& resolver, std::string_view relative);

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

// The game_name_key of each folder of a journal's `directories`: a folder is listed under every
// spelling the game takes for it.
std::set<std::string> listed_folder_keys(const std::vector<std::string>& directories);

// What prepare_game_folders does with a missing folder that the journal does not list.
enum class UnlistedFolder { refuse, leave };

// The folders above the game file path `relative`, shortest first, looked up through `targets`:
// a missing one whose game_name_key is in `listed` is created, its parent noted in `batch` for
// the caller's barrier, and `targets` and the batch's own lookups forget what the new folder
// changes (TargetResolver::forget_missing). A
// missing one not listed: "IMPORT_FAILED" / "import.changed" (refuse), or the walk stops there
// (leave). find_game_folder's and create_game_folder's errors unchanged.
Result<void> prepare_game_folders(const InstallationRoot& root, TargetResolver& targets, std::string_view relative,
                                  const std::set<std::string>& listed, UnlistedFolder unlisted,
                                  ReplacementBatch& batch);

// Removes, deepest first, each folder of `directories` below `root` that is there and empty; one
// that holds anything stays. The parent of each folder removed is noted in `batch` for the
// caller's barrier. find_game_folder's and remove_game_folder_if_empty's errors unchanged.
Result<void> remove_empty_listed_folders(const InstallationRoot& root, const std::vector<std::string>& directories,
                                         ReplacementBatch& batch);

}  // namespace varnwick

// Finding a name in a folder the way the game does: the exact name first, else the one name
// its file system takes for it (same_game_name). The installation's two game trees are looked
// up this way, so an edition whose folders are spelled `interface/Addons` or `Wtf` is found,
// while archives, inventories and comparisons keep the canonical `Interface/AddOns` and `WTF`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"

namespace varnwick {

inline constexpr std::string_view kAddonsTree = "Interface/AddOns";
inline constexpr std::string_view kWtfTree = "WTF";

// Which entry of a folder the game reads for a wanted name.
struct GameNameMatch {
  std::optional<std::string> name;  // the entry, spelled as on disk
  bool ambiguous = false;           // no exact entry, and two or more the game takes for it
};

// The names of one folder, read once and then asked for any number of wanted names: a missing
// file's folder is looked through for other spellings of it, tens of thousands of times in an
// import, and a folder holds far fewer names than that.
class GameNameIndex {
 public:
  explicit GameNameIndex(const std::vector<platform::DirEntry>& entries);
  // Every entry of `folder`. Fails when the listing cannot be opened or read.
  static platform::OsResult<GameNameIndex> list(const platform::DirHandle& folder);

  // The entry named `wanted` exactly, else the one entry same_game_name takes for it; entries
  // whose names are not UTF-8 are no spelling of it.
  GameNameMatch find(std::string_view wanted) const;
  // Whether an entry other than `name` itself is one the game takes for it.
  bool has_other_spelling(std::string_view name) const;

 private:
  GameNameIndex() = default;
  void add(std::string name);

  std::unordered_map<std::string, std::vector<std::string>> spellings_;  // game_name_key -> names
  std::unordered_set<std::string> not_utf8_;  // found only by their exact bytes
};

// The game tree `tree` (kAddonsTree or kWtfTree) of the folder `root`, spelled as on disk
// ("interface/Addons"): each component found as GameNameIndex::find finds it and a plain folder
// by its own metadata (no link followed). None when a component is missing, ambiguous, not a
// plain folder, or its folder cannot be listed.
std::optional<std::string> game_tree_on_disk(const std::string& root, std::string_view tree);

// How an installation spells its two game trees on disk; the canonical spelling stands for a
// tree that is not found.
struct GameTreeSpellings {
  std::string addons{kAddonsTree};
  std::string wtf{kWtfTree};

  static GameTreeSpellings of(const std::string& root);

  // The archive path `path` ("Interface/AddOns/…" or "WTF/…", or a tree itself) with its tree
  // spelled as on disk; any other text comes back unchanged.
  std::string on_disk(std::string_view path) const;
};

}  // namespace varnwick

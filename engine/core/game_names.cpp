/*
 * Resolves a wanted name to the entry a folder really holds, first byte for byte and then through
 * the key from game_name_key. GameNameIndex groups a folder's names under that key, so one map
 * lookup yields both the exact name and its rivals. game_tree_on_disk walks a tree component by
 * component, building an index only where the plain lookup finds nothing, and GameTreeSpellings
 * puts the resulting spellings into archive paths.
 */
#include "engine/core/game_names.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/utf8_text.h"

namespace varnwick {

namespace {

// The entries looked at for another spelling of a tree's folder: as many as discovery looks at
// in a folder, far more than an installation holds.
constexpr std::size_t kListingCap = 2048;

}  // namespace

GameNameIndex::GameNameIndex(const std::vector<platform::DirEntry>& entries) {
  for (const platform::DirEntry& entry : entries) add(entry.name);
}

platform::OsResult<GameNameIndex> GameNameIndex::list(const platform::DirHandle& folder) {
  auto reader = platform::DirReader::open(folder);
  if (!reader) return std::unexpected(reader.error());
  GameNameIndex index;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return index;
    index.add(std::move((*entry)->name));
  }
}

void GameNameIndex::add(std::string name) {
  // Such names stay out of the key map, so only valid UTF-8 reaches game_name_key and these
  // entries can match by their bytes alone.
  if (!is_valid_utf8(name)) {
    not_utf8_.insert(std::move(name));
    return;
  }
  std::string key = game_name_key(name);
  spellings_[std::move(key)].push_back(std::move(name));
}

GameNameMatch GameNameIndex::find(std::string_view wanted) const {
  if (!is_valid_utf8(wanted)) {
    if (not_utf8_.contains(std::string(wanted))) return GameNameMatch{std::string(wanted), false};
    return {};
  }
  auto spellings = spellings_.find(game_name_key(wanted));
  if (spellings == spellings_.end()) return {};
  const std::vector<std::string>& names = spellings->second;
  // The exact name is looked for before the names are counted: with ADDONS, AddOns and addons
  // under one key, AddOns is found and not ambiguous.
  if (std::find(names.begin(), names.end(), wanted) != names.end()) return GameNameMatch{std::string(wanted), false};
  if (names.size() > 1) return GameNameMatch{std::nullopt, true};
  return GameNameMatch{names.front(), false};
}

bool GameNameIndex::has_other_spelling(std::string_view name) const {
  if (!is_valid_utf8(name)) return false;
  auto spellings = spellings_.find(game_name_key(name));
  if (spellings == spellings_.end()) return false;
  return std::any_of(spellings->second.begin(), spellings->second.end(),
                     [&](const std::string& other) { return other != name; });
}

std::optional<std::string> game_tree_on_disk(const std::string& root, std::string_view tree) {
  std::string folder = root;
  std::string spelled;
  for (std::string_view wanted : path_components(tree)) {
    std::string name(wanted);
    auto exact = platform::lstat(join_path(folder, name));
    if (!exact) {
      // Only a missing entry sends the search to the listing; after another error the exact entry
      // may still exist, so no other spelling is put in its place.
      if (exact.error().number != ENOENT) return std::nullopt;
      auto listing = platform::list_bounded(folder, kListingCap);
      // A listing that ended in an error could lack a second spelling, and an ambiguous name would
      // then pass for a unique one.
      if (!listing || listing->error) return std::nullopt;
      GameNameMatch match = GameNameIndex(listing->entries).find(wanted);
      if (!match.name) return std::nullopt;
      name = std::move(*match.name);
    }
    folder = join_path(folder, name);
    // Asked again for the name finally chosen, as it may have come from the listing; a link
    // reports its own kind here and is refused.
    auto info = platform::lstat(folder);
    if (!info || info->kind != platform::FileKind::directory) return std::nullopt;
    spelled = spelled.empty() ? name : spelled + "/" + name;
  }
  return spelled;
}

GameTreeSpellings GameTreeSpellings::of(const std::string& root) {
  GameTreeSpellings spellings;
  if (auto addons = game_tree_on_disk(root, kAddonsTree)) spellings.addons = std::move(*addons);
  if (auto wtf = game_tree_on_disk(root, kWtfTree)) spellings.wtf = std::move(*wtf);
  return spellings;
}

std::string GameTreeSpellings::on_disk(std::string_view path) const {
  for (auto [tree, spelled] : {std::pair{kAddonsTree, std::string_view(addons)}, std::pair{kWtfTree, std::string_view(wtf)}}) {
    if (path == tree) return std::string(spelled);
    // The slash test keeps out names that merely begin like a tree: "WTFx/a" comes back unchanged.
    if (path.size() > tree.size() && path.starts_with(tree) && path[tree.size()] == '/') {
      std::string out;
      out.reserve(spelled.size() + path.size() - tree.size());
      // The rest starts at the slash: "Interface/AddOns/X" keeps "/X" from offset 16 and becomes
      // "interface/Addons/X" where that is the spelling.
      out.append(spelled).append(path.substr(tree.size()));
      return out;
    }
  }
  return std::string(path);
}

}  // namespace varnwick

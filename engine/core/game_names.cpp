#include "engine/core/game_names.h"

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

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether `name` is the game's spelling of the name whose game_name_key is `key` (`key_is_ascii`
// when it is all ASCII). An ASCII name is compared in place, with no key of its own made: a
// missing file's folder is looked through for other spellings, tens of thousands of times in an
// import.
bool has_game_key(std::string_view name, std::string_view key, bool key_is_ascii) {
  if (key_is_ascii && is_ascii(name)) {
    if (name.size() != key.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      if (upper != key[i]) return false;
    }
    return true;
  }
  return is_valid_utf8(name) && game_name_key(name) == key;
}

// Takes the entries of a folder one by one: the exact name when it is there, else the one entry
// that the game takes for `wanted`; two such entries are ambiguous.
class GameNameSearch {
 public:
  explicit GameNameSearch(std::string_view wanted)
      : wanted_(wanted), key_(game_name_key(wanted)), key_is_ascii_(is_ascii(key_)) {}

  // False once the exact name is seen: nothing after it changes the answer.
  bool see(std::string_view name) {
    if (name == wanted_) {
      match_ = GameNameMatch{std::string(name), false};
      return false;
    }
    if (!has_game_key(name, key_, key_is_ascii_)) return true;
    if (match_.name) {
      match_.ambiguous = true;
    } else {
      match_.name = std::string(name);
    }
    return true;
  }

  GameNameMatch answer() && {
    if (match_.ambiguous) match_.name.reset();
    return std::move(match_);
  }

 private:
  std::string_view wanted_;
  std::string key_;
  bool key_is_ascii_;
  GameNameMatch match_;
};

GameNameMatch match_in(const std::vector<platform::DirEntry>& entries, std::string_view wanted) {
  GameNameSearch search(wanted);
  for (const platform::DirEntry& entry : entries) {
    if (!search.see(entry.name)) break;
  }
  return std::move(search).answer();
}

}  // namespace

platform::OsResult<GameNameMatch> find_game_name_at(const platform::DirHandle& folder, std::string_view wanted) {
  auto reader = platform::DirReader::open(folder);
  if (!reader) return std::unexpected(reader.error());
  GameNameSearch search(wanted);
  for (;;) {
    auto entry = reader->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry || !search.see((*entry)->name)) break;
  }
  return std::move(search).answer();
}

std::optional<std::string> game_tree_on_disk(const std::string& root, std::string_view tree) {
  std::string folder = root;
  std::string spelled;
  for (std::string_view wanted : path_components(tree)) {
    std::string name(wanted);
    auto exact = platform::lstat(join_path(folder, name));
    if (!exact) {
      if (exact.error().number != ENOENT) return std::nullopt;
      auto listing = platform::list_bounded(folder, kListingCap);
      if (!listing || listing->error) return std::nullopt;
      GameNameMatch match = match_in(listing->entries, wanted);
      if (!match.name) return std::nullopt;
      name = std::move(*match.name);
    }
    folder = join_path(folder, name);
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
    if (path.size() > tree.size() && path.starts_with(tree) && path[tree.size()] == '/') {
      return std::string(spelled) + std::string(path.substr(tree.size()));
    }
  }
  return std::string(path);
}

}  // namespace varnwick

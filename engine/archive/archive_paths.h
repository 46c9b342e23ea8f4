// The letter-case rules for the paths of one archive. Archives travel to systems that ignore
// letter case, where two paths that differ only in case name one file, and a file and a
// folder of the same name cannot both exist. The manifest rules refuse such archives; an
// export planner runs the same rules on its plan so it never builds one.
#pragma once

#include <functional>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/core/app_error.h"

namespace varnwick {

// The upper-case forms (full Unicode case mapping, so "ß" meets "SS") of the paths added so
// far. Kept by hash: a plan and a manifest of tens of thousands of paths run these rules on
// each export, and the paths share long folder prefixes that an ordered set would compare
// again at every step of every lookup. No answer depends on an order of the set.
class ArchivePathSet {
 public:
  // Room for `count` paths, so that adding them never rehashes.
  void reserve(std::size_t count) { upper_.reserve(count); }
  // Adds `path`; false when a path of the same upper-case form is already in.
  bool insert(std::string_view path);
  // Whether a path of the same upper-case form as `path` was added.
  bool contains(std::string_view path) const;
  // True when no path added is, upper-cased, the text before a "/" of another: no file stands
  // where another path needs a folder. One set lookup per "/".
  bool files_and_folders_apart() const;

 private:
  // Looks up a folder prefix as a view, without making a string of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_set<std::string, TextHash, std::equal_to<>> upper_;
};

// Both rules over a list of paths, `path_of` picking the path from an element (e.g.
// `&Entry::path`): "INVALID_ARCHIVE" / "export.invalidArchive" without context when two paths
// are one in another letter case, or a path is the folder of another.
template <std::ranges::input_range Items, typename PathOf = std::identity>
Result<void> check_path_collisions(const Items& items, PathOf path_of = {}) {
  ArchivePathSet paths;
  if constexpr (std::ranges::sized_range<const Items>) paths.reserve(std::ranges::size(items));
  for (const auto& item : items) {
    if (!paths.insert(std::invoke(path_of, item))) return fail("INVALID_ARCHIVE", "export.invalidArchive");
  }
  if (!paths.files_and_folders_apart()) return fail("INVALID_ARCHIVE", "export.invalidArchive");
  return {};
}

}  // namespace varnwick

/*
 * Compares paths by their upper-case forms, which adding and looking up both derive the same way
 * before they touch the hash set.
 */
#include "engine/archive/archive_paths.h"

#include "engine/core/utf8_text.h"

namespace varnwick {

bool ArchivePathSet::insert(std::string_view path) { return upper_.insert(to_upper_full(path)).second; }

bool ArchivePathSet::contains(std::string_view path) const { return upper_.contains(to_upper_full(path)); }

bool ArchivePathSet::files_and_folders_apart() const {
  for (const std::string& path : upper_) {
    std::string_view view = path;
    // For "A/B/C.LUA" this looks up "A", then "A/B"; a hit means a file stands where a folder
    // must.
    for (std::size_t slash = view.find('/'); slash != view.npos; slash = view.find('/', slash + 1)) {
      if (upper_.contains(view.substr(0, slash))) return false;
    }
  }
  return true;
}

}  // namespace varnwick

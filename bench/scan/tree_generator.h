// Seeded fake installations for the scan benchmark: addon folders with TOC files and nested
// code, and WTF trees of accounts, characters and SavedVariables. Files other than TOCs are
// sparse (their size is set, no data written), so a large tree costs little disk.
#pragma once

#include <cstdint>
#include <string>

namespace varnwick::bench {

struct TreeShape {
  int addons = 0;
  int files_per_addon = 0;  // including the addon's TOC files
  int subfolders_per_addon = 0;
  int characters = 0;
  int saved_variables_per_character = 0;
};

// Builds an installation `_retail_` below `folder` (which must not hold one yet) and answers
// its root. Same seed and shape, same tree.
std::string generate_installation(const std::string& folder, const TreeShape& shape, std::uint64_t seed);

}  // namespace varnwick::bench

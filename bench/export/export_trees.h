// Seeded installations for the export benchmark, with real content (an export reads every
// byte): addon folders of Lua-like code and binary assets, and WTF trees of accounts,
// characters and SavedVariables text, in the sizes real players have.
#pragma once

#include <cstdint>
#include <string>

namespace varnwick::bench {

struct ExportTreeShape {
  int addons = 0;
  int code_files_per_addon = 0;  // Lua-like text, besides the addon's TOC
  std::uint64_t code_min_bytes = 0, code_max_bytes = 0;
  int assets_per_addon = 0;  // binary, barely compressible
  std::uint64_t asset_min_bytes = 0, asset_max_bytes = 0;
  int characters = 0;
  int saved_variables_per_character = 0;
  std::uint64_t saved_min_bytes = 0, saved_max_bytes = 0;
  int large_saved_variables = 0;  // account-wide files of `large_bytes` each
  std::uint64_t large_bytes = 0;
};

// Builds an installation `_retail_` below `folder` (which must not hold one yet) and answers
// its root. Same seed and shape, same bytes.
std::string generate_export_tree(const std::string& folder, const ExportTreeShape& shape, std::uint64_t seed);

}  // namespace varnwick::bench

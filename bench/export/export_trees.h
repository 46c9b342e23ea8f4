// Seeded installations for the export benchmark, with real content (an export reads every
// byte): addon folders of Lua-like code and binary assets, and WTF trees of accounts,
// characters and SavedVariables text, in the sizes real players have.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The trees the export benchmark exports, and the comparison benchmark compares in pairs, so
// that both read installations of one size.
struct BenchTree {
  std::string name;
  ExportTreeShape shape;
};
const std::vector<BenchTree>& export_bench_trees();
inline constexpr std::uint64_t kExportTreeSeed = 20250301;

// One line naming the seed and every figure of the shape: a generated tree is reused while the
// stamp it was written with is this line.
std::string export_tree_stamp(const ExportTreeShape& shape, std::uint64_t seed);

// Builds an installation `_retail_` below `folder` (which must not hold one yet) and answers
// its root. Same seed and shape, same bytes.
std::string generate_export_tree(const std::string& folder, const ExportTreeShape& shape, std::uint64_t seed);

// The installation below `folder` as generate_export_tree makes it, generated (after `folder` is
// emptied) unless the stamp written there last time says it has this shape and seed; answers
// its root. The stamp is written last, so a tree cut off while generated is generated again.
std::string ensure_export_tree(const std::string& folder, const ExportTreeShape& shape, std::uint64_t seed);

// The regular files below `root`, as paths relative to it, sorted.
std::vector<std::string> files_below(const std::string& root);

}  // namespace varnwick::bench

/*
 * Writes seeded fake game installations to disk and keeps them for later runs. ensure_export_tree
 * compares the stamp in the folder with the one for the wanted shape and seed, and on a difference
 * empties the folder and calls generate_export_tree. That function passes one Rng through the text
 * and binary generators and hands each result to write_file. Since they all draw from this shared
 * sequence, the order of the loops and of the draws decides the content of every file drawn later.
 */
#include "bench/export/export_trees.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace varnwick::bench {

namespace {

class Rng {
 public:
  // A xorshift state of zero yields zero for good, so the + 1 gives seed 0 a state of 1. The
  // multiplication spreads neighbouring seeds over the 64 bits.
  explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Both ends are included, and low must not exceed high: between(4, 7) adds next() % 4 to 4.
  // Equal ends still use up one draw.
  std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + next() % (high - low + 1); }

 private:
  std::uint64_t state_;
};

// Words are picked by a draw modulo the length of this list, so adding or removing one changes the
// generated text.
constexpr std::string_view kWords[] = {"enabled", "position", "scale", "profile", "Default", "anchor", "CENTER",
                                       "width",   "height",   "font",  "Friz Quadrata TT", "color", "alpha",
                                       "minimap", "hide",     "locked", "spell", "aura", "cooldown", "bar"};

// SavedVariables-shaped text: nested tables of keys and values, varied enough that zstd level 3
// compresses it about as it compresses players' files.
std::string settings_text(Rng& rng, std::uint64_t size) {
  std::string out;
  out.reserve(size + 128);
  int depth = 1;
  out += "VarnBenchDB = {\n";
  while (out.size() < size) {
    std::string indent(static_cast<std::size_t>(depth), '\t');
    std::string_view word = kWords[rng.next() % std::size(kWords)];
    switch (rng.next() % 6) {
      case 0:
        // Depth stays between 1 and 8. At 8 this case falls through and closes a table instead; at
        // 1 the closing case falls through and writes a number, since closing there would end the
        // outermost table.
        if (depth < 8) {
          out += fmt::format("{}[\"{}{}\"] = {{\n", indent, word, rng.next() % 500);
          ++depth;
          break;
        }
        [[fallthrough]];
      case 1:
        if (depth > 1) {
          // Lowered before the indent is built, so the brace lines up with the line that opened
          // the table.
          --depth;
          out += std::string(static_cast<std::size_t>(depth), '\t') + "},\n";
          break;
        }
        [[fallthrough]];
      case 2:
        out += fmt::format("{}[\"{}\"] = {},\n", indent, word, rng.next() % 100000);
        break;
      case 3:
        out += fmt::format("{}[\"{}\"] = {}.{:04},\n", indent, word, rng.next() % 2000, rng.next() % 10000);
        break;
      case 4:
        out += fmt::format("{}[\"{}\"] = \"{}-{:x}\",\n", indent, word, kWords[rng.next() % std::size(kWords)],
                           rng.next() % 0xFFFFFF);
        break;
      default:
        out += fmt::format("{}[{}] = {},\n", indent, rng.next() % 64, rng.next() % 2 == 0 ? "true" : "false");
        break;
    }
  }
  // The last line may run past the size, so the text is cut to the exact length. The cut can fall
  // inside a line and leaves tables open: the size counts here, not whether the text parses.
  out.resize(size);
  return out;
}

// Appends whole three-line functions until the size is reached, then cuts to it as settings_text
// does.
std::string code_text(Rng& rng, std::uint64_t size) {
  std::string out;
  out.reserve(size + 128);
  while (out.size() < size) {
    std::string_view a = kWords[rng.next() % std::size(kWords)];
    std::string_view b = kWords[rng.next() % std::size(kWords)];
    out += fmt::format("local function {}_{}{}(self, {})\n  if self.{} then return self.{} + {} end\nend\n", a, b,
                       rng.next() % 1000, b, a, b, rng.next() % 100);
  }
  out.resize(size);
  return out;
}

std::string binary_bytes(Rng& rng, std::uint64_t size) {
  std::string out(size, '\0');
  // Only whole groups of 8 bytes are filled, and a remainder stays zero: for size 20 the writes
  // start at 0 and 8, and bytes 16 to 19 keep their zeros.
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng.next();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers opening and
  // writing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

const std::vector<BenchTree>& export_bench_trees() {
  constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;
  // Built on the first call and kept, so the returned reference stays valid. Figures left out are
  // zero and their loops write nothing. The first shape makes 250 * (119 + 1) addon files, 50 *
  // (199 + 1) character files and Config.wtf, 40,001 in all.
  static const std::vector<BenchTree> trees = {
      {"small-files",
       {.addons = 250, .code_files_per_addon = 119, .code_min_bytes = 1 * KiB, .code_max_bytes = 16 * KiB,
        .characters = 50, .saved_variables_per_character = 199, .saved_min_bytes = 1 * KiB,
        .saved_max_bytes = 16 * KiB}},
      {"saved-variables",
       {.addons = 16, .code_files_per_addon = 2, .code_min_bytes = 1 * KiB, .code_max_bytes = 4 * KiB,
        .large_saved_variables = 16, .large_bytes = 32 * MiB}},
      {"mixed-1GiB",
       {.addons = 60, .code_files_per_addon = 80, .code_min_bytes = 2 * KiB, .code_max_bytes = 64 * KiB,
        .assets_per_addon = 20, .asset_min_bytes = 16 * KiB, .asset_max_bytes = 512 * KiB, .characters = 10,
        .saved_variables_per_character = 40, .saved_min_bytes = 4 * KiB, .saved_max_bytes = 2 * MiB,
        .large_saved_variables = 4, .large_bytes = 32 * MiB}},
  };
  return trees;
}

// A new field of ExportTreeShape must be added here too, or a tree made with another value of it
// would be reused. The text must stay free of line breaks, because ensure_export_tree reads back a
// single line.
std::string export_tree_stamp(const ExportTreeShape& s, std::uint64_t seed) {
  return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {}", seed, s.addons, s.code_files_per_addon,
                     s.code_min_bytes, s.code_max_bytes, s.assets_per_addon, s.asset_min_bytes, s.asset_max_bytes,
                     s.characters, s.saved_variables_per_character, s.saved_min_bytes, s.saved_max_bytes,
                     s.large_saved_variables, s.large_bytes);
}

std::string generate_export_tree(const std::string& folder, const ExportTreeShape& shape, std::uint64_t seed) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(folder) / "_retail_";
  fs::create_directories(root / "Interface/AddOns");
  fs::create_directories(root / "WTF");
  Rng rng(seed);
  for (int a = 0; a < shape.addons; ++a) {
    const std::string name = fmt::format("Addon{:04}", a);
    const fs::path dir = root / "Interface/AddOns" / name;
    write_file(dir / (name + ".toc"),
               fmt::format("## Interface: 110005\n## Title: {}\n## SavedVariables: {}DB\ncore.lua\n", name, name));
    for (int f = 0; f < shape.code_files_per_addon; ++f) {
      // Spreads the files over the folders m0 to m7: file 10 becomes modules/m2/file010.lua.
      const fs::path path = dir / fmt::format("modules/m{}/file{:03}.lua", f % 8, f);
      write_file(path, code_text(rng, rng.between(shape.code_min_bytes, shape.code_max_bytes)));
    }
    for (int f = 0; f < shape.assets_per_addon; ++f) {
      write_file(dir / fmt::format("media/asset{:03}.blp", f),
                 binary_bytes(rng, rng.between(shape.asset_min_bytes, shape.asset_max_bytes)));
    }
  }
  write_file(root / "WTF/Config.wtf", "SET locale \"enUS\"\nSET gxWindow \"1\"\n");
  for (int c = 0; c < shape.characters; ++c) {
    // Account and realm repeat after ten characters, but the number in the last folder keeps each
    // path distinct: character 7 lands in ACCOUNT1/Realm2/Hero007.
    const fs::path dir = root / "WTF/Account" / fmt::format("ACCOUNT{}", c % 2) / fmt::format("Realm{}", c % 5) /
                         fmt::format("Hero{:03}", c);
    write_file(dir / "config-cache.wtf", "SET uiScale \"0.8\"\n");
    for (int s = 0; s < shape.saved_variables_per_character; ++s) {
      write_file(dir / "SavedVariables" / fmt::format("Addon{:04}.lua", s),
                 settings_text(rng, rng.between(shape.saved_min_bytes, shape.saved_max_bytes)));
    }
  }
  for (int l = 0; l < shape.large_saved_variables; ++l) {
    write_file(root / "WTF/Account/ACCOUNT0/SavedVariables" / fmt::format("Large{:02}.lua", l),
               settings_text(rng, shape.large_bytes));
  }
  return root.string();
}

std::string ensure_export_tree(const std::string& folder, const ExportTreeShape& shape, std::uint64_t seed) {
  namespace fs = std::filesystem;
  const std::string marker = folder + "/.shape";
  const std::string stamp = export_tree_stamp(shape, seed);
  std::string existing;
  // A missing marker leaves the string empty, which never equals a stamp. Only this line is
  // compared, so changes made to the tree itself go unnoticed.
  if (std::ifstream in(marker); in) std::getline(in, existing);
  if (existing != stamp) {
    // Deletes everything below the folder, the old marker included, so the folder must hold
    // nothing else worth keeping.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fmt::print("generating {} ...\n", folder);
    std::fflush(stdout);
    // An exception from a failed write leaves the function here, before the new marker exists.
    generate_export_tree(folder, shape, seed);
    std::ofstream(marker) << stamp << "\n";
  }
  return (fs::path(folder) / "_retail_").string();
}

std::vector<std::string> files_below(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), root).string());
  }
  // Directory iteration has no fixed order; sorting makes lists of equal trees comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace varnwick::bench

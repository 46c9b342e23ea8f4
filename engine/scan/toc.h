// What an addon's table-of-contents (.toc) files say about it, and which of them the
// installation's game client loads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/scan/installation.h"

namespace varnwick {

// One .toc file of an addon. The four lists are sorted by bytes and hold each text once.
struct TocMetadata {
  std::string file;  // the name on disk, without folder
  std::optional<std::string> title;           // escapes removed; may be empty
  std::optional<std::string> original_title;  // as written
  std::map<std::string, std::string> localized_titles;  // locale (lower case) -> title
  std::optional<std::string> notes;
  std::optional<std::string> author;
  std::optional<std::string> version;
  std::vector<std::string> dependencies;
  std::vector<std::string> optional_dependencies;
  std::vector<std::string> saved_variables;
  std::vector<std::string> saved_variables_per_character;
  std::map<std::string, std::vector<std::string>> fields;  // lower-cased tag -> values in file order

  bool operator==(const TocMetadata&) const = default;
};

// One TOC file may hold this much; all TOC text accepted in one scan together this much.
inline constexpr std::uint64_t kMaxTocBytes = 2'097'152;
inline constexpr std::uint64_t kMaxTocTotalBytes = 33'554'432;

// Reads the "## Tag: value" lines of `text` (valid UTF-8). Never fails: anything that is not
// a tag line is ignored.
TocMetadata parse_toc_file(std::string_view file_name, std::string_view text);

// Removes the colour escapes "|cAARRGGBB" and "|r", then trims Unicode white space.
std::string strip_ui_escapes(std::string_view text);

// For a tag "title-<locale>", the locale and the last value with escapes removed.
std::optional<std::pair<std::string, std::string>> toc_localized_title(
    std::string_view tag, std::span<const std::string> values);

// One number of a dotted game version: decimal digits after one optional "+", as an unsigned
// 32-bit number; none for anything else.
std::optional<std::uint32_t> parse_version_number(std::string_view text);

// The major number of a game version: parse_version_number of the part before the first ".".
std::optional<std::uint32_t> game_version_major(const std::optional<std::string>& game_version);

// The file-name suffixes tried for the active TOC, in order, ending with the empty suffix
// (the plain "<id>.toc").
std::vector<std::string_view> toc_suffixes(GameVariant variant, const std::optional<std::string>& game_version);

// The index of the TOC the game client loads: the first suffix, then the first TOC, whose
// file name the game takes for "<id><suffix>.toc" (same_game_name); none when no name matches.
std::optional<std::size_t> choose_active_toc(std::string_view addon_id, const std::vector<TocMetadata>& tocs,
                                             GameVariant variant, const std::optional<std::string>& game_version);

}  // namespace varnwick

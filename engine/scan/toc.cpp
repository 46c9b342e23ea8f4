/*
 * Turns the text of a .toc file into a TocMetadata record and picks the TOC that fits a game
 * variant. parse_toc_file first gathers the tag lines into the fields map and only then derives
 * the typed members from it, so repeated tags are settled by their last value. choose_active_toc
 * takes the ordered suffixes from toc_suffixes, which for some variants depend on the version's
 * major number, and needs only the file names of the parsed records.
 */
#include "engine/scan/toc.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/core/utf8_text.h"

namespace varnwick {

namespace {

// Plain ranges accept any char value, so the negative chars of UTF-8 bytes simply fail, where
// std::isxdigit would need a cast first.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The pointer leads into fields and holds only while that entry is unchanged. Tags must be given
// in lower case, as the keys are stored. An empty last value is returned as a value, not as null.
const std::string* last_value(const std::map<std::string, std::vector<std::string>>& fields,
                              std::string_view tag) {
  auto it = fields.find(std::string(tag));
  if (it == fields.end() || it->second.empty()) return nullptr;
  return &it->second.back();
}

std::optional<std::string> last_non_empty(const std::map<std::string, std::vector<std::string>>& fields,
                                          std::string_view tag) {
  const std::string* value = last_value(fields, tag);
  // An empty last value hides earlier ones: "1" followed by "" gives none, not "1".
  if (value == nullptr || value->empty()) return std::nullopt;
  return *value;
}

// Splits the last value of each tag at commas, blanks and tabs; sorted, each name once.
std::vector<std::string> name_list(const std::map<std::string, std::vector<std::string>>& fields,
                                   std::initializer_list<std::string_view> tags) {
  std::vector<std::string> names;
  for (std::string_view tag : tags) {
    const std::string* value = last_value(fields, tag);
    if (value == nullptr) continue;
    std::string_view rest = *value;
    while (!rest.empty()) {
      std::size_t cut = rest.find_first_of(", \t");
      std::string_view piece = rest.substr(0, cut);
      // Neighbouring separators leave empty pieces: "Z,,Y" gives Z and Y only.
      if (!piece.empty()) names.emplace_back(piece);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  std::sort(names.begin(), names.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

// Goes through the text once and never looks at its own output again: in "||r" the first bar is
// copied, then "|r" is dropped, which leaves "|".
std::string strip_ui_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '|' && i + 1 < text.size()) {
      char next = text[i + 1];
      if (next == 'r') {
        i += 2;
        continue;
      }
      // The escape is ten characters long, the two of "|c" and eight hex digits. The length test
      // comes first, so the iterators never pass the end; with fewer digits the bar is copied as
      // plain text.
      if (next == 'c' && i + 10 <= text.size() &&
          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i + 2),
                      text.begin() + static_cast<std::ptrdiff_t>(i + 10), is_hex)) {
        i += 10;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  // Trimmed last, because removing an escape can bring a blank to the edge: "|cff00ff00 My|r"
  // becomes "My".
  return std::string(trim_white_space(out));
}

std::optional<std::pair<std::string, std::string>> toc_localized_title(
    std::string_view tag, std::span<const std::string> values) {
  constexpr std::string_view kPrefix = "title-";
  // Expects a lower-cased tag. The bare tag "title-" passes and gives an empty locale.
  if (!tag.starts_with(kPrefix)) return std::nullopt;
  std::string_view last = values.empty() ? std::string_view() : std::string_view(values.back());
  return std::pair{std::string(tag.substr(kPrefix.size())), strip_ui_escapes(last)};
}

TocMetadata parse_toc_file(std::string_view file_name, std::string_view text) {
  TocMetadata toc;
  toc.file = std::string(file_name);
  std::string_view rest = strip_bom(text);
  while (true) {
    // Either character ends a line, so a lone "\r" works too, and "\r\n" only adds an empty line
    // that is ignored.
    std::size_t cut = rest.find_first_of("\r\n");
    std::string_view line = trim_white_space(rest.substr(0, cut));
    if (line.size() >= 2 && line.starts_with("##")) {
      std::string_view body = line.substr(2);
      // The first colon splits the line, so the value "a: b" keeps its own colon.
      std::size_t colon = body.find(':');
      if (colon != std::string_view::npos) {
        std::string tag = ascii_lower(trim_white_space(body.substr(0, colon)));
        std::string_view value = trim_white_space(body.substr(colon + 1));
        // Empty values are stored as well, since a later empty line must override an earlier one.
        toc.fields[tag].emplace_back(value);
      }
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }

  // A value made of escapes only passes this test and gives an empty title, while an empty value
  // leaves both members unset.
  if (const std::string* title = last_value(toc.fields, "title"); title != nullptr && !title->empty()) {
    toc.original_title = *title;
    toc.title = strip_ui_escapes(*title);
  }
  for (const auto& [tag, values] : toc.fields) {
    if (auto entry = toc_localized_title(tag, values)) {
      toc.localized_titles.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
  }
  toc.notes = last_non_empty(toc.fields, "notes");
  toc.author = last_non_empty(toc.fields, "author");
  toc.version = last_non_empty(toc.fields, "version");
  // Each tag gives its own last line and the two are merged: "B, A" and "A D" become A, B, D.
  toc.dependencies = name_list(toc.fields, {"dependencies", "requireddeps"});
  toc.optional_dependencies = name_list(toc.fields, {"optionaldeps"});
  toc.saved_variables = name_list(toc.fields, {"savedvariables"});
  toc.saved_variables_per_character = name_list(toc.fields, {"savedvariablespercharacter"});
  return toc;
}

std::optional<std::uint32_t> parse_version_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value stays below 2^32 before the next multiplication and cannot
    // overflow 64 bits, however long the text is.
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> game_version_major(const std::optional<std::string>& game_version) {
  if (!game_version) return std::nullopt;
  // Without a dot, find gives npos and the whole text is taken; ".5" has an empty first part and
  // gives none.
  return parse_version_number(std::string_view(*game_version).substr(0, game_version->find('.')));
}

// The views point at string literals, so they stay valid after the call. The order is the
// preference.
std::vector<std::string_view> toc_suffixes(GameVariant variant, const std::optional<std::string>& game_version) {
  using V = GameVariant;
  const std::vector<std::string_view> forever = {"_camelot", "_forever", "_mainline", ""};
  auto classic_by_major = [&]() -> std::vector<std::string_view> {
    auto major = game_version_major(game_version);
    // With no readable major number the expansions are tried from the newest back, before
    // "_classic".
    if (!major) return {"_mists", "_cata", "_wrath", "_tbc", "_classic", ""};
    switch (*major) {
      case 1: return {"_vanilla", "_classic", ""};
      case 2: return {"_tbc", "_classic", ""};
      case 3: return {"_wrath", "_classic", ""};
      case 4: return {"_cata", "_classic", ""};
      case 5: return {"_mists", "_classic", ""};
      default: return {"_classic", ""};
    }
  };
  switch (variant) {
    case V::retail:
    case V::retail_ptr:
    case V::retail_beta: return {"_mainline", "_retail", ""};
    case V::forever: return forever;
    case V::classic_era: return {"_vanilla", "_classic", ""};
    case V::titan_reforged: return {"_wrath", "_classic", ""};
    case V::anniversary:
    case V::classic_era_ptr:
      // An absent major number does not equal 1, so an unknown version takes the "_tbc" list.
      if (game_version_major(game_version) == 1u) return {"_vanilla", "_classic", ""};
      return {"_tbc", "_classic", ""};
    case V::classic:
    case V::classic_ptr: return classic_by_major();
    case V::classic_beta:
      // The closing dot matters: "1.60.0" matches, while "1.60" and "1.600.0" go on to the choice
      // by major number.
      if (game_version && game_version->starts_with("1.60.")) return forever;
      return classic_by_major();
    case V::unknown: return {""};
  }
  return {""};
}

std::optional<std::size_t> choose_active_toc(std::string_view addon_id, const std::vector<TocMetadata>& tocs,
                                             GameVariant variant, const std::optional<std::string>& game_version) {
  // Suffixes form the outer loop, so a preferred suffix wins wherever its file stands in tocs. The
  // result is an index into that vector and goes stale if the vector is reordered.
  for (std::string_view suffix : toc_suffixes(variant, game_version)) {
    std::string wanted = fmt::format("{}{}.toc", addon_id, suffix);
    for (std::size_t i = 0; i < tocs.size(); ++i) {
      // The game opens the file by its name, as its file system compares names.
      if (same_game_name(tocs[i].file, wanted)) return i;
    }
  }
  return std::nullopt;
}

}  // namespace varnwick

/*
 * Decides whether a folder is a game installation and which edition it holds, and orders and
 * compares installation paths. Classification looks at the folder's last name first and turns to
 * the code in its .flavor.info only for a valid folder whose name is not in PRODUCT_FOLDERS.
 * Sorting reuses the same name lookup, with the table row as rank, and falls back to comparing
 * split path components. The membership checks compare paths after platform::realpath has resolved
 * them. No function keeps state between calls, so each answer reflects the disk at that moment.
 */
#include "engine/scan/installation.h"

#include <vector>

#include "engine/core/file_io.h"
#include "engine/core/game_names.h"
#include "engine/core/host_path.h"
#include "engine/core/path_guards.h"
#include "engine/core/utf8_text.h"
#include "engine/scan/walk.h"

namespace varnwick {

namespace {

constexpr std::uint64_t kFlavorInfoLimit = 256;
// The line the game's launcher writes above the product code.
constexpr std::string_view kFlavorInfoHeader = "Product Flavor!STRING:0";

// One component of a POSIX path, ordered as a component-wise path comparison orders them:
// the root before a leading ".", before "..", before names.
struct Component {
  // The enumerator order is the sort order that operator< applies, so moving one changes
  // installation_order.
  enum Kind : std::uint8_t { root, current, parent, name } kind;
  // A view into the path that was split, so the path's storage must outlive the component.
  std::string_view text;

  bool operator<(const Component& other) const {
    if (kind != other.kind) return kind < other.kind;
    return text < other.text;  // byte order (char_traits<char> compares as unsigned char)
  }
  bool operator==(const Component& other) const { return kind == other.kind && text == other.text; }
};

// Splits like a standard path library: repeated separators, inner "." and a trailing separator
// name no component; a leading "." does.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({Component::root, "/"});
    i = 1;
  }
  bool first = true;
  // The bound includes path.size(), so an empty path or a trailing separator gives one last empty
  // piece, which is dropped: "/a/" yields the root and "a".
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(i, end - i);
    if (piece == ".") {
      // After a root the list is no longer empty, so "/./a" splits like "/a", while "./a" keeps
      // its leading dot.
      if (first && out.empty()) out.push_back({Component::current, piece});
    } else if (piece == "..") {
      out.push_back({Component::parent, piece});
    } else if (!piece.empty()) {
      out.push_back({Component::name, piece});
    }
    first = false;
    i = end + 1;
  }
  return out;
}

// The root, an empty path and a path ending in ".." have no last name. A trailing separator or "."
// is skipped, so "/games/_retail_/." still gives "_retail_".
std::optional<std::string_view> last_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().kind != Component::name) return std::nullopt;
  return parts.back().text;
}

bool is_code_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string_view game_variant_text(GameVariant variant) {
  switch (variant) {
    case GameVariant::retail: return "retail";
    case GameVariant::forever: return "forever";
    case GameVariant::classic: return "classic";
    case GameVariant::classic_era: return "classic_era";
    case GameVariant::anniversary: return "anniversary";
    case GameVariant::titan_reforged: return "titan_reforged";
    case GameVariant::retail_ptr: return "retail_ptr";
    case GameVariant::retail_beta: return "retail_beta";
    case GameVariant::classic_ptr: return "classic_ptr";
    case GameVariant::classic_beta: return "classic_beta";
    case GameVariant::classic_era_ptr: return "classic_era_ptr";
    case GameVariant::unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

std::expected<Json, std::string> installation_record_json(const InstallationRecord& record) {
  if (!is_valid_utf8(record.path)) return std::unexpected(std::string(kInvalidUtf8PathText));
  Json value = Json::object();
  value["path"] = record.path;
  value["variant"] = std::string(game_variant_text(record.variant));
  value["available"] = record.available;
  value["valid"] = record.valid;
  return value;
}

std::optional<std::size_t> lookup_product_folder(std::string_view path) {
  auto name = last_name(path);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  for (std::size_t row = 0; row < PRODUCT_FOLDERS.size(); ++row) {
    // The row number does double duty: classification reads the variant from it and
    // installation_order uses it as the rank.
    if (names_equal_ignore_case(*name, PRODUCT_FOLDERS[row].folder_name)) return row;
  }
  return std::nullopt;
}

std::optional<std::string> read_flavor_info(const std::string& folder) {
  auto content = read_small_file(join_path(folder, ".flavor.info"), kFlavorInfoLimit);
  if (!content) return std::nullopt;
  // Trimming comes before the header test, so a file with only the header line has lost its line
  // break by then and ends in the nullopt branch below.
  std::string_view code = trim_white_space(strip_bom(*content));
  if (code.starts_with(kFlavorInfoHeader)) {
    code.remove_prefix(kFlavorInfoHeader.size());
    if (code.starts_with("\r\n")) {
      code.remove_prefix(2);
    } else if (code.starts_with('\n')) {
      code.remove_prefix(1);
    } else {
      return std::nullopt;
    }
  }
  // Only one line break was removed after the header, so a blank line or a space before the code
  // fails the character check. "Product Flavor!STRING:0\r\nwow_classic\r\n" gives "wow_classic".
  if (code.empty()) return std::nullopt;
  for (char c : code) {
    if (!is_code_character(c)) return std::nullopt;
  }
  // The view points into the local file content, so the code is copied out before that is
  // destroyed.
  return std::string(code);
}

InstallationRecord classify_installation_dir(const std::string& path) {
  InstallationRecord record;
  record.path = path;
  // The game finds its folders under any spelling its file system takes for theirs.
  record.valid = is_posix_absolute(path) && is_plain_directory(path) &&
                 game_tree_on_disk(path, kAddonsTree).has_value() && game_tree_on_disk(path, kWtfTree).has_value();
  // A matching name settles the variant even when the folder is not valid or does not exist, and
  // the file is then not read.
  if (auto row = lookup_product_folder(path)) {
    record.variant = PRODUCT_FOLDERS[*row].variant;
  } else if (record.valid) {
    if (auto code = read_flavor_info(path)) {
      for (const ProductFolder& folder : PRODUCT_FOLDERS) {
        if (folder.product_code == *code) {
          record.variant = folder.variant;
          break;
        }
      }
    }
  }
  // Resolving the path follows every link, as reading its metadata through links would.
  record.available = platform::realpath(path).has_value();
  return record;
}

bool installation_order(std::string_view a, std::string_view b) {
  auto rank = [](std::string_view path) {
    // Paths outside the table share the rank one past the last row, which puts them after every
    // product folder.
    return lookup_product_folder(path).value_or(PRODUCT_FOLDERS.size());
  };
  std::size_t rank_a = rank(a);
  std::size_t rank_b = rank(b);
  if (rank_a != rank_b) return rank_a < rank_b;
  auto parts_a = components(a);
  auto parts_b = components(b);
  // Comparing components differs from comparing text: "/a/b" sorts before "/a.b" because "a" is a
  // prefix of "a.b", although the byte "." is smaller than "/". Two spellings such as "/a/b" and
  // "/a//b/" tie, so neither comes first.
  return std::lexicographical_compare(parts_a.begin(), parts_a.end(), parts_b.begin(), parts_b.end());
}

std::string canonical_path_key(const std::string& path) {
  // Raw bytes, not text: two folders whose names are not UTF-8 must never collapse into one
  // key by a shared replacement character.
  auto resolved = platform::realpath(path);
  return resolved ? *resolved : path;
}

std::string windows_path_key(std::string_view final_path) { return to_lower_full(final_path); }

bool is_windows_absolute_path(std::string_view path) {
  // "C:\" is the shortest drive form accepted; "C:" is too short and "C:x" has no separator in
  // third place.
  if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_windows_separator(path[2])) {
    return true;
  }
  if (path.starts_with("\\\\?\\")) return true;
  // A share prefix: two separators and a server name.
  return path.size() >= 3 && is_windows_separator(path[0]) && is_windows_separator(path[1]) && !is_windows_separator(path[2]);
}

Result<std::string> require_known_installation(const std::string& path,
                                               std::span<const std::string> configured) {
  // An empty list authorises nothing, and the path is then not resolved at all.
  if (!configured.empty()) {
    std::string key = canonical_path_key(path);
    for (const std::string& entry : configured) {
      // Returns the spelling handed in, not the resolved key. As unresolvable paths keep their
      // text as key, an entry with identical text still matches when the folder is gone.
      if (canonical_path_key(entry) == key) return path;
    }
  }
  return fail("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation");
}

// There are three outcomes, so callers must test for a value before reading it: an optional
// holding false still counts as true in a condition.
std::optional<bool> lies_in_configured_installation(const std::string& path,
                                                    std::span<const std::string> configured) {
  auto canonical = platform::realpath(path);
  if (!canonical) return std::nullopt;
  for (const std::string& root : configured) {
    auto canonical_root = platform::realpath(root);
    // There is no fallback to the raw text here, unlike canonical_path_key, so a configured root
    // that cannot be resolved matches nothing.
    if (canonical_root && path_lies_within(*canonical, *canonical_root)) return true;
  }
  return false;
}

}  // namespace varnwick

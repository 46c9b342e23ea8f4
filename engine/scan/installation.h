// Installation recognition: whether a folder is a game installation, which edition of the game
// it belongs to, how sibling installations sort, and when two paths name the same folder.
// Pure logic over a few metadata reads; no state, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/app_error.h"

namespace varnwick {

// The game's editions. The declared order is the index used by PRODUCT_FOLDERS and by every
// JSON writer; never reorder.
enum class GameVariant : std::uint8_t {
  retail,
  forever,
  classic,
  classic_era,
  anniversary,
  titan_reforged,
  retail_ptr,
  retail_beta,
  classic_ptr,
  classic_beta,
  classic_era_ptr,
  unknown,
};

inline constexpr std::size_t kGameVariantCount = 12;

// The JSON text of a variant ("retail", "classic_era", ..., "unknown").
std::string_view game_variant_text(GameVariant variant);

// One product folder of the game: its folder name, the product code that `.flavor.info` and
// `.build.info` use for it, and its edition.
struct ProductFolder {
  std::string_view folder_name;
  std::string_view product_code;
  GameVariant variant;
};

// The product folders in search order, which is also the sort order of installation_order.
inline constexpr std::array<ProductFolder, 12> PRODUCT_FOLDERS{{
    {"_retail_", "wow", GameVariant::retail},
    {"_forever_", "wowf", GameVariant::forever},
    {"_classic_", "wow_classic", GameVariant::classic},
    {"_classic_era_", "wow_classic_era", GameVariant::classic_era},
    {"_anniversary_", "wow_anniversary", GameVariant::anniversary},
    {"_classic_titan_", "wow_classic_titan", GameVariant::titan_reforged},
    {"_ptr_", "wowt", GameVariant::retail_ptr},
    {"_xptr_", "wowxptr", GameVariant::retail_ptr},
    {"_beta_", "wow_beta", GameVariant::retail_beta},
    {"_classic_ptr_", "wow_classic_ptr", GameVariant::classic_ptr},
    {"_classic_beta_", "wow_classic_beta", GameVariant::classic_beta},
    {"_classic_era_ptr_", "wow_classic_era_ptr", GameVariant::classic_era_ptr},
}};

// One classified folder. `path` is exactly what was handed in (never canonicalised).
struct InstallationRecord {
  std::string path;
  GameVariant variant = GameVariant::unknown;
  bool available = false;  // the path exists and is reachable, links followed
  bool valid = false;      // the folder has the installation layout
  bool operator==(const InstallationRecord&) const = default;
};

// The text a JSON writer fails with for a path that is not valid UTF-8.
inline constexpr std::string_view kInvalidUtf8PathText = "path contains invalid UTF-8 characters";

// {"path", "variant", "available", "valid"} in that order; fails with kInvalidUtf8PathText
// when the path is not valid UTF-8.
std::expected<Json, std::string> installation_record_json(const InstallationRecord& record);

// Classifies `path`: valid when it is absolute and a plain folder (no link, no mount point)
// holding plain folders `Interface`, `Interface/AddOns` and `WTF`, each under any spelling the
// game takes for it (`interface/Addons`, `Wtf`: game_tree_on_disk). Never fails: whatever
// cannot be read only makes `available` or `valid` false and the variant unknown.
InstallationRecord classify_installation_dir(const std::string& path);

// The PRODUCT_FOLDERS row named by the path's last component (ASCII case ignored), or none for
// a path without a last name, a name that is not UTF-8, or a name outside the table.
std::optional<std::size_t> lookup_product_folder(std::string_view path);

// The product code written in `folder`/.flavor.info: a regular file (no link) of at most 256
// bytes of UTF-8 that holds only the code, apart from leading byte-order marks and white
// space around it, or the launcher's form: the line "Product Flavor!STRING:0", one line break
// (LF or CR LF), then the code. Anything else gives none; nothing but a regular file is opened.
std::optional<std::string> read_flavor_info(const std::string& folder);

// Strict order of installation paths: product folders first in table order, then every other
// path by component-wise byte order.
bool installation_order(std::string_view a, std::string_view b);

// The identity of a folder: its canonical path with every link resolved, or the path as handed
// in when it cannot be resolved. The file system here is case-sensitive, so letter case is
// kept: two folders that differ only in case are two folders. Only compared, never shown.
std::string canonical_path_key(const std::string& path);

// The key that a Windows host derives from the final path of a folder: the text, with
// ill-formed sequences as U+FFFD, in full Unicode lower case.
std::string windows_path_key(std::string_view final_path);

// The Windows rule for an absolute path: a drive letter followed by a root separator, a share
// prefix (`\\server\share`) or an extended-length `\\?\` prefix. `C:x` is relative.
bool is_windows_absolute_path(std::string_view path);

// `path` itself when its canonical key equals that of one entry of `configured` (the user's
// installation list), otherwise "UNAUTHORIZED_INSTALLATION" / "errors.invalidInstallation".
Result<std::string> require_known_installation(const std::string& path,
                                               std::span<const std::string> configured);

// Whether the folder `path` is one of the installations `configured` or lies inside one, both
// canonical (links resolved) and compared by whole components; entries that cannot be
// canonicalised are passed over. None when `path` itself cannot be canonicalised. Reads only.
std::optional<bool> lies_in_configured_installation(const std::string& path,
                                                    std::span<const std::string> configured);

}  // namespace varnwick

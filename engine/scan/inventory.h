// One installation folder turned into its inventory: the addons with their TOC metadata,
// relations and groups, the profiles and configuration files under WTF, the totals and the
// warnings of the walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/scan/addon.h"
#include "engine/scan/addon_groups.h"
#include "engine/scan/installation.h"
#include "engine/scan/profiles.h"
#include "engine/scan/walk.h"

namespace varnwick {

struct Inventory {
  InstallationRecord installation;
  std::optional<std::string> game_version;
  std::vector<Addon> addons;  // one per folder directly below Interface/AddOns, by name
  std::vector<AddonGroup> groups;
  Profiles profiles;
  std::uint64_t file_count = 0;
  std::uint64_t size_bytes = 0;
  std::vector<ScanWarning> warnings;
  bool complete = true;  // exactly when there is no warning
};

inline constexpr std::uint64_t kMaxBuildInfoBytes = 65'536;

// What build_inventory assembles from the walks, on top of what every scan makes: the addons
// with their TOCs and active TOC, the totals and the warnings. Neither part reads a file, pushes
// a warning or can fail, so leaving one out changes nothing else of the inventory.
struct InventoryParts {
  bool relations = true;  // the addons' related modules, shared variables and groups
  bool profiles = true;   // the accounts and configuration files under WTF
};

// Builds the inventory of the installation at `root` (absolute, as the caller holds it),
// walking Interface/AddOns and then WTF with `context`, whose counters and warnings carry
// across both walks; `visitor` sees every counted file. Reads only. Fails with "CANCELLED",
// "INVALID_INSTALLATION", "SCAN_LIMIT" (the walk's limits, or more than 32 MiB of TOC text);
// on failure the warnings pushed so far stay in the context and nothing else survives.
// On success the context's warnings have moved into the inventory. A part left out of
// `parts` stays empty.
Result<Inventory> build_inventory(const std::string& root, ScanContext& context, const FileVisitor& visitor,
                                  InventoryParts parts = {});

// The game version in `folder`/.build.info for `product_code`: the greatest dotted Version of
// the rows whose Product matches (ASCII case ignored) and whose Active is "1". Nothing when the
// folder is no plain folder, the file is missing, unreadable, over 64 KiB or not UTF-8, lacks
// one of the three columns, or no row is accepted.
std::optional<std::string> read_build_info(std::string_view product_code, const std::string& folder);

}  // namespace varnwick

// Links the addons of one installation: relations by name prefix and by required dependency,
// saved variables written by several addons, and name families joined into groups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/scan/addon.h"

namespace varnwick {

// A family of addons: the members sorted by bytes, `id` the first of them.
struct AddonGroup {
  std::string id;
  std::vector<std::string> module_ids;
  bool operator==(const AddonGroup&) const = default;
};

// Replaces related_modules and shared_variables of every addon. The tocs and active_toc of
// each addon must be final. Symmetric: when A lists B, B lists A with the same evidence.
void build_addon_graph(std::vector<Addon>& addons);

// `name` (ASCII-lowercased) is longer than `prefix`, begins with it, and goes on with "_" or "-".
bool is_family_member(std::string_view prefix, std::string_view name);

// One group per name family, in the order of the addon that starts each; every addon is in
// exactly one group. Relations that are no family (a dependency of Foo on Lib) join nothing.
std::vector<AddonGroup> build_addon_groups(const std::vector<Addon>& addons);

}  // namespace varnwick

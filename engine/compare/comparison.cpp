#include "engine/compare/comparison.h"

#include <algorithm>

#include "engine/core/relative_path.h"
#include "engine/core/utf8_text.h"

namespace varnwick {

namespace {

constexpr std::string_view kConfigurationPrefix = "WTF/";
constexpr std::string_view kAddonsPrefix = "Interface/AddOns/";

// The sorted keys of both maps, each once.
template <typename Map>
std::vector<std::string> key_union(const Map& a, const Map& b) {
  std::vector<std::string> keys;
  keys.reserve(a.size() + b.size());
  for (const auto& [key, _] : a) keys.push_back(key);
  for (const auto& [key, _] : b) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The addon folder a path lies in (exact case of the prefix), or nothing for a path outside
// Interface/AddOns or a file directly in it.
std::optional<std::string_view> addon_folder(std::string_view path) {
  if (!path.starts_with(kAddonsPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kAddonsPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return rest.substr(0, slash);
}

const SnapshotFile* find(const SnapshotFiles& files, const std::string& key) {
  auto it = files.find(key);
  return it == files.end() ? nullptr : &it->second;
}

const AddonVersion* find(const SnapshotAddons& addons, const std::string& key) {
  auto it = addons.find(key);
  return it == addons.end() ? nullptr : &it->second;
}

}  // namespace

std::string comparison_key(std::string_view text) { return game_name_key(text); }

SnapshotAddons collect_addon_versions(std::span<const Addon> addons) {
  SnapshotAddons out;
  for (const Addon& addon : addons) {
    const TocMetadata* toc = addon.active_toc && *addon.active_toc < addon.tocs.size() ? &addon.tocs[*addon.active_toc]
                                                                                       : nullptr;
    out.insert_or_assign(comparison_key(addon.id),
                         AddonVersion{addon.id, toc != nullptr ? toc->version : std::nullopt});
  }
  return out;
}

std::optional<std::pair<std::string, AddonVersion>> read_addon_version(const nlohmann::json& addon) {
  if (!addon.is_object()) return std::nullopt;
  auto id_member = addon.find("id");
  if (id_member == addon.end() || !id_member->is_string()) return std::nullopt;
  const std::string& id = id_member->get_ref<const std::string&>();
  if (id.find('/') != std::string::npos) return std::nullopt;
  if (!validate_relative_file_path(std::string(kAddonsPrefix) + id + "/_")) return std::nullopt;

  std::optional<std::string> version;
  auto active = addon.find("activeToc");
  auto tocs = addon.find("tocs");
  if (active != addon.end() && active->is_number_integer() && tocs != addon.end() && tocs->is_array()) {
    if (active->is_number_unsigned() || active->get<std::int64_t>() >= 0) {
      std::uint64_t index = active->get<std::uint64_t>();
      if (index < tocs->size()) {
        const nlohmann::json& toc = (*tocs)[index];
        if (toc.is_object()) {
          auto text = toc.find("version");
          if (text != toc.end() && text->is_string()) version = text->get<std::string>();
        }
      }
    }
  }
  return std::pair{comparison_key(id), AddonVersion{id, std::move(version)}};
}

SnapshotAddons archived_addon_versions(const nlohmann::json& inventory) {
  SnapshotAddons out;
  if (!inventory.is_object()) return out;
  auto addons = inventory.find("addons");
  if (addons == inventory.end() || !addons->is_array()) return out;
  for (const nlohmann::json& addon : *addons) {
    if (auto read = read_addon_version(addon)) out.insert_or_assign(std::move(read->first), std::move(read->second));
  }
  return out;
}

Result<std::vector<FileComparison>> compare_files(InstallationSnapshot& source, InstallationSnapshot& destination,
                                                  const CancelFlag& cancel, AddonFolderSets& folders) {
  std::vector<FileComparison> out;
  for (const std::string& key : key_union(source.files, destination.files)) {
    if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
    const SnapshotFile* from = find(source.files, key);
    const SnapshotFile* to = find(destination.files, key);

    FileComparison compared;
    if (from != nullptr && to != nullptr) {
      compared.status = from->hash == to->hash ? ComparisonStatus::identical : ComparisonStatus::changed;
    } else {
      compared.status = from != nullptr ? ComparisonStatus::source_only : ComparisonStatus::destination_only;
    }
    const std::string& primary = from != nullptr ? from->path : to->path;
    compared.configuration = primary.starts_with(kConfigurationPrefix);

    if (auto folder = addon_folder(primary)) {
      std::string folder_key = comparison_key(*folder);
      AddonVersion unlisted{std::string(*folder), std::nullopt};
      if (from != nullptr) {
        folders.source_addon_folders.insert(folder_key);
        source.addons.try_emplace(folder_key, unlisted);
      }
      if (to != nullptr) destination.addons.try_emplace(folder_key, unlisted);
      if (compared.status != ComparisonStatus::identical) folders.differing_addon_folders.insert(folder_key);
    }

    if (from != nullptr) {
      compared.source = from->path;
      compared.source_hash = from->hash;
    }
    if (to != nullptr) {
      compared.destination = to->path;
      compared.destination_hash = to->hash;
    }
    out.push_back(std::move(compared));
  }
  return out;
}

std::optional<AddonComparison> compare_addon(const std::string& key, const SnapshotAddons& source,
                                             const SnapshotAddons& destination,
                                             const AddonFolders& source_addon_folders,
                                             const AddonFolders& differing_addon_folders) {
  const AddonVersion* from = find(source, key);
  const AddonVersion* to = find(destination, key);
  if (from == nullptr && to == nullptr) return std::nullopt;

  AddonComparison compared;
  if (from == nullptr || to == nullptr) {
    compared.status = from != nullptr ? ComparisonStatus::source_only : ComparisonStatus::destination_only;
  } else if (!source_addon_folders.contains(key)) {
    compared.status = ComparisonStatus::unverified;
  } else {
    compared.status =
        differing_addon_folders.contains(key) ? ComparisonStatus::changed : ComparisonStatus::identical;
  }
  compared.name = from != nullptr ? from->name : to->name;
  if (from != nullptr) compared.source_version = from->version;
  if (to != nullptr) compared.destination_version = to->version;
  compared.version_differs =
      compared.source_version && compared.destination_version && *compared.source_version != *compared.destination_version;
  return compared;
}

std::vector<AddonComparison> compare_addons(const InstallationSnapshot& source,
                                            const InstallationSnapshot& destination,
                                            const AddonFolderSets& folders) {
  std::vector<AddonComparison> out;
  for (const std::string& key : key_union(source.addons, destination.addons)) {
    if (auto compared = compare_addon(key, source.addons, destination.addons, folders.source_addon_folders,
                                      folders.differing_addon_folders)) {
      out.push_back(std::move(*compared));
    }
  }
  return out;
}

}  // namespace varnwick

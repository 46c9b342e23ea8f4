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
  out.reserve(std::max(source.files.size(), destination.files.size()));
  // Both maps are ordered by key, so one pass over the two side by side meets every key of
  // either once, in ascending order, with the entry of each side that holds it.
  auto from_it = source.files.begin();
  auto to_it = destination.files.begin();
  // Neighbouring files mostly lie in one addon folder: its key is made once for the run, and
  // what a file of the run records for it, which the next of the run would record again, once
  // for each side and once for a difference. The folder is kept as text of its own: the path it
  // came from moves into the report.
  std::string last_folder;
  std::string folder_key;
  bool have_folder_key = false;
  bool recorded_source = false;
  bool recorded_destination = false;
  bool recorded_difference = false;
  while (from_it != source.files.end() || to_it != destination.files.end()) {
    if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
    SnapshotFile* from = nullptr;
    SnapshotFile* to = nullptr;
    if (to_it == destination.files.end() || (from_it != source.files.end() && from_it->first <= to_it->first)) {
      from = &from_it->second;
      if (to_it != destination.files.end() && to_it->first == from_it->first) to = &(to_it++)->second;
      ++from_it;
    } else {
      to = &(to_it++)->second;
    }

    FileComparison compared;
    if (from != nullptr && to != nullptr) {
      compared.status = from->hash == to->hash ? ComparisonStatus::identical : ComparisonStatus::changed;
    } else {
      compared.status = from != nullptr ? ComparisonStatus::source_only : ComparisonStatus::destination_only;
    }
    const std::string& primary = from != nullptr ? from->path : to->path;
    compared.configuration = primary.starts_with(kConfigurationPrefix);

    if (auto folder = addon_folder(primary)) {
      if (!have_folder_key || *folder != last_folder) {
        folder_key = comparison_key(*folder);
        last_folder.assign(*folder);
        have_folder_key = true;
        recorded_source = recorded_destination = recorded_difference = false;
      }
      // A side's addon that its inventory did not list enters with the folder's spelling and
      // no version; one already there stays as it is.
      auto add_unlisted = [&](SnapshotAddons& addons) {
        if (!addons.contains(folder_key)) addons.emplace(folder_key, AddonVersion{std::string(*folder), std::nullopt});
      };
      if (from != nullptr && !recorded_source) {
        folders.source_addon_folders.insert(folder_key);
        add_unlisted(source.addons);
        recorded_source = true;
      }
      if (to != nullptr && !recorded_destination) {
        add_unlisted(destination.addons);
        recorded_destination = true;
      }
      if (compared.status != ComparisonStatus::identical && !recorded_difference) {
        folders.differing_addon_folders.insert(folder_key);
        recorded_difference = true;
      }
    }

    // Nothing reads a side's file after this: its texts move into the report.
    if (from != nullptr) {
      compared.source = std::move(from->path);
      compared.source_hash = std::move(from->hash);
    }
    if (to != nullptr) {
      compared.destination = std::move(to->path);
      compared.destination_hash = std::move(to->hash);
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

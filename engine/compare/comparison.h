// How a source (an installation or an archive) differs from a destination installation, file
// by file and addon by addon, once both sides have been read into snapshots. Both sides are
// matched by comparison key, the full Unicode upper-case form, so two spellings that differ
// only in letter case are one file or one addon, as the game sees them through Wine. Nothing
// here reads or writes the disk.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/app_error.h"
#include "engine/core/progress.h"
#include "engine/scan/addon.h"

namespace varnwick {

// The enumerators keep this order: it is the order of the statuses' numbers.
enum class ComparisonStatus {
  source_only,
  destination_only,
  identical,
  changed,
  unverified,  // addons only: on both sides, but the source holds no file of its folder
};

// One file of one side.
struct SnapshotFile {
  std::string path;  // as spelled on that side: "/"-separated, under "Interface/AddOns" or "WTF"
  std::string hash;  // 64 lower-case hex digits of the BLAKE3 digest of its bytes

  bool operator==(const SnapshotFile&) const = default;
};

// One addon of one side.
struct AddonVersion {
  std::string name;  // the folder name below Interface/AddOns, as spelled on that side
  std::optional<std::string> version;

  bool operator==(const AddonVersion&) const = default;
};

// Ordered by key in the byte order of its UTF-8 text (std::string compares bytes unsigned).
using SnapshotFiles = std::map<std::string, SnapshotFile>;
using SnapshotAddons = std::map<std::string, AddonVersion>;
using AddonFolders = std::set<std::string>;

// One side, read: its files and its addons by comparison key.
struct InstallationSnapshot {
  SnapshotFiles files;
  SnapshotAddons addons;
};

struct FileComparison {
  std::optional<std::string> source;
  std::optional<std::string> destination;
  std::optional<std::string> source_hash;
  std::optional<std::string> destination_hash;
  ComparisonStatus status = ComparisonStatus::identical;  // never unverified
  bool configuration = false;                             // the path lies under "WTF/"

  bool operator==(const FileComparison&) const = default;
};

struct AddonComparison {
  std::string name;
  std::optional<std::string> source_version;
  std::optional<std::string> destination_version;
  ComparisonStatus status = ComparisonStatus::identical;
  bool version_differs = false;

  bool operator==(const AddonComparison&) const = default;
};

// The key under which both sides are matched and every list is ordered: game_name_key of
// `text`, so two spellings the game takes for one file or addon folder pair up ("Işık" with
// "IŞIK") and two it keeps apart do not ("Weiß" and "Weiss").
std::string comparison_key(std::string_view text);

// The addon map of a scanned installation: each addon under the key of its id, with the
// version of its active TOC when it has one. Of two addons with one key the later wins.
SnapshotAddons collect_addon_versions(std::span<const Addon> addons);

// One addon object of an archived inventory, under the key of its id; nothing unless `id` is
// a JSON string without "/" that makes a valid file path "Interface/AddOns/<id>/_". Its
// version is the `version` text of `tocs[activeToc]` when that exists, else none.
std::optional<std::pair<std::string, AddonVersion>> read_addon_version(const nlohmann::json& addon);

// The addon map of an archived inventory: read_addon_version of each element of its `addons`
// array, the later of two with one key winning; anything else gives an empty map.
SnapshotAddons archived_addon_versions(const nlohmann::json& inventory);

// What the file comparison learnt about addon folders, read by compare_addon.
struct AddonFolderSets {
  AddonFolders source_addon_folders;     // folders of which the source holds at least one file
  AddonFolders differing_addon_folders;  // folders holding a file that is not identical
};

// Every key of either side's files once, in key order. Checks the cancel flag before each key
// ("CANCELLED" / "export.cancelled"). A file below an addon folder records the folder in
// `folders` and adds the folder to each side's addons that holds the file and lacks it (with
// no version); an addon a side already lists keeps its own name and version. Each file's path
// and digest move into its FileComparison: the sides' files are left with empty texts, their
// keys as they were.
Result<std::vector<FileComparison>> compare_files(InstallationSnapshot& source, InstallationSnapshot& destination,
                                                  const CancelFlag& cancel, AddonFolderSets& folders);

// The comparison of the addon under `key`, or nothing when neither side holds it.
std::optional<AddonComparison> compare_addon(const std::string& key, const SnapshotAddons& source,
                                             const SnapshotAddons& destination,
                                             const AddonFolders& source_addon_folders,
                                             const AddonFolders& differing_addon_folders);

// Every addon of either side once, in key order, after compare_files has run over the same
// snapshots and folder sets.
std::vector<AddonComparison> compare_addons(const InstallationSnapshot& source,
                                            const InstallationSnapshot& destination,
                                            const AddonFolderSets& folders);

}  // namespace varnwick

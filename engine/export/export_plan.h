// Export planning: the user's selection resolved against a fresh inventory of the
// installation, the files to archive with their sizes and times, and the manifest's source and
// filtered inventory. Planning reads the installation and writes nothing; the archive writer
// plans again at its end, with a copy of the same selection, to prove that nothing changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/archive/manifest.h"
#include "engine/core/app_error.h"
#include "engine/core/progress.h"
#include "engine/export/source_reader.h"
#include "engine/scan/walk.h"

namespace varnwick {

inline constexpr std::uint64_t kMaxPlanVisits = 250'000;
inline constexpr std::uint64_t kMaxPlannedFileSize = 8ull << 30;    // 8 GiB
inline constexpr std::uint64_t kMaxPlannedTotal = 64ull << 30;      // 64 GiB

// A realm, or one character of it when `character` is given.
struct ProfileTarget {
  std::string account;
  std::string realm;
  std::optional<std::string> character;
  bool operator==(const ProfileTarget&) const = default;
};

// What the user chose. All names are compared exactly; repeats change nothing.
struct Selection {
  ExportMode mode = ExportMode::full;
  std::vector<std::string> addon_ids;
  std::vector<std::string> group_ids;            // each adds all its modules
  std::vector<std::string> configuration_paths;  // configuration files by path
  std::vector<std::string> accounts;             // all configuration files of these accounts
  std::vector<ProfileTarget> profiles;
  bool include_associated = false;  // also the configuration files of the selected addons
  bool include_shared = false;      // also the shared configuration files
  bool operator==(const Selection&) const = default;
};

// A plan is made whole by plan_export and never changed afterwards.
struct ExportPlan {
  std::string root;  // canonical installation folder
  Selection selection;  // as planned: the lists are empty for "full" and "inventory"
  std::vector<PlannedFile> files;  // ascending byte order of path
  Source source;
  std::vector<std::string> shared_configurations;
  nlohmann::json inventory;  // filtered, as the manifest stores it
};

struct ExportSummary {
  ExportMode mode = ExportMode::full;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::vector<std::string> addon_ids;  // of the filtered inventory, in its order
  std::vector<std::string> shared_configurations;
  bool operator==(const ExportSummary&) const = default;
};

// Scans the installation at `root` with the scan's limits (its progress goes to `progress`),
// resolves `selection` against that inventory and collects the files below the root's open
// handle. Fails with "INVALID_INSTALLATION", "SOURCE_READ" (no canonical root), the scan's
// errors, "PARTIAL_INVENTORY", "INVALID_SELECTION", the collection's errors, "INVALID_ARCHIVE"
// with the path for two paths that are one in another letter case or a file where another
// path needs a folder, "EXPORT_LIMIT" past 64 GiB in all, "EMPTY_SELECTION" for a selective
// plan without files, "CANCELLED" / "export.cancelled". No partial plan survives an error.
Result<ExportPlan> plan_export(const std::string& root, Selection selection, const CancelFlag& cancel,
                               const ScanProgress& progress);

// Appends every file at or below the archive path `path` to `files`, depth first, in listing
// order, counting each path visited against `visits` (the 250,001st visit of a plan fails with
// "EXPORT_LIMIT"). Only regular files are files: a link (or mount) on the way is
// "SOURCE_LINK", a FIFO, socket or device "SOURCE_READ", a file over 8 GiB "EXPORT_LIMIT",
// a folder entry that is not UTF-8 "INVALID_ARCHIVE", each with the path as context; a path
// the path rules refuse "INVALID_ARCHIVE" without context.
Result<void> collect_export_files(const SourceRoot& root, std::string_view path, std::vector<PlannedFile>& files,
                                  const CancelFlag& cancel, std::uint64_t& visits);

ExportSummary summarize_export_plan(const ExportPlan& plan);

}  // namespace varnwick

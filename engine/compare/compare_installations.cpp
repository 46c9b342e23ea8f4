#include "engine/compare/compare_installations.h"

#include "engine/archive/archive_reader.h"
#include "engine/compare/compare_progress.h"
#include "engine/compare/snapshot.h"
#include "engine/scan/installation.h"

namespace varnwick {

namespace {

// The archive's manifest, proved whole. The reader opens the path once, without following a
// link and without blocking, and reads it only when that is a regular file: a FIFO or device
// given as archive would otherwise block the comparison or feed it without end.
Result<Manifest> verified_archive(const std::string& path, const CancelFlag& cancel, ProgressEmitter& progress) {
  if (path.empty() || path.front() != '/') return invalid_archive();
  return verify_archive(path, cancel, report_compare_verifying(progress));
}

}  // namespace

Result<ComparisonReport> compare_sides(std::span<const std::string> configured, const CompareSides& sides,
                                       const CancelFlag& cancel, ProgressEmitter& progress,
                                       unsigned hashing_threads) {
  auto destination_root = require_known_installation(sides.destination, configured);
  if (!destination_root) return std::unexpected(destination_root.error());

  ComparisonReport report;
  InstallationSnapshot source;
  if (sides.archive) {
    auto manifest = verified_archive(sides.source, cancel, progress);
    if (!manifest) return std::unexpected(manifest.error());
    source = archive_snapshot(*manifest);
    report.archive_mode = manifest->mode;
  } else {
    auto source_root = require_known_installation(sides.source, configured);
    if (!source_root) return std::unexpected(source_root.error());
    auto snapshot = snapshot_installation(*source_root, cancel, progress, hashing_threads);
    if (!snapshot) return std::unexpected(snapshot.error());
    source = std::move(*snapshot);
  }

  auto destination = snapshot_installation(*destination_root, cancel, progress, hashing_threads);
  if (!destination) return std::unexpected(destination.error());

  AddonFolderSets folders;
  auto files = compare_files(source, *destination, cancel, folders);
  if (!files) return std::unexpected(files.error());
  report.files = std::move(*files);
  report.addons = compare_addons(source, *destination, folders);
  return report;
}

}  // namespace varnwick

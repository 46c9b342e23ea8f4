// The comparison of a source (another installation, or a .varnwick archive) with a destination
// installation, file by file and addon by addon. It reads and hashes files and writes nothing:
// no file, no journal, no log entry.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/archive/manifest.h"
#include "engine/compare/comparison.h"
#include "engine/compare/snapshot.h"
#include "engine/core/app_error.h"
#include "engine/core/progress.h"

namespace varnwick {

struct ComparisonReport {
  std::vector<FileComparison> files;    // ascending by comparison key
  std::vector<AddonComparison> addons;  // ascending by comparison key
  std::optional<ExportMode> archive_mode;  // the archive's mode; none in local mode
};

// What is compared with what.
struct CompareSides {
  std::string source;       // an installation folder, or the archive file in archive mode
  std::string destination;  // an installation folder
  bool archive = false;
};

// Compares `sides` for a user whose installation list is `configured`. In order: the
// destination must be in the list ("UNAUTHORIZED_INSTALLATION"); in archive mode the source
// must be an absolute path to a regular file, neither followed through a link nor a folder,
// FIFO or device ("INVALID_ARCHIVE" / "export.invalidArchive" without context), opened once
// without following a link or blocking and proved whole by verify_archive (its errors), its
// stored digests then taken without hashing again; in local mode the source must be in the
// list too and is snapshot (the same installation on both sides is allowed). The destination
// is always read after the source. The first error ends the comparison; no partial report.
// Cancellation is "scan.cancelled" inside a scan and "export.cancelled" everywhere else.
// An installation's files are hashed on `hashing_threads` threads; the report is the same
// for any number.
Result<ComparisonReport> compare_sides(std::span<const std::string> configured, const CompareSides& sides,
                                       const CancelFlag& cancel, ProgressEmitter& progress,
                                       unsigned hashing_threads = kCompareHashingThreads);

}  // namespace varnwick

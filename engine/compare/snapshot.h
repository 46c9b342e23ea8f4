// Reading one side of a comparison into its snapshot: an installation scanned and every file
// hashed once, or an archive's verified manifest taken as it stands. Reads only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/archive/manifest.h"
#include "engine/compare/compare_progress.h"
#include "engine/compare/comparison.h"
#include "engine/core/app_error.h"
#include "engine/core/progress.h"
#include "engine/export/source_reader.h"
#include "engine/scan/walk.h"

namespace varnwick {

// A side's files may total 64 GiB and one file may hold 8 GiB; equal passes.
inline constexpr std::uint64_t kMaxCompareSideBytes = 68'719'476'736;
inline constexpr std::uint64_t kMaxCompareFileBytes = 8'589'934'592;

// The visitor build_inventory calls for every file it counts: appends the file as a
// PlannedFile with its archive path (the top folder label, "/" and the relative path with
// "\" as "/"), size, modification time and identity, so that hashing later reads exactly the
// file the scan saw.
FileVisitor collect_snapshot_file(std::vector<PlannedFile>& files);

// "COMPARE_LIMIT" / "export.limit" when the scan's byte total is above 64 GiB, else when one
// file is above 8 GiB; checked on the scan's figures before anything is hashed.
Result<void> check_compare_limits(std::uint64_t side_bytes, std::span<const PlannedFile> files);

// Hashing threads used when the caller does not say: files of one side are read by this many
// workers at once, which hides the cost of opening many small files.
inline constexpr unsigned kCompareHashingThreads = 4;

// Hashes `files` (in walk order) beneath `root`, on up to `threads` threads, into the side's
// file map. The answer is the one a single thread would give: in walk order, the first file
// whose path breaks the rules ("INVALID_ARCHIVE"), whose hash_and_compress_source fails (its
// error), or whose comparison key an earlier file has ("INVALID_ARCHIVE" /
// "export.invalidArchive" with its path) ends it. Files after a failure may have been read.
// An exception of a worker is rethrown here once every worker has stopped.
Result<SnapshotFiles> hash_snapshot_files(const SourceRoot& root, std::vector<PlannedFile> files,
                                          const CancelFlag& cancel, CompareHashingProgress& progress,
                                          unsigned threads);

// Scans the installation at `path` and hashes each of its files once, in walk order.
// In order: ensure_safe_path on `path`; its canonical form ("SOURCE_READ" /
// "export.sourceRead" when it cannot be had), used from there on; build_inventory with the
// scan limits (its errors, "scan.cancelled" among them); an incomplete scan is
// "PARTIAL_INVENTORY" / "export.partialInventory"; the limits; then per file its path rules
// ("INVALID_ARCHIVE"), hash_and_compress_source under the root with the phase "compare"
// (its errors with the file's path: the file must still be the one scanned), and no second
// file of the same comparison key ("INVALID_ARCHIVE" / "export.invalidArchive" with the later
// path). Progress: "compare.scanning" while walking, "compare.hashing" after every chunk and
// once when all files are done.
Result<InstallationSnapshot> snapshot_installation(const std::string& path, const CancelFlag& cancel,
                                                   ProgressEmitter& progress,
                                                   unsigned threads = kCompareHashingThreads);

// The archive side, from a manifest that verify_archive has proved: every entry under the key
// of its path with its stored digest (not hashed again), the later of two with one key
// winning; the addons of its inventory.
InstallationSnapshot archive_snapshot(const Manifest& manifest);

}  // namespace varnwick

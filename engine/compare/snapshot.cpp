#include "engine/compare/snapshot.h"

#include <algorithm>
#include <string_view>

#include "engine/archive/io_hooks.h"
#include "engine/compare/compare_progress.h"
#include "engine/core/path_rules.h"
#include "engine/platform/os.h"
#include "engine/scan/inventory.h"

namespace varnwick {

FileVisitor collect_snapshot_file(std::vector<PlannedFile>& files) {
  return [&files](std::string_view prefix, std::string_view relative, const platform::FileInfo& info) {
    std::string path;
    path.reserve(prefix.size() + 1 + relative.size());
    path.append(prefix).push_back('/');
    path.append(relative);
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end(), '\\', '/');
    files.push_back(PlannedFile{.path = std::move(path),
                                .size = info.size,
                                .modified_ns = info.modified_ns,
                                .identity = FileIdentity{info.device, info.inode}});
  };
}

Result<void> check_compare_limits(std::uint64_t side_bytes, std::span<const PlannedFile> files) {
  if (side_bytes > kMaxCompareSideBytes) return fail("COMPARE_LIMIT", "export.limit");
  for (const PlannedFile& file : files) {
    if (file.size > kMaxCompareFileBytes) return fail("COMPARE_LIMIT", "export.limit");
  }
  return {};
}

Result<InstallationSnapshot> snapshot_installation(const std::string& path, const CancelFlag& cancel,
                                                   ProgressEmitter& progress) {
  if (auto safe = ensure_safe_path(path); !safe) return std::unexpected(safe.error());
  auto canonical = platform::realpath(path);
  if (!canonical) return fail("SOURCE_READ", "export.sourceRead");

  std::vector<PlannedFile> files;
  ScanContext context(cancel, report_compare_scanning(progress));
  auto inventory = build_inventory(*canonical, context, collect_snapshot_file(files));
  if (!inventory) return std::unexpected(inventory.error());
  if (!inventory->complete) return fail("PARTIAL_INVENTORY", "export.partialInventory");
  if (auto within = check_compare_limits(inventory->size_bytes, files); !within) {
    return std::unexpected(within.error());
  }

  // Opened once the scan has passed, so that every file is read beneath the root it found.
  auto root = open_source_root(*canonical);
  if (!root) return std::unexpected(root.error());
  ProductionIoHooks hooks;
  const SourceSink discard = [](std::string_view) -> platform::OsResult<void> { return {}; };
  CompareHashingProgress hashing(progress, inventory->size_bytes, files.size());
  const SourceChunkCallback on_chunk = [&hashing](std::uint64_t length) { hashing(length); };

  InstallationSnapshot snapshot;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const PlannedFile& file = files[index];
    if (auto valid = validate_relative_file_path(file.path); !valid) return std::unexpected(valid.error());
    hashing.start_file(index);
    auto digest = hash_and_compress_source(*root, file, cancel, kPhaseCompare, hooks, discard, on_chunk);
    if (!digest) return std::unexpected(digest.error());
    auto [_, added] = snapshot.files.try_emplace(comparison_key(file.path), SnapshotFile{file.path, std::move(*digest)});
    if (!added) return std::unexpected(AppError("INVALID_ARCHIVE", "export.invalidArchive").with_context(file.path));
  }
  hashing.finish();

  snapshot.addons = collect_addon_versions(inventory->addons);
  return snapshot;
}

InstallationSnapshot archive_snapshot(const Manifest& manifest) {
  InstallationSnapshot snapshot;
  for (const Entry& entry : manifest.entries) {
    snapshot.files.insert_or_assign(comparison_key(entry.path), SnapshotFile{entry.path, entry.blake3});
  }
  snapshot.addons = archived_addon_versions(manifest.inventory);
  return snapshot;
}

}  // namespace varnwick

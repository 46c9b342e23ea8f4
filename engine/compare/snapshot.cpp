#include "engine/compare/snapshot.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>

#include "engine/compare/compare_progress.h"
#include "engine/core/game_names.h"
#include "engine/core/installation_root.h"
#include "engine/core/index_workers.h"
#include "engine/core/relative_path.h"
#include "engine/export/io_hooks.h"
#include "engine/platform/os.h"
#include "engine/scan/inventory.h"

namespace varnwick {

namespace {

// The most files, and the bytes after which no more files, one pass of the hashing reads.
constexpr std::size_t kFilesPerRun = 128;
constexpr std::uint64_t kBytesPerRun = 1 << 20;

}  // namespace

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

Result<SnapshotFiles> hash_snapshot_files(const SourceRoot& root, std::vector<PlannedFile> files,
                                          const CancelFlag& cancel, CompareHashingProgress& progress,
                                          unsigned threads) {
  const std::size_t count = files.size();
  // Each file's comparison key, made by the worker that reads it; a key seen twice is found
  // below, in walk order, once every file before it is known to be sound.
  std::vector<std::string> keys(count);

  // The files are read in runs of neighbours in walk order, mostly of one folder, each run by one
  // pass that opens its folders once (SourcePass): a run ends after kFilesPerRun files or once
  // it holds kBytesPerRun bytes, so that a few large files are still shared among the workers.
  std::vector<std::size_t> run_starts;
  {
    std::uint64_t run_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (run_starts.empty() || i - run_starts.back() == kFilesPerRun || run_bytes >= kBytesPerRun) {
        run_starts.push_back(i);
        run_bytes = 0;
      }
      run_bytes += files[i].size;
    }
  }
  // Workers take the runs in walk order; each result lands in its file's slot, so the outcome
  // is read back in walk order and does not depend on which worker finished first. A run stops
  // at its first failure: every slot before the lowest failure is still filled.
  std::vector<std::optional<Result<std::string>>> digests(count);
  // A slot is marked filled once its worker is done with the file: the calling thread, which
  // only waits for the workers, takes the files filled so far into the map meanwhile.
  std::vector<std::atomic<bool>> filled(count);
  SnapshotFiles out;
  std::size_t taken = 0;
  std::optional<AppError> first_failure;
  auto take_filled = [&] {
    for (; !first_failure && taken < count && filled[taken].load(std::memory_order_acquire); ++taken) {
      Result<std::string>& digest = *digests[taken];
      if (!digest) {
        first_failure = std::move(digest.error());
        break;
      }
      PlannedFile& file = files[taken];
      const auto at = out.lower_bound(keys[taken]);
      if (at != out.end() && at->first == keys[taken]) {
        first_failure = AppError("INVALID_ARCHIVE", "export.invalidArchive").with_context(file.path);
        break;
      }
      // Nothing reads the planned file after this: its path moves into the map.
      out.emplace_hint(at, std::move(keys[taken]), SnapshotFile{std::move(file.path), std::move(*digest)});
    }
  };
  const SourceSink discard = [](std::string_view) -> platform::OsResult<void> { return {}; };
  const SourceChunkCallback on_chunk = [&progress](std::uint64_t length) { progress.report_compare_hashing(length); };
  (void)for_each_index(
      run_starts.size(),
      [&](std::size_t run) -> Result<void> {
        ProductionIoHooks hooks;
        const std::size_t first = run_starts[run];
        const std::size_t end = run + 1 < run_starts.size() ? run_starts[run + 1] : count;
        SourcePass pass(root, std::span<const PlannedFile>(files).subspan(first, end - first));
        for (std::size_t index = first; index < end; ++index) {
          const PlannedFile& file = files[index];
          Result<std::string> digest = std::unexpected(AppError("INVALID_ARCHIVE", "export.invalidArchive"));
          if (auto valid = validate_relative_file_path(file.path); !valid) {
            digest = std::unexpected(std::move(valid.error()));
          } else {
            digest = pass.read(index - first, cancel, kPhaseCompare, hooks, discard, on_chunk);
            if (digest) keys[index] = comparison_key(file.path);
          }
          std::optional<AppError> failed;
          if (!digest) failed = digest.error();
          digests[index] = std::move(digest);
          progress.file_finished();
          filled[index].store(true, std::memory_order_release);
          if (failed) return std::unexpected(std::move(*failed));
        }
        return {};
      },
      IndexWorkers{.from = 2, .max_threads = threads, .on_progress = [&](std::size_t) { take_filled(); }});

  // Every slot before the first failure is filled now: runs are taken in order and each one
  // taken is read up to its first failure before its worker stops.
  take_filled();
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return out;
}

Result<void> check_compare_limits(std::uint64_t side_bytes, std::span<const PlannedFile> files) {
  if (side_bytes > kMaxCompareSideBytes) return fail("COMPARE_LIMIT", "export.limit");
  for (const PlannedFile& file : files) {
    if (file.size > kMaxCompareFileBytes) return fail("COMPARE_LIMIT", "export.limit");
  }
  return {};
}

Result<InstallationSnapshot> snapshot_installation(const std::string& path, const CancelFlag& cancel,
                                                   ProgressEmitter& progress, unsigned threads) {
  // Links above the root are the user's layout; the real folder is held from here on.
  auto held = open_installation_root(path);
  if (!held) return std::unexpected(held.error());
  const std::string* canonical = &held->real_path;

  std::vector<PlannedFile> files;
  ScanContext context(cancel, report_compare_scanning(progress));
  // The snapshot keeps only the addons' versions and the files: no relations, no profiles.
  auto inventory = build_inventory(*canonical, context, collect_snapshot_file(files),
                                   InventoryParts{.relations = false, .profiles = false});
  if (!inventory) return std::unexpected(inventory.error());
  if (!inventory->complete) return fail("PARTIAL_INVENTORY", "export.partialInventory");
  if (auto within = check_compare_limits(inventory->size_bytes, files); !within) {
    return std::unexpected(within.error());
  }

  // Every file is read beneath the root held before the scan.
  const SourceRoot root{held->real_path, std::move(held->handle), GameTreeSpellings::of(held->real_path)};
  CompareHashingProgress hashing(progress, inventory->size_bytes, files.size());
  InstallationSnapshot snapshot;
  auto hashed = hash_snapshot_files(root, std::move(files), cancel, hashing, threads);
  if (!hashed) return std::unexpected(hashed.error());
  snapshot.files = std::move(*hashed);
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

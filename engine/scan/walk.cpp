#include "engine/scan/walk.h"

#include <algorithm>
#include <cstdint>

#include "engine/core/file_io.h"
#include "engine/core/game_names.h"
#include "engine/core/host_path.h"
#include "engine/core/utf8_text.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

namespace {

struct PendingFolder {
  std::string path;
  std::string relative;  // "" for the base folder
  std::uint64_t depth;
  std::uint64_t device;
};

// A name that can become a relative game path: valid UTF-8, no backslash (a Windows peer
// would read it as a separator).
bool is_usable_name(std::string_view name) {
  return name.find('\\') == std::string_view::npos && is_valid_utf8(name);
}

// Reads `root` and each folder of `prefix` below it as the walk reads an entry, each against
// the device of the folder above it; true when every one is such a folder. The root is read
// against itself: that it is a mount point of its own is no concern.
bool is_walkable_chain(ScanContext& context, const std::string& root, std::string_view prefix) {
  const std::vector<std::string_view> below = path_components(prefix);
  std::string path = root;
  std::optional<std::uint64_t> holder_device;
  for (std::size_t level = 0; level <= below.size(); ++level) {
    if (level > 0) path = join_path(path, below[level - 1]);
    auto info = platform::lstat(path);
    if (!info) {
      push_scan_warning(context, path, "errors.scanRead");
      return false;
    }
    switch (classify_walk_entry(*info, holder_device.value_or(info->device))) {
      case WalkEntry::folder:
        break;
      case WalkEntry::link:
        push_scan_warning(context, path, "errors.scanLink");
        return false;
      case WalkEntry::file:
      case WalkEntry::unreadable:
        push_scan_warning(context, path, "errors.scanRead");
        return false;
    }
    holder_device = info->device;
  }
  return true;
}

}  // namespace

WalkEntry classify_walk_entry(const platform::FileInfo& info, std::uint64_t folder_device) {
  switch (info.kind) {
    case platform::FileKind::symlink: return WalkEntry::link;
    case platform::FileKind::directory: return info.device == folder_device ? WalkEntry::folder : WalkEntry::link;
    case platform::FileKind::regular: return WalkEntry::file;
    case platform::FileKind::other: break;
  }
  return WalkEntry::unreadable;
}

void push_scan_warning(ScanContext& context, std::string_view path, MessageKey message_key) {
  context.warnings.push_back({decode_utf8_lossy(path), message_key});
}

Result<WalkResult> walk_installation_files(ScanContext& context, const std::string& base,
                                           std::string_view prefix, const FileVisitor& visitor) {
  WalkResult result;
  // The base folder's device tells a mount point below it; when it cannot be read the
  // listing below fails and gives the warning.
  std::uint64_t base_device = 0;
  if (auto info = platform::lstat(base)) base_device = info->device;

  std::vector<PendingFolder> stack;
  stack.push_back({base, std::string(), 0, base_device});
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    if (context.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
    if (folder.depth > context.max_depth) return fail("SCAN_LIMIT", "errors.scanLimit");

    // The listing stops one entry past the budget left (that entry tells the limit is passed),
    // so a folder of millions of entries is never read whole.
    const std::uint64_t left = context.max_entries - std::min(context.entries, context.max_entries);
    const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(left, SIZE_MAX));
    auto listing = platform::list_bounded(folder.path, cap);
    if (!listing) {
      push_scan_warning(context, folder.path, "errors.scanRead");
      continue;
    }
    // A listing that fails midway still yields what it read; the folder gets its warning.
    if (listing->error) push_scan_warning(context, folder.path, "errors.scanRead");
    for (const platform::DirEntry& entry : listing->entries) {
      if (context.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
      if (++context.entries > context.max_entries) return fail("SCAN_LIMIT", "errors.scanLimit");

      std::string path = join_path(folder.path, entry.name);
      if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
          entry.name.find('/') != std::string::npos) {
        return fail("INVALID_INSTALLATION", "errors.invalidInstallation");
      }
      auto info = platform::lstat(path);
      if (!info) {
        push_scan_warning(context, path, "errors.scanRead");
        continue;
      }
      const WalkEntry kind = classify_walk_entry(*info, folder.device);
      if (kind == WalkEntry::link) {
        push_scan_warning(context, path, "errors.scanLink");
        continue;
      }
      if (kind == WalkEntry::unreadable || !is_usable_name(entry.name)) {
        push_scan_warning(context, path, "errors.scanRead");
        continue;
      }
      std::string relative =
          folder.relative.empty() ? entry.name : folder.relative + "/" + entry.name;
      if (kind == WalkEntry::folder) {
        result.folders.push_back(relative);
        stack.push_back({std::move(path), std::move(relative), folder.depth + 1, info->device});
        continue;
      }
      if (visitor) visitor(prefix, relative, *info);
      ++context.files;
      if (info->size > kMaxScanBytes - context.bytes) return fail("SCAN_LIMIT", "errors.scanLimit");
      context.bytes += info->size;
      result.files.push_back({std::move(relative), info->size, info->modified_ms});
      if (context.files % kScanProgressEvery == 0) context.report_progress();
    }
    if (listing->more) {
      if (context.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
      return fail("SCAN_LIMIT", "errors.scanLimit");
    }
  }
  std::stable_sort(result.folders.begin(), result.folders.end());
  std::stable_sort(result.files.begin(), result.files.end(),
                   [](const ScannedFile& a, const ScannedFile& b) { return a.path < b.path; });
  return result;
}

Result<WalkResult> walk_game_folder(ScanContext& context, const std::string& root, std::string_view prefix,
                                    const FileVisitor& visitor) {
  // The tree as the game finds it on disk; its files keep the canonical prefix.
  const std::string on_disk = GameTreeSpellings::of(root).on_disk(prefix);
  if (!is_walkable_chain(context, root, on_disk)) return WalkResult{};
  return walk_installation_files(context, join_path(root, on_disk), prefix, visitor);
}

std::optional<std::string> read_small_file(const std::string& path, std::uint64_t limit) {
  auto info = platform::lstat(path);
  if (!info || info->kind != platform::FileKind::regular || info->size > limit) return std::nullopt;
  auto text = read_file_capped(path, limit);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace varnwick

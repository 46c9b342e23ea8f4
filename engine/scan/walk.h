// The one bounded, cancellable walk through which every reading of an installation's files
// goes, and the small-file reader shared by the readers of the game's own info files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/core/progress.h"
#include "engine/platform/os.h"

namespace varnwick {

inline constexpr std::uint64_t kMaxScanEntries = 250'000;
inline constexpr std::uint64_t kMaxScanDepth = 64;
inline constexpr std::uint64_t kMaxScanBytes = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::uint64_t kScanProgressEvery = 64;

// An entry the walk could not take in; any warning makes the inventory incomplete.
struct ScanWarning {
  std::string path;  // full path as the walk built it; ill-formed UTF-8 became U+FFFD
  MessageKey message_key;
  bool operator==(const ScanWarning& other) const {
    return path == other.path && message_key.view() == other.message_key.view();
  }
};

using ScanProgress = std::function<void(std::uint64_t files, std::uint64_t bytes)>;

// The limits, cancel flag, progress callback, counters and warnings of one inventory build.
// The counters are shared by every walk made with the context, so Interface/AddOns and WTF
// draw on one budget of entries.
struct ScanContext {
  ScanContext(CancelFlag cancel_flag, ScanProgress on_progress)
      : cancel(std::move(cancel_flag)), progress(std::move(on_progress)) {}

  std::vector<ScanWarning> warnings;
  CancelFlag cancel;
  ScanProgress progress;  // may be empty
  std::uint64_t max_entries = kMaxScanEntries;
  std::uint64_t max_depth = kMaxScanDepth;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;

  void report_progress() const {
    if (progress) progress(files, bytes);
  }
};

// One counted file. `path` is relative to the walked folder, "/"-separated.
struct ScannedFile {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;  // absent before 1970
};

struct WalkResult {
  std::vector<std::string> folders;  // relative paths, byte order
  std::vector<ScannedFile> files;    // by path, byte order
};

// Called once per counted file with the walk's prefix, the file's path relative to the base
// folder and the metadata the walk read.
using FileVisitor =
    std::function<void(std::string_view prefix, std::string_view relative, const platform::FileInfo& info)>;

// Walks `base` (an absolute folder: the installation root joined with "Interface/AddOns" or
// "WTF"); `prefix` is handed to the visitor only. Reads each entry's metadata once (no link
// followed) and opens no file. Links, folders on another device, FIFOs, sockets, devices,
// entries whose metadata cannot be read and names that are not valid UTF-8 or hold a
// backslash are skipped with a warning. Fails with "CANCELLED" / "scan.cancelled" when the
// flag is set before a folder or an entry, and with "SCAN_LIMIT" / "errors.scanLimit" past
// the entry, depth or byte limit; warnings pushed before a failure stay in the context.
// A caller that needs only what the visitor sees passes `lists` false: the walk is the same,
// its answer holds no folder and no file.
Result<WalkResult> walk_installation_files(ScanContext& context, const std::string& base,
                                           std::string_view prefix, const FileVisitor& visitor,
                                           bool lists = true);

// Walks the game folder `prefix` ("Interface/AddOns" or "WTF") of the installation `root` as
// walk_installation_files walks root joined with prefix, once each folder from the root down to
// it has been read as the walk reads an entry, against the folder above it: a separately
// mounted `Interface`, `Interface/AddOns` or `WTF` is then a mount below the installation, not
// a plain folder (the root itself may be a mount point). The first folder that fails pushes the
// walk's warning for such an entry and the answer is an empty walk: nothing of another volume is
// listed, counted or later exported.
Result<WalkResult> walk_game_folder(ScanContext& context, const std::string& root, std::string_view prefix,
                                    const FileVisitor& visitor, bool lists = true);

// How the walk takes in an entry, from its own metadata (no link followed) and the device of
// the folder that lists it. A link, and a folder on another device (the root of another mount),
// are passed over with "errors.scanLink"; a FIFO, socket or device with "errors.scanRead". A
// file's device is not compared: on an overlay file system files report their lower layer's.
enum class WalkEntry { folder, file, link, unreadable };
WalkEntry classify_walk_entry(const platform::FileInfo& info, std::uint64_t folder_device);

void push_scan_warning(ScanContext& context, std::string_view path, MessageKey message_key);

// The whole content of a small UTF-8 text file, or nothing: a link, folder, FIFO or device,
// a file over `limit` bytes (also one that grows while read), a read error or text that is
// not valid UTF-8 gives nothing.
std::optional<std::string> read_small_file(const std::string& path, std::uint64_t limit);

}  // namespace varnwick

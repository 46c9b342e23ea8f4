// Reading the game files that go into an archive. Every source path is reached below the
// installation root's open handle with no link followed, so a link or junction swapped in
// after planning can never lead a read outside the installation; and every read proves at its
// end that the file is still the one that was planned (same file, size and time).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/app_error.h"
#include "engine/core/game_names.h"
#include "engine/core/progress.h"
#include "engine/export/io_hooks.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"

namespace varnwick {

inline constexpr std::size_t kSourceChunk = 128 * 1024;

// Which file a planned path named when it was planned: the device and inode it had then.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One file to archive, as planning found it.
struct PlannedFile {
  std::string path;  // archive path, "/"-separated, under "Interface/AddOns/" or "WTF/"
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ns;  // absent before 1970
  // Checked at every read when present; a caller that plans without handles leaves it out.
  std::optional<FileIdentity> identity;
  bool operator==(const PlannedFile&) const = default;
};

// An installation root held open for the length of a planning or a write.
// Archive paths name its files under the canonical `Interface/AddOns` and `WTF`; they are read
// from the folders as the installation spells them (`trees`).
struct SourceRoot {
  std::string path;  // canonical
  platform::DirHandle dir;
  GameTreeSpellings trees;
};

// Pins the canonical root `path` (no link anywhere on it). "SOURCE_READ" / "export.sourceRead"
// without context when it cannot be opened as a folder.
Result<SourceRoot> open_source_root(const std::string& path);

// An entry at an archive path, reached below the root.
struct SourceEntry {
  platform::DirHandle parent;  // the folder that holds it
  std::string name;            // its last component
  platform::FileInfo info;     // its own metadata, no link followed
  std::string full_path;       // the root's path joined with the archive path, for hooks
};

// Checks `path` with validate_relative_path (its "INVALID_ARCHIVE" error unchanged, without
// context), opens the folder that holds it beneath the root and reads the entry's own
// metadata. A link anywhere on the way, the entry itself included, and a folder on another
// device than its parent (a mount) give "SOURCE_LINK" / "export.sourceLink"; a component that
// cannot be opened or read "SOURCE_READ" / "export.sourceRead"; both with `path` as context.
Result<SourceEntry> resolve_source_path(const SourceRoot& root, std::string_view path);

// Receives the bytes of a source file; an error stops the read.
using SourceSink = std::function<platform::OsResult<void>(std::string_view chunk)>;
// Told each chunk's length after the sink took it.
using SourceChunkCallback = std::function<void(std::uint64_t length)>;

// Reads the planned file in chunks of up to 128 KiB into the sink and answers its BLAKE3
// digest (64 lower-case hex digits). Guarantees, else "SOURCE_CHANGED" / "export.sourceChanged"
// with the file's path: the open file and, at the end, the path resolved anew are the planned
// file (its identity when the plan has one), with the planned size and time, and exactly the
// planned number of bytes was read. The cancel flag is tested before the file and before every
// chunk ("CANCELLED" / "export.cancelled"). The hooks' before_open refusal and a sink error go
// through export_io_error with the path as context; a file that cannot be opened or read is
// "SOURCE_READ" (a link in its place "SOURCE_LINK"). The file is closed on every path; bytes
// the sink took before a failure stay the sink's.
Result<std::string> hash_and_compress_source(const SourceRoot& root, const PlannedFile& file, const CancelFlag& cancel,
                                             std::string_view phase, IoHooks& hooks, const SourceSink& sink,
                                             const SourceChunkCallback& on_chunk);

// Reads the planned files of one pass in plan order, holding each folder by a handle while its
// files are read: a folder is opened once, by its name beneath the folder that holds it (the
// root at the top), and each file by its name beneath its folder, so no path is looked up twice
// and no link is followed anywhere. Files read in ascending byte order of path (the plan's order)
// open each folder once a pass; any other order is read as correctly, reopening folders.
//
// read() gives hash_and_compress_source's guarantees and errors for the file, with its checks
// made on the held folders: at the end of each read the name is read again in its held folder
// and must show the open file (device and inode) with the planned size and time; and a folder
// that no later file of the plan needs is released only once its name, read again in the folder
// above it, still shows the very folder held, so a folder moved away or replaced by a link while
// its files were read ends the read of the last of them with "SOURCE_LINK", "SOURCE_READ" or
// "SOURCE_CHANGED" and that file's path, as re-resolving the path from the root would.
class SourcePass {
 public:
  // Both are borrowed for the pass; `files` is the plan's list, or a run of it: the last file's
  // folders are released, and proven in place, once it is read.
  SourcePass(const SourceRoot& root, std::span<const PlannedFile> files) : root_(root), files_(files) {}

  Result<std::string> read(std::size_t index, const CancelFlag& cancel, std::string_view phase, IoHooks& hooks,
                           const SourceSink& sink, const SourceChunkCallback& on_chunk);

 private:
  struct HeldFolder {
    std::string name;
    platform::DirHandle dir;
    FileIdentity identity;
    std::size_t path_end;  // the length of held_path_ up to this folder
  };

  // The folder that holds the held folder at `level` (the root for the first).
  const platform::DirHandle& folder_above(std::size_t level) const;
  // Holds every folder of `folder` (an archive path's folders), keeping those already held;
  // errors name `path`, the file about to be read.
  Result<void> hold_folders_of(std::string_view folder, std::string_view path);
  // Releases the held folders past the first `keep`, each proven still in its place.
  Result<void> release_folders_beyond(std::size_t keep, std::string_view path);
  // How many of the held folders lead to `folder` (an archive path's folders).
  std::size_t held_towards(std::string_view folder) const;

  const SourceRoot& root_;
  std::span<const PlannedFile> files_;
  std::vector<HeldFolder> held_;  // from the root's child down to the folder of the file in hand
  std::string held_path_;         // their names joined by "/"
  // The on-disk spelling of the file after the one last read, made to release folders; the
  // read of that file takes it.
  std::string next_spelled_;
  std::optional<std::size_t> next_spelled_for_;  // the index of that file
};

}  // namespace varnwick

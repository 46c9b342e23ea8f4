#include "engine/export/source_reader.h"

#include <algorithm>
#include <memory>
#include <span>

#include "engine/archive/blake3_hash.h"
#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/relative_path.h"

namespace varnwick {

namespace {

AppError source_error(ErrorKind kind, std::string_view path) { return AppError(kind).with_context(path); }

AppError source_read(std::string_view path) { return source_error({"SOURCE_READ", "export.sourceRead"}, path); }
AppError source_link(std::string_view path) { return source_error({"SOURCE_LINK", "export.sourceLink"}, path); }
AppError source_changed(std::string_view path) {
  return source_error({"SOURCE_CHANGED", "export.sourceChanged"}, path);
}

// What a beneath-open's failure means for the source at `path`.
AppError open_failure(platform::OsError error, std::string_view path) {
  if (error.number == platform::kLinkOnTheWay) return source_link(path);
  return source_read(path);
}

bool same_file(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Whether `info` still shows the planned file: its identity (when planned), size and time.
bool matches_plan(const platform::FileInfo& info, const PlannedFile& file) {
  if (file.identity && (info.device != file.identity->device || info.inode != file.identity->inode)) return false;
  return info.kind == platform::FileKind::regular && info.size == file.size && info.modified_ns == file.modified_ns;
}

}  // namespace

Result<SourceRoot> open_source_root(const std::string& path) {
  auto dir = platform::pin_directory(path);
  if (!dir) return fail("SOURCE_READ", "export.sourceRead");
  return SourceRoot{path, std::move(*dir), GameTreeSpellings::of(path)};
}

namespace {

// resolve_source_path for a path already checked, without the joined path: the end-of-read
// check of every file needs neither again.
Result<SourceEntry> resolve_checked_path(const SourceRoot& root, std::string_view path) {
  const std::string on_disk = root.trees.on_disk(path);
  const std::string_view below(on_disk);
  // A valid path has at least two components ("WTF" alone names the folder itself).
  const std::size_t slash = below.rfind('/');
  SourceEntry entry;
  auto parent =
      platform::open_directory_beneath(root.dir, slash == std::string_view::npos ? "." : below.substr(0, slash));
  if (!parent) return std::unexpected(open_failure(parent.error(), path));
  entry.parent = std::move(*parent);
  entry.name = std::string(slash == std::string_view::npos ? below : below.substr(slash + 1));
  auto info = platform::stat_at(entry.parent, entry.name);
  if (!info) return std::unexpected(source_read(path));
  if (info->kind == platform::FileKind::symlink) return std::unexpected(source_link(path));
  if (info->kind == platform::FileKind::directory) {
    auto parent_info = platform::fstat(entry.parent.get());
    if (!parent_info) return std::unexpected(source_read(path));
    if (parent_info->device != info->device) return std::unexpected(source_link(path));
  }
  entry.info = *info;
  return entry;
}

}  // namespace

Result<SourceEntry> resolve_source_path(const SourceRoot& root, std::string_view path) {
  if (auto valid = validate_relative_path(path); !valid) return std::unexpected(valid.error());
  auto entry = resolve_checked_path(root, path);
  if (entry) entry->full_path = join_path(root.path, root.trees.on_disk(path));
  return entry;
}

namespace {

// What every source read does before it opens the file: the cancel flag, the path rules and the
// hooks' veto. `on_disk` is the file's path as the installation spells it.
Result<void> before_source_open(const SourceRoot& root, const PlannedFile& file, std::string_view on_disk,
                                const CancelFlag& cancel, std::string_view phase, IoHooks& hooks) {
  if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
  if (auto valid = validate_relative_path(file.path); !valid) return std::unexpected(valid.error());
  if (!hooks.may_refuse_opens()) return {};
  if (auto allowed = hooks.before_open(join_path(root.path, on_disk), phase); !allowed) {
    return std::unexpected(export_io_error(allowed.error()).with_context(file.path));
  }
  return {};
}

// Reads the file just opened (`opened`, the answer of a beneath-open) to its planned size into
// the hasher and the sink, then makes the end-of-read check against `stat_again`, which reads
// the file's name anew, no link followed, and answers its metadata or the reader's error.
template <typename StatAgain>
Result<std::string> read_opened(platform::OsResult<platform::OpenedFile> opened, const PlannedFile& file,
                                const CancelFlag& cancel, const SourceSink& sink, const SourceChunkCallback& on_chunk,
                                StatAgain&& stat_again) {
  if (!opened) return std::unexpected(open_failure(opened.error(), file.path));
  if (!matches_plan(opened->info, file)) return std::unexpected(source_changed(file.path));
  const int fd = opened->fd.get();

  // One buffer a thread serves every file: an export reads tens of thousands of small files
  // three times each.
  thread_local std::unique_ptr<char[]> buffer(new char[kSourceChunk]);
  Blake3Hasher hasher;
  std::uint64_t total = 0;
  // Reading stops at the planned size; a file that grew shows a larger size below.
  while (total < file.size) {
    if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
    const std::uint64_t want = std::min<std::uint64_t>(kSourceChunk, file.size - total);
    auto n = platform::read(fd, std::span<char>(buffer.get(), static_cast<std::size_t>(want)));
    if (!n) return std::unexpected(source_read(file.path));
    if (*n == 0) break;
    total += *n;
    std::string_view chunk(buffer.get(), *n);
    hasher.update(chunk);
    if (auto taken = sink(chunk); !taken) {
      return std::unexpected(export_io_error(taken.error()).with_context(file.path));
    }
    if (on_chunk) on_chunk(*n);
  }

  // The name, read anew, must still lead to the very file that was read (a descriptor's file
  // never changes), and that file must still show the planned size and time: a file replaced,
  // renamed over, grown, shrunk or touched while read is caught here. The metadata read through
  // the name is the open file's own once both are one file, so the descriptor needs no second
  // look.
  Result<platform::FileInfo> again = stat_again();
  if (!again) return std::unexpected(again.error());
  if (total != file.size || !same_file(opened->info, *again) || !matches_plan(*again, file)) {
    return std::unexpected(source_changed(file.path));
  }
  return to_hex(hasher.finalize());
}

// The own metadata of the entry `name` of the held folder `dir`, as the end-of-read check reads
// it for the source at `path`.
Result<platform::FileInfo> stat_in_folder(const platform::DirHandle& dir, std::string_view name,
                                          std::string_view path) {
  auto info = platform::stat_at(dir, name);
  if (!info) return std::unexpected(source_read(path));
  if (info->kind == platform::FileKind::symlink) return std::unexpected(source_link(path));
  return *info;
}

}  // namespace

Result<std::string> hash_and_compress_source(const SourceRoot& root, const PlannedFile& file, const CancelFlag& cancel,
                                             std::string_view phase, IoHooks& hooks, const SourceSink& sink,
                                             const SourceChunkCallback& on_chunk) {
  const std::string on_disk = root.trees.on_disk(file.path);
  if (auto ready = before_source_open(root, file, on_disk, cancel, phase, hooks); !ready) {
    return std::unexpected(ready.error());
  }
  // One beneath-open resolves the whole path below the root, refusing a link anywhere on it; at
  // the end the path is resolved again from the root.
  return read_opened(platform::open_read_beneath_with_info(root.dir, on_disk), file, cancel,
                     sink, on_chunk,
                     [&]() -> Result<platform::FileInfo> {
                       auto again = resolve_checked_path(root, file.path);
                       if (!again) return std::unexpected(again.error());
                       return again->info;
                     });
}

const platform::DirHandle& SourcePass::folder_above(std::size_t level) const {
  return level == 0 ? root_.dir : held_[level - 1].dir;
}

std::size_t SourcePass::held_towards(std::string_view folder) const {
  // Most files lie in the folder of the file before them.
  if (folder == held_path_) return held_.size();
  const std::vector<std::string_view> names = path_components(folder);
  std::size_t kept = 0;
  while (kept < held_.size() && kept < names.size() && held_[kept].name == names[kept]) ++kept;
  return kept;
}

Result<void> SourcePass::hold_folders_of(std::string_view folder, std::string_view path) {
  if (folder == held_path_) return {};
  if (auto released = release_folders_beyond(held_towards(folder), path); !released) return released;
  const std::vector<std::string_view> names = path_components(folder);
  for (std::size_t level = held_.size(); level < names.size(); ++level) {
    // One name beneath the folder above: a link in its place is refused, and nothing above it
    // is looked up again.
    auto dir = platform::open_directory_beneath(folder_above(level), names[level]);
    if (!dir) return std::unexpected(open_failure(dir.error(), path));
    auto info = platform::fstat(dir->get());
    if (!info) return std::unexpected(source_read(path));
    if (!held_path_.empty()) held_path_ += '/';
    held_path_ += names[level];
    held_.push_back(HeldFolder{std::string(names[level]), std::move(*dir), FileIdentity{info->device, info->inode},
                               held_path_.size()});
  }
  return {};
}

Result<void> SourcePass::release_folders_beyond(std::size_t keep, std::string_view path) {
  while (held_.size() > keep) {
    const HeldFolder released = std::move(held_.back());
    held_.pop_back();
    held_path_.resize(held_.empty() ? 0 : held_.back().path_end);
    // The folder's name in the folder above must still show it: one moved away, or replaced by
    // another folder or a link, while its files were read is caught here, as the folder above
    // is in its turn when it is released.
    auto info = stat_in_folder(folder_above(held_.size()), released.name, path);
    if (!info) return std::unexpected(info.error());
    if (info->kind != platform::FileKind::directory) return std::unexpected(source_read(path));
    if (FileIdentity{info->device, info->inode} != released.identity) return std::unexpected(source_changed(path));
  }
  return {};
}

Result<std::string> SourcePass::read(std::size_t index, const CancelFlag& cancel, std::string_view phase,
                                     IoHooks& hooks, const SourceSink& sink, const SourceChunkCallback& on_chunk) {
  const PlannedFile& file = files_[index];
  // Folders and the file are opened as the installation spells them; errors name the archive path.
  // The spelling of a file read just after the one before it was made for that one's release.
  std::string spelled = next_spelled_for_ == index ? std::move(next_spelled_) : root_.trees.on_disk(file.path);
  next_spelled_for_.reset();
  if (auto ready = before_source_open(root_, file, spelled, cancel, phase, hooks); !ready) {
    return std::unexpected(ready.error());
  }
  const std::string_view path = file.path;
  const std::string_view on_disk = spelled;
  const std::size_t slash = on_disk.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? on_disk : on_disk.substr(slash + 1);
  if (auto held = hold_folders_of(slash == std::string_view::npos ? "" : on_disk.substr(0, slash), path); !held) {
    return std::unexpected(held.error());
  }
  const platform::DirHandle& folder = folder_above(held_.size());
  auto digest = read_opened(platform::open_read_beneath_with_info(folder, name), file, cancel, sink, on_chunk,
                            [&] { return stat_in_folder(folder, name, path); });
  if (!digest) return digest;

  // The folders the next file does not need are released, and proven in place, now, so that
  // their check counts for this file.
  std::size_t keep = 0;
  if (index + 1 < files_.size()) {
    next_spelled_ = root_.trees.on_disk(files_[index + 1].path);
    next_spelled_for_ = index + 1;
    const std::string_view next = next_spelled_;
    const std::size_t next_slash = next.rfind('/');
    keep = held_towards(next_slash == std::string_view::npos ? std::string_view() : next.substr(0, next_slash));
  }
  if (auto released = release_folders_beyond(keep, path); !released) return std::unexpected(released.error());
  return digest;
}

}  // namespace varnwick

#include "engine/archive/source_reader.h"

#include <algorithm>
#include <memory>
#include <span>

#include "engine/archive/blake3_hash.h"
#include "engine/core/file_io.h"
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
  return SourceRoot{path, std::move(*dir)};
}

namespace {

// resolve_source_path for a path already checked, without the joined path: the end-of-read
// check of every file needs neither again.
Result<SourceEntry> resolve_checked_path(const SourceRoot& root, std::string_view path) {
  // A valid path has at least two components ("WTF" alone names the folder itself).
  const std::size_t slash = path.rfind('/');
  SourceEntry entry;
  auto parent = platform::open_directory_beneath(root.dir, slash == std::string_view::npos ? "." : path.substr(0, slash));
  if (!parent) return std::unexpected(open_failure(parent.error(), path));
  entry.parent = std::move(*parent);
  entry.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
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
  if (entry) entry->full_path = join_path(root.path, path);
  return entry;
}

Result<std::string> hash_and_compress_source(const SourceRoot& root, const PlannedFile& file, const CancelFlag& cancel,
                                             std::string_view phase, IoHooks& hooks, const SourceSink& sink,
                                             const SourceChunkCallback& on_chunk) {
  if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
  if (auto valid = validate_relative_path(file.path); !valid) return std::unexpected(valid.error());
  if (auto allowed = hooks.before_open(join_path(root.path, file.path), phase); !allowed) {
    return std::unexpected(export_io_error(allowed.error()).with_context(file.path));
  }
  // One beneath-open resolves the whole path below the root, refusing a link anywhere on it.
  auto opened = platform::open_read_beneath_with_info(root.dir, file.path);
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

  // The path, resolved anew, must still lead to the very file that was read (a descriptor's
  // file never changes), and that file must still show the planned size and time: a file
  // replaced, renamed over, grown, shrunk or touched while read is caught here. The metadata
  // read through the path is the open file's own once both are one file.
  auto again = resolve_checked_path(root, file.path);
  if (!again) return std::unexpected(again.error());
  if (total != file.size || !same_file(opened->info, again->info) || !matches_plan(again->info, file)) {
    return std::unexpected(source_changed(file.path));
  }
  return to_hex(hasher.finalize());
}

}  // namespace varnwick

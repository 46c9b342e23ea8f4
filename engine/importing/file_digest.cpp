/*
 * Hashes plain files with BLAKE3, one chunk at a time, and refuses a file that is not the one
 * first seen. hash_file, hash_file_at and hash_file_seen each start from the entry's metadata,
 * check it, open the entry and meet in hash_opened, which compares identities before hash_stream
 * reads. hash_open_file and check_open_file take a descriptor that is already open and go straight
 * to hash_stream. The thread's chunk buffer is in use for as long as hash_stream runs.
 */
#include "engine/importing/file_digest.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "engine/archive/blake3_hash.h"

namespace varnwick {

namespace {

using ReadChunk = std::function<platform::OsResult<std::size_t>(std::span<char> buffer, std::uint64_t offset)>;

// Streams exactly `size` bytes through the hasher; a stream that ends early or goes on past
// `size` is a file that changed while it was read.
Result<std::string> hash_stream(const ReadChunk& read_chunk, std::uint64_t size, const CancelFlag* cancel) {
  const std::span<char> buffer = hash_chunk_buffer();
  Blake3Hasher hasher;
  std::uint64_t total = 0;
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) return fail("CANCELLED", "export.cancelled");
    auto n = read_chunk(buffer, total);
    if (!n) return std::unexpected(import_io_error(n.error()));
    // Only an empty read ends the loop, not reaching `size`: that one further read is what shows a
    // file that has grown.
    if (*n == 0) break;
    total += *n;
    // Tested before the bytes are hashed, so a file that keeps growing stops the loop at the first
    // read past `size`.
    if (total > size) return fail("IMPORT_FAILED", "import.changed");
    hasher.update(std::string_view(buffer.data(), *n));
  }
  if (total != size) return fail("IMPORT_FAILED", "import.changed");
  return to_hex(hasher.finalize());
}

// The checks on the entry's own metadata, before anything is opened.
Result<void> check_hashable(const platform::FileInfo& info) {
  if (info.kind != platform::FileKind::regular || info.size > kMaxHashedFileBytes) {
    return fail("IMPORT_FAILED", "import.unsafePath");
  }
  return {};
}

// Why a file seen as `seen` could not be opened, or the open file when it is that very entry.
Result<platform::UniqueFd> check_opened_entry(platform::OsResult<platform::OpenedFile> opened,
                                              const platform::FileInfo& seen) {
  if (!opened) {
    int err = opened.error().number;
    // Between the look and the open the entry became a link, FIFO or folder.
    if (err == platform::kNotRegular || err == platform::kLinkOnTheWay || err == ELOOP) {
      return fail("IMPORT_FAILED", "import.changed");
    }
    // An entry gone since the look ends up here for hash_file and hash_file_at; hash_file_seen
    // answers ENOENT itself.
    return std::unexpected(import_io_error(opened.error()));
  }
  // Size is not compared here. A file written to in place keeps its inode, and a new length is
  // caught by hash_stream, which is given the size seen.
  if (opened->info.device != seen.device || opened->info.inode != seen.inode) {
    return fail("IMPORT_FAILED", "import.changed");
  }
  return std::move(opened->fd);
}

// Hashes what `opened` gave, which must be the very entry `seen` described.
Result<FileDigest> hash_opened(platform::OsResult<platform::OpenedFile> opened, const platform::FileInfo& seen,
                               const CancelFlag* cancel) {
  auto file = check_opened_entry(std::move(opened), seen);
  if (!file) return std::unexpected(file.error());
  // `file` owns the descriptor and stays alive until the return, so the bare number is valid
  // throughout the hashing.
  const int fd = file->get();
  // The offset can be ignored because the handle was just opened and reads on from 0.
  auto digest = hash_stream([fd](std::span<char> buffer, std::uint64_t) { return platform::read(fd, buffer); },
                            seen.size, cancel);
  if (!digest) return std::unexpected(digest.error());
  return FileDigest{std::move(*digest), seen.size};
}

}  // namespace

std::span<char> hash_chunk_buffer() {
  // Left uninitialised, which is fine as only the bytes a read has filled are hashed.
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kHashChunkBytes);
  return {buffer.get(), kHashChunkBytes};
}

bool same_hash_and_size(const FileDigest& found, std::string_view digest, std::uint64_t size) {
  // A missing file has no digest and so never matches, not even for size 0.
  return found.digest && *found.digest == digest && found.size == size;
}

Result<FileDigest> hash_file(const std::string& path, const CancelFlag* cancel) {
  auto info = platform::lstat(path);
  if (!info) {
    // Only ENOENT means missing; any other failure, such as a folder that may not be searched, is
    // an error.
    if (info.error().number == ENOENT) return FileDigest{};
    return std::unexpected(import_io_error(info.error()));
  }
  if (auto hashable = check_hashable(*info); !hashable) return std::unexpected(hashable.error());
  auto opened = platform::open_regular_read(path);
  // A failed open takes the same way as a good one, so check_opened_entry alone decides which
  // errors mean a change.
  if (!opened) return hash_opened(std::unexpected(opened.error()), *info, cancel);
  // Asks the handle, not the path, which may name another file by now.
  auto opened_info = platform::fstat(opened->get());
  if (!opened_info) return std::unexpected(import_io_error(opened_info.error()));
  return hash_opened(platform::OpenedFile{std::move(*opened), *opened_info}, *info, cancel);
}

Result<FileDigest> hash_file_at(const platform::DirHandle& folder, std::string_view name, const CancelFlag* cancel) {
  auto info = platform::stat_at(folder, name);
  if (!info) {
    if (info.error().number == ENOENT) return FileDigest{};
    return std::unexpected(import_io_error(info.error()));
  }
  if (auto hashable = check_hashable(*info); !hashable) return std::unexpected(hashable.error());
  return hash_opened(platform::open_read_beneath_with_info(folder, name), *info, cancel);
}

Result<FileDigest> hash_file_seen(const platform::DirHandle& folder, std::string_view name,
                                  const std::optional<platform::FileInfo>& seen, const CancelFlag* cancel) {
  if (!seen) return FileDigest{};
  if (auto hashable = check_hashable(*seen); !hashable) return std::unexpected(hashable.error());
  auto opened = platform::open_read_beneath_with_info(folder, name);
  if (!opened && opened.error().number == ENOENT) return FileDigest{};
  return hash_opened(std::move(opened), *seen, cancel);
}

Result<std::string> hash_open_file(int fd, std::uint64_t size, const CancelFlag* cancel) {
  return hash_stream([fd](std::span<char> buffer, std::uint64_t offset) { return platform::pread(fd, buffer, offset); },
                     size, cancel);
}

Result<void> check_open_file(int fd, std::string_view digest, std::uint64_t size, const AppError& mismatch,
                             const CancelFlag* cancel) {
  auto found = hash_open_file(fd, size, cancel);
  if (!found) {
    // The whole error is compared, because a failed read can share the code "IMPORT_FAILED" and
    // must pass up unchanged.
    if (found.error() == AppError("IMPORT_FAILED", "import.changed")) return std::unexpected(mismatch);
    return std::unexpected(found.error());
  }
  if (*found != digest) return std::unexpected(mismatch);
  return {};
}

}  // namespace varnwick

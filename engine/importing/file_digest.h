// The BLAKE3 digest and size of a plain file, the form in which imports, roll-backs and
// restores tell whether a file (still) holds a content.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/app_error.h"
#include "engine/core/progress.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

inline constexpr std::uint64_t kMaxHashedFileBytes = 8'589'934'592;  // 8 GiB; exactly 8 GiB passes
inline constexpr std::size_t kHashChunkBytes = 131'072;

// This thread's buffer of kHashChunkBytes for streaming a file through the hasher, made once:
// a transaction hashes each of tens of thousands of files several times, and a buffer cleared
// for every one of them costs more than reading a small file. One user at a time: nothing that
// holds it may call another function that takes it.
std::span<char> hash_chunk_buffer();

// What hash_file found: no digest when the file does not exist (its size is then 0).
struct FileDigest {
  std::optional<std::string> digest;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;

  bool exists() const { return digest.has_value(); }
  bool operator==(const FileDigest&) const = default;
};

// Whether the file exists and holds exactly that digest and size.
bool same_hash_and_size(const FileDigest& found, std::string_view digest, std::uint64_t size);

// Hashes the file at `path`. Only a regular file is hashed: its own metadata is read first
// (no link followed), then it is opened without following a link and without blocking, and
// the open handle must show the same device and inode, so a FIFO can never hang the read and
// an entry swapped in between is never read in its place. The cancel flag, when given, is
// tested before every read of 128 KiB.
// Errors: a missing file is no error (no digest); a folder, link, FIFO, device or a file over
// 8 GiB: "IMPORT_FAILED" / "import.unsafePath" without context; cancelled:
// "CANCELLED" / "export.cancelled"; an entry that is no longer the one first seen, or a file
// that grows or shrinks while read: "IMPORT_FAILED" / "import.changed"; any other failed read:
// import_io_error. Reads only.
Result<FileDigest> hash_file(const std::string& path, const CancelFlag* cancel = nullptr);

// The same for the entry `name` of an open folder.
Result<FileDigest> hash_file_at(const platform::DirHandle& folder, std::string_view name,
                                const CancelFlag* cancel = nullptr);

// The same for the entry `name` of an open folder whose own metadata a lookup has just read:
// `seen`, or none when the lookup found no entry of that name (the file is then missing). The
// entry is opened without a second look first; one that is gone since is missing, one that is
// no longer the entry seen is "IMPORT_FAILED" / "import.changed".
Result<FileDigest> hash_file_seen(const platform::DirHandle& folder, std::string_view name,
                                  const std::optional<platform::FileInfo>& seen, const CancelFlag* cancel = nullptr);

// The digest of the first `size` bytes an open regular file holds, read from its start with
// positioned reads (the file's position is not moved). A file that holds more or fewer bytes:
// "IMPORT_FAILED" / "import.changed"; a failed read: import_io_error.
Result<std::string> hash_open_file(int fd, std::uint64_t size, const CancelFlag* cancel = nullptr);

// That an open regular file holds exactly `size` bytes with the digest `digest`, read as
// hash_open_file reads it: a file of other content, of another size too, is `mismatch`; a failed
// read and a cancel pass up.
Result<void> check_open_file(int fd, std::string_view digest, std::uint64_t size, const AppError& mismatch,
                             const CancelFlag* cancel = nullptr);

}  // namespace varnwick

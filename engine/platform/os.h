// The one place that touches the operating system. Every call below goes through a single
// fault point (see fault.h), so a test can make the Nth call of any kind fail with a chosen
// errno, or stop the program there as a crash would. The calls relative to a held folder are in
// dir_handle.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnwick::platform {

// An errno value. Functions of this layer answer it instead of throwing.
struct OsError {
  int number = 0;
  bool operator==(const OsError&) const = default;
};

template <typename T>
using OsResult = std::expected<T, OsError>;

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

enum class FileKind { regular, directory, symlink, other };

// Metadata of one path, read without following a link.
struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  // Modification time in nanoseconds since 1970; absent for a time before 1970, and for one
  // after 2554, which 64 bits of nanoseconds cannot hold.
  std::optional<std::uint64_t> modified_ns;
  // The same in whole milliseconds, rounded down; absent only for a time before 1970.
  std::optional<std::uint64_t> modified_ms;
  // The time of the last change to the entry or its metadata, in nanoseconds since 1970, where
  // the call that read the metadata tells it.
  std::optional<std::uint64_t> changed_ns;
  // The id of the mount the entry lies on, unique among the mounts present; 0 where the
  // system does not tell it. Two entries of one file system seen through a bind mount share
  // `device` and differ here.
  std::uint64_t mount_id = 0;
  // The number of names the file has (hard links).
  std::uint64_t links = 0;
};

// Whether `a` and `b` lie on one mount: the same device and, where both are known, the same
// mount id.
inline bool same_mount(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && (a.mount_id == 0 || b.mount_id == 0 || a.mount_id == b.mount_id);
}

struct DirEntry {
  std::string name;
};

// Metadata of the path itself (a link is reported as a link, never followed).
OsResult<FileInfo> lstat(const std::string& path);
// Metadata of an open file.
OsResult<FileInfo> fstat(int fd);

// Opens an existing file for reading without following a link and without blocking on a FIFO;
// the handle must show a regular file, otherwise the open fails with kNotRegular.
inline constexpr int kNotRegular = 0x10000;  // not an errno: "not a regular file"
OsResult<UniqueFd> open_regular_read(const std::string& path);
// Opens a folder (no link followed) to list it or to flush it.
OsResult<UniqueFd> open_directory(const std::string& path);

// Creates a new file; fails with EEXIST rather than touch an existing one.
OsResult<UniqueFd> create_new(const std::string& path, std::uint32_t mode = 0644);
// Opens (creating when missing) a file for an exclusive lock; never follows a link.
OsResult<UniqueFd> open_lock_file(const std::string& path);

OsResult<std::size_t> read(int fd, std::span<char> buffer);
OsResult<std::size_t> pread(int fd, std::span<char> buffer, std::uint64_t offset);
// Writes all of the data, retrying short writes and EINTR.
OsResult<void> write_all(int fd, std::string_view data);
OsResult<void> fsync(int fd);
// Flushes a folder so that a rename or a new name in it is durable.
OsResult<void> fsync_directory(const std::string& path);

// Replaces `to` by `from` (same file system).
OsResult<void> rename(const std::string& from, const std::string& to);
// Renames only when `to` does not exist (EEXIST otherwise); falls back to link + unlink
// where the file system has no no-replace rename. Never checks first and renames after.
OsResult<void> rename_no_replace(const std::string& from, const std::string& to);
OsResult<void> unlink(const std::string& path);
OsResult<void> remove_directory(const std::string& path);
OsResult<void> make_directory(const std::string& path, std::uint32_t mode = 0755);

// Lists a folder (not following a link), without "." and "..".
OsResult<std::vector<DirEntry>> list_directory(const std::string& path);

// Takes an exclusive lock without waiting: EWOULDBLOCK when another holder has it, including
// another descriptor of this process.
OsResult<void> lock_exclusive(int fd);

// The canonical absolute path with every link resolved.
OsResult<std::string> realpath(const std::string& path);
// Free bytes available to an unprivileged user on the volume that holds `path`.
OsResult<std::uint64_t> free_space(const std::string& path);

// Wall clock, nanoseconds since 1970 (absent if the clock lies before 1970 or after 2554, which
// 64 bits of nanoseconds cannot hold), and a monotonic clock in nanoseconds. Both can be
// replaced for tests (see fault.h).
std::optional<std::uint64_t> now_realtime_ns();
std::uint64_t now_monotonic_ns();

// Cryptographically random bytes (for temporary names). A test plan can supply them.
OsResult<void> random_bytes(std::span<unsigned char> out);

// Waits `ns` nanoseconds (a test plan can take the wait over).
void sleep_ns(std::uint64_t ns);

// The operating system's id of this process.
std::uint32_t process_id();

// How many processors this process may run on now (its affinity mask, which taskset and
// container limits narrow), at least 1.
std::size_t usable_processor_count();

// The permission bits that a file created now with `mode` gets: `mode` less the process's
// file-creation mask (read once; 022 where it cannot be read). For a file that is made one way
// and then takes the place of one that a plain creation would have made.
std::uint32_t new_file_mode(std::uint32_t mode);

// The value of an environment variable, absent when unset.
std::optional<std::string> environment(const char* name);

// Hands the heap memory the allocator holds unused back to the operating system. The C
// library keeps what a thread freed in that thread's own pool, so the peak of one long
// operation would otherwise stay resident beside the next one, run by another worker.
void release_free_memory();

}  // namespace varnwick::platform

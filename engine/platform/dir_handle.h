// Folder handles: a checked folder is held open from the check to the last flush, and every
// name below it is reached relative to the handle, never by a path that a swapped link could
// redirect.
//
// Usage:
//   auto root = platform::pin_directory("/home/me/data");        // no link anywhere on the way
//   if (!root) ...                                                // kLinkOnTheWay: a link was met
//   auto sub = platform::open_directory_beneath(*root, "a/b");    // never leaves `root`
//   auto fd = platform::create_new_at(*sub, ".x.tmp");            // O_EXCL, 0600, read-write
//   platform::write_all(fd->get(), data); platform::fsync(fd->get());
//   platform::rename_no_replace_at(*sub, ".x.tmp", *sub, "x");    // EEXIST when "x" exists
//   platform::flush_directory(*sub);                              // makes the new name durable
//   auto listing = platform::list_bounded(*sub, 1000);            // at most 1000 names kept
//
// A folder the user chose may legitimately lie behind a link (a home folder that is one, say):
// resolve it once with realpath and pin the result, or hold it with
// DirHandle(open_directory(path)), which refuses only a link in its own place. From then on the
// handle, not the path, names it.
//
// Calls that take a `name` act on one entry directly in the folder: a name is one component,
// not empty, not "." or "..", with no "/" and no NUL (EINVAL otherwise), and a link of that
// name is acted on itself, never followed. Calls that take a `relative` path resolve it below
// the handle with no link followed anywhere (see open_directory_beneath).
//
// Every call passes its own fault point (Op::…_at and the others named below), so a test can
// fail it, stop the program there, or record it; see fault.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/os.h"

namespace varnwick::platform {

// Not an errno: a link (or a ".." above the starting folder, or an absolute path) stood on the
// way of a beneath-resolution. The kernel says ELOOP or EXDEV; both read as this one value,
// whichever way the path was resolved.
inline constexpr int kLinkOnTheWay = 0x10001;

// An open folder: an O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC descriptor. Moves, never copies.
class DirHandle {
 public:
  DirHandle() = default;
  // Takes a descriptor that was opened as a folder.
  explicit DirHandle(UniqueFd fd) : fd_(std::move(fd)) {}

  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Gives the descriptor up; the handle is empty afterwards.
  UniqueFd release() { return std::move(fd_); }

 private:
  UniqueFd fd_;
};

// Opens the folder `path` with no link followed anywhere on it: every component from "/" (or,
// for a relative path, from the working folder) must be a real folder. A link anywhere, the
// last component included, answers kLinkOnTheWay; a missing one ENOENT, a file ENOTDIR. The
// root of another mount is an ordinary folder here. Op::pin_directory.
OsResult<DirHandle> pin_directory(const std::string& path);

// Opens the folder `relative` below `root`. Uses openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS; where the kernel has no openat2 (ENOSYS, or a
// sandbox that refuses it with EPERM) it walks one component at a time with openat(O_NOFOLLOW),
// with the same answers. "." and empty components name no folder; ".." goes back up but never
// above `root`. An absolute path, a ".." above `root` or a link anywhere: kLinkOnTheWay.
// "" is ENOENT; "." reopens `root`. Op::open_directory_beneath.
OsResult<DirHandle> open_directory_beneath(const DirHandle& root, std::string_view relative);

// As open_directory_beneath, and the whole path stays on `root`'s mount (RESOLVE_NO_XDEV): the
// root of another mount anywhere on it answers kLinkOnTheWay. Where the kernel has no openat2
// it answers ENOSYS (or EPERM) instead of walking. Op::open_directory_beneath.
OsResult<DirHandle> open_directory_on_one_mount(const DirHandle& root, std::string_view relative);

// Opens the regular file `relative` below `root` for reading, resolved as above, without
// blocking on a FIFO; anything but a regular file is kNotRegular (a link: kLinkOnTheWay).
// Op::open_read_beneath.
OsResult<UniqueFd> open_read_beneath(const DirHandle& root, std::string_view relative);

// A file opened for reading, with the metadata its descriptor showed right after the open.
struct OpenedFile {
  UniqueFd fd;
  FileInfo info;
};

// open_read_beneath (the same answers and fault point), also giving the metadata read to
// check the file's kind, so a caller that compares it spends no second call.
OsResult<OpenedFile> open_read_beneath_with_info(const DirHandle& root, std::string_view relative);

// Metadata of the entry `name` itself (a link is reported as a link). Op::stat_at.
OsResult<FileInfo> stat_at(const DirHandle& dir, std::string_view name);

// Creates the new file `name` open for reading and writing
// (O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC); EEXIST when any entry of that name exists,
// a dangling link included. Op::create_new_at.
OsResult<UniqueFd> create_new_at(const DirHandle& dir, std::string_view name, std::uint32_t mode = 0600);

// Opens (creating when missing) the lock file `name` without following a link; anything but a
// regular file is kNotRegular. Op::open_lock_at.
OsResult<UniqueFd> open_lock_file_at(const DirHandle& dir, std::string_view name, std::uint32_t mode = 0644);

// mkdirat. EEXIST when the name exists (a link included). Op::make_directory_at.
OsResult<void> make_directory_at(const DirHandle& dir, std::string_view name, std::uint32_t mode = 0755);
// unlinkat of a file (or a link, which itself goes). Op::unlink_at.
OsResult<void> unlink_at(const DirHandle& dir, std::string_view name);
// unlinkat(AT_REMOVEDIR) of an empty folder. Op::remove_directory_at.
OsResult<void> remove_directory_at(const DirHandle& dir, std::string_view name);

// A new name `to_dir`/`to` for the file `from_dir`/`from` (linkat, no link followed: a
// symbolic link `from` gets a second name itself). EEXIST when `to` exists. Op::link_at.
OsResult<void> link_at(const DirHandle& from_dir, std::string_view from, const DirHandle& to_dir,
                       std::string_view to);

// Renames `from_dir`/`from` to `to_dir`/`to`, replacing an existing `to` (renameat).
// Op::rename_at.
OsResult<void> rename_at(const DirHandle& from_dir, std::string_view from, const DirHandle& to_dir,
                         std::string_view to);
// Renames only when `to` does not exist (EEXIST otherwise): renameat2(RENAME_NOREPLACE), and
// where the file system has none (EINVAL, ENOSYS, ENOTSUP), linkat + unlinkat, which fails on
// an existing name by itself. Never checks first and renames after. Op::rename_no_replace_at
// (the kernel call inside: Op::renameat2).
OsResult<void> rename_no_replace_at(const DirHandle& from_dir, std::string_view from,
                                    const DirHandle& to_dir, std::string_view to);

// fsync of the folder: makes the names created, renamed and removed in it durable.
// Op::flush_directory.
OsResult<void> flush_directory(const DirHandle& dir);

// One thing a barrier makes durable: a file's content, or a folder's names (those created,
// renamed and removed in it). Either an open descriptor, or an entry below a held folder, which
// is opened again (no link followed, never above the folder) only when the barrier has to flush
// entries one by one, so a barrier over thousands of files holds no descriptor of them.
// `data_only`: of a file only its content and length matter (not its mode or times), so a flush
// of it on its own may be an fdatasync.
struct DurableEntry {
  int fd = -1;                       // an open file or folder, or
  const DirHandle* base = nullptr;   // the held folder that `relative` lies below
  std::string relative;              // "." for `base` itself
  bool data_only = false;

  static DurableEntry open(int fd_) { return DurableEntry{fd_, nullptr, {}}; }
  static DurableEntry beneath(const DirHandle& base_, std::string relative_) {
    return DurableEntry{-1, &base_, std::move(relative_)};
  }
  // A file below a held folder whose content alone the barrier makes durable.
  static DurableEntry data_beneath(const DirHandle& base_, std::string relative_) {
    return DurableEntry{-1, &base_, std::move(relative_), true};
  }
};

// Kinds of file system as fstatfs names them (f_type), for the barrier's choice and for tests
// that give a group another kind.
namespace file_system_type {
inline constexpr std::uint64_t ext = 0xEF53;  // ext2, ext3 and ext4 alike
inline constexpr std::uint64_t xfs = 0x58465342;
inline constexpr std::uint64_t btrfs = 0x9123683E;
inline constexpr std::uint64_t f2fs = 0xF2F52010;
inline constexpr std::uint64_t vfat = 0x4D44;
inline constexpr std::uint64_t exfat = 0x2011BAB0;
inline constexpr std::uint64_t ntfs3 = 0x7366746E;
inline constexpr std::uint64_t fuse = 0x65735546;  // fuse and fuseblk alike
inline constexpr std::uint64_t nfs = 0x6969;
inline constexpr std::uint64_t cifs = 0xFF534D42;
inline constexpr std::uint64_t smb2 = 0xFE534D42;
inline constexpr std::uint64_t smb = 0x517B;
inline constexpr std::uint64_t v9fs = 0x01021997;
inline constexpr std::uint64_t overlay = 0x794C7630;
inline constexpr std::uint64_t tmpfs = 0x01021994;
}  // namespace file_system_type

// What a barrier may rely on in one kind of file system.
struct FileSystemKind {
  std::uint64_t type = 0;  // fstatfs's f_type
  // One syncfs makes every earlier write of the file system durable, contents and names, down
  // through the device's cache. Where it does not, the barrier flushes each entry on its own.
  bool syncfs_flushes_all = false;
  // Its files' pages go back to the device through the page cache, so sync_file_range can
  // start a file's write-back early and leave less for the flush of that file.
  bool early_write_back = false;
};

// The kind of each f_type: a file system not named is unknown, and trusted with nothing but a
// flush of each entry.
FileSystemKind file_system_kind_of(std::uint64_t type);

// The kind of the file system that holds `fd` (fstatfs, Op::statfs; a fault plan may give it
// another, see FaultPlan::file_system_type).
OsResult<FileSystemKind> file_system_kind(int fd);

// Entries of one file system that a barrier flushes one by one rather than by a syncfs: a few
// fsyncs cost less than flushing what other programs have written to the file system.
inline constexpr std::size_t kFlushEachMaxEntries = 4;

// Starts the write-back of what was written to the open file `fd` (sync_file_range with
// SYNC_FILE_RANGE_WRITE, Op::write_back) without waiting for it, where a later barrier will
// flush the file on its own and the file system has such a write-back: the barrier then finds
// less to wait for. Nowhere else does it do anything; its failure changes nothing, since the
// barrier flushes the file whatever happened here.
// `size`, where the caller knows it, is what the file holds: one of at least
// kEarlyWriteBackFromBytes has its write-back started also where one syncfs would flush it with
// the rest.
void start_write_back(int fd, std::uint64_t size = 0);
// The same for a file of a file system whose kind the caller read once for all the files it
// writes there (file_system_kind_or_unknown of the folder that holds them), so that a phase of
// thousands of files does not ask for the kind of each one.
void start_write_back(int fd, const FileSystemKind& kind, std::uint64_t size = 0);

// A file of at least this many bytes has its write-back started early even where one syncfs
// flushes it with the rest: the device then writes it while the next file is decoded and
// hashed, and the barrier finds less left to wait for. Below it, one syncfs over many small
// files costs less than a call for each.
inline constexpr std::uint64_t kEarlyWriteBackFromBytes = 1ULL << 20;
// file_system_kind of `fd`, or, where it cannot be read, the kind trusted with nothing.
FileSystemKind file_system_kind_or_unknown(int fd);

// How the barrier runs the flushes of a group it flushes entry by entry: `flush(i)` for every
// i below `count`, perhaps on several threads, answering the failure of the lowest i that
// failed. Empty: in order on the calling thread, stopping at the first failure.
using FlushEach = std::function<OsResult<void>(std::size_t i)>;
using FlushRunner = std::function<OsResult<void>(std::size_t count, const FlushEach& flush)>;

// The barrier: everything written to the entries before the call is on disk when it returns,
// contents and names alike. The entries are grouped by file system (a descriptor's own, or that
// of the folder it lies below: callers name entries below a folder only on that folder's file
// system), and each group's kind is read once. A group of more than kFlushEachMaxEntries on a
// file system whose syncfs flushes everything is made durable by one syncfs (Op::syncfs); every
// other group, and one whose syncfs fails, by a flush of each entry through `runner` (a folder
// or a file by fsync, Op::flush_directory and Op::fsync; a data-only file by fdatasync,
// Op::fdatasync; an entry below a folder opened again for it). The failure of the lowest entry
// that failed is the answer; a missing entry (ENOENT) counts as failed. Op::make_durable for the
// call itself.
OsResult<void> make_durable(std::span<const DurableEntry> entries, const FlushRunner& runner = {});
// The barrier over one open file or folder.
OsResult<void> make_durable(int fd);
OsResult<void> make_durable(const DirHandle& dir);

// Free bytes available to an unprivileged user on the volume of the folder (fstatvfs).
// Op::free_space_at.
OsResult<std::uint64_t> free_space_at(const DirHandle& dir);

// fchmod of an open file or folder. Op::chmod.
OsResult<void> change_mode(int fd, std::uint32_t mode);

// Writes all of `data` at `offset`, retrying short writes and EINTR. Op::pwrite.
OsResult<void> pwrite_all(int fd, std::string_view data, std::uint64_t offset);

// Reads a folder's entries one at a time, without "." and "..", so a folder of millions of
// entries is never held whole. Op::list_open to open, Op::list_next for every entry read.
class DirReader {
 public:
  // A reader of its own over `dir` (the handle's position is not shared or moved).
  static OsResult<DirReader> open(const DirHandle& dir);
  // A reader over `dir` itself, which it takes over: for a handle opened only to be listed, it
  // spares the second description that open() makes. Op::list_open as open().
  static OsResult<DirReader> take(DirHandle dir);

  // The next entry, or nothing at the end.
  OsResult<std::optional<DirEntry>> next();

  // The folder listed, for calls relative to it while it is listed (they leave the listing
  // where it is).
  const DirHandle& folder() const;

  DirReader(DirReader&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  DirReader& operator=(DirReader&& other) noexcept;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

 private:
  explicit DirReader(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // the listing's descriptor and buffer
};

// A listing that stopped at a cap.
struct BoundedListing {
  std::vector<DirEntry> entries;  // in the order the folder yields them, at most the cap
  bool more = false;              // another entry followed the last one kept
  // A read that failed midway: `entries` hold what was read before it.
  std::optional<OsError> error;
};

// Lists `dir` keeping at most `cap` entries; reads at most one entry more, to tell `more`.
// Fails only when the listing cannot be opened.
OsResult<BoundedListing> list_bounded(const DirHandle& dir, std::size_t cap);
// The same for the folder `path`, opened as open_directory opens it (no link in its place).
OsResult<BoundedListing> list_bounded(const std::string& path, std::size_t cap);
// The same for a listing already open, from where it stands; the reader stays open, so its
// folder() serves calls relative to the folder listed.
BoundedListing list_bounded(DirReader& reader, std::size_t cap);

}  // namespace varnwick::platform

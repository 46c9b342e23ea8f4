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
struct DurableEntry {
  int fd = -1;                       // an open file or folder, or
  const DirHandle* base = nullptr;   // the held folder that `relative` lies below
  std::string relative;              // "." for `base` itself

  static DurableEntry open(int fd_) { return DurableEntry{fd_, nullptr, {}}; }
  static DurableEntry beneath(const DirHandle& base_, std::string relative_) {
    return DurableEntry{-1, &base_, std::move(relative_)};
  }
};

// Entries of one file system that a barrier flushes one by one rather than by a syncfs: a few
// fsyncs cost less than flushing what other programs have written to the file system.
inline constexpr std::size_t kFlushEachMaxEntries = 4;

// The barrier: everything written to the entries before the call is on disk when it returns,
// contents and names alike. The entries are grouped by file system (a descriptor's own, or that
// of the folder it lies below: callers name entries below a folder only on that folder's file
// system). A group of more than kFlushEachMaxEntries is made durable by one syncfs of the file
// system (Op::syncfs); a smaller group, and one whose syncfs fails, by an fsync of each entry
// (Op::fsync; an entry below a folder opened again for it). The first failure of those fsyncs is
// the answer; a missing entry (ENOENT) counts as failed. Op::make_durable for the call itself.
OsResult<void> make_durable(std::span<const DurableEntry> entries);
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

}  // namespace varnwick::platform

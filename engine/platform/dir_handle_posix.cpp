// POSIX implementation of the folder-handle calls.
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/dir_handle.h"
#include "engine/platform/posix_call.h"

namespace varnwick::platform {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// openat2 can be refused while a rename elsewhere moves a folder the path passes; a few tries
// settle it.
constexpr int kBeneathAttempts = 8;

// One entry directly in a folder, as the name calls take it.
#define VARNWICK_NAME_ARG(name)                                                          \
  do {                                                                                  \
    if (!is_single_name(name)) return std::unexpected(OsError{EINVAL});                 \
  } while (0)

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::unexpected<OsError> link_or(int err) {
  if (err == ELOOP || err == EXDEV) return std::unexpected(OsError{kLinkOnTheWay});
  return std::unexpected(OsError{err});
}

// The answer that openat2 gives for a path it would not resolve at all, decided before either
// way of resolving runs so that both give it alike.
std::optional<int> refuse_outright(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return EINVAL;
  if (relative.empty()) return ENOENT;
  if (relative.front() == '/') return kLinkOnTheWay;
  return std::nullopt;
}

std::vector<std::string_view> components_of(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view part = relative.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// openat2 beneath `dirfd`; ENOSYS (or the sandbox's EPERM) when the kernel will not do it.
int open_with_openat2(int dirfd, const std::string& relative, int flags, std::uint64_t extra_resolve = 0) {
  std::optional<int> injected;
  {
    detail::CallScope scope(Call{Op::openat2, dirfd, relative});
    injected = scope.injected();
    if (!injected) {
      struct open_how how {};
      // RESOLVE_NO_SYMLINKS refuses a link in the last place too, with ELOOP; O_NOFOLLOW with
      // O_DIRECTORY would answer ENOTDIR there instead.
      how.flags = static_cast<std::uint64_t>(flags & ~O_NOFOLLOW);
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | extra_resolve;
      for (int attempt = 0; attempt < kBeneathAttempts; ++attempt) {
        long fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN && errno != EINTR) break;
      }
      return -1;
    }
  }
  errno = *injected;
  return -1;
}

// A folder or link that O_DIRECTORY|O_NOFOLLOW refused with ENOTDIR: a link there reads as one.
int not_directory_or_link(int dirfd, std::string_view name) {
  struct stat st {};
  std::string owned(name);
  if (::fstatat(dirfd, owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return ENOTDIR;
}

// The component-by-component walk for kernels without openat2: each folder is opened with
// O_NOFOLLOW beneath the one before, and ".." goes back to a folder already held, so the
// answers are openat2's.
int open_by_walk(int dirfd, std::string_view relative, int flags) {
  std::vector<std::string_view> parts = components_of(relative);
  const bool wants_directory = relative.back() == '/' || (!parts.empty() && parts.back() == "..");
  std::vector<UniqueFd> held;  // the folders walked into, deepest last
  auto current = [&]() { return held.empty() ? dirfd : held.back().get(); };
  const std::size_t last = parts.empty() ? 0 : parts.size() - 1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (held.empty()) {
        errno = EXDEV;
        return -1;
      }
      held.pop_back();
      continue;
    }
    std::string name(parts[i]);
    int fd = ::openat(current(), name.c_str(), kDirectoryFlags);
    if (fd < 0) {
      if (errno == ENOTDIR) errno = not_directory_or_link(current(), parts[i]);
      return -1;
    }
    held.emplace_back(fd);
  }
  if (parts.empty()) return ::openat(dirfd, ".", flags);
  if (parts[last] == "..") {
    if (held.empty()) {
      errno = EXDEV;
      return -1;
    }
    held.pop_back();
    return ::openat(current(), ".", flags | O_DIRECTORY);
  }
  std::string name(parts[last]);
  int final_flags = flags | O_NOFOLLOW | (wants_directory ? O_DIRECTORY : 0);
  int fd = ::openat(current(), name.c_str(), final_flags);
  if (fd < 0 && errno == ENOTDIR && (final_flags & O_DIRECTORY) != 0) {
    errno = not_directory_or_link(current(), parts[last]);
  }
  return fd;
}

// Opens `relative` beneath `dirfd` with no link followed; the errno of a failure is kept, with
// ELOOP and EXDEV as kLinkOnTheWay.
OsResult<UniqueFd> open_beneath(int dirfd, std::string_view relative, int flags) {
  if (auto refused = refuse_outright(relative)) return std::unexpected(OsError{*refused});
  const std::string owned(relative);
  int fd = open_with_openat2(dirfd, owned, flags);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = open_by_walk(dirfd, owned, flags);
  if (fd < 0) return link_or(errno);
  return UniqueFd(fd);
}

OsResult<UniqueFd> checked_regular(UniqueFd fd) {
  auto info = fstat(fd.get());
  if (!info) return std::unexpected(info.error());
  if (info->kind != FileKind::regular) return std::unexpected(OsError{kNotRegular});
  return fd;
}

}  // namespace

OsResult<DirHandle> pin_directory(const std::string& path) {
  VARNWICK_FAULT_POINT(Op::pin_directory, -1, path);
  VARNWICK_PATH_ARG(path);
  if (path.empty()) return std::unexpected(OsError{ENOENT});
  int start = AT_FDCWD;
  UniqueFd root;
  std::string_view relative = path;
  if (path.front() == '/') {
    root = UniqueFd(::open("/", kDirectoryFlags));
    if (!root.valid()) return detail::last_error();
    start = root.get();
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (relative.empty()) return DirHandle(std::move(root));
  }
  auto fd = open_beneath(start, relative, kDirectoryFlags);
  if (!fd) return std::unexpected(fd.error());
  return DirHandle(std::move(*fd));
}

OsResult<DirHandle> open_directory_beneath(const DirHandle& root, std::string_view relative) {
  VARNWICK_FAULT_POINT(Op::open_directory_beneath, root.get(), relative);
  auto fd = open_beneath(root.get(), relative, kDirectoryFlags);
  if (!fd) return std::unexpected(fd.error());
  return DirHandle(std::move(*fd));
}

OsResult<DirHandle> open_directory_on_one_mount(const DirHandle& root, std::string_view relative) {
  VARNWICK_FAULT_POINT(Op::open_directory_beneath, root.get(), relative);
  if (auto refused = refuse_outright(relative)) return std::unexpected(OsError{*refused});
  // No walk stands in for openat2 here: the caller has a slower way that sees mounts itself.
  const int fd = open_with_openat2(root.get(), std::string(relative), kDirectoryFlags, RESOLVE_NO_XDEV);
  if (fd < 0) return link_or(errno);
  return DirHandle(UniqueFd(fd));
}

OsResult<UniqueFd> open_read_beneath(const DirHandle& root, std::string_view relative) {
  auto opened = open_read_beneath_with_info(root, relative);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->fd);
}

OsResult<OpenedFile> open_read_beneath_with_info(const DirHandle& root, std::string_view relative) {
  VARNWICK_FAULT_POINT(Op::open_read_beneath, root.get(), relative);
  auto fd = open_beneath(root.get(), relative, kReadFlags);
  if (!fd) return std::unexpected(fd.error());
  auto info = fstat(fd->get());
  if (!info) return std::unexpected(info.error());
  if (info->kind != FileKind::regular) return std::unexpected(OsError{kNotRegular});
  // The descriptor keeps O_NONBLOCK, which reads of a regular file ignore: an export opens tens
  // of thousands of files three times each, and a call to clear it would cost one system call
  // per open. read() and pread() clear it should a file system answer EAGAIN all the same.
  return OpenedFile{std::move(*fd), *info};
}

OsResult<FileInfo> stat_at(const DirHandle& dir, std::string_view name) {
  VARNWICK_FAULT_POINT(Op::stat_at, dir.get(), name);
  VARNWICK_NAME_ARG(name);
  auto info = detail::stat_with_mount(dir.get(), std::string(name).c_str(), AT_SYMLINK_NOFOLLOW);
  if (!info) return detail::last_error();
  return *info;
}

OsResult<UniqueFd> create_new_at(const DirHandle& dir, std::string_view name, std::uint32_t mode) {
  VARNWICK_FAULT_POINT(Op::create_new_at, dir.get(), name);
  VARNWICK_NAME_ARG(name);
  int fd = ::openat(dir.get(), std::string(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  if (fd < 0) return detail::last_error();
  return UniqueFd(fd);
}

OsResult<UniqueFd> open_lock_file_at(const DirHandle& dir, std::string_view name, std::uint32_t mode) {
  VARNWICK_FAULT_POINT(Op::open_lock_at, dir.get(), name);
  VARNWICK_NAME_ARG(name);
  int fd = ::openat(dir.get(), std::string(name).c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    static_cast<mode_t>(mode));
  if (fd < 0) return detail::last_error();
  return checked_regular(UniqueFd(fd));
}

OsResult<void> make_directory_at(const DirHandle& dir, std::string_view name, std::uint32_t mode) {
  VARNWICK_FAULT_POINT(Op::make_directory_at, dir.get(), name);
  VARNWICK_NAME_ARG(name);
  if (::mkdirat(dir.get(), std::string(name).c_str(), static_cast<mode_t>(mode)) != 0) return detail::last_error();
  return {};
}

OsResult<void> unlink_at(const DirHandle& dir, std::string_view name) {
  VARNWICK_FAULT_POINT(Op::unlink_at, dir.get(), name);
  VARNWICK_NAME_ARG(name);
  if (::unlinkat(dir.get(), std::string(name).c_str(), 0) != 0) return detail::last_error();
  return {};
}

OsResult<void> remove_directory_at(const DirHandle& dir, std::string_view name) {
  VARNWICK_FAULT_POINT(Op::remove_directory_at, dir.get(), name);
  VARNWICK_NAME_ARG(name);
  if (::unlinkat(dir.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return detail::last_error();
  return {};
}

OsResult<void> link_at(const DirHandle& from_dir, std::string_view from, const DirHandle& to_dir,
                       std::string_view to) {
  VARNWICK_FAULT_POINT(Op::link_at, from_dir.get(), from, to_dir.get(), to);
  VARNWICK_NAME_ARG(from);
  VARNWICK_NAME_ARG(to);
  if (::linkat(from_dir.get(), std::string(from).c_str(), to_dir.get(), std::string(to).c_str(), 0) != 0) {
    return detail::last_error();
  }
  return {};
}

OsResult<void> rename_at(const DirHandle& from_dir, std::string_view from, const DirHandle& to_dir,
                         std::string_view to) {
  VARNWICK_FAULT_POINT(Op::rename_at, from_dir.get(), from, to_dir.get(), to);
  VARNWICK_NAME_ARG(from);
  VARNWICK_NAME_ARG(to);
  if (::renameat(from_dir.get(), std::string(from).c_str(), to_dir.get(), std::string(to).c_str()) != 0) {
    return detail::last_error();
  }
  return {};
}

OsResult<void> rename_no_replace_at(const DirHandle& from_dir, std::string_view from,
                                    const DirHandle& to_dir, std::string_view to) {
  VARNWICK_FAULT_POINT(Op::rename_no_replace_at, from_dir.get(), from, to_dir.get(), to);
  VARNWICK_NAME_ARG(from);
  VARNWICK_NAME_ARG(to);
  const std::string from_name(from);
  const std::string to_name(to);
  int err = 0;
  {
    detail::CallScope inner(Call{Op::renameat2, from_dir.get(), from, to_dir.get(), to});
    if (auto injected = inner.injected()) {
      err = *injected;
    } else if (::renameat2(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    } else {
      err = errno;
    }
  }
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return std::unexpected(OsError{err});
  // The file system has no no-replace rename: a hard link fails with EEXIST on its own.
  if (::linkat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str(), 0) != 0) {
    return detail::last_error();
  }
  if (::unlinkat(from_dir.get(), from_name.c_str(), 0) != 0) return detail::last_error();
  return {};
}

namespace {

OsResult<void> flush_folder(int fd) {
  VARNWICK_FAULT_POINT(Op::flush_directory, fd);
  if (::fsync(fd) != 0) return detail::last_error();
  return {};
}

}  // namespace

OsResult<void> flush_directory(const DirHandle& dir) { return flush_folder(dir.get()); }

FileSystemKind file_system_kind_of(std::uint64_t type) {
  namespace t = file_system_type;
  struct Rule {
    std::uint64_t type;
    bool syncfs_flushes_all;
    bool early_write_back;
  };
  static constexpr Rule kRules[] = {
      // ext2/3/4: syncfs writes every dirty inode back and commits the journal with a flush of
      // the device's cache (ext2, without a journal, flushes the device in its own sync).
      {t::ext, true, true},
      // xfs: syncfs forces the log to disk with a cache flush, after writing the data back.
      {t::xfs, true, true},
      // btrfs: syncfs commits the running transaction, whose super block write flushes the device.
      {t::btrfs, true, true},
      // f2fs: syncfs writes a checkpoint, which flushes the device before and after it.
      {t::f2fs, true, true},
      // vfat, exfat, ntfs3: their sync writes the page cache back but sends the device no cache
      // flush; an fsync of a file does.
      {t::vfat, false, true},
      {t::exfat, false, true},
      {t::ntfs3, false, true},
      // fuse and fuseblk (ntfs-3g, sshfs): the kernel answers syncfs without asking the server;
      // only an fsync reaches it. Their pages are not the server's: no early write-back.
      {t::fuse, false, false},
      // NFS, CIFS/SMB, 9p: syncfs does not commit the server's copy; an fsync does.
      {t::nfs, false, false},
      {t::cifs, false, false},
      {t::smb2, false, false},
      {t::smb, false, false},
      {t::v9fs, false, false},
      // overlay: syncfs of the overlay is only as good as the upper file system's, which may be
      // any of the above; an fsync goes through to the upper file itself.
      {t::overlay, false, false},
  };
  for (const Rule& rule : kRules) {
    if (rule.type == type) return FileSystemKind{type, rule.syncfs_flushes_all, rule.early_write_back};
  }
  return FileSystemKind{type, false, false};
}

OsResult<FileSystemKind> file_system_kind(int fd) {
  std::uint64_t type = 0;
  {
    VARNWICK_FAULT_POINT(Op::statfs, fd);
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return detail::last_error();
    type = static_cast<std::uint64_t>(fs.f_type);
  }
  if (FaultPlan* plan = detail::current_plan()) {
    if (auto other = plan->file_system_type(fd)) type = *other;
  }
  return file_system_kind_of(type);
}

FileSystemKind file_system_kind_or_unknown(int fd) {
  auto kind = file_system_kind(fd);
  return kind ? *kind : FileSystemKind{};
}

namespace {

bool flushes_each(const FileSystemKind& kind, std::size_t entries) {
  return !kind.syncfs_flushes_all || entries <= kFlushEachMaxEntries;
}

OsResult<void> write_back_range(int fd) {
  VARNWICK_FAULT_POINT(Op::write_back, fd);
  if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return detail::last_error();
  return {};
}

}  // namespace

void start_write_back(int fd, std::uint64_t size) { start_write_back(fd, file_system_kind_or_unknown(fd), size); }

void start_write_back(int fd, const FileSystemKind& kind, std::uint64_t size) {
  if (!kind.early_write_back) return;
  // Where one syncfs will flush a small file with the rest, its write-back is left to it.
  if (kind.syncfs_flushes_all && size < kEarlyWriteBackFromBytes) return;
  (void)write_back_range(fd);
}

namespace {

OsResult<void> flush_data(int fd) {
  VARNWICK_FAULT_POINT(Op::fdatasync, fd);
  if (::fdatasync(fd) != 0) return detail::last_error();
  return {};
}

// Flushes one open descriptor: a folder through flush_directory (Op::flush_directory), a file
// through fsync (Op::fsync), or through fdatasync (Op::fdatasync) when only its data matters.
OsResult<void> flush_one(int fd, bool data_only) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return detail::last_error();
  if (S_ISDIR(st.st_mode)) return flush_folder(fd);
  return data_only ? flush_data(fd) : fsync(fd);
}

OsResult<void> flush_entry(const DurableEntry& entry) {
  if (entry.base == nullptr) return flush_one(entry.fd, entry.data_only);
  auto opened = open_beneath(entry.base->get(), entry.relative.empty() ? "." : entry.relative,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (!opened) return std::unexpected(opened.error());
  return flush_one(opened->get(), entry.data_only);
}

// Each entry of one group flushed on its own, through `runner` when there is one.
OsResult<void> flush_each(std::span<const DurableEntry* const> group, const FlushRunner& runner) {
  const FlushEach flush = [&](std::size_t i) { return flush_entry(*group[i]); };
  if (runner) return runner(group.size(), flush);
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (auto flushed = flush(i); !flushed) return flushed;
  }
  return {};
}

OsResult<void> sync_file_system(int fd) {
  VARNWICK_FAULT_POINT(Op::syncfs, fd);
  if (::syncfs(fd) != 0) return detail::last_error();
  return {};
}

}  // namespace

OsResult<void> make_durable(std::span<const DurableEntry> entries, const FlushRunner& runner) {
  VARNWICK_FAULT_POINT(Op::make_durable);
  struct Group {
    std::uint64_t device = 0;
    int fd = -1;  // one descriptor on the file system, for its kind and syncfs
    std::vector<const DurableEntry*> entries;
  };
  std::vector<Group> groups;
  // Entries below one folder share its device: look each folder up once.
  const DirHandle* last_base = nullptr;
  std::size_t last_group = 0;
  for (const DurableEntry& entry : entries) {
    if (entry.base != nullptr && entry.base == last_base) {
      groups[last_group].entries.push_back(&entry);
      continue;
    }
    const int fd = entry.base != nullptr ? entry.base->get() : entry.fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return detail::last_error();
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    std::size_t g = 0;
    while (g < groups.size() && groups[g].device != device) ++g;
    if (g == groups.size()) groups.push_back(Group{device, fd, {}});
    groups[g].entries.push_back(&entry);
    if (entry.base != nullptr) {
      last_base = entry.base;
      last_group = g;
    }
  }
  for (const Group& group : groups) {
    const FileSystemKind kind = file_system_kind_or_unknown(group.fd);
    if (!flushes_each(kind, group.entries.size()) && sync_file_system(group.fd)) continue;
    if (auto flushed = flush_each(group.entries, runner); !flushed) return flushed;
  }
  return {};
}

OsResult<void> make_durable(int fd) {
  const DurableEntry entries[] = {DurableEntry::open(fd)};
  return make_durable(entries);
}

OsResult<void> make_durable(const DirHandle& dir) { return make_durable(dir.get()); }

OsResult<std::uint64_t> free_space_at(const DirHandle& dir) {
  VARNWICK_FAULT_POINT(Op::free_space_at, dir.get());
  struct statvfs vfs {};
  if (::fstatvfs(dir.get(), &vfs) != 0) return detail::last_error();
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

OsResult<void> change_mode(int fd, std::uint32_t mode) {
  VARNWICK_FAULT_POINT(Op::chmod, fd);
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return detail::last_error();
  return {};
}

OsResult<void> pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
  VARNWICK_FAULT_POINT(Op::pwrite, fd);
  while (!data.empty()) {
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return std::unexpected(OsError{EINVAL});
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return detail::last_error();
    }
    if (n == 0) return std::unexpected(OsError{EIO});
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

namespace {

// A listing read with getdents64 straight into a buffer of its own. The stream library's
// fdopendir would check the descriptor with two more calls (fstat, fcntl) on every folder, and a
// scan or an export plan lists thousands.
struct Listing {
  explicit Listing(DirHandle folder) : dir(std::move(folder)) {}
  DirHandle dir;
  std::size_t next = 0;  // the first byte of `buffer` not yet taken
  std::size_t end = 0;   // the bytes the last getdents64 gave
  alignas(8) char buffer[32 * 1024];
};

// The fixed head of a struct linux_dirent64, the name following it.
constexpr std::size_t kDirentReclenAt = 16;
constexpr std::size_t kDirentNameAt = 19;

}  // namespace

OsResult<DirReader> DirReader::open(const DirHandle& dir) {
  VARNWICK_FAULT_POINT(Op::list_open, dir.get());
  // A description of its own, so the listing position is not the handle's.
  int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return detail::last_error();
  return DirReader(new Listing(DirHandle(UniqueFd(fd))));
}

OsResult<DirReader> DirReader::take(DirHandle dir) {
  VARNWICK_FAULT_POINT(Op::list_open, dir.get());
  return DirReader(new Listing(std::move(dir)));
}

const DirHandle& DirReader::folder() const { return static_cast<const Listing*>(dir_)->dir; }

OsResult<std::optional<DirEntry>> DirReader::next() {
  auto* listing = static_cast<Listing*>(dir_);
  VARNWICK_FAULT_POINT(Op::list_next, listing == nullptr ? -1 : listing->dir.get());
  if (listing == nullptr) return std::unexpected(OsError{EBADF});
  for (;;) {
    if (listing->next >= listing->end) {
      long n = ::syscall(SYS_getdents64, listing->dir.get(), listing->buffer, sizeof listing->buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return detail::last_error();
      }
      if (n == 0) return std::optional<DirEntry>();
      listing->next = 0;
      listing->end = static_cast<std::size_t>(n);
    }
    const char* record = listing->buffer + listing->next;
    unsigned short length = 0;
    std::memcpy(&length, record + kDirentReclenAt, sizeof length);
    if (length <= kDirentNameAt || length > listing->end - listing->next) return std::unexpected(OsError{EIO});
    listing->next += length;
    std::string_view name(record + kDirentNameAt, ::strnlen(record + kDirentNameAt, length - kDirentNameAt));
    if (name == "." || name == "..") continue;
    return std::optional<DirEntry>(DirEntry{std::string(name)});
  }
}

DirReader& DirReader::operator=(DirReader&& other) noexcept {
  if (this != &other) {
    delete static_cast<Listing*>(dir_);
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

DirReader::~DirReader() { delete static_cast<Listing*>(dir_); }

BoundedListing list_bounded(DirReader& reader, std::size_t cap) {
  BoundedListing listing;
  for (;;) {
    auto entry = reader.next();
    if (!entry) {
      listing.error = entry.error();
      break;
    }
    if (!*entry) break;
    if (listing.entries.size() == cap) {
      listing.more = true;
      break;
    }
    listing.entries.push_back(std::move(**entry));
  }
  return listing;
}

OsResult<BoundedListing> list_bounded(const DirHandle& dir, std::size_t cap) {
  auto reader = DirReader::open(dir);
  if (!reader) return std::unexpected(reader.error());
  return list_bounded(*reader, cap);
}

OsResult<BoundedListing> list_bounded(const std::string& path, std::size_t cap) {
  auto fd = open_directory(path);
  if (!fd) return std::unexpected(fd.error());
  auto reader = DirReader::take(DirHandle(std::move(*fd)));
  if (!reader) return std::unexpected(reader.error());
  return list_bounded(*reader, cap);
}

}  // namespace varnwick::platform

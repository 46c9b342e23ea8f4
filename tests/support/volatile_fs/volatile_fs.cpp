// varnwick-volatile-fs: a FUSE file system over a backing folder that keeps what is written to
// each file in memory, as a disk's volatile write cache does, until that file is flushed.
//
//   varnwick-volatile-fs BACKING MOUNTPOINT [--freeze-after-rename N:PATTERN --tripped FILE]
//                        [FUSE options, e.g. -f -o default_permissions]
//
// What reaches the backing folder, and when:
// - File contents (writes, truncations, the truncation of an open with O_TRUNC) stay in this
//   process's memory, per file (per backing inode, so hard links share them), until an fsync or
//   fdatasync of that file; then the file's bytes are written to the backing file and the backing
//   file is fsynced. Reads, getattr and statx see the unflushed bytes and size merged over the
//   backing file.
// - Names and metadata go through to the backing folder at once: create, mkdir, symlink, link,
//   rename (RENAME_NOREPLACE and RENAME_EXCHANGE as renameat2 answers them on the backing folder),
//   unlink, rmdir, chmod, chown, utimens. A created file therefore survives a power cut empty,
//   and a file renamed over another before its bytes were flushed leaves the target empty. A
//   file whose last name goes (unlink, a rename over it) takes its unflushed bytes with it once
//   no handle holds it open.
// - fsync of a folder fsyncs the backing folder; syncfs never reaches a FUSE server (the kernel
//   answers it itself), so it flushes nothing here, as on most FUSE file systems.
// - statfs answers the backing folder's figures; the kernel reports the FUSE type itself.
//
// The power cut: SIGKILL this process. Its memory, the unflushed bytes of every file, is gone;
// the backing folder holds exactly what was flushed and every name. The dead mount is then
// detached (umount -l) and the file system mounted again over the same backing folder.
//
// --freeze-after-rename N:PATTERN stops the disk at a chosen moment: once the Nth rename (counted
// from the mount) whose new last component matches the fnmatch PATTERN is carried out, the file
// system writes "tripped" into FILE (a path outside the mount) and answers no request any more,
// that rename's included, so that nothing further reaches the backing folder before the cut.
//
// Writes go through the kernel without its write-back cache, so every write reaches this
// process at once; the kernel's own cache of a file is dropped with the mount.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fuse.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kPage = 4096;

// The unflushed state of one file: its size and the pages written since its last flush. Bytes
// of the backing file below `keep` are still the file's where no page covers them; above `keep`
// (a truncation cut the backing bytes off) the file reads zero where no page covers it. A page
// holds zeros beyond `size`.
struct Dirty {
  std::uint64_t size = 0;
  std::uint64_t keep = 0;
  std::map<std::uint64_t, std::vector<char>> pages;
};

struct Disk {
  int backing = -1;
  std::mutex lock;  // guards `dirty` and the counters
  std::map<ino_t, Dirty> dirty;
  std::map<ino_t, int> open_files;  // how many handles each backing inode has open
  std::uint64_t freeze_after = 0;  // 0: never
  std::string freeze_pattern;
  std::string tripped_file;
  std::uint64_t matched_renames = 0;
  std::atomic<bool> frozen = false;
};

Disk disk;

// Every request waits here once the disk has stopped: it never answers again.
void stopped_disk_waits() {
  if (!disk.frozen.load()) return;
  for (;;) pause();
}

// The backing path of a FUSE path ("/" is the backing folder itself).
std::string rel(const char* path) {
  while (*path == '/') ++path;
  return *path ? std::string(path) : std::string(".");
}

int fail() { return -errno; }

// One open file: its backing descriptor and inode.
struct Handle {
  int fd = -1;
  ino_t ino = 0;
};

Handle* handle(fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

// The unflushed state of the file open as `fd`, made on first use from the backing file.
Dirty* dirty_of(ino_t ino, int fd) {
  auto found = disk.dirty.find(ino);
  if (found != disk.dirty.end()) return &found->second;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  Dirty& made = disk.dirty[ino];
  made.size = made.keep = static_cast<std::uint64_t>(st.st_size);
  return &made;
}

// Reads [offset, offset + length) of the file as it stands (clipped to its size) into `out`.
ssize_t read_merged(const Dirty& d, int fd, char* out, std::uint64_t offset, std::uint64_t length) {
  if (offset >= d.size) return 0;
  length = std::min(length, d.size - offset);
  std::memset(out, 0, length);
  if (offset < d.keep) {
    std::uint64_t want = std::min(length, d.keep - offset);
    std::uint64_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0) return -errno;
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
    }
  }
  for (auto it = d.pages.lower_bound(offset / kPage); it != d.pages.end() && it->first * kPage < offset + length;
       ++it) {
    const std::uint64_t start = std::max(offset, it->first * kPage);
    const std::uint64_t end = std::min(offset + length, (it->first + 1) * kPage);
    std::memcpy(out + (start - offset), it->second.data() + (start - it->first * kPage), end - start);
  }
  return static_cast<ssize_t>(length);
}

int write_dirty(Dirty& d, int fd, const char* data, std::uint64_t offset, std::uint64_t length) {
  for (std::uint64_t page = offset / kPage; page * kPage < offset + length; ++page) {
    auto found = d.pages.find(page);
    if (found == d.pages.end()) {
      std::vector<char> bytes(kPage, 0);
      if (page * kPage < d.size) {
        ssize_t n = read_merged(d, fd, bytes.data(), page * kPage, kPage);
        if (n < 0) return static_cast<int>(n);
      }
      found = d.pages.emplace(page, std::move(bytes)).first;
    }
    const std::uint64_t start = std::max(offset, page * kPage);
    const std::uint64_t end = std::min(offset + length, (page + 1) * kPage);
    std::memcpy(found->second.data() + (start - page * kPage), data + (start - offset), end - start);
  }
  d.size = std::max(d.size, offset + length);
  return 0;
}

void truncate_dirty(Dirty& d, std::uint64_t size) {
  if (size < d.size) {
    d.pages.erase(d.pages.lower_bound((size + kPage - 1) / kPage), d.pages.end());
    auto last = d.pages.find(size / kPage);
    if (last != d.pages.end()) {
      std::fill(last->second.begin() + static_cast<std::ptrdiff_t>(size % kPage), last->second.end(), 0);
    }
    d.keep = std::min(d.keep, size);
  }
  d.size = size;
}

// Writes the unflushed bytes `d` into the backing file open for writing as `fd`.
int write_back(const Dirty& d, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail();
  if (d.keep < static_cast<std::uint64_t>(st.st_size) && ::ftruncate(fd, static_cast<off_t>(d.keep)) != 0) {
    return fail();
  }
  for (const auto& [page, bytes] : d.pages) {
    if (page * kPage >= d.size) break;
    const std::uint64_t length = std::min(kPage, d.size - page * kPage);
    if (::pwrite(fd, bytes.data(), length, static_cast<off_t>(page * kPage)) != static_cast<ssize_t>(length)) {
      return errno != 0 ? fail() : -EIO;
    }
  }
  return ::ftruncate(fd, static_cast<off_t>(d.size)) != 0 ? fail() : 0;
}

// Writes the file's unflushed bytes into the backing file and flushes it there.
int flush_file(Handle* h, int datasync) {
  {
    std::lock_guard guard(disk.lock);
    auto found = disk.dirty.find(h->ino);
    if (found != disk.dirty.end()) {
      // The file may be flushed through a descriptor opened for reading only.
      const std::string self = "/proc/self/fd/" + std::to_string(h->fd);
      const int fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return fail();
      const int r = write_back(found->second, fd);
      ::close(fd);
      if (r != 0) return r;
      disk.dirty.erase(found);
    }
  }
  if ((datasync ? ::fdatasync(h->fd) : ::fsync(h->fd)) != 0) return fail();
  return 0;
}

// A new inode of the backing folder never inherits what an earlier one left under its number.
void forget_new_inode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) disk.dirty.erase(st.st_ino);
}

void* fs_init(fuse_conn_info* conn, fuse_config* cfg) {
  // Every write reaches this process at once, and inode numbers are the backing folder's.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  cfg->use_ino = 1;
  cfg->hard_remove = 1;  // a removed open file is not renamed aside in the backing folder
  cfg->negative_timeout = 0;
  return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  stopped_disk_waits();
  int r = fi != nullptr ? ::fstat(handle(fi)->fd, st) : ::fstatat(disk.backing, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return fail();
  std::lock_guard guard(disk.lock);
  auto found = disk.dirty.find(st->st_ino);
  if (found != disk.dirty.end() && S_ISREG(st->st_mode)) {
    st->st_size = static_cast<off_t>(found->second.size);
    st->st_blocks = static_cast<blkcnt_t>((found->second.size + 511) / 512);
  }
  return 0;
}

int fs_readlink(const char* path, char* out, size_t size) {
  stopped_disk_waits();
  ssize_t n = ::readlinkat(disk.backing, rel(path).c_str(), out, size - 1);
  if (n < 0) return fail();
  out[n] = '\0';
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
  stopped_disk_waits();
  if (::mkdirat(disk.backing, rel(path).c_str(), mode) != 0) return fail();
  return 0;
}

int fs_symlink(const char* target, const char* path) {
  stopped_disk_waits();
  if (::symlinkat(target, disk.backing, rel(path).c_str()) != 0) return fail();
  return 0;
}

// The unflushed bytes of a file whose last name goes away with nothing holding it open are
// dropped: they could never be read or flushed again. `st` is the file as it was before.
void forget_removed(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  std::lock_guard guard(disk.lock);
  if (disk.open_files.count(st.st_ino) == 0) disk.dirty.erase(st.st_ino);
}

int fs_unlink(const char* path) {
  stopped_disk_waits();
  struct stat st {};
  const bool known = ::fstatat(disk.backing, rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (::unlinkat(disk.backing, rel(path).c_str(), 0) != 0) return fail();
  if (known) forget_removed(st);
  return 0;
}

int fs_rmdir(const char* path) {
  stopped_disk_waits();
  if (::unlinkat(disk.backing, rel(path).c_str(), AT_REMOVEDIR) != 0) return fail();
  return 0;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  stopped_disk_waits();
  if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE | RENAME_EXCHANGE)) != 0) return -EINVAL;
  struct stat replaced {};
  const bool replaces = (flags & RENAME_EXCHANGE) == 0 &&
                        ::fstatat(disk.backing, rel(to).c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0;
  if (::renameat2(disk.backing, rel(from).c_str(), disk.backing, rel(to).c_str(), flags) != 0) return fail();
  if (replaces) forget_removed(replaced);
  if (disk.freeze_after != 0) {
    const char* slash = std::strrchr(to, '/');
    const char* name = slash != nullptr ? slash + 1 : to;
    std::lock_guard guard(disk.lock);
    if (::fnmatch(disk.freeze_pattern.c_str(), name, 0) == 0 && ++disk.matched_renames == disk.freeze_after) {
      disk.frozen = true;
      if (FILE* f = std::fopen(disk.tripped_file.c_str(), "w")) {
        std::fputs("tripped\n", f);
        std::fclose(f);
      }
    }
  }
  stopped_disk_waits();
  return 0;
}

int fs_link(const char* from, const char* to) {
  stopped_disk_waits();
  if (::linkat(disk.backing, rel(from).c_str(), disk.backing, rel(to).c_str(), 0) != 0) return fail();
  return 0;
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  stopped_disk_waits();
  int r = fi != nullptr ? ::fchmod(handle(fi)->fd, mode) : ::fchmodat(disk.backing, rel(path).c_str(), mode, 0);
  return r != 0 ? fail() : 0;
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  stopped_disk_waits();
  int r = fi != nullptr ? ::fchown(handle(fi)->fd, uid, gid)
                        : ::fchownat(disk.backing, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  return r != 0 ? fail() : 0;
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  stopped_disk_waits();
  int fd = fi != nullptr ? handle(fi)->fd : ::openat(disk.backing, rel(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail();
  struct stat st {};
  int r = ::fstat(fd, &st) != 0 ? fail() : 0;
  if (r == 0) {
    std::lock_guard guard(disk.lock);
    Dirty* d = dirty_of(st.st_ino, fd);
    if (d == nullptr) r = fail();
    else truncate_dirty(*d, static_cast<std::uint64_t>(size));
  }
  if (fi == nullptr) ::close(fd);
  return r;
}

int fs_utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
  stopped_disk_waits();
  int r = fi != nullptr ? ::futimens(handle(fi)->fd, times)
                        : ::utimensat(disk.backing, rel(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
  return r != 0 ? fail() : 0;
}

// The backing descriptor for an open with `flags`: read and write whenever the file is written
// (its pages are filled from the backing file), never truncating or appending there.
int backing_flags(int flags) {
  int access = (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
  return access | O_CLOEXEC | O_NOFOLLOW | (flags & O_DIRECTORY);
}

int take_open(int fd, int flags, fuse_file_info* fi) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
    std::lock_guard guard(disk.lock);
    Dirty* d = dirty_of(st.st_ino, fd);
    if (d != nullptr) truncate_dirty(*d, 0);
  }
  {
    std::lock_guard guard(disk.lock);
    ++disk.open_files[st.st_ino];
  }
  fi->fh = reinterpret_cast<std::uint64_t>(new Handle{fd, st.st_ino});
  fi->keep_cache = 0;
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  stopped_disk_waits();
  int fd = ::openat(disk.backing, rel(path).c_str(), backing_flags(fi->flags));
  if (fd < 0) return fail();
  return take_open(fd, fi->flags, fi);
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  stopped_disk_waits();
  const std::string name = rel(path);
  int fd = ::openat(disk.backing, name.c_str(), backing_flags(fi->flags) | O_CREAT | O_EXCL, mode);
  if (fd >= 0) {
    std::lock_guard guard(disk.lock);
    forget_new_inode(fd);
  } else if (errno == EEXIST && (fi->flags & O_EXCL) == 0) {
    fd = ::openat(disk.backing, name.c_str(), backing_flags(fi->flags));
  }
  if (fd < 0) return fail();
  return take_open(fd, fi->flags, fi);
}

int fs_read(const char*, char* out, size_t size, off_t offset, fuse_file_info* fi) {
  stopped_disk_waits();
  Handle* h = handle(fi);
  std::lock_guard guard(disk.lock);
  auto found = disk.dirty.find(h->ino);
  if (found != disk.dirty.end()) {
    return static_cast<int>(read_merged(found->second, h->fd, out, static_cast<std::uint64_t>(offset), size));
  }
  ssize_t n = ::pread(h->fd, out, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int fs_write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  stopped_disk_waits();
  Handle* h = handle(fi);
  std::lock_guard guard(disk.lock);
  Dirty* d = dirty_of(h->ino, h->fd);
  if (d == nullptr) return fail();
  int r = write_dirty(*d, h->fd, data, static_cast<std::uint64_t>(offset), size);
  return r != 0 ? r : static_cast<int>(size);
}

int fs_statfs(const char*, struct statvfs* out) {
  stopped_disk_waits();
  return ::fstatvfs(disk.backing, out) != 0 ? fail() : 0;
}

int fs_flush(const char*, fuse_file_info*) {
  // close() flushes nothing to the disk.
  stopped_disk_waits();
  return 0;
}

int fs_release(const char*, fuse_file_info* fi) {
  Handle* h = handle(fi);
  struct stat st {};
  {
    std::lock_guard guard(disk.lock);
    if (--disk.open_files[h->ino] == 0) {
      disk.open_files.erase(h->ino);
      // The last handle of a file removed while open.
      if (::fstat(h->fd, &st) == 0 && st.st_nlink == 0) disk.dirty.erase(h->ino);
    }
  }
  ::close(h->fd);
  delete h;
  return 0;
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
  stopped_disk_waits();
  int r = flush_file(handle(fi), datasync);
  stopped_disk_waits();
  return r;
}

int fs_opendir(const char* path, fuse_file_info* fi) {
  stopped_disk_waits();
  int fd = ::openat(disk.backing, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  stopped_disk_waits();
  int fd = ::dup(static_cast<int>(fi->fh));
  if (fd < 0) return fail();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return fail();
  }
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int fs_releasedir(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fs_fsyncdir(const char*, int datasync, fuse_file_info* fi) {
  stopped_disk_waits();
  int fd = static_cast<int>(fi->fh);
  int r = (datasync ? ::fdatasync(fd) : ::fsync(fd)) != 0 ? fail() : 0;
  stopped_disk_waits();
  return r;
}

int usage() {
  std::fprintf(stderr,
               "usage: varnwick-volatile-fs BACKING MOUNTPOINT [--freeze-after-rename N:PATTERN --tripped FILE] "
               "[FUSE options]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  disk.backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (disk.backing < 0) {
    std::fprintf(stderr, "varnwick-volatile-fs: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::vector<char*> fuse_args = {argv[0], argv[2]};
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--freeze-after-rename" && i + 1 < argc) {
      const std::string rule = argv[++i];
      const auto colon = rule.find(':');
      if (colon == std::string::npos) return usage();
      disk.freeze_after = std::strtoull(rule.substr(0, colon).c_str(), nullptr, 10);
      disk.freeze_pattern = rule.substr(colon + 1);
      if (disk.freeze_after == 0 || disk.freeze_pattern.empty()) return usage();
    } else if (arg == "--tripped" && i + 1 < argc) {
      disk.tripped_file = argv[++i];
    } else {
      fuse_args.push_back(argv[i]);
    }
  }
  if (disk.freeze_after != 0 && disk.tripped_file.empty()) return usage();

  fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readlink = fs_readlink;
  ops.mkdir = fs_mkdir;
  ops.symlink = fs_symlink;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.rename = fs_rename;
  ops.link = fs_link;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.utimens = fs_utimens;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.flush = fs_flush;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.opendir = fs_opendir;
  ops.readdir = fs_readdir;
  ops.releasedir = fs_releasedir;
  ops.fsyncdir = fs_fsyncdir;
  return fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(), &ops, nullptr);
}

// POSIX implementation of the platform layer.
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>

#include "engine/platform/fault.h"
#include "engine/platform/os.h"
#include "engine/platform/posix_call.h"

namespace varnwick::platform {

namespace {

// Holds the plan that every fault point asks, or null when none is installed. The pointer is not
// owned, and nothing here waits for calls in flight when it changes: a CallScope keeps the pointer
// it read until its call ends, so a plan has to outlive the calls that began under it, not just
// its own removal.
std::atomic<FaultPlan*> g_plan{nullptr};

}  // namespace

namespace detail {
// Builds a FileInfo from a stat result, both for a real fstatat answer and for the one that
// stat_with_mount assembles from statx. The mount id stays 0 here, since struct stat has no field
// for it.
FileInfo to_file_info(const struct stat& st) {
  FileInfo info;
  if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::symlink;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::directory;
  } else {
    info.kind = FileKind::other;
  }
  info.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.device = st.st_dev;
  info.inode = st.st_ino;
  // The whole st_mode is kept, file type bits included, so a caller that wants permissions alone
  // has to mask it.
  info.mode = st.st_mode;
  info.links = st.st_nlink;
  if (st.st_mtim.tv_sec >= 0) {
    // Some file systems (tmpfs, btrfs, NTFS) keep times far past 2554; a wrapped product would
    // read as an unrelated date.
    const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    const auto nanoseconds = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Dividing the limit avoids the overflow that the product itself would have. The largest time
    // that fits is 18446744073 s and 709551615 ns; one nanosecond more brings the quotient down to
    // 18446744072, and the field stays absent.
    if (seconds <= (kMax - nanoseconds) / 1'000'000'000ULL) {
      info.modified_ns = seconds * 1'000'000'000ULL + nanoseconds;
    }
    // Milliseconds get their own test because they reach much further than nanoseconds: a time
    // past 2554 can leave modified_ns absent and still set this one. For 5 s and 1,999,999 ns the
    // result is 5001, as the division drops the rest.
    if (seconds <= (kMax - nanoseconds / 1'000'000ULL) / 1'000ULL) {
      info.modified_ms = seconds * 1'000ULL + nanoseconds / 1'000'000ULL;
    }
  }
  info.changed_ns = clock_ns(st.st_ctim);
  return info;
}

// Reads metadata through statx, which can also tell the mount id, and through fstatat where statx
// is not available. On nullopt errno still holds the reason, and lstat and fstat read it right
// after the call. The flags go unchanged to either call, so they must be ones that both accept.
std::optional<FileInfo> stat_with_mount(int dirfd, const char* path, int flags) {
  // statx may be refused by a sandbox (EPERM) or missing (ENOSYS); fstatat then answers alone.
  static std::atomic<bool> statx_works{true};
  // Relaxed order is enough: the flag only ever goes from true to false and guards no other data.
  // A thread that still sees the old value just makes one more statx call and falls back by
  // itself.
  if (statx_works.load(std::memory_order_relaxed)) {
    struct statx sx {};
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0) {
      struct stat st {};
      st.st_mode = sx.stx_mode;
      st.st_size = static_cast<off_t>(sx.stx_size);
      // statx gives the device as two halves. Joining them yields the same form of number as
      // st_dev, so that entries read through either call can be compared by device.
      st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      st.st_ino = sx.stx_ino;
      st.st_nlink = sx.stx_nlink;
      st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
      st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
      st.st_ctim.tv_sec = sx.stx_ctime.tv_sec;
      st.st_ctim.tv_nsec = sx.stx_ctime.tv_nsec;
      FileInfo info = to_file_info(st);
      // A kernel that does not know this field leaves its bit out of the answered mask. The id
      // then stays 0, which same_mount takes as unknown and compares devices alone.
      if ((sx.stx_mask & STATX_MNT_ID) != 0) info.mount_id = sx.stx_mnt_id;
      return info;
    }
    // Other errors, such as ENOENT, are about the path itself, and asking fstatat would only
    // repeat them.
    if (errno != ENOSYS && errno != EPERM) return std::nullopt;
    statx_works.store(false, std::memory_order_relaxed);
  }
  struct stat st {};
  if (::fstatat(dirfd, path, &st, flags) != 0) return std::nullopt;
  return to_file_info(st);
}

// Turns a timespec into nanoseconds since 1970, or nothing when the time is negative or too large
// for 64 bits. Used for the change time of a file and for the wall clock.
std::optional<std::uint64_t> clock_ns(const struct timespec& ts) {
  if (ts.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(ts.tv_sec);
  const auto nanoseconds = static_cast<std::uint64_t>(ts.tv_nsec);
  // Past 2554 the product no longer fits; a wrapped value would read as a date long past.
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - nanoseconds) / 1'000'000'000ULL) {
    return std::nullopt;
  }
  return seconds * 1'000'000'000ULL + nanoseconds;
}
}  // namespace detail

// The switch has no default on purpose of use: a compiler that checks enum switches can then point
// out an Op added without a name. The last return serves values outside the enum.
const char* op_name(Op op) {
  switch (op) {
    case Op::lstat: return "lstat";
    case Op::fstat: return "fstat";
    case Op::open_read: return "open_read";
    case Op::open_directory: return "open_directory";
    case Op::create_new: return "create_new";
    case Op::open_lock: return "open_lock";
    case Op::read: return "read";
    case Op::write: return "write";
    case Op::fsync: return "fsync";
    case Op::fsync_directory: return "fsync_directory";
    case Op::rename: return "rename";
    case Op::rename_no_replace: return "rename_no_replace";
    case Op::unlink: return "unlink";
    case Op::remove_directory: return "remove_directory";
    case Op::make_directory: return "make_directory";
    case Op::list_directory: return "list_directory";
    case Op::lock: return "lock";
    case Op::realpath: return "realpath";
    case Op::free_space: return "free_space";
    case Op::random: return "random";
    case Op::pin_directory: return "pin_directory";
    case Op::open_directory_beneath: return "open_directory_beneath";
    case Op::open_read_beneath: return "open_read_beneath";
    case Op::openat2: return "openat2";
    case Op::stat_at: return "stat_at";
    case Op::create_new_at: return "create_new_at";
    case Op::open_lock_at: return "open_lock_at";
    case Op::make_directory_at: return "make_directory_at";
    case Op::unlink_at: return "unlink_at";
    case Op::remove_directory_at: return "remove_directory_at";
    case Op::rename_at: return "rename_at";
    case Op::rename_no_replace_at: return "rename_no_replace_at";
    case Op::renameat2: return "renameat2";
    case Op::flush_directory: return "flush_directory";
    case Op::free_space_at: return "free_space_at";
    case Op::chmod: return "chmod";
    case Op::pwrite: return "pwrite";
    case Op::list_open: return "list_open";
    case Op::list_next: return "list_next";
    case Op::make_durable: return "make_durable";
    case Op::syncfs: return "syncfs";
    case Op::statfs: return "statfs";
    case Op::fdatasync: return "fdatasync";
    case Op::write_back: return "write_back";
    case Op::link_at: return "link_at";
  }
  return "unknown";
}

// An Op that is not listed counts as changing nothing, so a new call that creates, changes or
// flushes something has to be added here by hand. The compiler cannot notice it, because of the
// default.
bool changes_disk(Op op) {
  switch (op) {
    case Op::create_new:
    case Op::open_lock:
    case Op::write:
    case Op::fsync:
    case Op::fsync_directory:
    case Op::rename:
    case Op::rename_no_replace:
    case Op::unlink:
    case Op::remove_directory:
    case Op::make_directory:
    case Op::create_new_at:
    case Op::open_lock_at:
    case Op::make_directory_at:
    case Op::unlink_at:
    case Op::remove_directory_at:
    case Op::rename_at:
    case Op::rename_no_replace_at:
    case Op::link_at:
    case Op::flush_directory:
    case Op::syncfs:
    case Op::fdatasync:
    case Op::chmod:
    case Op::pwrite:
      return true;
    default:
      return false;
  }
}

// The release store pairs with the acquire load in current_plan, so a thread that sees the pointer
// also sees the plan fully built.
void install_fault_plan(FaultPlan* plan) { g_plan.store(plan, std::memory_order_release); }

namespace detail {
FaultPlan* current_plan() { return g_plan.load(std::memory_order_acquire); }

// The plan is read once and kept, so on_call and after_call of one call reach the same plan even
// if another is installed in between. The copied Call holds views, not strings: the names passed
// in must live as long as the scope.
CallScope::CallScope(const Call& call) : call_(call), plan_(current_plan()) {
  if (plan_ != nullptr) injected_ = plan_->on_call(call_);
}

CallScope::~CallScope() {
  // An injected failure means that the real call was not let run, so there is no outcome to
  // report.
  if (plan_ == nullptr || injected_) return;
  // The caller may still read the call's errno; a plan that looks at the disk must not change it.
  const int saved = errno;
  plan_->after_call(call_);
  errno = saved;
}
}  // namespace detail

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number, which the
  // system may already have given to another file.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor over to the caller, who must close it from now on. The -1 left behind keeps
// the destructor from closing it too.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

OsResult<FileInfo> lstat(const std::string& path) {
  VARNWICK_FAULT_POINT(Op::lstat, -1, path);
  VARNWICK_PATH_ARG(path);
  auto info = detail::stat_with_mount(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!info) return detail::last_error();
  return *info;
}

OsResult<FileInfo> fstat(int fd) {
  VARNWICK_FAULT_POINT(Op::fstat, fd);
  // With AT_EMPTY_PATH the empty path stands for the descriptor itself, so both kinds of stat
  // share one helper.
  auto info = detail::stat_with_mount(fd, "", AT_EMPTY_PATH);
  if (!info) return detail::last_error();
  return *info;
}

OsResult<UniqueFd> open_regular_read(const std::string& path) {
  VARNWICK_FAULT_POINT(Op::open_read, -1, path);
  VARNWICK_PATH_ARG(path);
  // O_NOFOLLOW concerns the last component only; links in the folders before it are still
  // followed. O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return detail::last_error();
  UniqueFd owned(fd);
  // The kind is read from the open descriptor, not from the path, so the file checked is the file
  // returned even if the name is replaced meanwhile. This fstat passes a fault point of its own: a
  // plan sees an open_read and then an fstat.
  auto info = fstat(owned.get());
  if (!info) return std::unexpected(info.error());
  if (info->kind != FileKind::regular) return std::unexpected(OsError{kNotRegular});
  // O_NONBLOCK stays: reads of a regular file ignore it (see read() for a file system that
  // does not).
  return owned;
}

OsResult<UniqueFd> open_directory(const std::string& path) {
  VARNWICK_FAULT_POINT(Op::open_directory, -1, path);
  VARNWICK_PATH_ARG(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return detail::last_error();
  return UniqueFd(fd);
}

OsResult<UniqueFd> create_new(const std::string& path, std::uint32_t mode) {
  VARNWICK_FAULT_POINT(Op::create_new, -1, path);
  VARNWICK_PATH_ARG(path);
  // O_EXCL makes the test for an existing name and the creation one step in the kernel. The
  // process's umask still narrows the mode.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return detail::last_error();
  return UniqueFd(fd);
}

OsResult<UniqueFd> open_lock_file(const std::string& path) {
  VARNWICK_FAULT_POINT(Op::open_lock, -1, path);
  VARNWICK_PATH_ARG(path);
  // There is no O_EXCL and no O_TRUNC: an existing lock file is opened again, with its content
  // left alone. The lock itself is taken separately, by lock_exclusive.
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return detail::last_error();
  UniqueFd owned(fd);
  auto info = fstat(owned.get());
  if (!info) return std::unexpected(info.error());
  if (info->kind != FileKind::regular) return std::unexpected(OsError{kNotRegular});
  return owned;
}

namespace {

// Files are opened with O_NONBLOCK, so that opening a FIFO planted in a file's place cannot
// hang, and keep it afterwards, since reads of a regular file ignore it. A file system that
// answers EAGAIN all the same gets the flag cleared once and the read again, blocking as a
// read of a file should; false when the flag was not set or cannot be cleared.
bool clear_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // The false for a flag that is already clear is what ends the loop in read_retrying: a second
  // EAGAIN finds nothing left to clear and is returned as the error.
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return false;
  // The flag belongs to the open file description, so duplicates of this descriptor lose it as
  // well.
  return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// One read or pread of `fd`, again after an interruption or once the flag above is cleared.
template <typename ReadCall>
OsResult<std::size_t> read_retrying(int fd, ReadCall call) {
  for (;;) {
    const ssize_t n = call();
    // Zero means end of file, or an empty buffer, and a short count is passed on as it is. A
    // caller that needs the whole buffer filled has to call again.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && clear_nonblocking(fd)) continue;
    return detail::last_error();
  }
}

}  // namespace

OsResult<std::size_t> read(int fd, std::span<char> buffer) {
  VARNWICK_FAULT_POINT(Op::read, fd);
  return read_retrying(fd, [&] { return ::read(fd, buffer.data(), buffer.size()); });
}

OsResult<std::size_t> pread(int fd, std::span<char> buffer, std::uint64_t offset) {
  // Counted as Op::read too, so a plan that fails the Nth read counts both kinds together.
  VARNWICK_FAULT_POINT(Op::read, fd);
  // A larger offset would turn negative in the cast to off_t.
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return std::unexpected(OsError{EINVAL});
  return read_retrying(fd, [&] { return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
}

// The fault point is passed once for the whole buffer, however many system calls it takes. When an
// error comes after a short write, the bytes written before it stay in the file, and the result
// does not tell how many they were.
OsResult<void> write_all(int fd, std::string_view data) {
  VARNWICK_FAULT_POINT(Op::write, fd);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return detail::last_error();
    }
    // A write that takes nothing would repeat this loop forever, so it is answered as an I/O
    // error.
    if (n == 0) return std::unexpected(OsError{EIO});
    // If 4 of 10 bytes were taken, the next round offers the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

OsResult<void> fsync(int fd) {
  VARNWICK_FAULT_POINT(Op::fsync, fd);
  if (::fsync(fd) != 0) return detail::last_error();
  return {};
}

OsResult<void> fsync_directory(const std::string& path) {
  VARNWICK_FAULT_POINT(Op::fsync_directory, -1, path);
  VARNWICK_PATH_ARG(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return detail::last_error();
  UniqueFd owned(fd);
  // The error is read from errno before the destructor of owned closes the descriptor, as the
  // return value is built first.
  if (::fsync(owned.get()) != 0) return detail::last_error();
  return {};
}

OsResult<void> rename(const std::string& from, const std::string& to) {
  VARNWICK_FAULT_POINT(Op::rename, -1, from, -1, to);
  VARNWICK_PATH_ARG(from);
  VARNWICK_PATH_ARG(to);
  if (::rename(from.c_str(), to.c_str()) != 0) return detail::last_error();
  return {};
}

OsResult<void> rename_no_replace(const std::string& from, const std::string& to) {
  VARNWICK_FAULT_POINT(Op::rename_no_replace, -1, from, -1, to);
  VARNWICK_PATH_ARG(from);
  VARNWICK_PATH_ARG(to);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only these three answers mean that the no-replace rename is not supported. EEXIST and all
  // others are final and go to the caller.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return detail::last_error();
  // The file system has no no-replace rename: a hard link fails with EEXIST on its own.
  if (::link(from.c_str(), to.c_str()) != 0) return detail::last_error();
  // Between the link and this call the file has both names. If the unlink fails, both remain, and
  // the caller gets an error although the new name exists.
  if (::unlink(from.c_str()) != 0) return detail::last_error();
  return {};
}

OsResult<void> unlink(const std::string& path) {
  VARNWICK_FAULT_POINT(Op::unlink, -1, path);
  VARNWICK_PATH_ARG(path);
  if (::unlink(path.c_str()) != 0) return detail::last_error();
  return {};
}

OsResult<void> remove_directory(const std::string& path) {
  VARNWICK_FAULT_POINT(Op::remove_directory, -1, path);
  VARNWICK_PATH_ARG(path);
  if (::rmdir(path.c_str()) != 0) return detail::last_error();
  return {};
}

OsResult<void> make_directory(const std::string& path, std::uint32_t mode) {
  VARNWICK_FAULT_POINT(Op::make_directory, -1, path);
  VARNWICK_PATH_ARG(path);
  if (::mkdir(path.c_str(), mode) != 0) return detail::last_error();
  return {};
}

OsResult<std::vector<DirEntry>> list_directory(const std::string& path) {
  VARNWICK_FAULT_POINT(Op::list_directory, -1, path);
  VARNWICK_PATH_ARG(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return detail::last_error();
  // On success the stream takes the descriptor over, and closedir closes it. Only the failure
  // branch below may close it directly.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, because close can overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(OsError{err});
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call tells the two apart.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return detail::last_error();
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry. Entries keep the order
    // the file system gives, which is not sorted.
    entries.push_back(DirEntry{std::string(name)});
  }
  return entries;
}

OsResult<void> lock_exclusive(int fd) {
  VARNWICK_FAULT_POINT(Op::lock, fd);
  // The lock belongs to the open file description and goes when its last descriptor is closed, so
  // the caller has to keep the descriptor open for as long as it needs the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return detail::last_error();
  return {};
}

OsResult<std::string> realpath(const std::string& path) {
  VARNWICK_FAULT_POINT(Op::realpath, -1, path);
  VARNWICK_PATH_ARG(path);
  // With a null buffer realpath allocates the result itself, which is why free is the deleter.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return detail::last_error();
  return std::string(resolved.get());
}

OsResult<std::uint64_t> free_space(const std::string& path) {
  VARNWICK_FAULT_POINT(Op::free_space, -1, path);
  VARNWICK_PATH_ARG(path);
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return detail::last_error();
  // f_bavail counts units of f_frsize: 1000 free units of 4096 bytes give 4,096,000. Both are
  // widened first so that the product is taken in 64 bits.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::optional<std::uint64_t> now_realtime_ns() {
  if (FaultPlan* plan = detail::current_plan()) {
    // There are two levels of optional: an empty outer one leaves the real clock in use, while a
    // set outer one with nothing inside makes this function answer an absent time.
    if (auto replaced = plan->realtime_ns()) return *replaced;
  }
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return detail::clock_ns(ts);
}

std::uint64_t now_monotonic_ns() {
  if (FaultPlan* plan = detail::current_plan()) {
    if (auto replaced = plan->monotonic_ns()) return *replaced;
  }
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

OsResult<void> random_bytes(std::span<unsigned char> out) {
  VARNWICK_FAULT_POINT(Op::random);
  // An injected error has already ended the call at the fault point; only a call that was let run
  // asks the plan for bytes.
  if (FaultPlan* plan = detail::current_plan(); plan != nullptr && plan->random_bytes(out)) return {};
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return detail::last_error();
    }
    // getrandom may give fewer bytes than asked, so the loop continues behind those already
    // filled.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void sleep_ns(std::uint64_t ns) {
  if (FaultPlan* plan = detail::current_plan(); plan != nullptr && plan->sleep_ns(ns)) return;
  struct timespec left {};
  // 2,500,000,000 ns become 2 s here and 500,000,000 ns below. The cap matters where long has 32
  // bits.
  left.tv_sec = static_cast<time_t>(std::min<std::uint64_t>(ns / 1'000'000'000ULL, LONG_MAX));
  left.tv_nsec = static_cast<long>(ns % 1'000'000'000ULL);
  // nanosleep writes the time still to wait into left, so a signal resumes the rest instead of
  // starting the whole wait again.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::size_t usable_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call also fails when the system's mask is larger than cpu_set_t; the count is then 1, so
  // that callers can divide by it or start that many workers.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

namespace {

// The umask as /proc shows it ("Umask:\t0022"), which reading leaves as it is: umask() itself
// can only be read by setting it, and a file created meanwhile by another thread would get the
// wrong mode.
std::uint32_t read_umask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  std::uint32_t mask = 022;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    // The space in the format matches the tab, and %o reads the digits as octal. A line without
    // this prefix matches nothing, and the loop goes on.
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = value & 0777;
      break;
    }
  }
  std::fclose(status);
  return mask;
}

}  // namespace

std::uint32_t new_file_mode(std::uint32_t mode) {
  // Initialised once, on the first call, and safely so across threads. A umask changed later in
  // the process is not noticed.
  static const std::uint32_t mask = read_umask();
  // 0666 with a mask of 022 gives 0644. The last mask drops file type bits, so the mode of a
  // FileInfo can be passed in.
  return mode & ~mask & 07777;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing gives an empty string, not an absent value. The copy below keeps the
  // result independent of later changes to the environment.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// With a C library other than glibc this does nothing, so callers may use it as a hint only.
void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace varnwick::platform

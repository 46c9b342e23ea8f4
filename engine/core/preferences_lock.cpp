#include "engine/core/preferences_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/core/file_io.h"
#include "engine/core/preferences.h"

namespace varnwick {

namespace {

constexpr std::uint64_t kFirstPauseNs = 1'000'000;   // 1 ms, doubled after each try
constexpr std::uint64_t kLongestPauseNs = 50'000'000;

bool lacks_write_access(int err) { return err == EACCES || err == EPERM || err == EROFS; }

bool same_inode(int a, int b) {
  auto first = platform::fstat(a);
  auto second = platform::fstat(b);
  return first && second && first->device == second->device && first->inode == second->inode;
}

// The lock file, created when missing. Where this program may not write, an existing lock file
// is still locked through a read-only descriptor (a lock needs no write access), so that another
// program that can write is kept waiting; none there at all means there is nothing to keep out.
Result<std::optional<platform::UniqueFd>> open_lock(const std::string& path) {
  auto fd = platform::open_lock_file(path);
  if (fd) return std::optional<platform::UniqueFd>(std::move(*fd));
  if (!lacks_write_access(fd.error().number)) return storage_unavailable();
  auto read_only = platform::open_regular_read(path);
  if (read_only) return std::optional<platform::UniqueFd>(std::move(*read_only));
  if (read_only.error().number == ENOENT) return std::optional<platform::UniqueFd>();
  return storage_unavailable();
}

}  // namespace

bool PreferencesLock::same_file(const PreferencesLock& other) const {
  return held() && other.held() && same_inode(fd_.get(), other.fd_.get());
}

Result<PreferencesLock> lock_preferences(const std::string& directory, const LockWait& wait,
                                         const PreferencesLock* held) {
  if (!ensure_data_directory(directory)) return PreferencesLock();
  auto opened = open_lock(join_path(directory, kPreferencesLockName));
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return PreferencesLock();
  platform::UniqueFd fd = std::move(**opened);
  if (held != nullptr && held->held() && same_inode(fd.get(), held->fd_.get())) return PreferencesLock();

  const std::uint64_t start = platform::now_monotonic_ns();
  std::uint64_t pause = kFirstPauseNs;
  for (;;) {
    auto locked = platform::lock_exclusive(fd.get());
    if (locked) return PreferencesLock(std::move(fd));
    if (locked.error().number != EWOULDBLOCK && locked.error().number != EINTR) return storage_unavailable();
    const std::uint64_t now = platform::now_monotonic_ns();
    const std::uint64_t waited = now > start ? now - start : 0;
    if (waited >= wait.limit_ns) return storage_unavailable();
    const std::uint64_t nap = std::min(pause, wait.limit_ns - waited);
    if (wait.sleep) {
      wait.sleep(nap);
    } else {
      std::this_thread::sleep_for(std::chrono::nanoseconds(nap));
    }
    pause = std::min(pause * 2, kLongestPauseNs);
  }
}

}  // namespace varnwick

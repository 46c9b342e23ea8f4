// The lock that programs sharing one data directory take around each read-modify-write of
// `preferences.json`: `preferences.lock` beside it, held with an exclusive lock on a descriptor
// of its own. Within one program the StorageState mutex serialises these already; the lock keeps
// a second program from reading the file between this one's read and its write (and so from
// writing back a list that lacks what this one added).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/core/app_error.h"
#include "engine/platform/os.h"

namespace varnwick {

inline constexpr std::string_view kPreferencesLockName = "preferences.lock";

// How long to wait for the other program, and how. The clock is the platform's monotonic one
// (which tests replace through fault.h); `sleep` waits the given nanoseconds between tries.
struct LockWait {
  std::uint64_t limit_ns = 10'000'000'000;  // one read-modify-write takes milliseconds
  std::function<void(std::uint64_t)> sleep;  // empty: the thread sleeps
};

// Held until destroyed (or moved from). One that holds nothing stands for a directory nothing of
// this program can write in, where there is no other writer to keep out.
class PreferencesLock {
 public:
  PreferencesLock() = default;
  explicit PreferencesLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  bool held() const { return fd_.valid(); }
  // Whether `other` holds the lock file this one holds (the same directory, however spelled).
  bool same_file(const PreferencesLock& other) const;

 private:
  friend Result<PreferencesLock> lock_preferences(const std::string&, const LockWait&, const PreferencesLock*);
  platform::UniqueFd fd_;
};

// Takes the lock of `directory`, waiting up to `wait.limit_ns` while another program holds it.
// When the directory cannot be made sure of (ensure_data_directory) or the lock file cannot be
// created for lack of write access, answers a lock that holds nothing: the write that follows
// fails there as it would have, and a read goes on. When `held` is given and names the same lock
// file, answers one that holds nothing too, since a second descriptor of this process would wait
// on the first. Errors, all "STORAGE_UNAVAILABLE" / "errors.storage": the other program holds the
// lock past the limit; the lock's name is taken by a folder, a link or anything but a plain file;
// the lock cannot be opened or taken for another reason.
Result<PreferencesLock> lock_preferences(const std::string& directory, const LockWait& wait = {},
                                         const PreferencesLock* held = nullptr);

}  // namespace varnwick

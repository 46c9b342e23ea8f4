/*
 * Runs lock_preferences against a lock file that another holder keeps, against names and folders
 * it cannot lock, and against a lock this process already has. The fixture's fake clock stands
 * still except when the wait's sleep callback moves it on, so seconds of waiting pass at once and
 * each nap can be checked. The on_sleep hook lets a test change the situation between two tries of
 * the loop.
 */
#include "engine/core/preferences_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fault_injection.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using platform::Op;
using testing::LockHolder;
using testing::ScopedFaults;
using testing::TempDirTest;

constexpr std::uint64_t kSecond = 1'000'000'000;

class PreferencesLockTest : public TempDirTest {
 protected:
  std::string lock_path() const { return dir / std::string(kPreferencesLockName); }

  // A wait whose sleeps move the test's clock on instead of passing time.
  LockWait fake_wait(std::uint64_t limit_ns) {
    // Each call sets the clock back to zero; lock_preferences measures the wait from its own start
    // reading.
    faults->set_monotonic(0);
    LockWait wait;
    wait.limit_ns = limit_ns;
    // The nap is recorded and the clock moved before the hook runs, so the hook sees the current
    // nap in `slept`.
    wait.sleep = [this](std::uint64_t ns) {
      slept.push_back(ns);
      faults->advance_monotonic(ns);
      if (on_sleep) on_sleep();
    };
    return wait;
  }

  ScopedFaults faults;
  std::vector<std::uint64_t> slept;
  std::function<void()> on_sleep;
};

TEST_F(PreferencesLockTest, HeldByAnotherPastTheLimitIsAStorageError) {
  LockHolder other(lock_path());
  auto lock = lock_preferences(dir.path(), fake_wait(2 * kSecond));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage"));
  std::uint64_t total = 0;
  for (std::uint64_t ns : slept) total += ns;
  // The naps double from 1 to 32 ms (63 ms), then 38 of 50 ms bring the sum to 1963 ms, and the
  // last is cut to the 37 ms left.
  EXPECT_EQ(total, 2 * kSecond) << "waits the limit, no more";
  EXPECT_EQ(slept.front(), 1'000'000u);
  EXPECT_LE(*std::max_element(slept.begin(), slept.end()), 50'000'000u);
}

TEST_F(PreferencesLockTest, WaitsWhileAnotherHoldsItAndThenHoldsIt) {
  LockHolder other(lock_path());
  on_sleep = [&] {
    // Released during the third nap (1, 2, then 4 ms), so the fourth try succeeds.
    if (slept.size() == 3) other.release();
  };
  auto lock = lock_preferences(dir.path(), fake_wait(2 * kSecond));
  ASSERT_TRUE(lock) << lock.error().diagnostic();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(slept.size(), 3u);
  // A limit of zero means one try and no nap. Without the `held` argument, this process's own lock
  // blocks the new descriptor like a stranger's.
  auto second = lock_preferences(dir.path(), fake_wait(0));
  EXPECT_FALSE(second) << "the lock is held until the holder goes";
  *lock = PreferencesLock();
  EXPECT_TRUE(lock_preferences(dir.path(), fake_wait(0)));
}

TEST_F(PreferencesLockTest, MakesTheDirectoryAndLeavesTheLockFileBehind) {
  const std::string data = dir / "new/data";
  {
    auto lock = lock_preferences(data, fake_wait(kSecond));
    ASSERT_TRUE(lock) << lock.error().diagnostic();
    EXPECT_TRUE(lock->held());
  }
  // The lock is gone with its scope, but its file stays for the next taker.
  EXPECT_EQ(testing::names_in(data), std::vector<std::string>{std::string(kPreferencesLockName)});
  EXPECT_TRUE(slept.empty());
}

TEST_F(PreferencesLockTest, ADirectoryNothingCanBeWrittenInHoldsNothing) {
  // A path that does not begin with a slash is refused by ensure_data_directory, which gives an
  // empty lock, not an error.
  auto relative = lock_preferences("relative/data", fake_wait(kSecond));
  ASSERT_TRUE(relative);
  EXPECT_FALSE(relative->held());

  // No write access and no lock file yet: there is nothing to lock, nor anyone to keep out.
  faults->fail_from(Op::open_lock, 1, EACCES);
  auto none = lock_preferences(dir.path(), fake_wait(kSecond));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->held());

  // An existing lock file is still locked, read-only, so that a writer elsewhere waits.
  testing::write_file(lock_path(), "");
  auto read_only = lock_preferences(dir.path(), fake_wait(kSecond));
  ASSERT_TRUE(read_only);
  EXPECT_TRUE(read_only->held());
  int fd = ::open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock treats a separately opened descriptor as another owner, even within one process, so this
  // shows the read-only lock is real.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(PreferencesLockTest, ALockNameTakenByAnythingButAFileIsAStorageError) {
  const struct {
    const char* what;
    void (*make)(const std::string& path, const std::string& elsewhere);
  } cases[] = {
      {"folder", [](const std::string& path, const std::string&) { testing::make_dirs(path); }},
      {"link to a file",
       [](const std::string& path, const std::string& elsewhere) {
         testing::write_file(elsewhere, "");
         testing::make_symlink(elsewhere, path);
       }},
      {"fifo", [](const std::string& path, const std::string&) { testing::make_fifo(path); }},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, as the entry made by the last one would still occupy the lock
    // name.
    testing::TempDir data;
    c.make(data / std::string(kPreferencesLockName), dir / (std::string(c.what) + " target"));
    auto lock = lock_preferences(data.path(), fake_wait(kSecond));
    ASSERT_FALSE(lock) << c.what;
    EXPECT_EQ(lock.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage")) << c.what;
  }
}

TEST_F(PreferencesLockTest, TheSameFileUnderAnotherSpellingIsNotTakenTwice) {
  auto first = lock_preferences(dir.path(), fake_wait(kSecond));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->held());
  testing::make_dirs(dir / "sub");
  // Both spellings reach the same device and inode, which is what is compared; comparing path
  // texts would miss them and wait on `first`.
  for (const std::string& spelling : {dir.path() + "/", dir / "sub/.."}) {
    auto again = lock_preferences(spelling, fake_wait(kSecond), &*first);
    ASSERT_TRUE(again) << spelling;
    EXPECT_FALSE(again->held()) << spelling;
  }
  EXPECT_TRUE(slept.empty()) << "no wait on this program's own lock";

  testing::TempDir elsewhere;
  // Passing `held` skips the lock only for the same file; a different folder is locked as usual.
  auto other = lock_preferences(elsewhere.path(), fake_wait(kSecond), &*first);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->held());
  EXPECT_FALSE(other->same_file(*first));
}

}  // namespace
}  // namespace varnwick

/*
 * Checks when a PoisonMutex starts to refuse its locks. A guard notes how many exceptions are in
 * flight when it locks and compares that with the count at its destruction; a rise poisons the
 * mutex. The tests take both sides of that comparison: a normal release, an exception that leaves
 * the locked scope, one caught inside it, and a lock that lives wholly within another exception's
 * clean-up. One more shows that a refused lock lets go of the underlying mutex.
 */
#include "app/lib/poison_mutex.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace varnwick::app {
namespace {

const AppError kStorage("STORAGE_UNAVAILABLE", "errors.storage");

TEST(PoisonMutex, NormalReleaseKeepsTheValueUsable) {
  PoisonMutex<std::string> mutex("a");
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    **guard += "b";
  }
  auto again = mutex.lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, "ab");
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonMutex, ExceptionThroughAHeldLockPoisonsEveryLaterLock) {
  PoisonMutex<int> mutex(1);
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        **guard = 2;
        throw std::runtime_error("half updated");
      },
      std::runtime_error);
  EXPECT_TRUE(mutex.is_poisoned());
  // The second round shows that a refusal does not clear the flag.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = mutex.lock();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kStorage);
  }
}

TEST(PoisonMutex, RefusedLockIsReleased) {
  PoisonMutex<int> mutex;
  try {
    auto guard = mutex.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(mutex.lock().has_value());
  // A refused lock that stayed held would block here forever.
  EXPECT_FALSE(mutex.lock().has_value());
}

// A lock taken and released entirely inside the clean-up of another exception saw nothing go
// wrong while it was held.
struct LocksDuringUnwinding {
  PoisonMutex<int>* mutex;
  // One exception is already in flight here, so the guard notes 1 at locking and finds 1 at
  // release; 1 > 1 is false and nothing is poisoned.
  ~LocksDuringUnwinding() {
    auto guard = mutex->lock();
    if (guard) **guard = 7;
  }
};

TEST(PoisonMutex, LockHeldOnlyWithinUnwindingCleanUpIsNotPoisoned) {
  PoisonMutex<int> mutex;
  try {
    LocksDuringUnwinding cleanup{&mutex};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  auto guard = mutex.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 7);
}

TEST(PoisonMutex, ExceptionCaughtWhileTheLockIsStillHeldDoesNotPoison) {
  PoisonMutex<int> mutex;
  {
    auto guard = mutex.lock();
    // The handler finishes before the guard is destroyed, so the count is back at its value from
    // locking.
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(mutex.lock().has_value());
}

}  // namespace
}  // namespace varnwick::app

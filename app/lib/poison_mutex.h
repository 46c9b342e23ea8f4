// A mutex that owns the value it guards and is poisoned when an exception unwinds through a
// held lock: the value may then be half updated, so every later lock is refused instead of
// handing it out. Managed states of the application are kept in these.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

#include "engine/core/app_error.h"

namespace varnwick::app {

template <typename T>
class PoisonMutex {
 public:
  // Access to the value while the lock is held; releasing it during unwinding poisons the mutex.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock. A poisoned mutex is released again at once and answers
  // "STORAGE_UNAVAILABLE" / "errors.storage".
  Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_.load(std::memory_order_acquire)) {
      guard.owner_ = nullptr;  // releasing a refused lock must not count as a second poisoning
      return fail("STORAGE_UNAVAILABLE", "errors.storage");
    }
    return Result<Guard>(std::move(guard));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace varnwick::app

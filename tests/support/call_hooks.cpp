/*
 * Hooks wait in one list under a lock; a platform call copies out those that are due and runs them
 * in the order they were added, then hands the call to the inherited fault rules, which may still
 * fail it.
 */
#include "tests/support/call_hooks.h"

#include <utility>

namespace varnwick::testing {

CallHooks& CallHooks::before_nth(platform::Op op, int nth, Hook hook) {
  std::lock_guard lock(hooks_mutex_);
  hooks_.push_back(Entry{op, nth, std::move(hook)});
  return *this;
}

CallHooks& CallHooks::before_each(platform::Op op, Hook hook) {
  std::lock_guard lock(hooks_mutex_);
  hooks_.push_back(Entry{op, -1, std::move(hook)});
  return *this;
}

std::vector<std::uint64_t> CallHooks::sleeps() const {
  std::lock_guard lock(hooks_mutex_);
  return sleeps_;
}

std::optional<int> CallHooks::on_call(const platform::Call& call) {
  std::vector<Hook> due;
  {
    std::lock_guard lock(hooks_mutex_);
    for (Entry& entry : hooks_) {
      if (entry.op != call.op) continue;
      // An entry at 0 has fired and stays silent: with nth 2, the first matching call leaves 1 and
      // the second reaches 0.
      if (entry.remaining < 0) {
        due.push_back(entry.hook);
      } else if (entry.remaining > 0 && --entry.remaining == 0) {
        due.push_back(entry.hook);
      }
    }
  }
  // Outside the lock: a hook may take its time, and the calls it makes bypass the platform.
  for (const Hook& hook : due) hook(call);
  return FaultInjector::on_call(call);
}

bool CallHooks::sleep_ns(std::uint64_t ns) {
  std::lock_guard lock(hooks_mutex_);
  sleeps_.push_back(ns);
  return true;
}

}  // namespace varnwick::testing

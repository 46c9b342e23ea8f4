// A fault plan that also runs a test's own code at chosen platform calls (before the call
// runs), and takes the platform's sleep over, so that a test can change the disk at the exact
// moment between a check and a use, or count and skip waits.
// The hook must change the disk with std::filesystem or raw system calls, never through the
// platform layer, which would call the hook again.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "tests/support/fault_injection.h"

namespace varnwick::testing {

class CallHooks : public FaultInjector {
 public:
  using Hook = std::function<void(const platform::Call&)>;

  // Runs `hook` before the `nth` call (1-based, counted from now) of `op`, once.
  CallHooks& before_nth(platform::Op op, int nth, Hook hook);
  // Runs `hook` before every call of `op`.
  CallHooks& before_each(platform::Op op, Hook hook);

  // The waits asked of the platform's sleep, in nanoseconds; none of them is slept.
  std::vector<std::uint64_t> sleeps() const;

  std::optional<int> on_call(const platform::Call& call) override;
  bool sleep_ns(std::uint64_t ns) override;

 private:
  struct Entry {
    platform::Op op;
    int remaining;  // calls of `op` still to pass before it runs; -1: every call
    Hook hook;
  };
  mutable std::mutex hooks_mutex_;
  std::vector<Entry> hooks_;
  std::vector<std::uint64_t> sleeps_;
};

// Installs a CallHooks for its lifetime.
class ScopedHooks {
 public:
  ScopedHooks() { platform::install_fault_plan(&hooks_); }
  ~ScopedHooks() { platform::install_fault_plan(nullptr); }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;
  CallHooks* operator->() { return &hooks_; }
  CallHooks& get() { return hooks_; }

 private:
  CallHooks hooks_;
};

}  // namespace varnwick::testing

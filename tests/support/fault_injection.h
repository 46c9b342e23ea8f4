// A FaultPlan for tests: counts the platform layer's calls and makes chosen ones fail.
// Install it with ScopedFaults for the length of a test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/platform/fault.h"

namespace varnwick::testing {

// Thrown by a rule with `crash` set: the call stops the program there, as a power cut would.
struct SimulatedCrash {
  platform::Op op;
};

class FaultInjector : public platform::FaultPlan {
 public:
  // Fails the `nth` call (1-based) of `op` with `err`, counting from now.
  FaultInjector& fail_nth(platform::Op op, int nth, int err);
  // Fails every call of `op` from the `nth` on.
  FaultInjector& fail_from(platform::Op op, int nth, int err);
  // Throws SimulatedCrash at the `nth` call of `op`, before the call runs.
  FaultInjector& crash_at(platform::Op op, int nth);
  // Fixes the wall clock (nullopt: the clock lies before 1970) and the monotonic clock.
  FaultInjector& set_realtime(std::optional<std::uint64_t> ns);
  FaultInjector& set_monotonic(std::uint64_t ns);
  void advance_monotonic(std::uint64_t ns);

  // How many calls of `op` were made since installation.
  int calls(platform::Op op) const;
  void reset_counts();

  std::optional<int> on_call(const platform::Call& call) override;
  std::optional<std::optional<std::uint64_t>> realtime_ns() override;
  std::optional<std::uint64_t> monotonic_ns() override;

 private:
  struct Rule {
    platform::Op op;
    int first;
    bool repeat;
    int err;
    bool crash;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::map<platform::Op, int> counts_;
  std::optional<std::optional<std::uint64_t>> realtime_;
  std::optional<std::uint64_t> monotonic_;
};

// Installs an injector for its lifetime.
class ScopedFaults {
 public:
  ScopedFaults() { platform::install_fault_plan(&injector_); }
  ~ScopedFaults() { platform::install_fault_plan(nullptr); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
  FaultInjector* operator->() { return &injector_; }
  FaultInjector& get() { return injector_; }

 private:
  FaultInjector injector_;
};

}  // namespace varnwick::testing

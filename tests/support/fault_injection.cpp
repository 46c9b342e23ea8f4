#include "tests/support/fault_injection.h"

namespace varnwick::testing {

FaultInjector& FaultInjector::fail_nth(platform::Op op, int nth, int err) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{op, counts_[op] + nth, false, err, false});
  return *this;
}

FaultInjector& FaultInjector::fail_from(platform::Op op, int nth, int err) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{op, counts_[op] + nth, true, err, false});
  return *this;
}

FaultInjector& FaultInjector::crash_at(platform::Op op, int nth) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{op, counts_[op] + nth, false, 0, true});
  return *this;
}

FaultInjector& FaultInjector::set_realtime(std::optional<std::uint64_t> ns) {
  std::lock_guard lock(mutex_);
  realtime_ = ns;
  return *this;
}

FaultInjector& FaultInjector::set_monotonic(std::uint64_t ns) {
  std::lock_guard lock(mutex_);
  monotonic_ = ns;
  return *this;
}

void FaultInjector::advance_monotonic(std::uint64_t ns) {
  std::lock_guard lock(mutex_);
  monotonic_ = monotonic_.value_or(0) + ns;
}

int FaultInjector::calls(platform::Op op) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

void FaultInjector::reset_counts() {
  std::lock_guard lock(mutex_);
  counts_.clear();
  rules_.clear();
}

std::optional<int> FaultInjector::on_call(const platform::Call& call) {
  const platform::Op op = call.op;
  std::lock_guard lock(mutex_);
  int n = ++counts_[op];
  for (const Rule& rule : rules_) {
    if (rule.op != op) continue;
    if (n == rule.first || (rule.repeat && n > rule.first)) {
      if (rule.crash) throw SimulatedCrash{op};
      return rule.err;
    }
  }
  return std::nullopt;
}

std::optional<std::optional<std::uint64_t>> FaultInjector::realtime_ns() {
  std::lock_guard lock(mutex_);
  return realtime_;
}

std::optional<std::uint64_t> FaultInjector::monotonic_ns() {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

}  // namespace varnwick::testing

/*
 * Decides at each platform call whether it runs as usual, fails, throws or first runs a test's
 * action. Calls are counted in total, then offered to the rules in the order they were added, and
 * the first rule whose own count is reached decides. Clocks, random bytes, sleeps and file system
 * types are answered from stored overrides, and an unset one is reported as such so that the
 * platform uses its own. One mutex guards this state and is released before a test's function
 * runs.
 */
#include "tests/support/fault_injection.h"

#include <fnmatch.h>

#include <stdexcept>

namespace varnwick::testing {

namespace {

bool name_matches(std::string_view name, const std::string& pattern) {
  // Not even * matches an empty name, so a call without a second name cannot match through it.
  if (name.empty()) return false;
  std::string whole(name);
  if (::fnmatch(pattern.c_str(), whole.c_str(), 0) == 0) return true;
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  // Trailing slashes are gone by now, so /d/sub/ is also tried as sub.
  auto slash = whole.rfind('/');
  if (slash == std::string::npos) return false;
  return ::fnmatch(pattern.c_str(), whole.c_str() + slash + 1, 0) == 0;
}

bool aims_at(const Aim& aim, const platform::Call& call) {
  // With any_change the aim's op is ignored, whatever it holds.
  if (aim.any_change ? !platform::changes_disk(call.op) : aim.op != call.op) return false;
  if (!aim.pattern) return true;
  return aim.first_name_only ? first_name_matches(call, *aim.pattern) : call_matches(call, *aim.pattern);
}

}  // namespace

bool call_matches(const platform::Call& call, const std::string& pattern) {
  return name_matches(call.name, pattern) || name_matches(call.to_name, pattern);
}

bool first_name_matches(const platform::Call& call, const std::string& pattern) {
  return name_matches(call.name, pattern);
}

FaultInjector& FaultInjector::add(const Aim& aim, int nth, bool repeat, Effect effect, int err,
                                  std::function<void()> action) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{aim, nth, repeat, effect, err, std::move(action)});
  return *this;
}

FaultInjector& FaultInjector::fail_nth(platform::Op op, int nth, int err) {
  return fail_nth(Aim::call(op), nth, err);
}
FaultInjector& FaultInjector::fail_from(platform::Op op, int nth, int err) {
  return fail_from(Aim::call(op), nth, err);
}
FaultInjector& FaultInjector::unwind_at(platform::Op op, int nth) { return unwind_at(Aim::call(op), nth); }

FaultInjector& FaultInjector::fail_nth(const Aim& aim, int nth, int err) {
  return add(aim, nth, false, Effect::fail, err);
}
FaultInjector& FaultInjector::fail_from(const Aim& aim, int nth, int err) {
  return add(aim, nth, true, Effect::fail, err);
}
FaultInjector& FaultInjector::unwind_at(const Aim& aim, int nth) { return add(aim, nth, false, Effect::unwind, 0); }
FaultInjector& FaultInjector::before(const Aim& aim, int nth, std::function<void()> action) {
  return add(aim, nth, false, Effect::run, 0, std::move(action));
}

FaultInjector& FaultInjector::set_realtime(std::optional<std::uint64_t> ns) {
  std::lock_guard lock(mutex_);
  // The value is wrapped once more: nullopt stores a fixed clock before 1970, which differs from
  // no fixed clock at all.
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
  // A clock that was not fixed becomes fixed here, counting from 0.
  monotonic_ = monotonic_.value_or(0) + ns;
}

FaultInjector& FaultInjector::set_random(std::vector<unsigned char> bytes) {
  if (bytes.empty()) throw std::invalid_argument("set_random needs bytes");
  std::lock_guard lock(mutex_);
  random_ = std::move(bytes);
  random_next_ = 0;
  return *this;
}

FaultInjector& FaultInjector::set_file_system_type(std::uint64_t type) {
  return set_file_system_type([type](int) { return std::optional<std::uint64_t>(type); });
}

FaultInjector& FaultInjector::set_file_system_type(std::function<std::optional<std::uint64_t>(int fd)> kind_of) {
  std::lock_guard lock(mutex_);
  file_system_type_ = std::move(kind_of);
  return *this;
}

std::optional<std::uint64_t> FaultInjector::file_system_type(int fd) {
  std::function<std::optional<std::uint64_t>(int fd)> kind_of;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that it can run unlocked and may itself use the injector.
    kind_of = file_system_type_;
  }
  return kind_of ? kind_of(fd) : std::nullopt;
}

FaultInjector& FaultInjector::skip_sleeps() {
  std::lock_guard lock(mutex_);
  skip_sleeps_ = true;
  return *this;
}

std::vector<std::uint64_t> FaultInjector::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

int FaultInjector::calls(platform::Op op) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

int FaultInjector::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void FaultInjector::reset_counts() {
  std::lock_guard lock(mutex_);
  counts_.clear();
  changes_ = 0;
  // The rules go too, while clocks, random bytes and recorded sleeps stay.
  rules_.clear();
}

std::optional<int> FaultInjector::on_call(const platform::Call& call) {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    ++counts_[call.op];
    if (platform::changes_disk(call.op)) ++changes_;
    // An action's own calls stop here, already counted above; the rules' counts stand still for
    // calls of other threads too while it runs.
    if (running_actions_ > 0) return std::nullopt;
    for (Rule& rule : rules_) {
      if (!aims_at(rule.aim, call)) continue;
      int n = ++rule.seen;
      // With first 2, a plain rule fires at its second match only, a repeating one at the second
      // and all later ones.
      if (n != rule.first && !(rule.repeat && n > rule.first)) continue;
      if (rule.effect == Effect::unwind) throw UnwindingFailure{call.op};
      if (rule.effect == Effect::fail) return rule.err;
      action = rule.action;
      break;
    }
    if (!action) return std::nullopt;
    // Raised before the lock is released, so the action's first call already sees it.
    ++running_actions_;
  }
  // Outside the lock: the action's own platform calls come back through here.
  action();
  std::lock_guard lock(mutex_);
  --running_actions_;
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

bool FaultInjector::sleep_ns(std::uint64_t ns) {
  std::lock_guard lock(mutex_);
  // Nothing is recorded for a wait that is really slept.
  if (!skip_sleeps_) return false;
  sleeps_.push_back(ns);
  if (monotonic_) *monotonic_ += ns;
  return true;
}

bool FaultInjector::random_bytes(std::span<unsigned char> out) {
  std::lock_guard lock(mutex_);
  if (random_.empty()) return false;
  for (unsigned char& b : out) {
    b = random_[random_next_];
    // Carries on across requests: from bytes 1, 2, 3, two requests for 2 bytes get 1, 2 and then
    // 3, 1.
    random_next_ = (random_next_ + 1) % random_.size();
  }
  return true;
}

}  // namespace varnwick::testing

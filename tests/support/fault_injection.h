// A FaultPlan for tests: counts the platform layer's calls and makes chosen ones fail, throw,
// or run a test's action first (to plant a link at the worst moment, say). A rule aims at one
// Op, or at every call that changes the disk, and optionally at a name pattern. Install it with
// ScopedFaults for the length of a test. For a real crash (no destructor runs) see
// crash_harness.h; to record what reached the disk, flush_recorder.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/fault.h"

namespace varnwick::testing {

// Thrown by an `unwind_at` rule. An exception, not a crash: destructors run (a temporary file's
// guard may remove it) and a `catch (...)` swallows it. For a failure that must unwind the
// caller, such as a worker task that throws.
struct UnwindingFailure {
  platform::Op op;
};

// Which calls a rule counts: `op` (or, with `any_change`, every call that changes the disk), and
// when `pattern` is set only those whose name matches it. The pattern is an fnmatch pattern
// tried on the name as given and on its last component ("*.tmp" matches "/d/.x-1.tmp"); a
// rename matches on either of its names, or, with `first_name_only`, on the name it renames.
struct Aim {
  platform::Op op = platform::Op::lstat;
  bool any_change = false;
  std::optional<std::string> pattern;
  bool first_name_only = false;

  static Aim call(platform::Op op) { return Aim{op, false, std::nullopt}; }
  static Aim call(platform::Op op, std::string pattern) { return Aim{op, false, std::move(pattern)}; }
  // A rename of an entry whose name matches `pattern`, whatever name it takes.
  static Aim rename_of(platform::Op op, std::string pattern) { return Aim{op, false, std::move(pattern), true}; }
  static Aim change() { return Aim{platform::Op::lstat, true, std::nullopt}; }
  static Aim change(std::string pattern) { return Aim{platform::Op::lstat, true, std::move(pattern)}; }
};

class FaultInjector : public platform::FaultPlan {
 public:
  // Fails the `nth` call (1-based) of `op` with `err`, counting from now.
  FaultInjector& fail_nth(platform::Op op, int nth, int err);
  // Fails every call of `op` from the `nth` on.
  FaultInjector& fail_from(platform::Op op, int nth, int err);
  // Throws UnwindingFailure at the `nth` call of `op`, before the call runs.
  FaultInjector& unwind_at(platform::Op op, int nth);

  // The same, aimed: the `nth` call (counting from now) that `aim` matches.
  FaultInjector& fail_nth(const Aim& aim, int nth, int err);
  FaultInjector& fail_from(const Aim& aim, int nth, int err);
  FaultInjector& unwind_at(const Aim& aim, int nth);
  // Runs `action` just before the `nth` matching call runs (the call then runs as usual). The
  // action may use the platform layer; its own calls are counted but match no rule.
  FaultInjector& before(const Aim& aim, int nth, std::function<void()> action);

  // Fixes the wall clock (nullopt: the clock lies before 1970) and the monotonic clock.
  FaultInjector& set_realtime(std::optional<std::uint64_t> ns);
  FaultInjector& set_monotonic(std::uint64_t ns);
  void advance_monotonic(std::uint64_t ns);
  // Serves random bytes from `bytes` in order, starting over at the end (not empty).
  FaultInjector& set_random(std::vector<unsigned char> bytes);
  // Gives the file system of every descriptor the kind `type` (an fstatfs f_type, see
  // platform::file_system_type), or, through `kind_of`, each descriptor the kind it answers
  // (nothing: its own).
  FaultInjector& set_file_system_type(std::uint64_t type);
  FaultInjector& set_file_system_type(std::function<std::optional<std::uint64_t>(int fd)> kind_of);
  // Sleeps return at once; each asked wait is recorded, and advances the monotonic clock when
  // it is fixed.
  FaultInjector& skip_sleeps();
  std::vector<std::uint64_t> sleeps() const;

  // How many calls of `op` were made since installation (or the last reset).
  int calls(platform::Op op) const;
  // How many calls that change the disk were made, of every kind.
  int changes() const;
  void reset_counts();

  std::optional<int> on_call(const platform::Call& call) override;
  std::optional<std::optional<std::uint64_t>> realtime_ns() override;
  std::optional<std::uint64_t> monotonic_ns() override;
  bool sleep_ns(std::uint64_t ns) override;
  bool random_bytes(std::span<unsigned char> out) override;
  std::optional<std::uint64_t> file_system_type(int fd) override;

 private:
  enum class Effect { fail, unwind, run };
  struct Rule {
    Aim aim;
    int first;
    bool repeat;
    Effect effect;
    int err;
    std::function<void()> action;
    int seen = 0;
  };
  FaultInjector& add(const Aim& aim, int nth, bool repeat, Effect effect, int err,
                     std::function<void()> action = nullptr);

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::map<platform::Op, int> counts_;
  int changes_ = 0;
  int running_actions_ = 0;
  std::optional<std::optional<std::uint64_t>> realtime_;
  std::optional<std::uint64_t> monotonic_;
  std::vector<unsigned char> random_;
  std::size_t random_next_ = 0;
  bool skip_sleeps_ = false;
  std::function<std::optional<std::uint64_t>(int fd)> file_system_type_;
  std::vector<std::uint64_t> sleeps_;
};

// True when `pattern` matches the call's name or target name (see Aim).
bool call_matches(const platform::Call& call, const std::string& pattern);
// Whether the call's first name (for a rename, the entry renamed) matches `pattern`.
bool first_name_matches(const platform::Call& call, const std::string& pattern);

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

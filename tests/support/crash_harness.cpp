/*
 * Finds what a piece of work leaves behind when stopped, by forking it once per disk change. In
 * the child a fault plan numbers the changes across threads and leaves through _exit at the chosen
 * one, after sending a fixed-size report through a pipe. The parent reads the report, reaps the
 * child and combines both into a crash, a finish or a failure. The series repeats this with a
 * rising k until a child finishes, which shows that the changes from the first point on have been
 * covered.
 */
#include "tests/support/crash_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

#include <gtest/gtest.h>

namespace varnwick::testing {

namespace {

// The parent tells a planned stop from work that returned or threw by these codes, so they must
// stay distinct.
constexpr int kCrashedExit = 87;
constexpr int kFinishedExit = 0;
constexpr int kThrewExit = 88;

// Written whole through the pipe with one write() right before _exit.
struct Report {
  // Plain fixed-size fields only, as the struct crosses to the parent as raw bytes; k, op and name
  // stay zero when the work ended by itself.
  int k;
  int changes;
  int op;
  char name[512];
};

void write_report(int fd, const Report& report) {
  const char* data = reinterpret_cast<const char*>(&report);
  std::size_t left = sizeof report;
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    // Gives up quietly: the parent then counts too few bytes and records a failure.
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Counts the disk-changing calls of every thread of the child and ends the child at the k-th.
class CrashPlan final : public platform::FaultPlan {
 public:
  CrashPlan(int k, CrashWhen when, int report_fd, platform::FaultPlan* inner)
      : k_(k), when_(when), report_fd_(report_fd), inner_(inner) {}

  std::optional<int> on_call(const platform::Call& call) override {
    if (platform::changes_disk(call.op)) {
      // The atomic increment hands each change its own number, so just one call in any thread can
      // be the k-th.
      int n = ++changes_;
      if (n == k_) {
        if (when_ == CrashWhen::before) stop(call, n);
        // Thread-local, so that the stop waits for a call of this thread to return.
        kth_on_this_thread = true;
      }
    }
    return inner_ != nullptr ? inner_->on_call(call) : std::nullopt;
  }

  void after_call(const platform::Call& call) override {
    if (inner_ != nullptr) inner_->after_call(call);
    // The k-th change has returned; a change that other threads make meanwhile is not it.
    if (kth_on_this_thread && platform::changes_disk(call.op)) stop(call, k_);
  }

  std::optional<std::optional<std::uint64_t>> realtime_ns() override {
    return inner_ != nullptr ? inner_->realtime_ns() : std::nullopt;
  }
  std::optional<std::uint64_t> monotonic_ns() override {
    return inner_ != nullptr ? inner_->monotonic_ns() : std::nullopt;
  }
  bool sleep_ns(std::uint64_t ns) override { return inner_ != nullptr && inner_->sleep_ns(ns); }
  bool random_bytes(std::span<unsigned char> out) override {
    return inner_ != nullptr && inner_->random_bytes(out);
  }

  int changes() const { return changes_.load(); }

 private:
  [[noreturn]] void stop(const platform::Call& call, int n) {
    Report report{};
    report.k = n;
    report.changes = n;
    report.op = static_cast<int>(call.op);
    // Longer names are cut to 511 bytes, and the zeroed struct supplies the terminator.
    std::size_t len = std::min(call.name.size(), sizeof report.name - 1);
    if (len > 0) std::memcpy(report.name, call.name.data(), len);  // an empty name may have no data
    write_report(report_fd_, report);
    ::_exit(kCrashedExit);
  }

  int k_;
  CrashWhen when_;
  int report_fd_;
  platform::FaultPlan* inner_;
  std::atomic<int> changes_{0};
  static thread_local bool kth_on_this_thread;
};

thread_local bool CrashPlan::kth_on_this_thread = false;

}  // namespace

CrashRun run_until_change(const std::function<void()>& work, int k, CrashWhen when, platform::FaultPlan* inner) {
  CrashRun run;
  int fds[2];
  if (::pipe(fds) != 0) {
    run.failure = "pipe failed";
    return run;
  }
  ::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    run.failure = "fork failed";
    return run;
  }
  if (child == 0) {
    ::close(fds[0]);
    // The child must not return into the test: here and in stop it leaves through _exit, so no
    // destructor or exit handler inherited from the parent runs.
    CrashPlan plan(k, when, fds[1], inner);
    platform::install_fault_plan(&plan);
    int code = kFinishedExit;
    try {
      work();
    } catch (...) {
      code = kThrewExit;
    }
    platform::install_fault_plan(nullptr);
    Report report{};
    report.changes = plan.changes();
    write_report(fds[1], report);
    ::_exit(code);
  }
  ::close(fds[1]);
  Report report{};
  std::size_t got = 0;
  char* data = reinterpret_cast<char*>(&report);
  // The parent has closed its write end, so a child that dies without reporting ends this loop
  // with a read of 0 instead of blocking it.
  while (got < sizeof report) {
    ssize_t n = ::read(fds[0], data + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    run.failure = "the child was killed by signal " + std::to_string(WTERMSIG(status));
    return run;
  }
  int code = WEXITSTATUS(status);
  // Even work that throws sends a report, so a short one means the child left some other way or
  // could not write it.
  if (got != sizeof report) {
    run.failure = "the child ended with " + std::to_string(code) + " and no report";
    return run;
  }
  if (code == kCrashedExit) {
    run.crashed = true;
    run.point = CrashPoint{report.k, when, static_cast<platform::Op>(report.op), report.name};
  } else if (code == kFinishedExit) {
    run.finished = true;
    run.changes = report.changes;
  } else {
    run.failure = code == kThrewExit ? "the work threw" : "the child ended with " + std::to_string(code);
  }
  return run;
}

int crash_at_every_change(const std::function<void()>& prepare, const std::function<void()>& work,
                          const std::function<void(const CrashPoint&)>& inspect, CrashWhen when, int max_points) {
  return crash_at_every_change(prepare, work, inspect, when, CrashSeries{1, max_points, nullptr});
}

int crash_at_every_change(const std::function<void()>& prepare, const std::function<void()>& work,
                          const std::function<void(const CrashPoint&)>& inspect, CrashWhen when,
                          const CrashSeries& series) {
  const int max_points = series.max_points;
  for (int k = series.first_point; k <= max_points; ++k) {
    // Needed for each k, because the child before left the disk half changed.
    prepare();
    CrashRun run = run_until_change(work, k, when, series.inner);
    if (run.finished) {
      // Work with 3 changes crashes at k = 1, 2 and 3 and finishes at k = 4, having made k - 1;
      // from first point 1 that answers 3 points.
      EXPECT_EQ(run.changes, k - 1) << "a work that changes the disk differently from run to run";
      return k - series.first_point;
    }
    if (!run.crashed) {
      ADD_FAILURE() << "crash point " << k << ": " << run.failure;
      return k - series.first_point;
    }
    SCOPED_TRACE("crash " + std::string(when == CrashWhen::before ? "before" : "after") + " change " +
                 std::to_string(k) + " (" + platform::op_name(run.point.op) + " " + run.point.name + ")");
    inspect(run.point);
  }
  ADD_FAILURE() << "more than " << max_points << " disk changes";
  return max_points - series.first_point + 1;
}

std::string describe(const CrashPoint& point) {
  return "k=" + std::to_string(point.k) + (point.when == CrashWhen::before ? " before " : " after ") +
         platform::op_name(point.op) + " " + point.name;
}

bool has_random_suffix(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    // The cast keeps a negative char from reaching isalnum, where it would be undefined behaviour.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace varnwick::testing

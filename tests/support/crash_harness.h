// A real crash for tests: a forked child runs a piece of work and calls _exit immediately
// before (or, in the other pass, immediately after) its k-th call that changes the disk. No
// destructor runs, no temporary file is cleaned up, and the kernel drops the child's locks, as
// when the program is killed. The parent then looks at what the work left on disk.
//
// Usage:
//   for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
//     int points = crash_at_every_change(
//         [&] { /* build the fixture afresh */ },
//         [&] { /* the work, run in the child; may start threads; must not use gtest */ },
//         [&](const CrashPoint& point) { /* inspect the folder; gtest assertions here */ },
//         when);
//     EXPECT_GT(points, 0);
//   }
//
// The child's work must not rely on threads that existed before the fork (a fixture's worker
// pool, say): only the forking thread lives on in the child.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/platform/fault.h"

namespace varnwick::testing {

enum class CrashWhen { before, after };

// Where one child stopped.
struct CrashPoint {
  int k = 0;            // the disk-changing call it stopped at (1-based)
  CrashWhen when = CrashWhen::before;
  platform::Op op = platform::Op::lstat;  // that call
  std::string name;     // its name or path, as the call was given it
};

// What one run of the child came to.
struct CrashRun {
  bool crashed = false;  // stopped at the k-th change
  bool finished = false; // the work returned before making k changes
  int changes = 0;       // when finished: how many changes the work made
  CrashPoint point;      // when crashed
  std::string failure;   // neither: how the child ended instead
};

// "k=3 before unlink_at NAME", for a failure message.
std::string describe(const CrashPoint& point);

// Whether `name` is `prefix` followed by six letters or digits: a temporary name that a stop in
// the middle of a write may leave behind.
bool has_random_suffix(std::string_view name, std::string_view prefix);

// Runs `work` in a forked child stopped at its k-th disk-changing call (`when` it runs).
// `inner`, when given, is asked about every call as well (after the count), so the child can
// also meet an injected failure, fixed clocks or skipped sleeps; the child has its own copy.
CrashRun run_until_change(const std::function<void()>& work, int k, CrashWhen when,
                          platform::FaultPlan* inner = nullptr);

// Where a crash series starts and ends, and what else the child meets.
struct CrashSeries {
  int first_point = 1;    // the first k; the changes before it are known to be covered elsewhere
  int max_points = 200;   // more changes than this fail the test
  platform::FaultPlan* inner = nullptr;  // see run_until_change
};

// For k = 1, 2, ...: `prepare()` in the parent, the work in a child stopped at change k, then
// `inspect(point)` in the parent, until a child finishes its work before reaching k (or
// `max_points` is passed, which fails the test). A child that ends any other way fails the
// test. Answers the number of crash points run.
int crash_at_every_change(const std::function<void()>& prepare, const std::function<void()>& work,
                          const std::function<void(const CrashPoint&)>& inspect, CrashWhen when,
                          int max_points = 200);
int crash_at_every_change(const std::function<void()>& prepare, const std::function<void()>& work,
                          const std::function<void(const CrashPoint&)>& inspect, CrashWhen when,
                          const CrashSeries& series);

}  // namespace varnwick::testing

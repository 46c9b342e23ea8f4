/*
 * Drives ProgressEmitter with a clock set by hand and records what reaches the sink, so each
 * throttle rule can be checked to the nanosecond. The table covers one report following another,
 * and the later tests cover which report the interval is counted from and a clock that goes
 * backwards. The last test covers how copies of a CancelFlag share state.
 */
#include "engine/core/progress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fault_injection.h"

namespace varnwick {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

struct Sent {
  std::string operation_id;
  std::string stage;
  std::uint64_t completed_files;
};

// Captures `sent` by reference, so the vector must outlive the emitter. The id and stage arrive as
// views and are copied into strings to be kept after the call.
ProgressSink collect(std::vector<Sent>& sent) {
  return [&sent](std::string_view id, const ProgressUpdate& u) {
    sent.push_back(Sent{std::string(id), std::string(u.stage), u.completed_files});
  };
}

TEST(ProgressEmitterTest, ThrottleTable) {
  // A first report with stage "scan.walking" and counts 1 of 10 files is sent at t0; the second
  // report comes `after` later.
  struct Case {
    const char* name;
    std::uint64_t after;
    ProgressUpdate second;
    bool sent;
  };
  // The numbers in each update are completed bytes, total bytes, completed files and total files,
  // in that order.
  const Case cases[] = {
      {"same stage 10 ms later", 10 * kMs, {"scan.walking", 0, 0, 2, 10, true}, false},
      {"same stage 49.999999 ms later", 50 * kMs - 1, {"scan.walking", 0, 0, 2, 10, true}, false},
      {"same stage exactly 50 ms later", 50 * kMs, {"scan.walking", 0, 0, 2, 10, true}, true},
      {"same stage 80 ms later", 80 * kMs, {"scan.walking", 0, 0, 2, 10, true}, true},
      {"not cancellable 10 ms later", 10 * kMs, {"scan.walking", 0, 0, 2, 10, false}, true},
      {"not cancellable at once", 0, {"scan.walking", 0, 0, 2, 10, false}, true},
      {"all files done", 10 * kMs, {"scan.walking", 0, 0, 10, 10, true}, true},
      {"all bytes done", 10 * kMs, {"scan.walking", 7, 7, 2, 10, true}, true},
      {"zero of zero files is not complete", 10 * kMs, {"scan.walking", 0, 0, 0, 0, true}, false},
      {"zero of zero bytes is not complete", 10 * kMs, {"scan.walking", 0, 0, 3, 10, true}, false},
      {"bytes past total is not complete", 10 * kMs, {"scan.walking", 9, 7, 2, 10, true}, false},
      {"new stage 1 ms later", 1 * kMs, {"scan.reading", 0, 0, 2, 10, true}, true},
      {"stage differing only by case", 1 * kMs, {"Scan.walking", 0, 0, 2, 10, true}, true},
  };
  for (const Case& c : cases) {
    testing::ScopedFaults faults;
    // The clock is set before the emitter is built because its constructor already reads the time.
    faults->set_monotonic(1000 * kMs);
    std::vector<Sent> sent;
    ProgressEmitter emitter(collect(sent), "op-1");
    // No time has passed since construction, but the last stage starts out empty, so this report
    // counts as a new stage and passes.
    emitter.report({"scan.walking", 0, 0, 1, 10, true});
    ASSERT_EQ(sent.size(), 1u) << c.name << ": the first report is always sent";
    faults->advance_monotonic(c.after);
    emitter.report(c.second);
    EXPECT_EQ(sent.size(), c.sent ? 2u : 1u) << c.name;
    // EXPECT_EQ lets the test go on after a mismatch, so the size is checked again before sent[1]
    // is read.
    if (c.sent && sent.size() == 2) {
      EXPECT_EQ(sent[1].operation_id, "op-1") << c.name;
      EXPECT_EQ(sent[1].stage, c.second.stage) << c.name;
    }
  }
}

TEST(ProgressEmitterTest, IntervalCountsFromTheLastSentReportNotTheLastDropped) {
  testing::ScopedFaults faults;
  faults->set_monotonic(0);
  std::vector<Sent> sent;
  ProgressEmitter emitter(collect(sent), "op");
  emitter.report({"export.hashing", 0, 100, 0, 5, true});  // t=0, sent
  faults->advance_monotonic(30 * kMs);
  emitter.report({"export.hashing", 10, 100, 1, 5, true});  // t=30, dropped
  faults->advance_monotonic(20 * kMs);
  emitter.report({"export.hashing", 20, 100, 2, 5, true});  // t=50, sent
  faults->advance_monotonic(49 * kMs);
  emitter.report({"export.hashing", 30, 100, 3, 5, true});  // t=99, dropped
  // If the drop at t=30 had restarted the interval, the report at t=50 would be only 20 ms late
  // and dropped too.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].completed_files, 0u);
  EXPECT_EQ(sent[1].completed_files, 2u);
}

TEST(ProgressEmitterTest, ForcedReportRestartsTheInterval) {
  testing::ScopedFaults faults;
  faults->set_monotonic(0);
  std::vector<Sent> sent;
  ProgressEmitter emitter(collect(sent), "op");
  emitter.report({"import.staging", 0, 0, 0, 9, true});  // t=0
  faults->advance_monotonic(40 * kMs);
  emitter.report({"import.staging", 0, 0, 1, 9, false});  // t=40, forced
  faults->advance_monotonic(20 * kMs);
  emitter.report({"import.staging", 0, 0, 2, 9, true});  // t=60: only 20 ms after the forced one
  // Counted from t=0, the last report would be 60 ms late and pass, giving three.
  EXPECT_EQ(sent.size(), 2u);
}

TEST(ProgressEmitterTest, ClockSetBackDropsInsteadOfWrapping) {
  testing::ScopedFaults faults;
  faults->set_monotonic(500 * kMs);
  std::vector<Sent> sent;
  ProgressEmitter emitter(collect(sent), "op");
  emitter.report({"compare.scanning", 0, 0, 0, 9, true});
  faults->set_monotonic(100 * kMs);
  // Unsigned, 100 ms minus 500 ms would wrap to a huge elapsed time and let this report through;
  // it counts as zero instead.
  emitter.report({"compare.scanning", 0, 0, 1, 9, true});
  EXPECT_EQ(sent.size(), 1u);
}

TEST(CancelFlagTest, CopiesShareOneFlagAndNewFlagsStartClear) {
  CancelFlag flag;
  CancelFlag copy = flag;
  EXPECT_FALSE(copy.cancelled());
  flag.cancel();
  EXPECT_TRUE(copy.cancelled());
  EXPECT_TRUE(copy.same_flag(flag));
  CancelFlag fresh;
  EXPECT_FALSE(fresh.cancelled());
  EXPECT_FALSE(fresh.same_flag(flag));
}

}  // namespace
}  // namespace varnwick

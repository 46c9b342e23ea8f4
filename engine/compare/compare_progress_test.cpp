/*
 * Checks the text of the reports that come out of a real ProgressEmitter. Recorded turns each
 * update that passes into one line; the parameterised cases send a single report through each
 * adapter, and the last test follows one hashing side over several chunks, where the emitter's
 * throttle drops a report.
 */
#include "engine/compare/compare_progress.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnwick {
namespace {

using ::testing::ElementsAre;

// "stage completedBytes/totalBytes completedFiles/totalFiles cancellable" of every report that
// passed the emitter.
struct Recorded {
  std::vector<std::string> lines;
  // The callback captures this, so a Recorded must stay where it was built: a copy's emitter would
  // still append to the original's lines. Declared after lines, the emitter is also destroyed
  // before them.
  ProgressEmitter emitter{[this](std::string_view, const ProgressUpdate& u) {
                            lines.push_back(std::string(u.stage) + " " + std::to_string(u.completed_bytes) + "/" +
                                            std::to_string(u.total_bytes) + " " + std::to_string(u.completed_files) +
                                            "/" + std::to_string(u.total_files) + (u.cancellable ? " c" : " -"));
                          },
                          "op"};
};

struct AdapterCase {
  // Also becomes the generated test's name suffix, so it must be unique among the cases and hold
  // only letters, digits and underscores.
  const char* name;
  std::function<void(ProgressEmitter&)> report;
  const char* want;
};
// gtest prints a case by its name where it shows the parameter.
void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }

class CompareAdapterTest : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(CompareAdapterTest, FillsTheStageTable) {
  // A fresh emitter for each case makes its report the first one, which no earlier report can
  // throttle.
  Recorded recorded;
  GetParam().report(recorded.emitter);
  // Matches exactly one line, so an extra report fails the case too.
  EXPECT_THAT(recorded.lines, ElementsAre(GetParam().want));
}

// The forward case passes four different numbers, so any two counters swapped would show in its
// line.
INSTANTIATE_TEST_SUITE_P(
    Stages, CompareAdapterTest,
    ::testing::Values(
        AdapterCase{"forward", [](ProgressEmitter& e) { forward_compare_progress(e, "compare.scanning", 1, 2, 3, 4); },
                    "compare.scanning 1/2 3/4 c"},
        AdapterCase{"verifying", [](ProgressEmitter& e) { report_compare_verifying(e)(700, 900); },
                    "compare.verifying 700/900 0/0 c"},
        AdapterCase{"scanning", [](ProgressEmitter& e) { report_compare_scanning(e)(64, 5000); },
                    "compare.scanning 5000/0 64/0 c"},
        AdapterCase{"hashing",
                    [](ProgressEmitter& e) {
                      CompareHashingProgress hashing(e, 1000, 7);
                      // These three calls must add no line of their own; they appear only as 3/7
                      // in the chunk's report.
                      for (int i = 0; i < 3; ++i) hashing.file_finished();
                      hashing.report_compare_hashing(128);
                    },
                    "compare.hashing 128/1000 3/7 c"},
        AdapterCase{"hashing_finished",
                    [](ProgressEmitter& e) {
                      CompareHashingProgress hashing(e, 1000, 7);
                      // With no chunk hashed the bytes stay at 0/1000, while the files jump to
                      // 7/7.
                      hashing.finish();
                    },
                    "compare.hashing 0/1000 7/7 c"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompareHashingProgressTest, RunningCountCarriesAcrossFilesOfOneSide) {
  Recorded recorded;
  CompareHashingProgress hashing(recorded.emitter, 300, 2);
  hashing.report_compare_hashing(100);
  hashing.file_finished();
  // Brings the count to 250 of 300. Its report is dropped, but the bytes are kept, so the next
  // chunk reaches 300.
  hashing.report_compare_hashing(150);
  hashing.report_compare_hashing(50);  // all bytes: passes the throttle at once
  hashing.finish();
  EXPECT_EQ(hashing.bytes(), 300u);
  // The second and third chunk reports come within the throttle's 50 ms; the one whose count
  // reaches the total passes, and so does the finished side.
  EXPECT_THAT(recorded.lines, ElementsAre("compare.hashing 100/300 0/2 c", "compare.hashing 300/300 1/2 c",
                                          "compare.hashing 300/300 2/2 c"));
}

}  // namespace
}  // namespace varnwick

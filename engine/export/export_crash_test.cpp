// An export killed at every call that changes the disk, and cut off by a power failure after
// every step: afterwards the archive's name holds nothing or a complete archive that the
// reader and the independent script accept, and only temporary ".partial" files are left.
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/archive/archive_reader.h"
#include "engine/export/export_writer.h"
#include "tests/support/command_output.h"
#include "tests/support/crash_harness.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/flush_recorder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using testing::CrashPoint;
using testing::CrashWhen;

class ExportCrashTest : public ::testing::Test {
 protected:
  ExportCrashTest() : install(dir / "_retail_") {
    install.addon("Foo")
        .addon_file("Foo", "data.lua", testing::repetitive_text(200'000))
        .addon_file("Foo", "empty.lua", "")
        .config_wtf("SET a 1")
        .account_saved_variables("ALICE", "Foo.lua", testing::pseudo_random_bytes(3000, 5));
    auto made = plan_export(install.root(), Selection{}, CancelFlag(), {});
    EXPECT_TRUE(made) << made.error().diagnostic();
    plan = std::move(*made);
    fresh_destination();
  }

  void fresh_destination() {
    std::filesystem::remove_all(dir / "out");
    testing::make_dirs(dir / "out");
    testing::write_file(dir / "out/keep.txt", "not ours");
  }

  Result<WrittenArchive> export_now() {
    ProgressEmitter emitter([](std::string_view, const ProgressUpdate&) {}, "op");
    return run_export_write(plan, dir / "out/x.varnwick", {}, CancelFlag(), emitter);
  }

  // What a crash or power cut left in `folder`: only the foreign file, temporary files and, when
  // present, a complete archive, which is kept aside for the independent check.
  void inspect(const std::string& folder, const std::string& where) {
    static const std::regex partial(R"(\.varnwick-[A-Za-z0-9]{6}\.partial)");
    for (const std::string& name : testing::names_in(folder)) {
      if (name == "keep.txt") {
        EXPECT_EQ(testing::read_file(folder + "/keep.txt"), "not ours") << where;
      } else if (name == "x.varnwick") {
        auto verified = verify_archive(folder + "/x.varnwick", CancelFlag(), {});
        EXPECT_TRUE(verified) << where << ": " << verified.error().diagnostic();
        const std::string kept = dir / ("published-" + std::to_string(published.size()) + ".varnwick");
        std::filesystem::copy_file(folder + "/x.varnwick", kept);
        published.push_back(kept);
      } else {
        EXPECT_TRUE(std::regex_match(name, partial)) << where << ": " << name;
      }
    }
  }

  void check_published_with_the_script() {
    if (published.empty()) return;
    std::string command = "python3 " + testing::shell_quote(std::string(VARNWICK_SOURCE_DIR) +
                                                            "/tests/golden/check_written_archive.py");
    for (const std::string& archive : published) {
      command += " " + testing::shell_quote(archive) + " " + testing::shell_quote(install.root());
    }
    std::string out = testing::command_output(command);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(published.size()));
  }

  testing::TempDir dir;
  testing::FakeInstallation install;
  ExportPlan plan;
  std::vector<std::string> published;
};

TEST_F(ExportCrashTest, KilledAtEveryChangeLeavesNothingOrTheWholeArchive) {
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    int complete = 0;
    int points = testing::crash_at_every_change(
        [&] { fresh_destination(); },
        [&] {
          if (!export_now()) ::_exit(3);
        },
        [&](const CrashPoint& point) {
          const std::string where = std::string(when == CrashWhen::before ? "before" : "after") + " change " +
                                    std::to_string(point.k) + " (" + platform::op_name(point.op) + " " +
                                    point.name + ")";
          std::size_t before = published.size();
          inspect(dir / "out", where);
          if (published.size() > before) ++complete;
        },
        when);
    EXPECT_GT(points, 10);
    // Killed after the rename, or at the flushes that follow it, the archive is there.
    EXPECT_GT(complete, 0);
  }
  check_published_with_the_script();
}

TEST_F(ExportCrashTest, PowerCutAfterAnyStepLeavesNothingOrTheWholeArchive) {
  testing::FlushRecorder recorder(dir / "out");
  {
    testing::ScopedPlan installed(recorder);
    auto written = export_now();
    ASSERT_TRUE(written) << written.error().diagnostic();
  }
  // The publishing rename is flushed in its folder before the export reports success.
  auto renames = recorder.indices_of(platform::Op::rename_no_replace_at);
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_TRUE(recorder.flushed_before_next_change_elsewhere(renames[0]));
  const auto events = recorder.events();
  ASSERT_EQ(events.back().kind, testing::FlushRecorder::Kind::folder_flush);

  int with_archive = 0;
  for (std::size_t step = 0; step <= events.size(); ++step) {
    testing::TempDir cut;
    recorder.build_power_cut_state(step, cut.path());
    std::size_t before = published.size();
    inspect(cut.path(), "power cut after step " + std::to_string(step));
    if (published.size() > before) ++with_archive;
  }
  EXPECT_EQ(with_archive, 1);  // only once the folder flush after the rename has happened
  check_published_with_the_script();
}

}  // namespace
}  // namespace varnwick

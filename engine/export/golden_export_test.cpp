// Archives that the export writes, checked by tests/golden/check_written_archive.py: the zstd
// command's frames, b3sum's digests and Python's JSON, none of them the program's code.
#include <gtest/gtest.h>

#include "engine/export/export_writer.h"
#include "tests/support/command_output.h"
#include "tests/support/file_times.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using testing::command_output;
using testing::shell_quote;

// One run of the script over (archive, tree) pairs.
std::string check_command(const std::vector<std::pair<std::string, std::string>>& archives) {
  // The script's path starts from VARNWICK_SOURCE_DIR rather than the working directory, and every
  // path is quoted so that a space or a non-ASCII name stays one argument.
  std::string command = "python3 " + shell_quote(std::string(VARNWICK_SOURCE_DIR) + "/tests/golden/check_written_archive.py");
  for (const auto& [archive, tree] : archives) command += " " + shell_quote(archive) + " " + shell_quote(tree);
  return command;
}

TEST(GoldenExportTest, WrittenArchivesAgreeWithTheReferenceTools) {
  testing::TempDir dir;
  testing::FakeInstallation install(dir / "_retail_");
  // Sizes are set against the reader's 131,072-byte chunks: Large.lua at 700,000 bytes takes six,
  // noise.bin at 300,000 takes three, and empty.lua takes none, so its read loop never runs.
  // Repetitive text and pseudo-random bytes give the compressor both extremes.
  install.addon("MyAddon")
      .addon_file("MyAddon", "Large.lua", testing::repetitive_text(700'000))
      .addon_file("MyAddon", "noise.bin", testing::pseudo_random_bytes(300'000, 11))
      .addon_file("MyAddon", "empty.lua", "")
      .addon(std::string(testing::kNonAsciiName))
      .addon_file(std::string(testing::kNonAsciiName), "Core.lua", "-- \xC3\xA9t\xC3\xA9\n")
      .config_wtf("SET locale \"enUS\"\r\n")
      .account_saved_variables("PLAYER", "MyAddon.lua", testing::pseudo_random_bytes(2000, 1))
      .character_saved_variables("PLAYER", "Realm", "Char", "MyAddon.lua", testing::repetitive_text(90'000));
  // Many small files: their frames share the body's writes, and some straddle two of them.
  for (int i = 0; i < 80; ++i) {
    // Sizes run from 700 bytes at i = 0 to 3,623 at i = 79, and the seeds from 100 to 179 differ
    // for each file.
    install.addon_file("MyAddon", "Locale/part" + std::to_string(i) + ".lua",
                       testing::pseudo_random_bytes(700 + 37 * static_cast<std::size_t>(i), 100 + i));
  }
  // Half a second before 1970 (-1 s plus 500,000,000 ns), a time for which the plan carries no
  // modified_ns. It is set after the file is written, since a write would renew it.
  testing::set_modified_time(install / "Interface/AddOns/MyAddon/empty.lua", -1, 500'000'000);
  testing::make_dirs(dir / "out");

  struct Case {
    std::string name;
    Selection selection;
  };
  Selection selective;
  selective.mode = ExportMode::selective;
  selective.addon_ids = {std::string(testing::kNonAsciiName)};
  selective.accounts = {"PLAYER"};
  Selection inventory;
  inventory.mode = ExportMode::inventory;
  const Case cases[] = {{"full", Selection{}}, {"selective", selective}, {"inventory", inventory}};
  std::vector<std::pair<std::string, std::string>> archives;
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_export(install.root(), c.selection, CancelFlag(), {});
    ASSERT_TRUE(plan) << plan.error().diagnostic();
    const std::string destination = dir / ("out/" + c.name + ".varnwick");
    ProgressEmitter emitter([](std::string_view, const ProgressUpdate&) {}, "op");
    auto written = run_export_write(*plan, destination, {}, CancelFlag(), emitter);
    ASSERT_TRUE(written) << written.error().diagnostic();
    archives.emplace_back(destination, install.root());
    // One line per archive, in the order the pairs reach the script: the planned file count, then
    // the manifest hash the writer reported.
    expected += "ok " + std::to_string(plan->files.size()) + " " + written->manifest_hash + "\n";
  }
  EXPECT_EQ(command_output(check_command(archives)), expected);

  // The check can fail: one byte of a frame changed is found.
  std::string bytes = testing::read_file(dir / "out/full.varnwick");
  // XOR with 1 flips the lowest bit, so the last byte changes whatever its value, while the length
  // stays the same.
  bytes.back() ^= 0x01;
  testing::write_file(dir / "out/damaged.varnwick", bytes);
  // A failure is expected here, so the script's stderr is dropped and the throw is the result.
  EXPECT_THROW(command_output(check_command({{dir / "out/damaged.varnwick", install.root()}}) + " 2>/dev/null"),
               std::exception);
}

}  // namespace
}  // namespace varnwick

// What a kill or a power cut at any instant of a replacement leaves: a game file and a journal
// are each the old one or the new one, byte for byte, with at most the documented temporary
// beside them, and a replacement that returned is durable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/archive/blake3_hash.h"
#include "engine/importing/pending_operations.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/journal_writer.h"
#include "engine/importing/transaction/operation_area.h"
#include "engine/importing/transaction/verified_copy.h"
#include "tests/support/crash_harness.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/flush_recorder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::has_random_suffix;
using platform::Op;
using testing::CrashPoint;
using testing::CrashWhen;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The names of `folder` are `expected` plus at most one temporary of `prefix`.
void expect_only(const std::string& folder, std::vector<std::string> expected, std::string_view prefix,
                 const std::string& where) {
  // Names that are not temporaries are compared as an ordered list, so `expected` has to follow
  // the order in which names_in returns them.
  std::vector<std::string> others;
  int temporaries = 0;
  for (const std::string& name : names_in(folder)) {
    if (has_random_suffix(name, prefix)) {
      ++temporaries;
    } else {
      others.push_back(name);
    }
  }
  EXPECT_EQ(others, expected) << where;
  EXPECT_LE(temporaries, 1) << where;
}

// --- install_verified_copy ----------------------------------------------------------------

class InstallCrashTest : public ::testing::Test {
 protected:
  // Large enough that a stop can land between two chunks of the copy.
  const std::string kOld = testing::pseudo_random_bytes(300 * 1024, 1);
  // Another seed and 77 more bytes: a file cut short, or one that mixes the two contents, equals
  // neither kOld nor kNew.
  const std::string kNew = testing::pseudo_random_bytes(300 * 1024 + 77, 2);

  // Builds the whole starting state again, the staged copy included, so that what an earlier run
  // moved, replaced or left behind cannot affect the next one.
  void prepare() {
    fs::remove_all(dir / "game");
    testing::FakeInstallation(dir / "game").file("WTF/Config.wtf", kOld).folder("WTF/Account/ACC");
    // An explicit mode gives the replacement something to carry over: a new file that kept its own
    // default mode would show up in the permission check.
    fs::permissions(dir / "game/WTF/Config.wtf", fs::perms(0640));
    write_file(dir / "0.stage", kNew);
  }
  // `expectation` is the hash the target must hold before the change; nullopt stands for a target
  // that does not exist yet.
  Result<void> install(std::string_view relative, const std::optional<std::string>& expectation) {
    testing::FakeSystemProbe probe;
    GameCheckThrottle throttle(probe, dir / "game");
    return install_verified_copy(dir / "0.stage", dir / "game", relative, blake3_hex(kNew), kNew.size(), expectation,
                                 throttle);
  }

  TempDir dir;
};

// Stops the replacement both just before and just after each change, then looks at the real
// folder: content, mode and names must fit one of the two whole files.
TEST_F(InstallCrashTest, KilledAtAnyChangeTheTargetIsOldOrNew) {
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    int points = testing::crash_at_every_change(
        [&] { prepare(); },
        [&] {
          // The path is asked for as config.wtf while the disk has Config.wtf. The new content has
          // to land under the existing spelling, since the check reads that name and allows no
          // second one beside it. A refused install exits with 3, so it does not pass for a
          // finished one.
          if (!install("WTF/config.wtf", blake3_hex(kOld))) std::_Exit(3);
        },
        [&](const CrashPoint& point) {
          const std::string content = read_file(dir / "game/WTF/Config.wtf");
          EXPECT_TRUE(content == kOld || content == kNew) << describe(point);
          // Its mode never changes, whichever file it is.
          EXPECT_EQ(fs::status(dir / "game/WTF/Config.wtf").permissions(), fs::perms(0640)) << describe(point);
          expect_only(dir / "game/WTF", {"Account", "Config.wtf"}, kReplacementPrefix, describe(point));
        },
        when);
    // A lower bound on the stops made: without it, a harness that met hardly any change would let
    // the test pass with almost nothing checked.
    EXPECT_GE(points, 8);
  }
}

// The same stops for a file that had no earlier version: here a missing target is a valid result,
// but a partly written one is not.
TEST_F(InstallCrashTest, KilledAtAnyChangeANewFileIsMissingOrWhole) {
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    int points = testing::crash_at_every_change(
        [&] { prepare(); },
        [&] {
          if (!install("WTF/Account/ACC/New.lua", std::nullopt)) std::_Exit(3);
        },
        [&](const CrashPoint& point) {
          const std::string folder = dir / "game/WTF/Account/ACC";
          if (fs::exists(folder + "/New.lua")) {
            EXPECT_EQ(read_file(folder + "/New.lua"), kNew) << describe(point);
            expect_only(folder, {"New.lua"}, kReplacementPrefix, describe(point));
          } else {
            // With no target in place the folder must be as empty as prepare() left it, apart from
            // one possible temporary.
            expect_only(folder, {}, kReplacementPrefix, describe(point));
          }
        },
        when);
    EXPECT_GE(points, 6);
  }
}

// Runs each replacement once while recording its steps, then rebuilds what a power cut after each
// step would leave, so no process has to be killed.
TEST_F(InstallCrashTest, PowerCutAtAnyStepTheTargetIsOldOrNewAndTheFinishedReplacementHolds) {
  for (bool replacing : {true, false}) {
    prepare();
    const std::string relative = replacing ? "WTF/Config.wtf" : "WTF/Account/ACC/New.lua";
    testing::FlushRecorder recorder(dir.path());
    {
      // The recorder is installed for this block only, so the reads and the rebuilding of states
      // below are not recorded as part of the replacement.
      testing::ScopedPlan installed(recorder);
      ASSERT_TRUE(install(relative, replacing ? std::optional(blake3_hex(kOld)) : std::nullopt));
    }
    // Replacing renames over the old file; creating uses the rename that refuses an existing name,
    // so the two cases are looked up under different operations.
    const auto renames = recorder.indices_of(replacing ? Op::rename_at : Op::rename_no_replace_at);
    // An assertion, not an expectation, because renames[0] is read next.
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_TRUE(recorder.flushed_before_next_change_elsewhere(renames[0]));

    const std::size_t steps = recorder.events().size();
    // Both ends are included: with 10 events there are 11 states, from step 0, where nothing has
    // happened, to step 10, where the call has returned.
    for (std::size_t step = 0; step <= steps; ++step) {
      TempDir cut;
      recorder.build_power_cut_state(step, cut.path());
      const std::string target = cut / ("game/" + relative);
      const std::string where = std::string(replacing ? "replace" : "create") + " step " + std::to_string(step);
      if (step == steps) {
        // Returned: the new content survives the power cut.
        EXPECT_EQ(read_file(target), kNew) << where;
      } else if (fs::exists(target)) {
        const std::string content = read_file(target);
        // Old content is acceptable only when there was an old file; a created file is either
        // absent or complete.
        EXPECT_TRUE(content == kNew || (replacing && content == kOld)) << where;
      } else {
        EXPECT_FALSE(replacing) << where;
      }
    }
  }
}

// --- write_journal ------------------------------------------------------------------------

class JournalCrashTest : public ::testing::Test {
 protected:
  // Serves as both the journal's id and the name of its folder, so the two agree.
  static constexpr const char* kId = "1700000000000-7-0";

  JournalCrashTest() {
    journal.id = kId;
    journal.created_ms = 1700000000000;
    journal.root = "/games/wow/_retail_";
    journal.archive_hash = std::string(64, 'a');
    journal.status = std::string(journal_status::preparing);
    // Two 64-character hashes in each of 2000 records come to 256,000 characters before the paths
    // are counted, which makes the journal a large file to write.
    for (int i = 0; i < 2000; ++i) {
      journal.records.push_back(Record{"WTF/Account/A/SavedVariables/Addon" + std::to_string(i) + ".lua",
                                       std::string(64, 'b'), std::string(64, 'c'), 100, 90});
    }
  }
  std::string area() const { return dir / "import-operations"; }
  std::string folder() const { return area() + "/" + kId; }
  void prepare(bool with_old_journal) {
    fs::remove_all(area());
    testing::make_dirs(folder());
    // The old journal is put there with write_file, so the starting state does not depend on
    // write_journal, the function under test.
    if (with_old_journal) write_file(folder() + "/journal.json", *journal_text(journal));
  }

  TempDir dir;
  Journal journal;
};

TEST_F(JournalCrashTest, KilledAtAnyChangeTheJournalIsOldOrNew) {
  // Only the status differs between the two journals, so the whole texts are compared: a look at
  // the records alone could not tell old from new.
  Journal next = journal;
  next.status = std::string(journal_status::ready);
  const std::string old_text = *journal_text(journal);
  const std::string new_text = *journal_text(next);
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    int points = testing::crash_at_every_change(
        [&] { prepare(true); },
        [&] {
          if (!write_journal(folder(), next)) std::_Exit(3);
        },
        [&](const CrashPoint& point) {
          const std::string text = read_file(folder() + "/journal.json");
          EXPECT_TRUE(text == old_text || text == new_text) << describe(point);
          expect_only(folder(), {"journal.json"}, kJournalTemporaryPrefix, describe(point));
          // Matching bytes are not enough: the journal left behind must also load, as a later
          // recovery starts from load_journal.
          EXPECT_TRUE(load_journal(folder())) << describe(point);
        },
        when);
    EXPECT_GE(points, 4);
  }
}

// The first journal: killed before it is in place, the operation never started and blocks
// nothing; once it is, it is whole.
TEST_F(JournalCrashTest, KilledDuringTheFirstWriteNothingIsLockedOut) {
  const std::string text = *journal_text(journal);
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    int points = testing::crash_at_every_change(
        [&] { prepare(false); },
        [&] {
          if (!write_journal(folder(), journal)) std::_Exit(3);
        },
        [&](const CrashPoint& point) {
          if (fs::exists(folder() + "/journal.json")) {
            EXPECT_EQ(read_file(folder() + "/journal.json"), text) << describe(point);
          }
          expect_only(folder(), fs::exists(folder() + "/journal.json") ? std::vector<std::string>{"journal.json"}
                                                                        : std::vector<std::string>{},
                      kJournalTemporaryPrefix, describe(point));
          auto pending = list_pending_operations(area());
          // The assertion returns from this lambda before the result is dereferenced below.
          ASSERT_TRUE(pending) << describe(point) << ": " << pending.error().diagnostic();
          // A folder without a journal counts as no operation, while one whose "preparing" journal
          // is in place counts as pending.
          EXPECT_EQ(pending->size(), fs::exists(folder() + "/journal.json") ? 1u : 0u) << describe(point);
        },
        when);
    EXPECT_GE(points, 4);
  }
}

// The power-cut check for a journal that already exists: either text may be found up to the last
// step, but once write_journal has returned only the new one may.
TEST_F(JournalCrashTest, PowerCutAtAnyStepTheJournalIsOldOrNewAndTheWrittenOneHolds) {
  prepare(true);
  Journal next = journal;
  next.status = std::string(journal_status::committing);
  const std::string old_text = *journal_text(journal);
  const std::string new_text = *journal_text(next);
  testing::FlushRecorder recorder(dir.path());
  {
    testing::ScopedPlan installed(recorder);
    ASSERT_TRUE(write_journal(folder(), next));
  }
  const auto renames = recorder.indices_of(Op::rename_at);
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_TRUE(recorder.flushed_before_next_change_elsewhere(renames[0]));
  const std::size_t steps = recorder.events().size();
  for (std::size_t step = 0; step <= steps; ++step) {
    TempDir cut;
    recorder.build_power_cut_state(step, cut.path());
    // The old journal was there before step 0, so no step may leave the name missing: an empty
    // read matches neither text.
    const std::string text = read_file(cut / ("import-operations/" + std::string(kId) + "/journal.json"));
    if (step == steps) {
      EXPECT_EQ(text, new_text) << step;
    } else {
      EXPECT_TRUE(text == old_text || text == new_text) << step;
    }
  }
}

// The area and an operation folder made durable before anything is written into them.
TEST(OperationAreaFlush, NewFoldersAreFlushedWhereTheyAreNamed) {
  TempDir dir;
  testing::FlushRecorder recorder(dir.path());
  {
    testing::ScopedPlan installed(recorder);
    auto area = ensure_operations_dir(dir.path());
    ASSERT_TRUE(area);
    ASSERT_TRUE(create_operation_folder(*area, "1-2-3"));
  }
  const auto made = recorder.indices_of(Op::make_directory_at);
  // One for the operation area and one for the operation's folder inside it.
  ASSERT_EQ(made.size(), 2u);
  // Each new name has to be flushed before a change is made elsewhere; otherwise a power cut could
  // keep later work and lose the folder it belongs to.
  for (std::size_t index : made) EXPECT_TRUE(recorder.flushed_before_next_change_elsewhere(index)) << index;
  TempDir cut;
  recorder.build_power_cut_state(recorder.events().size(), cut.path());
  // The nested path exists only if both folders survived, so this one check covers the area as
  // well.
  EXPECT_TRUE(fs::is_directory(cut / "import-operations/1-2-3"));
}

}  // namespace
}  // namespace varnwick

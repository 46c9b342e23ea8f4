/*
 * Checks that deleting an operation's backup copies leaves only its journal, that refusals change
 * nothing, and that a deletion stopped partway is finished by a second run. Each test builds an
 * operation folder with make(), calls delete_backup_copies on it, in some cases under injected
 * faults, and reads folder and journal back from disk. expect_deleted compares the journal on disk
 * with the one make() kept in `journal`, so make() has to run first. The power cut and kill tests
 * replay the deletion cut off at many points and pass each resulting state to finish_again.
 */
#include "engine/importing/transaction/backups/backup_deletion.h"

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/journal_writer.h"
#include "engine/importing/transaction/operation_area.h"
#include "tests/support/backup_fixture.h"
#include "tests/support/crash_harness.h"
#include "tests/support/fault_injection.h"
#include "tests/support/flush_recorder.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/expected_errors.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using platform::Op;
using testing::backup_journal;
using testing::BackupFixtureFile;
using testing::CrashPoint;
using testing::CrashWhen;
using testing::describe;
using testing::names_in;
using testing::read_file;
using testing::ScopedFaults;
using testing::write_file;

using testing::kUnsafe;

// Four records: originals 0, 2 and 3, and 1 a file the transaction created.
std::vector<BackupFixtureFile> files() {
  // The position in this list is the record number and so the number in the copy's name: entry 2
  // is kept as 2.backup. The tests name 0, 2 and 3 outright, so reordering the entries or giving
  // entry 1 an original breaks them.
  return {
      {"WTF/Config.wtf", std::string("SET a 1\n"), "SET a 2\n"},
      {"WTF/Account/ACC/SavedVariables/New.lua", std::nullopt, "New = {}\n"},
      {"WTF/Account/ACC/macros-cache.txt", std::string("MACRO 1\n"), ""},
      {"WTF/Account/ACC/bindings-cache.wtf", std::string("bind A\n"), "bind B\n"},
  };
}

class BackupDeletionTest : public testing::TempDirTest {
 protected:
  std::string data() const { return dir.path(); }
  std::string folder() const { return dir / "import-operations/3-1-0"; }

  // Starts again from nothing, so a test can call it once for each case of a loop. The left-over
  // 1.stage belongs to record 1, which has no original: the loop over the copies skips that
  // record, so only remove_staged_files can take the file away.
  void make(std::string_view status = "complete") {
    fs::remove_all(dir / "import-operations");
    journal = backup_journal("3-1-0", 100, status, files());
    testing::write_backup(data(), journal, files());
    write_file(folder() + "/1.stage", "left over");
  }
  Journal loaded() const {
    // A journal that does not load is reported here, and the caller goes on with an empty one, so
    // its own comparisons may fail as well.
    auto got = load_journal(folder());
    EXPECT_TRUE(got) << got.error().diagnostic();
    return got.value_or(Journal{});
  }
  // The original of record n is still there, byte for byte.
  bool copy_intact(std::size_t n) const {
    // symlink_status does not follow a link, so a link to a file with the right bytes does not
    // count as the copy. Call this only for records 0, 2 and 3: record 1 has no original to
    // dereference.
    const std::string path = folder() + "/" + backup_copy_name(n);
    return fs::is_regular_file(fs::symlink_status(path)) && read_file(path) == *files()[n].original;
  }
  void expect_deleted(const std::string& where) const {
    EXPECT_THAT(names_in(folder()), ::testing::ElementsAre("journal.json")) << where;
    const Journal now = loaded();
    EXPECT_TRUE(now.backup_deleted && now.backup_purged) << where;
    // Only the two flags may differ from what make() wrote; comparing the whole journal also
    // catches a deletion that changes the status or the records.
    Journal want = journal;
    want.backup_deleted = want.backup_purged = true;
    EXPECT_EQ(now, want) << where;
  }

  // A second deletion after a stop finishes it: a journal temporary that the stop left is all
  // that may remain beside the journal.
  void finish_again(const std::string& where) const {
    auto again = delete_backup_copies(data(), "3-1-0");
    ASSERT_TRUE(again) << where << ": " << again.error().diagnostic();
    for (const std::string& name : names_in(folder())) {
      if (name != "journal.json") {
        EXPECT_TRUE(name.starts_with(kJournalTemporaryPrefix)) << where << ": " << name;
        // Cleared away because expect_deleted accepts nothing but journal.json in the folder.
        fs::remove(folder() + "/" + name);
      }
    }
    expect_deleted(where);
  }

  // The journal as make() built it, before any deletion; the tests read the current one through
  // loaded().
  Journal journal;
};

TEST_F(BackupDeletionTest, CopiesAndStagedFilesGoTheJournalAndFolderStay) {
  // A transaction that was rolled back is as finished as a complete one, so is_pending() must hold
  // back neither.
  for (std::string_view status : {"complete", "rolled_back"}) {
    make(status);
    ASSERT_TRUE(delete_backup_copies(data(), "3-1-0")) << status;
    expect_deleted(std::string(status));
  }
}

TEST_F(BackupDeletionTest, APendingTransactionIsRefusedAndLeftAsItWas) {
  for (std::string_view status : {"preparing", "ready", "committing"}) {
    make(status);
    // The pending check comes before the first journal write, so the file must keep its exact
    // bytes, with backup_deleted still unset.
    const std::string before = read_file(folder() + "/journal.json");
    EXPECT_EQ(delete_backup_copies(data(), "3-1-0"), fail("IMPORT_FAILED", "import.pendingRecovery")) << status;
    EXPECT_EQ(read_file(folder() + "/journal.json"), before) << status;
    EXPECT_TRUE(copy_intact(0) && copy_intact(2) && copy_intact(3)) << status;
  }
}

TEST_F(BackupDeletionTest, RefusalsBeforeTheJournalIsWrittenChangeNothing) {
  make();
  const std::string before = read_file(folder() + "/journal.json");
  // The intact operation 3-1-0 stands beside these cases and is checked at the end, so a refusal
  // for another id must not touch it either. The missing folder of 3-1-9 shows up as ENOENT, which
  // is 2, hence the context "OS 2".
  const struct {
    const char* what;
    std::string id;
    std::function<void()> arrange;
    AppError error;
  } cases[] = {
      {"a malformed id", "3-1-0/..", [] {}, AppError("IMPORT_FAILED", "import.recoveryInvalid")},
      {"no such operation", "3-1-9", [] {}, AppError("IMPORT_FAILED", "import.io").with_context("OS 2")},
      {"a damaged journal of another", "3-1-8",
       [&] { write_file(dir / "import-operations/3-1-8/journal.json", "{"); },
       AppError("IMPORT_FAILED", "import.recoveryInvalid")},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(delete_backup_copies(data(), c.id), std::unexpected(c.error)) << c.what;
  }
  {
    // The lock file lies in import-operations and not in 3-1-0, so a holder at work on any
    // operation keeps this one out. The deletion does not wait for it but fails at once.
    testing::LockHolder other(dir / "import-operations/operation.lock");
    EXPECT_EQ(delete_backup_copies(data(), "3-1-0"), fail("IMPORT_FAILED", "import.busy"));
  }
  EXPECT_EQ(read_file(folder() + "/journal.json"), before);
  EXPECT_TRUE(copy_intact(0) && copy_intact(2) && copy_intact(3));
}

// A copy that is not a plain file stops the deletion after the journal says it has begun; the
// copies before it are gone, the rest stay, and a second run once it is cleared finishes.
TEST_F(BackupDeletionTest, AFolderOrLinkInPlaceOfACopyStopsItAndARerunFinishes) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> put;
  } cases[] = {
      {"a folder", [](const std::string& path) { testing::make_dirs(path + "/inner"); }},
      {"a link", [this](const std::string& path) { testing::make_symlink(dir / "outside", path); }},
      {"a dangling link", [](const std::string& path) { testing::make_symlink("/nowhere/at/all", path); }},
  };
  for (const auto& c : cases) {
    make();
    // Stands in for a file beyond the operation folder; it would be lost or changed if the removal
    // followed the link.
    write_file(dir / "outside", "not ours");
    fs::remove(folder() + "/2.backup");
    // Copies go in the order 0, 2, 3, so an obstacle at 2 shows both sides of the stop: 0 is
    // already removed and 3 has not been reached.
    c.put(folder() + "/2.backup");
    EXPECT_EQ(delete_backup_copies(data(), "3-1-0"), std::unexpected(kUnsafe)) << c.what;
    const Journal now = loaded();
    EXPECT_TRUE(now.backup_deleted && !now.backup_purged) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() + "/0.backup"))) << c.what;
    EXPECT_TRUE(copy_intact(3)) << c.what;
    EXPECT_EQ(read_file(dir / "outside"), "not ours") << c.what;

    // Removes a link itself and not its target. The rerun then finds 0 and 2 missing, skips both
    // and goes on to 3.
    fs::remove_all(folder() + "/2.backup");
    ASSERT_TRUE(delete_backup_copies(data(), "3-1-0")) << c.what;
    expect_deleted(c.what);
    EXPECT_EQ(read_file(dir / "outside"), "not ours") << c.what;
  }
}

TEST_F(BackupDeletionTest, MissingCopiesAreSkippedAndOtherEntriesRemoved) {
  make();
  fs::remove(folder() + "/0.backup");
  fs::remove(folder() + "/3.backup");
  // A FIFO is neither a folder nor a link, so remove_copy unlinks it like a plain file, without
  // opening it. The missing copy 0 gives ENOENT, which counts as removed.
  testing::make_fifo(folder() + "/3.backup");
  ASSERT_TRUE(delete_backup_copies(data(), "3-1-0"));
  expect_deleted("missing and FIFO");
}

// Record 1 kept no original, so its name is never looked up: what lies there is not ours.
TEST_F(BackupDeletionTest, ARecordWithoutOriginalHasNoCopyToLookFor) {
  make();
  write_file(folder() + "/1.backup", "someone else's");
  ASSERT_TRUE(delete_backup_copies(data(), "3-1-0"));
  // expect_deleted would not do here, since the foreign 1.backup has to stay beside the journal.
  EXPECT_THAT(names_in(folder()), ::testing::ElementsAre("1.backup", "journal.json"));
}

TEST_F(BackupDeletionTest, ADeletedBackupDeletesAgainWithoutChange) {
  make();
  ASSERT_TRUE(delete_backup_copies(data(), "3-1-0"));
  const std::string before = read_file(folder() + "/journal.json");
  // No fault is set; the object only counts calls. With the copies gone, remove_copy returns at
  // ENOENT before it gets to unlink_at, and both flags are already true, so the journal is
  // rewritten with the same bytes.
  ScopedFaults faults;
  ASSERT_TRUE(delete_backup_copies(data(), "3-1-0"));
  EXPECT_EQ(faults->calls(Op::unlink_at), 0);
  EXPECT_EQ(read_file(folder() + "/journal.json"), before);
}

TEST_F(BackupDeletionTest, FailuresOnTheWayAreReportedAndLeaveTheDeletionPending) {
  // The cases follow the order of the deletion's steps. EIO is 5 and EROFS is 30, which gives the
  // "OS" contexts, while ENOSPC has a message of its own. The failed stat_at loses its number:
  // remove_copy reports every error there except ENOENT as an unsafe path.
  const struct {
    const char* what;
    testing::Aim aim;
    int err;
    AppError error;
    bool pending;  // the journal says the deletion has begun
  } cases[] = {
      {"the first journal write", testing::Aim::call(Op::rename_at, "journal.json"), EIO,
       AppError("IMPORT_FAILED", "import.io").with_context("OS 5"), false},
      {"a copy's attributes", testing::Aim::call(Op::stat_at, "2.backup"), EACCES, kUnsafe, true},
      {"a copy's removal", testing::Aim::call(Op::unlink_at, "2.backup"), EROFS,
       AppError("IMPORT_FAILED", "import.io").with_context("OS 30"), true},
      {"a staged file's removal", testing::Aim::call(Op::unlink_at, "1.stage"), EIO,
       AppError("IMPORT_FAILED", "import.io").with_context("OS 5"), true},
      {"the flush before the end", testing::Aim::call(Op::flush_directory), ENOSPC,
       AppError("IMPORT_FAILED", "import.noSpace"), true},
  };
  for (const auto& c : cases) {
    make();
    {
      // The faults end with this block, so that loading the journal and the second deletion below
      // run undisturbed.
      ScopedFaults faults;
      faults->fail_from(c.aim, 1, c.err);
      EXPECT_EQ(delete_backup_copies(data(), "3-1-0"), std::unexpected(c.error)) << c.what;
    }
    const Journal now = loaded();
    EXPECT_EQ(now.backup_deleted, c.pending) << c.what;
    EXPECT_FALSE(now.backup_purged) << c.what;
    // Copy 3 must be whole if the journal was never changed. Once the deletion has begun it may be
    // gone, as when the staged file's removal fails after all the copies went.
    EXPECT_TRUE(copy_intact(3) || c.pending) << c.what;
    ASSERT_TRUE(delete_backup_copies(data(), "3-1-0")) << c.what;
    expect_deleted(c.what);
  }
}

// Every removal is on disk before the journal that calls the backup deleted is begun.
TEST_F(BackupDeletionTest, TheFolderIsFlushedAfterTheLastRemovalBeforeTheFinalJournal) {
  make();
  fs::remove(folder() + "/1.stage");  // so no removal of a staged file flushes it instead
  testing::FlushRecorder recorder(dir.path());
  {
    testing::ScopedPlan installed(recorder);
    ASSERT_TRUE(delete_backup_copies(data(), "3-1-0"));
  }
  const auto events = recorder.events();
  const auto unlinks = recorder.indices_of(Op::unlink_at);
  const auto renames = recorder.indices_of(Op::rename_at);
  ASSERT_FALSE(unlinks.empty());
  ASSERT_EQ(renames.size(), 2u);  // the two journal writes
  std::size_t last_removal = 0;
  for (std::size_t i : unlinks) {
    // Unlinking a journal temporary is part of writing the journal and not a removal the flush has
    // to cover.
    if (!events[i].name.starts_with(kJournalTemporaryPrefix)) last_removal = std::max(last_removal, i);
  }
  // The journal must say that the deletion began before anything is unlinked; otherwise a stop in
  // between would leave copies missing under a journal that calls the backup available.
  EXPECT_LT(renames[0], unlinks.front());
  bool flushed = false;
  for (std::size_t i = last_removal + 1; i < events.size(); ++i) {
    // The next file created is the temporary of the final journal. A flush after that point comes
    // too late to count.
    if (events[i].kind == testing::FlushRecorder::Kind::change && events[i].op == Op::create_new_at) break;
    if (events[i].kind == testing::FlushRecorder::Kind::folder_flush && events[i].folder == events[last_removal].folder) {
      flushed = true;
    }
  }
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(recorder.flushed_before_next_change_elsewhere(last_removal));
}

// A power cut after any step of a deletion, on either kind of file system: the journal that
// survived says the backup is available and every copy is whole, or that its deletion began and
// nothing verifies any more; a rerun finishes it; what returned holds.
class BackupDeletionPowerCutTest : public BackupDeletionTest,
                                   public ::testing::WithParamInterface<testing::FlushRecorder::Syncfs> {};

TEST_P(BackupDeletionPowerCutTest, PowerCutAtAnyStepARerunFinishes) {
  make();
  testing::FlushRecorder recorder(dir.path(), GetParam());
  {
    testing::ScopedPlan installed(recorder);
    ASSERT_TRUE(delete_backup_copies(data(), "3-1-0"));
  }
  const std::size_t steps = recorder.events().size();
  for (std::size_t step : testing::power_cut_steps(recorder)) {
    const std::string where = "power cut after step " + std::to_string(step) + " of " + std::to_string(steps);
    {
      // The state is built in a folder of its own and then moved to the fixture's usual path, so
      // that folder() and the helpers work on it. The rename needs both temporary folders on the
      // same file system.
      testing::TempDir cut;
      recorder.build_power_cut_state(step, cut.path());
      fs::remove_all(dir / "import-operations");
      fs::rename(cut / "import-operations", dir / "import-operations");
    }
    const Journal now = loaded();
    if (!now.backup_deleted) {
      for (std::size_t n : {0u, 2u, 3u}) EXPECT_TRUE(copy_intact(n)) << where << " copy " << n;
    } else {
      // Must fail even if every copy is still there, as after a cut right behind the first journal
      // write.
      EXPECT_EQ(verify_backup_copies(folder(), now, CancelFlag(), {}), fail("IMPORT_FAILED", "import.backupInvalid"))
          << where;
    }
    // After the last step the call had already returned success, so both flags must have outlived
    // the cut.
    if (step == steps) {
      EXPECT_TRUE(now.backup_deleted && now.backup_purged) << where;
    }
    finish_again(where);
    // A failed ASSERT_TRUE inside finish_again leaves only that helper, so the test has to look
    // for failures itself to stop at the first bad step.
    if (HasFailure()) return;
  }
}

// Runs the whole test once for each kind. The name becomes part of the test's name, where
// GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Barriers, BackupDeletionPowerCutTest, ::testing::ValuesIn(testing::kBothSyncfsKinds),
                         [](const auto& info) { return std::string(testing::syncfs_kind_name(info.param)); });

// Killed at any change, the backup is available with every copy, or pending with the copies
// removed so far gone in record order and the others whole, or deleted; a second run always
// finishes.
TEST_F(BackupDeletionTest, KilledAtAnyChangeARerunFinishes) {
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    int points = testing::crash_at_every_change(
        [&] { make(); }, [&] { (void)delete_backup_copies(data(), "3-1-0"); },
        [&](const CrashPoint& point) {
          const std::string where = describe(point);
          const Journal now = loaded();
          const std::vector<std::size_t> originals = {0, 2, 3};
          if (!now.backup_deleted) {
            for (std::size_t n : originals) EXPECT_TRUE(copy_intact(n)) << where << " copy " << n;
          } else if (!now.backup_purged) {
            // True while every copy looked at so far is gone. With 0 gone and 2 and 3 present the
            // check passes; with 0 present and 2 gone it fails at 2, since the deletion never
            // passes over a copy it has not removed.
            bool gone_before = true;
            for (std::size_t n : originals) {
              const bool present = fs::exists(fs::symlink_status(folder() + "/" + backup_copy_name(n)));
              if (present) {
                EXPECT_TRUE(copy_intact(n)) << where << " copy " << n;
              }
              EXPECT_TRUE(gone_before || present) << where << ": copy " << n << " gone after a kept one";
              gone_before = gone_before && !present;
            }
            // Nothing may still be verified or restored from a backup whose deletion began.
            EXPECT_EQ(verify_backup_copies(folder(), now, CancelFlag(), {}),
                      fail("IMPORT_FAILED", "import.backupInvalid"))
                << where;
          } else {
            for (std::size_t n : originals) {
              EXPECT_FALSE(fs::exists(fs::symlink_status(folder() + "/" + backup_copy_name(n)))) << where;
            }
          }
          finish_again(where);
        },
        when);
    // Keeps the test from passing because hardly any change was seen: the deletion makes two
    // journal writes, removes three copies and one staged file, and flushes the folder.
    EXPECT_GE(points, 10);
  }
}

}  // namespace
}  // namespace varnwick

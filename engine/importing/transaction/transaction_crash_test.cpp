// The promise of the import: stopped at any instant (killed, the power cut, a disk full, the
// game started meanwhile) the player's files come back exactly as they were, or stay exactly as
// imported. Each run below stops or fails one transaction at one point, recovers as the program
// would after a restart, and checks the installation byte for byte.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/core/index_workers.h"
#include "engine/importing/pending_operations.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/operation_area.h"
#include "engine/importing/transaction/recovery.h"
#include "engine/importing/transaction/rollback.h"
#include "engine/importing/transaction/transaction.h"
#include "engine/importing/transaction/verified_copy.h"
#include "tests/support/crash_harness.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/flush_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transaction_fixture.h"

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
using testing::read_tree;
using testing::TempDir;
using testing::TransactionFixture;
using testing::tree_difference;

// What a transaction may leave in its operation folder for good: its journal, the backup copies
// of the records that had a file (also a partial one, when staging stopped), a journal
// temporary that a stop in the middle of a write left, and, once the journal is final, the
// staged copies whose removal was cut short (the deletion of the backup removes them later).
void expect_only_documented_leftovers(const TransactionFixture& fixture, const Journal& journal,
                                      const std::string& where) {
  const std::string folder = *fixture.operation_folder();
  for (const std::string& name : names_in(folder)) {
    if (name == kJournalFileName || has_random_suffix(name, kJournalTemporaryPrefix)) continue;
    bool known = false;
    for (std::size_t n = 0; n < journal.records.size(); ++n) {
      if (name == backup_copy_name(n) && journal.records[n].before) known = true;
      if (name == staged_copy_name(n) && !journal.is_pending()) known = true;
    }
    EXPECT_TRUE(known) << where << ": " << name << " left in the operation folder";
  }
}

// Whether two trees hold the same names and contents, and, unless the modes were lost on the
// way (a power-cut state is rebuilt without them), the same modes.
bool compare_modes = true;
bool same_tree(const testing::Tree& got, const testing::Tree& want) {
  return compare_modes ? got == want : testing::same_contents(got, want);
}

// After recovery: nothing pending, the installation as it was or, for a completed journal, as
// imported; a second roll-back changes nothing; the backups of a completed import verify; the
// lock is free.
void expect_settled(const TransactionFixture& fixture, const std::string& where) {
  auto pending = pending_operations(fixture.data);
  ASSERT_TRUE(pending) << where << ": " << pending.error().diagnostic();
  EXPECT_TRUE(pending->empty()) << where;
  const testing::Tree tree = read_tree(fixture.root);
  std::optional<Journal> journal;
  if (auto folder = fixture.operation_folder(); folder && fs::exists(*folder + "/journal.json")) {
    auto loaded = load_journal(*folder);
    ASSERT_TRUE(loaded) << where << ": " << loaded.error().diagnostic();
    journal = *loaded;
    expect_only_documented_leftovers(fixture, *journal, where);
  }
  const bool complete = journal && journal->status == journal_status::complete;
  const testing::Tree& want = complete ? fixture.imported : fixture.original;
  EXPECT_TRUE(same_tree(tree, want)) << where << (complete ? " (complete):" : " (not complete):")
                                     << tree_difference(want, tree);
  if (complete) {
    auto verified = verify_backup_copies(*fixture.operation_folder(), *journal, CancelFlag(), {});
    EXPECT_TRUE(verified) << where << ": " << verified.error().diagnostic();
  }
  if (journal && journal->status == journal_status::rolled_back) {
    testing::FakeSystemProbe probe;
    Journal again = *journal;
    // It succeeds again, or, for an operation stopped while staging, finds the backups it never
    // needed incomplete; either way it changes nothing.
    auto second = recover_transaction(*fixture.operation_folder(), again, probe);
    if (!second) {
      EXPECT_EQ(second.error(), AppError("IMPORT_FAILED", "import.backupInvalid")) << where;
    }
    EXPECT_TRUE(read_tree(fixture.root) == tree) << where << ": a second roll-back changed the installation";
  }
  EXPECT_TRUE(acquire_operation_lock(fixture.operations_folder())) << where;
}

// What the program does after a restart: every pending operation recovered on the user's request.
void recover_and_check(const TransactionFixture& fixture, const std::string& where) {
  auto pending = pending_operations(fixture.data);
  ASSERT_TRUE(pending) << where << ": " << pending.error().diagnostic();
  testing::FakeSystemProbe probe;
  const std::vector<std::string> configured{fixture.root};
  for (const PendingOperation& operation : *pending) {
    auto recovered = recover_operation(fixture.data, operation.id, configured, probe);
    ASSERT_TRUE(recovered) << where << ": " << recovered.error().diagnostic();
  }
  expect_settled(fixture, where);
}

Result<ApplyResult> run_transaction(const TransactionFixture& fixture, const TransactionServices& services) {
  return run_import_transaction(fixture.operations_folder(), fixture.plan(), CancelFlag(), {}, fixture.source(),
                                services);
}

class TransactionCrashTest : public ::testing::TestWithParam<bool> {
 protected:
  TransactionCrashTest() : fixture(dir.path(), GetParam()) { services.probe = &probe; }

  // Where the runs of a plan begin: the plan with the read-only target makes the same changes as
  // the other one up to its last record, so its runs start there.
  int first_point() {
    if (!GetParam()) return 1;
    fixture.build();
    int before_last = 0;
    testing::ScopedFaults counting;
    counting->skip_sleeps();
    const std::uint64_t last = fixture.files.size() - 1;
    (void)run_import_transaction(
        fixture.operations_folder(), fixture.plan(), CancelFlag(),
        [&](std::string_view stage, std::uint64_t done, std::uint64_t, bool) {
          if (stage == "import.applying" && done == last) before_last = counting->changes();
        },
        fixture.source(), services);
    EXPECT_GT(before_last, 0);
    return before_last + 1;
  }

  TempDir dir;
  TransactionFixture fixture;
  testing::FakeSystemProbe probe;
  TransactionServices services;
};

// Without a read-only target the transaction completes; with one, the last record is refused
// and everything is rolled back at once.
INSTANTIATE_TEST_SUITE_P(Plans, TransactionCrashTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RolledBack" : "Completed"; });

TEST_P(TransactionCrashTest, KilledAtAnyChangeRecoveryRestoresOrKeepsTheImport) {
  testing::FaultInjector no_waits;
  no_waits.skip_sleeps();
  const int first = first_point();
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    int points = testing::crash_at_every_change(
        [&] { fixture.build(); }, [&] { (void)run_transaction(fixture, services); },
        [&](const CrashPoint& point) { recover_and_check(fixture, describe(point)); }, when,
        testing::CrashSeries{first, 300, &no_waits});
    EXPECT_GE(points, GetParam() ? 15 : 40);
  }
}

using Syncfs = testing::FlushRecorder::Syncfs;

// `run` (a transaction or a recovery of the fixture) under a recorder of the kind `syncfs`, then
// a power cut after any step of its record (or, with `stride`, after the steps power_cut_steps
// picks): recovery restores the installation or keeps the import, as the journal that survived
// says; after the last step the journal says `final_status`.
void expect_power_cuts_recovered(const TransactionFixture& fixture, const std::string& base, Syncfs syncfs,
                                 const std::function<void()>& run, std::string_view final_status,
                                 std::size_t stride = 1) {
  testing::FlushRecorder recorder(base, syncfs);
  {
    testing::ScopedPlan installed(recorder);
    run();
  }
  const std::size_t steps = recorder.events().size();
  // The rebuilt state keeps names and flushed contents, not modes; the kill runs check those.
  compare_modes = false;
  struct Restore {
    ~Restore() { compare_modes = true; }
  } restore;
  for (std::size_t step : testing::power_cut_steps(recorder, stride)) {
    const std::string where = "power cut after step " + std::to_string(step) + " of " + std::to_string(steps);
    fixture.take_power_cut_state(recorder, step);
    if (step == steps) {
      // What returned holds: a finished operation survives the power cut whole.
      auto folder = fixture.operation_folder();
      ASSERT_TRUE(folder) << where;
      auto journal = load_journal(*folder);
      ASSERT_TRUE(journal) << where;
      EXPECT_EQ(journal->status, final_status) << where;
    }
    recover_and_check(fixture, where);
    if (::testing::Test::HasFailure()) return;
  }
}

// The same for the fixture's transaction, which completes or, with `rolled_back`, is rolled back.
void expect_power_cut_states_recovered(const TransactionFixture& fixture, const TransactionServices& services,
                                       const std::string& base, bool rolled_back, Syncfs syncfs,
                                       std::size_t stride = 1) {
  fixture.build();
  expect_power_cuts_recovered(
      fixture, base, syncfs,
      [&] {
        auto result = run_transaction(fixture, services);
        EXPECT_EQ(result.has_value(), !rolled_back);
      },
      rolled_back ? journal_status::rolled_back : journal_status::complete, stride);
}

// The order a power cut relies on: no journal status is written before everything it vouches
// for is on disk, and no new content takes a game file's place before it is on disk itself.
// `replaced`: at least how many replacements the run makes. Where syncfs flushes everything, the
// staging phase's copies go to disk in one barrier; where it flushes nothing, it is never relied
// on: each copy is flushed on its own.
void expect_barriers_before_statuses_and_replacements(const TransactionFixture& fixture,
                                                      const TransactionServices& services, const std::string& base,
                                                      bool rolled_back, std::size_t replaced, Syncfs syncfs) {
  fixture.build();
  testing::FlushRecorder recorder(base, syncfs);
  {
    testing::ScopedPlan installed(recorder);
    auto result = run_transaction(fixture, services);
    EXPECT_EQ(result.has_value(), !rolled_back);
  }
  const std::vector<testing::FlushRecorder::Event> events = recorder.events();
  std::vector<std::size_t> statuses;
  std::vector<std::size_t> replacements;
  int barriers = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.kind == testing::FlushRecorder::Kind::barrier) ++barriers;
    if (e.op != Op::rename_at && e.op != Op::rename_no_replace_at) continue;
    if (e.to_name == kJournalFileName) statuses.push_back(i);
    if (e.name.starts_with(kReplacementPrefix)) replacements.push_back(i);
  }
  // preparing, ready, committing, then complete or (after the roll-back) rolled_back.
  ASSERT_EQ(statuses.size(), 4u);
  for (std::size_t i : statuses) {
    EXPECT_EQ(recorder.not_durable_before(i), std::vector<std::string>{}) << "journal written at event " << i;
    EXPECT_TRUE(recorder.flushed_before(i)) << "journal written at event " << i;
  }
  EXPECT_GE(replacements.size(), replaced);
  for (std::size_t i : replacements) {
    EXPECT_TRUE(recorder.content_durable_before(i)) << events[i].name << " renamed at event " << i;
  }
  int file_flushes_before_ready = 0;
  for (std::size_t i = statuses[0] + 1; i < statuses[1]; ++i) {
    if (events[i].kind == testing::FlushRecorder::Kind::file_flush) ++file_flushes_before_ready;
  }
  if (syncfs == Syncfs::flushes_all) {
    EXPECT_GE(barriers, 1);
    EXPECT_LE(file_flushes_before_ready, 1) << "only the journal's own temporary is flushed alone";
  } else {
    EXPECT_EQ(barriers, 0) << "a syncfs that flushes nothing was relied on";
    std::size_t copies = 0;
    for (const testing::PlannedFile& file : fixture.files) copies += file.old_content ? 2 : 1;
    EXPECT_GE(file_flushes_before_ready, static_cast<int>(copies)) << "each staged and backup copy flushed";
  }
}

// Completed or rolled back (see TransactionCrashTest), on either kind of file system.
class TransactionPowerCutTest : public ::testing::TestWithParam<std::tuple<bool, Syncfs>> {
 protected:
  TransactionPowerCutTest() : fixture(dir.path(), rolled_back()) { services.probe = &probe; }
  static bool rolled_back() { return std::get<0>(GetParam()); }
  static Syncfs syncfs() { return std::get<1>(GetParam()); }

  TempDir dir;
  TransactionFixture fixture;
  testing::FakeSystemProbe probe;
  TransactionServices services;
};

INSTANTIATE_TEST_SUITE_P(Plans, TransactionPowerCutTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(testing::kBothSyncfsKinds)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "RolledBack" : "Completed") + "_" +
                                  testing::syncfs_kind_name(std::get<1>(info.param));
                         });

TEST_P(TransactionPowerCutTest, PowerCutAtAnyStepRecoveryRestoresOrKeepsTheImport) {
  expect_power_cut_states_recovered(fixture, services, dir.path(), rolled_back(), syncfs());
}

TEST_P(TransactionPowerCutTest, EveryStatusAndEveryReplacementComesAfterItsBarrier) {
  // The files it replaced before the read-only one refused, and their roll-back.
  expect_barriers_before_statuses_and_replacements(fixture, services, dir.path(), rolled_back(),
                                                   rolled_back() ? 4 : 3, syncfs());
}

// The backup copy of a replaced file is a second name of that file until the rename puts the
// new content in place: a power cut right after the name is made, just before the rename and
// just after it leaves the installation as it was or as imported, with the old bytes in the
// backup of a completed import; and what the run leaves is a backup that names nothing else.
TEST_P(TransactionPowerCutTest, AReplacedFilesBackupNamingItSurvivesACutBeforeAndAfterItsRename) {
  fixture.build();
  const std::string config = fixture.root + "/WTF/Config.wtf";
  struct stat original {};
  ASSERT_EQ(::stat(config.c_str(), &original), 0);
  testing::FlushRecorder recorder(dir.path(), syncfs());
  {
    testing::ScopedPlan installed(recorder);
    EXPECT_EQ(run_transaction(fixture, services).has_value(), !rolled_back());
  }
  const std::string backup = *fixture.operation_folder() + "/0.backup";
  EXPECT_EQ(read_file(backup), *fixture.files[0].old_content);
  struct stat copy {};
  ASSERT_EQ(::stat(backup.c_str(), &copy), 0);
  // Also after the roll-back, which puts a copy of the backup in the target's place.
  EXPECT_EQ(copy.st_ino, original.st_ino) << "the backup is the replaced file itself";
  EXPECT_EQ(copy.st_nlink, 1u) << "the backup shares its file with nothing";
  // The record's second name, then the rename of its new content over the target.
  const std::vector<testing::FlushRecorder::Event> events = recorder.events();
  std::optional<std::size_t> named, renamed;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.op == Op::link_at && e.to_name == "0.backup" && !named) named = i;
    if (e.op == Op::rename_at && e.name.starts_with(kReplacementPrefix) && e.to_name == "Config.wtf" && !renamed) {
      renamed = i;
    }
  }
  ASSERT_TRUE(named);
  ASSERT_TRUE(renamed);
  ASSERT_LT(*named, *renamed);
  compare_modes = false;
  struct Restore {
    ~Restore() { compare_modes = true; }
  } restore;
  for (std::size_t step : {*named + 1, *renamed, *renamed + 1}) {
    const std::string where = "power cut after step " + std::to_string(step) + " of " + std::to_string(events.size());
    fixture.take_power_cut_state(recorder, step);
    recover_and_check(fixture, where);
    if (::testing::Test::HasFailure()) return;
  }
}

// Enough records for the transaction to share its per-record work among threads, and each
// barrier that flushes entry by entry its flushes: the recorder sees the calls of several
// threads at once.
class ManyRecordsCrashTest : public ::testing::TestWithParam<Syncfs> {
 protected:
  ManyRecordsCrashTest() : fixture(dir.path(), false) {
    // Just enough: every power-cut state costs a recovery over all of them.
    fixture.add_files(testing::many_planned_files(kIndexWorkersFrom - fixture.files.size(), 1024));
    services.probe = &probe;
  }

  TempDir dir;
  TransactionFixture fixture;
  testing::FakeSystemProbe probe;
  TransactionServices services;
};

INSTANTIATE_TEST_SUITE_P(Barriers, ManyRecordsCrashTest, ::testing::ValuesIn(testing::kBothSyncfsKinds),
                         [](const auto& info) { return std::string(testing::syncfs_kind_name(info.param)); });

// Where syncfs flushes everything, after every step; where it flushes nothing (every copy
// flushed on its own makes the record several times longer), after every tenth step and every
// rename and removal, where what it relies on must be on disk.
TEST_P(ManyRecordsCrashTest, PowerCutAtAnyStepRecoveryRestoresOrKeepsTheImport) {
  expect_power_cut_states_recovered(fixture, services, dir.path(), false, GetParam(),
                                    GetParam() == Syncfs::flushes_all ? 1 : 10);
}

TEST_P(ManyRecordsCrashTest, EveryStatusAndEveryReplacementComesAfterItsBarrier) {
  expect_barriers_before_statuses_and_replacements(fixture, services, dir.path(), false, fixture.files.size(),
                                                   GetParam());
}

// Fails the j-th rename of a replacement temporary with EIO, and counts the changes made before
// it, so a crash series can start at the roll-back that follows.
class FailedReplacement final : public platform::FaultPlan {
 public:
  explicit FailedReplacement(int j) : j_(j) {}
  std::optional<int> on_call(const platform::Call& call) override {
    if (platform::changes_disk(call.op)) ++changes_;
    const bool rename = call.op == Op::rename_at || call.op == Op::rename_no_replace_at;
    if (rename && testing::first_name_matches(call, std::string(kReplacementPrefix) + "*") && ++seen_ == j_) {
      changes_before_failure = changes_;
      return EIO;
    }
    return std::nullopt;
  }
  bool sleep_ns(std::uint64_t) override { return true; }
  int changes_before_failure = 0;

 private:
  int j_;
  int seen_ = 0;
  int changes_ = 0;
};

// The plan that completes, so the failure is the only one.
class CompletingPlanTest : public ::testing::Test {
 protected:
  CompletingPlanTest() : fixture(dir.path(), false) { services.probe = &probe; }

  TempDir dir;
  TransactionFixture fixture;
  testing::FakeSystemProbe probe;
  TransactionServices services;
};

// The third file's rename fails, after two records: the roll-back has a replacement to restore,
// a created file to delete and created folders to remove.
TEST_F(CompletingPlanTest, KilledDuringTheRollBackOfAFailedCommitRecoveryFinishesIt) {
  constexpr int kFailedRename = 3;
  FailedReplacement probe_run(kFailedRename);
  {
    testing::ScopedPlan installed(probe_run);
    auto result = run_transaction(fixture, services);
    ASSERT_EQ(result, std::unexpected(AppError("IMPORT_ROLLED_BACK", "import.rolledBack").with_context("import.io")));
  }
  expect_settled(fixture, "rolled back at once");
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    FailedReplacement failure(kFailedRename);
    int points = testing::crash_at_every_change(
        [&] { fixture.build(); }, [&] { (void)run_transaction(fixture, services); },
        [&](const CrashPoint& point) { recover_and_check(fixture, describe(point)); }, when,
        testing::CrashSeries{probe_run.changes_before_failure, 300, &failure});
    EXPECT_GE(points, 10);
  }
}

// The staged copies go beside their targets by a rename: after "complete" none is left to
// remove, and the backup copies stay.
TEST_F(CompletingPlanTest, StagedCopiesAreMovedIntoTheInstallation) {
  fixture.build();
  bool copied = false;
  testing::ScopedFaults counting;
  counting->before(testing::Aim::call(Op::create_new_at, std::string(kReplacementPrefix) + "*"), 1,
                   [&] { copied = true; });
  ASSERT_TRUE(run_transaction(fixture, services));
  EXPECT_FALSE(copied) << "a new content was copied beside its target";
  auto folder = fixture.operation_folder();
  ASSERT_TRUE(folder);
  for (const std::string& name : names_in(*folder)) EXPECT_FALSE(name.ends_with(".stage")) << name;
  auto journal = load_journal(*folder);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(verify_backup_copies(*folder, *journal, CancelFlag(), {}));
  EXPECT_EQ(read_tree(fixture.root), fixture.imported);
}

// A kill after "complete", while the staged copies are being removed (they were copied beside
// their targets: the installation lies on another file system), leaves some of them; the next
// listing of the area under the lock removes the rest, and the backup copies stay.
TEST_F(CompletingPlanTest, StagedCopiesThatAKillLeftAreRemovedWhenTheAreaIsNextListed) {
  testing::FaultInjector elsewhere;
  elsewhere.skip_sleeps().fail_from(testing::Aim::call(Op::rename_no_replace_at, "*.stage"), 1, EXDEV);
  int first_removal = 0;
  {
    fixture.build();
    testing::ScopedFaults counting;
    counting->skip_sleeps()
        .fail_from(testing::Aim::call(Op::rename_no_replace_at, "*.stage"), 1, EXDEV)
        .before(testing::Aim::call(Op::unlink_at, "*.stage"), 1, [&] { first_removal = counting->changes(); });
    ASSERT_TRUE(run_transaction(fixture, services));
  }
  ASSERT_GT(first_removal, 0);
  int left_behind = 0;
  int points = testing::crash_at_every_change(
      [&] { fixture.build(); }, [&] { (void)run_transaction(fixture, services); },
      [&](const CrashPoint& point) {
        const std::string where = describe(point);
        auto folder = fixture.operation_folder();
        ASSERT_TRUE(folder) << where;
        auto journal = load_journal(*folder);
        ASSERT_TRUE(journal) << where;
        ASSERT_EQ(journal->status, journal_status::complete) << where;
        int staged = 0;
        for (const std::string& name : names_in(*folder)) staged += name.ends_with(".stage") ? 1 : 0;
        left_behind += staged > 0 ? 1 : 0;
        auto lock = acquire_operation_lock(fixture.operations_folder());
        ASSERT_TRUE(lock) << where;
        auto pending = list_pending_operations(fixture.operations_folder(), AreaLock::held);
        ASSERT_TRUE(pending) << where << ": " << pending.error().diagnostic();
        EXPECT_TRUE(pending->empty()) << where;
        for (const std::string& name : names_in(*folder)) EXPECT_FALSE(name.ends_with(".stage")) << where << ": " << name;
        EXPECT_TRUE(verify_backup_copies(*folder, *journal, CancelFlag(), {})) << where;
        EXPECT_EQ(read_tree(fixture.root), fixture.imported) << where;
      },
      CrashWhen::before, testing::CrashSeries{first_removal + 1, first_removal + 50, &elsewhere});
  EXPECT_GE(points, 2);
  EXPECT_GE(left_behind, 2) << "the kills in the middle of the removal left staged copies";
}

// A completed import whose folder holds what cut-short ends left (staged copies of any
// number, journal temporaries), beside a folder that never got its journal.
class AreaTidyingTest : public CompletingPlanTest {
 protected:
  static constexpr const char* kLeftovers[] = {"0.stage", "1.stage", "2.stage", "40.stage", ".tmpAb12Z9"};

  void prepare() {
    fixture.build();
    ASSERT_TRUE(run_transaction(fixture, services));
    folder = *fixture.operation_folder();
    for (const char* name : kLeftovers) testing::write_file(folder + "/" + name, std::string(5000, 's'));
    never_started = fixture.operations_folder() + "/1-1-0";
    testing::write_file(never_started + "/.tmpCd34Y8", "{\"version\":1,");
  }

  // Nothing the operation keeps is lost, whatever the listing came to; a listing now finishes
  // the tidying.
  void expect_kept_then_finished(const std::string& where) {
    auto journal = load_journal(folder);
    ASSERT_TRUE(journal) << where << ": " << journal.error().diagnostic();
    EXPECT_EQ(journal->status, journal_status::complete) << where;
    EXPECT_TRUE(verify_backup_copies(folder, *journal, CancelFlag(), {})) << where;
    EXPECT_TRUE(testing::same_contents(read_tree(fixture.root), fixture.imported)) << where;
    auto pending = list_pending_operations(fixture.operations_folder());
    ASSERT_TRUE(pending) << where << ": " << pending.error().diagnostic();
    EXPECT_TRUE(pending->empty()) << where;
    for (const std::string& name : names_in(folder)) {
      EXPECT_TRUE(name == kJournalFileName || name.ends_with(".backup")) << where << ": " << name << " stayed";
    }
    EXPECT_FALSE(fs::exists(never_started)) << where;
  }

  std::string folder;
  std::string never_started;
};

TEST_F(AreaTidyingTest, AKillInsideTheTidyingLosesNothingAndTheNextListingFinishesIt) {
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    int points = testing::crash_at_every_change(
        [&] { prepare(); }, [&] { (void)list_pending_operations(fixture.operations_folder()); },
        [&](const CrashPoint& point) { expect_kept_then_finished(describe(point)); }, when);
    // Five removals and a flush in the operation folder, one removal, the folder and a flush
    // in the area.
    EXPECT_GE(points, 8);
  }
}

TEST_F(AreaTidyingTest, APowerCutInsideTheTidyingLosesNothingAndTheNextListingFinishesIt) {
  prepare();
  testing::FlushRecorder recorder(dir.path());
  {
    testing::ScopedPlan installed(recorder);
    ASSERT_TRUE(list_pending_operations(fixture.operations_folder()));
  }
  const std::size_t steps = recorder.events().size();
  EXPECT_GE(steps, 8u);
  for (std::size_t step = 0; step <= steps; ++step) {
    fixture.take_power_cut_state(recorder, step);
    expect_kept_then_finished("power cut after step " + std::to_string(step) + " of " + std::to_string(steps));
  }
}

// A pending operation as a crash in the commit phase leaves it: two records applied, a
// temporary of the third beside its target.
class RecoveryCrashTest : public ::testing::Test {
 protected:
  RecoveryCrashTest() : fixture(dir.path(), false) {}

  void prepare() {
    fixture.build();
    testing::SequenceProbe stops_after_committing({ProcessStatus::not_running, ProcessStatus::running});
    TransactionServices services;
    services.probe = &stops_after_committing;
    ASSERT_EQ(run_transaction(fixture, services), fail("IMPORT_FAILED", "import.running"));
    fixture.apply_first(2);
    testing::write_file(fixture.root + "/WTF/Account/ACC/.varnimport-q1W2e3", "half of it");
    id = fs::path(*fixture.operation_folder()).filename().string();
  }

  TempDir dir;
  TransactionFixture fixture;
  std::string id;
};

TEST_F(RecoveryCrashTest, KilledAtAnyChangeOfARecoveryARerunFinishesIt) {
  testing::FakeSystemProbe probe;
  const std::vector<std::string> configured{fixture.root};
  for (CrashWhen when : {CrashWhen::before, CrashWhen::after}) {
    int points = testing::crash_at_every_change(
        [&] { prepare(); }, [&] { (void)recover_operation(fixture.data, id, configured, probe); },
        [&](const CrashPoint& point) { recover_and_check(fixture, describe(point)); }, when);
    EXPECT_GE(points, 10);
  }
}

// A power cut after any step of a recovery, on either kind of file system: a rerun finishes it
// and the installation is as it was before the import.
class RecoveryPowerCutTest : public RecoveryCrashTest, public ::testing::WithParamInterface<Syncfs> {};

TEST_P(RecoveryPowerCutTest, PowerCutAtAnyStepOfARecoveryARerunFinishesIt) {
  testing::FakeSystemProbe probe;
  const std::vector<std::string> configured{fixture.root};
  prepare();
  expect_power_cuts_recovered(
      fixture, dir.path(), GetParam(),
      [&] {
        auto recovered = recover_operation(fixture.data, id, configured, probe);
        EXPECT_TRUE(recovered) << recovered.error().diagnostic();
      },
      journal_status::rolled_back);
}

INSTANTIATE_TEST_SUITE_P(Barriers, RecoveryPowerCutTest, ::testing::ValuesIn(testing::kBothSyncfsKinds),
                         [](const auto& info) { return std::string(testing::syncfs_kind_name(info.param)); });

// --- errors instead of crashes --------------------------------------------------------------

class TransactionFaultTest : public TransactionCrashTest {};
INSTANTIATE_TEST_SUITE_P(Plans, TransactionFaultTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RolledBack" : "Completed"; });

// The outcome the failure table allows for a failed call, then recovery: the installation is
// as it was or as imported, never between.
void expect_outcome(const TransactionFixture& fixture, const Result<ApplyResult>& result, int err,
                    const std::optional<AppError>& natural, const std::string& where) {
  if (!result && natural && result.error() == *natural) {
    // The plan's own failure came first, or the injected one was in a clean-up that ignores it.
  } else if (result) {
    auto journal = load_journal(result->backup);
    ASSERT_TRUE(journal) << where;
    EXPECT_EQ(journal->status, journal_status::complete) << where;
  } else {
    const AppError& error = result.error();
    const std::string_view key =
        error.code() == "IMPORT_ROLLED_BACK" ? std::string_view(*error.context()) : error.message_key();
    if (error.message_key() != "import.recoveryRequired") {
      // The failed call's own error, mapped: a full disk says so; another errno names itself.
      if (err == ENOSPC) {
        EXPECT_EQ(key, "import.noSpace") << where << ": " << error.diagnostic();
      } else if (key != "import.changed" && key != "import.verifyFailed") {
        EXPECT_EQ(key, "import.io") << where << ": " << error.diagnostic();
      }
    }
  }
  recover_and_check(fixture, where);
}

TEST_P(TransactionFaultTest, ADiskErrorAtAnyChangeEndsInAKnownState) {
  int total = 0;
  {
    testing::ScopedFaults counting;
    counting->skip_sleeps();
    (void)run_transaction(fixture, services);
    total = counting->changes();
  }
  ASSERT_GT(total, 40);
  const int first = first_point();
  std::optional<AppError> natural;
  if (GetParam()) natural = AppError("IMPORT_ROLLED_BACK", "import.rolledBack").with_context("import.io");
  for (int err : {ENOSPC, EIO, EBUSY}) {
    for (int k = first; k <= total; ++k) {
      const std::string where = std::string(strerrorname_np(err)) + " at change " + std::to_string(k);
      fixture.build();
      Result<ApplyResult> result = fail("IMPORT_FAILED", "import.io");
      {
        testing::ScopedFaults faults;
        faults->skip_sleeps().fail_nth(testing::Aim::change(), k, err);
        result = run_transaction(fixture, services);
      }
      expect_outcome(fixture, result, err, natural, where);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(CompletingPlanTest, ABusyTargetTwiceIsWaitedFor) {
  for (Op op : {Op::rename_at, Op::rename_no_replace_at}) {
    fixture.build();
    testing::ScopedFaults faults;
    // A rule that fails a call leaves it uncounted by the rules after it: the second rule's
    // first call is the second rename.
    faults->skip_sleeps().fail_nth(testing::Aim::rename_of(op, std::string(kReplacementPrefix) + "*"), 1, EBUSY);
    faults->fail_nth(testing::Aim::rename_of(op, std::string(kReplacementPrefix) + "*"), 1, EBUSY);
    auto result = run_transaction(fixture, services);
    ASSERT_TRUE(result) << result.error().diagnostic();
    EXPECT_EQ(faults->sleeps(), (std::vector<std::uint64_t>{25'000'000, 50'000'000}));
    EXPECT_EQ(read_tree(fixture.root), fixture.imported);
  }
}

// A game client started at the k-th question: refused in staging, left pending after
// "committing", and in the commit phase refused with a roll-back that refuses too; once the
// client is gone, recovery restores everything.
TEST_P(TransactionFaultTest, AGameClientStartedAtAnyCheckIsNeverRacedAgainst) {
  for (std::size_t k = 1;; ++k) {
    SCOPED_TRACE("running from question " + std::to_string(k));
    fixture.build();
    std::vector<ProcessStatus> answers(k - 1, ProcessStatus::not_running);
    answers.push_back(ProcessStatus::running);
    testing::SequenceProbe starts(answers);
    testing::ScopedFaults faults;
    faults->skip_sleeps().set_monotonic(1'000'000'000);
    TransactionServices scripted = services;
    scripted.probe = &starts;
    // Every record gets a throttled question.
    scripted.file_system.before_apply = [&](std::size_t) -> Result<void> {
      faults->advance_monotonic(kGameCheckIntervalNs);
      return {};
    };
    auto result = run_transaction(fixture, scripted);
    if (starts.calls() < k) {
      // Asked fewer times than k: the client started too late to matter.
      EXPECT_EQ(result.has_value(), !GetParam());
      EXPECT_GE(k, 5u);
      recover_and_check(fixture, "after the last question");
      break;
    }
    if (k == 1) {
      EXPECT_EQ(result, fail("IMPORT_FAILED", "import.running"));
    } else if (k == 2) {
      EXPECT_EQ(result, fail("IMPORT_FAILED", "import.running"));
      ASSERT_EQ(pending_operations(fixture.data)->size(), 1u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message_key(), "import.recoveryRequired");
      ASSERT_EQ(pending_operations(fixture.data)->size(), 1u);
    }
    recover_and_check(fixture, "question " + std::to_string(k));
    if (::testing::Test::HasFailure()) return;
  }
}

// Another program writes a target just before it is replaced: the commit stops with
// "import.changed"; the roll-back cannot tell whose the file is and stops too; recovery says so
// with the path; and the other program's content is never overwritten.
TEST_F(RecoveryCrashTest, AFileEditedByAnotherProgramIsKeptAndReported) {
  fixture.build();
  const std::string edited = fixture.root + "/WTF/Account/ACC/macros-cache.txt";
  testing::FakeSystemProbe probe;
  TransactionServices services;
  services.probe = &probe;
  testing::ScopedFaults faults;
  // The third replacement's new content goes beside its target right after the other program
  // wrote.
  faults->before(testing::Aim::call(Op::rename_no_replace_at, std::string(kReplacementPrefix) + "*"), 3,
                 [&] { testing::write_file(edited, "the other program's macros"); });
  auto result = run_transaction(fixture, services);
  ASSERT_FALSE(result);
  const std::string operation = fs::path(*fixture.operation_folder()).filename().string();
  EXPECT_EQ(result.error(), AppError("IMPORT_FAILED", "import.recoveryRequired").with_context(operation));
  EXPECT_EQ(read_file(edited), "the other program's macros");
  EXPECT_EQ(recover_operation(fixture.data, operation, std::vector<std::string>{fixture.root}, probe),
            std::unexpected(AppError("IMPORT_FAILED", "import.recoveryConflict")
                                .with_context("WTF/Account/ACC/macros-cache.txt")));
  EXPECT_EQ(read_file(edited), "the other program's macros");
  ASSERT_EQ(pending_operations(fixture.data)->size(), 1u);
}

}  // namespace
}  // namespace varnwick

// A restore stopped at any instant (killed, the power cut, a disk error) must leave the
// installation exactly as before the restore or exactly as restored, once recovered, and must
// never harm the backup it restores from. Each run below restores the backup of one import,
// stops or fails it at one point, recovers as the program would after a restart, and checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/preferences.h"
#include "engine/importing/pending_operations.h"
#include "engine/importing/transaction/backups/restore_plan.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/recovery.h"
#include "engine/importing/transaction/rollback.h"
#include "tests/support/crash_harness.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/flush_recorder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transaction_fixture.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using testing::CrashPoint;
using testing::CrashWhen;
using testing::read_tree;
using testing::TempDir;
using testing::Tree;

// Two chunks and a bit, so that a stop can land inside a copy, while the series stays short.
constexpr std::size_t kConfigBytes = 2 * 131'072 + 5;

class RestoreCrashTest : public ::testing::Test {
 protected:
  RestoreCrashTest() : fixture(dir.path(), false) {
    fixture.files[0].old_content = testing::pseudo_random_bytes(kConfigBytes, 11);
    fixture.files[0].new_content = testing::pseudo_random_bytes(kConfigBytes + 3, 12);
    // A second account's folders, made by the import in a folder that nothing else the restore
    // does changes: only the barrier over the folders that held what a removal took keeps them
    // away after a power cut.
    fixture.files.push_back({"WTF/Account/SECOND/SavedVariables/New.lua", std::nullopt, "SecondVariables = {}\n"});
    services.probe = &probe;
    import_and_plan();
    // Every run starts from a copy of this state: the import and its flushes are not the work
    // under test, and copying it keeps the series short.
    fs::copy(fixture.root, pristine / "game", fs::copy_options::recursive);
    fs::copy(fixture.data, pristine / "data", fs::copy_options::recursive);
    before_restore = read_tree(fixture.root);
    auto restored = run_restore(fixture.data, planning, CancelFlag(), {}, services);
    EXPECT_TRUE(restored) << restored.error().diagnostic();
    after_restore = read_tree(fixture.root);
    EXPECT_NE(before_restore, after_restore);
    // The restore takes away the folders the import made, so every series also stops it while
    // it removes them, and recovery must make them again.
    EXPECT_TRUE(before_restore.contains("WTF/Account/ACC/Realm/Char/SavedVariables"));
    EXPECT_FALSE(after_restore.contains("WTF/Account/ACC/Realm"));
    EXPECT_TRUE(before_restore.contains("WTF/Account/SECOND/SavedVariables"));
    EXPECT_FALSE(after_restore.contains("WTF/Account/SECOND"));
  }

  // The state every run starts from, as import_and_plan left it.
  void prepare() {
    fs::remove_all(fixture.root);
    fs::remove_all(fixture.data);
    fs::copy(pristine / "game", fixture.root, fs::copy_options::recursive);
    fs::copy(pristine / "data", fixture.data, fs::copy_options::recursive);
  }

  // The installation imported into, the import's backup planned for restoring.
  void import_and_plan() {
    fixture.build();
    Preferences preferences;
    preferences.wow_directories = {fixture.root};
    if (!write_preferences_file(fixture.data, preferences)) throw std::runtime_error("no preferences");
    auto imported = run_import_transaction(fixture.operations_folder(), fixture.plan(), CancelFlag(), {},
                                           fixture.source(), services);
    if (!imported) throw std::runtime_error("no import: " + imported.error().diagnostic());
    backup_id = imported->operation_id;
    auto planned = plan_restore(fixture.data, backup_id, CancelFlag(), {}, probe);
    if (!planned) throw std::runtime_error("no plan: " + planned.error().diagnostic());
    planning = std::move(*planned);
  }

  Result<ApplyResult> restore(const TransactionServices& with) {
    return run_restore(fixture.data, planning, CancelFlag(), {}, with);
  }

  // The restore's own operation folder, when it got that far.
  std::optional<std::string> restore_folder() const {
    for (const std::string& name : testing::names_in(fixture.operations_folder())) {
      if (name != backup_id && name != kOperationLockName) return fixture.operations_folder() + "/" + name;
    }
    return std::nullopt;
  }

  // What the program does after a restart, then the checks: nothing pending; the installation
  // as before the restore or, for a completed restore, as restored; a second roll-back changes
  // nothing; the restored backup still verifies; the lock is free.
  void recover_and_check(const std::string& where, bool compare_modes = true) {
    auto pending = pending_operations(fixture.data);
    ASSERT_TRUE(pending) << where << ": " << pending.error().diagnostic();
    const std::vector<std::string> configured{fixture.root};
    for (const PendingOperation& operation : *pending) {
      auto recovered = recover_operation(fixture.data, operation.id, configured, probe);
      ASSERT_TRUE(recovered) << where << ": " << recovered.error().diagnostic();
    }
    pending = pending_operations(fixture.data);
    ASSERT_TRUE(pending) << where;
    EXPECT_TRUE(pending->empty()) << where;

    std::optional<Journal> journal;
    if (auto folder = restore_folder(); folder && fs::exists(*folder + "/journal.json")) {
      auto loaded = load_journal(*folder);
      ASSERT_TRUE(loaded) << where << ": " << loaded.error().diagnostic();
      journal = *loaded;
    }
    const bool complete = journal && journal->status == journal_status::complete;
    const Tree tree = read_tree(fixture.root);
    const Tree& want = complete ? after_restore : before_restore;
    EXPECT_TRUE(compare_modes ? tree == want : testing::same_contents(tree, want))
        << where << (complete ? " (complete):" : " (not complete):") << testing::tree_difference(want, tree);
    if (journal && journal->status == journal_status::rolled_back) {
      Journal again = *journal;
      auto second = recover_transaction(*restore_folder(), again, probe);
      if (!second) {
        EXPECT_EQ(second.error(), AppError("IMPORT_FAILED", "import.backupInvalid")) << where;
      }
      EXPECT_TRUE(read_tree(fixture.root) == tree) << where << ": a second roll-back changed the installation";
    }
    const std::string backup = fixture.operations_folder() + "/" + backup_id;
    auto backup_journal = load_journal(backup);
    ASSERT_TRUE(backup_journal) << where;
    EXPECT_TRUE(same_journal(*backup_journal, planning.journal)) << where;
    EXPECT_TRUE(verify_backup_copies(backup, *backup_journal, CancelFlag(), {})) << where;
    EXPECT_TRUE(acquire_operation_lock(fixture.operations_folder())) << where;
  }

  TempDir dir;
  TempDir pristine;
  testing::TransactionFixture fixture;
  testing::FakeSystemProbe probe;
  TransactionServices services;
  std::string backup_id;
  RestorePlanning planning;
  Tree before_restore;
  Tree after_restore;
};

// A kill just after change k leaves the disk as a kill just before change k + 1 does (nothing
// between two changes writes), so the kills before every change and the one after the last
// cover every state a kill can leave.
TEST_F(RestoreCrashTest, KilledAtAnyChangeRecoveryLeavesTheInstallationBeforeOrRestored) {
  testing::FaultInjector no_waits;
  no_waits.skip_sleeps();
  const auto inspect = [&](const CrashPoint& point) { recover_and_check(testing::describe(point)); };
  // The changes a whole restore makes: the series must reach each of them.
  int total = 0;
  {
    prepare();
    testing::ScopedFaults counting;
    counting->skip_sleeps();
    ASSERT_TRUE(restore(services));
    total = counting->changes();
  }
  ASSERT_GE(total, 40);
  const int changes = testing::crash_at_every_change([&] { prepare(); }, [&] { (void)restore(services); }, inspect,
                                                     CrashWhen::before, testing::CrashSeries{1, 200, &no_waits});
  EXPECT_GE(changes, total);
  if (HasFailure()) return;
  const int after_last = testing::crash_at_every_change([&] { prepare(); }, [&] { (void)restore(services); },
                                                        inspect, CrashWhen::after,
                                                        testing::CrashSeries{changes, 200, &no_waits});
  EXPECT_EQ(after_last, 1);
}

// On either kind of file system: where syncfs flushes everything and the barriers rely on it,
// and where it flushes nothing, so a power cut shows what each barrier's own flushes cover.
class RestorePowerCutTest : public RestoreCrashTest,
                            public ::testing::WithParamInterface<testing::FlushRecorder::Syncfs> {};

TEST_P(RestorePowerCutTest, PowerCutAtAnyStepRecoveryLeavesTheInstallationBeforeOrRestored) {
  prepare();
  testing::FlushRecorder recorder(dir.path(), GetParam());
  {
    testing::ScopedPlan installed(recorder);
    auto result = restore(services);
    ASSERT_TRUE(result) << result.error().diagnostic();
  }
  const std::vector<testing::FlushRecorder::Event> events = recorder.events();
  const std::size_t steps = events.size();
  // No journal status before everything it vouches for is on disk: "complete" after the barrier
  // over the folders the restore removed and the folders that held them. What the checks before
  // the transaction leave unflushed (the preferences read, the data folder made if missing) is
  // none of its changes: what the first status finds is left aside.
  std::optional<std::set<std::string>> before_transaction;
  int statuses = 0;
  for (std::size_t i = 0; i < steps; ++i) {
    const auto& e = events[i];
    if ((e.op != platform::Op::rename_at && e.op != platform::Op::rename_no_replace_at) ||
        e.to_name != kJournalFileName) {
      continue;
    }
    ++statuses;
    const std::vector<std::string> lost = recorder.not_durable_before(i);
    if (!before_transaction) {
      before_transaction.emplace(lost.begin(), lost.end());
      continue;
    }
    std::vector<std::string> own;
    for (const std::string& change : lost) {
      if (!before_transaction->contains(change)) own.push_back(change);
    }
    EXPECT_EQ(own, std::vector<std::string>{}) << "journal written at event " << i;
  }
  EXPECT_EQ(statuses, 4);  // preparing, ready, committing, complete
  for (std::size_t step = 0; step <= steps; ++step) {
    const std::string where = "power cut after step " + std::to_string(step) + " of " + std::to_string(steps);
    fixture.take_power_cut_state(recorder, step);
    if (step == steps) {
      // What returned holds: a completed restore survives the power cut whole.
      auto folder = restore_folder();
      ASSERT_TRUE(folder) << where;
      auto journal = load_journal(*folder);
      ASSERT_TRUE(journal) << where;
      EXPECT_EQ(journal->status, journal_status::complete) << where;
    }
    recover_and_check(where, false);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Barriers, RestorePowerCutTest, ::testing::ValuesIn(testing::kBothSyncfsKinds),
                         [](const auto& info) { return std::string(testing::syncfs_kind_name(info.param)); });

// The calls of a run that change the disk, in order.
class ChangeLog final : public platform::FaultPlan {
 public:
  std::optional<int> on_call(const platform::Call& call) override {
    if (platform::changes_disk(call.op)) ops.push_back(call.op);
    return std::nullopt;
  }
  bool sleep_ns(std::uint64_t) override { return true; }
  std::vector<platform::Op> ops;
};

// A full disk and a failed write at every change; a sharing failure, which only a rename
// retries and every other call reports as a failed write does, at every rename.
TEST_F(RestoreCrashTest, ADiskErrorAtAnyChangeEndsInAKnownState) {
  prepare();
  ChangeLog log;
  {
    testing::ScopedPlan installed(log);
    ASSERT_TRUE(restore(services));
  }
  const int total = static_cast<int>(log.ops.size());
  ASSERT_GT(total, 30);
  for (int err : {ENOSPC, EIO, EBUSY}) {
    for (int k = 1; k <= total; ++k) {
      const platform::Op op = log.ops[static_cast<std::size_t>(k - 1)];
      if (err == EBUSY && op != platform::Op::rename_at && op != platform::Op::rename_no_replace_at) continue;
      const std::string where = std::string(strerrorname_np(err)) + " at change " + std::to_string(k) + " " +
                                platform::op_name(op);
      prepare();
      Result<ApplyResult> result = fail("IMPORT_FAILED", "import.io");
      {
        testing::ScopedFaults faults;
        faults->skip_sleeps().fail_nth(testing::Aim::change(), k, err);
        result = restore(services);
      }
      if (!result) {
        // The failed call's own error, mapped, unless the roll-back failed too or a clean-up
        // that ignores its failures met it.
        const AppError& error = result.error();
        const std::string_view key =
            error.code() == "IMPORT_ROLLED_BACK" ? std::string_view(*error.context()) : error.message_key();
        if (key != "import.recoveryRequired" && key != "import.changed" && key != "import.verifyFailed") {
          EXPECT_EQ(key, err == ENOSPC ? "import.noSpace" : "import.io") << where << ": " << error.diagnostic();
        }
      } else if (err == EBUSY) {
        // A rename that met a sharing failure once was tried again.
        auto journal = load_journal(result->backup);
        ASSERT_TRUE(journal) << where;
        EXPECT_EQ(journal->status, journal_status::complete) << where;
      }
      recover_and_check(where);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace varnwick

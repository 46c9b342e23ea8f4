#include "engine/importing/transaction/rollback.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/importing/transaction/backups/backup_deletion.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/journal_writer.h"
#include "engine/importing/transaction/operation_area.h"
#include "engine/importing/transaction/recovery.h"
#include "engine/importing/transaction/transaction.h"
#include "engine/importing/transaction/verified_copy.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transaction_fixture.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::read_tree;
using testing::SequenceProbe;
using testing::TempDir;
using testing::TransactionFixture;
using testing::tree_difference;
using testing::write_file;

// A transaction stopped after "committing", with the first `applied` records already holding
// their new content, as a crash in the commit phase leaves it.
class RollbackTest : public ::testing::Test {
 protected:
  RollbackTest() : fixture(dir.path(), false) {}

  void make_pending(std::size_t applied) {
    fixture.build();
    SequenceProbe stops_after_committing({ProcessStatus::not_running, ProcessStatus::running});
    TransactionServices services;
    services.probe = &stops_after_committing;
    auto result = run_import_transaction(fixture.operations_folder(), fixture.plan(), CancelFlag(), {},
                                         fixture.source(), services);
    ASSERT_EQ(result, fail("IMPORT_FAILED", "import.running"));
    folder = *fixture.operation_folder();
    fixture.apply_first(applied);
    before_recovery = read_tree(fixture.root);
  }
  Journal journal() {
    auto loaded = load_journal(folder);
    EXPECT_TRUE(loaded) << loaded.error().diagnostic();
    return loaded.value_or(Journal{});
  }
  Result<void> recover() {
    Journal loaded = journal();
    return recover_transaction(folder, loaded, probe);
  }
  void expect_tree(const testing::Tree& want) {
    EXPECT_EQ(read_tree(fixture.root), want) << tree_difference(want, read_tree(fixture.root));
  }

  TempDir dir;
  TransactionFixture fixture;
  testing::FakeSystemProbe probe;
  std::string folder;
  testing::Tree before_recovery;
};

TEST_F(RollbackTest, RestoresReplacedFilesRemovesCreatedOnesAndSkipsTheRest) {
  for (std::size_t applied : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE("records applied: " + std::to_string(applied));
    make_pending(applied);
    ASSERT_TRUE(recover());
    expect_tree(fixture.original);
    EXPECT_EQ(journal().status, journal_status::rolled_back);
    // Backups stay, staged copies go.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"0.backup", "2.backup", "journal.json"}));
  }
}

// A record the roll-back found never replaced keeps its file, which its backup copy names too:
// deleting the rolled-back operation's backups takes that name away and nothing else.
TEST_F(RollbackTest, DeletingTheBackupOfARolledBackImportLeavesTheFilesItsCopiesStillName) {
  make_pending(1);
  ASSERT_TRUE(recover());
  expect_tree(fixture.original);
  const std::string macros = fixture.root + "/WTF/Account/ACC/macros-cache.txt";
  struct stat live {};
  struct stat copy {};
  ASSERT_EQ(::stat(macros.c_str(), &live), 0);
  ASSERT_EQ(::stat((folder + "/2.backup").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_ino, live.st_ino) << "the copy of a file never replaced is that file";
  ASSERT_TRUE(delete_backup_copies(fixture.data, fs::path(folder).filename().string()));
  expect_tree(fixture.original);
  ASSERT_EQ(::stat(macros.c_str(), &live), 0);
  EXPECT_EQ(live.st_nlink, 1u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"journal.json"});
}

TEST_F(RollbackTest, RunTwiceTheSecondChangesNothing) {
  make_pending(3);
  ASSERT_TRUE(recover());
  const testing::Tree once = read_tree(fixture.root);
  const std::string journal_once = read_file(folder + "/journal.json");
  ASSERT_TRUE(recover());
  EXPECT_EQ(read_tree(fixture.root), once);
  EXPECT_EQ(read_file(folder + "/journal.json"), journal_once);
}

TEST_F(RollbackTest, ACreatedFolderThatTheUserFilledStays) {
  make_pending(2);
  write_file(fixture.root + "/WTF/Account/ACC/Realm/Char/Mine.txt", "mine");
  ASSERT_TRUE(recover());
  testing::Tree want = fixture.original;
  want["WTF/Account/ACC/Realm"] = {true, "", 0755};
  want["WTF/Account/ACC/Realm/Char"] = {true, "", 0755};
  want["WTF/Account/ACC/Realm/Char/Mine.txt"] = {false, "mine", 0644};
  expect_tree(want);
  EXPECT_EQ(journal().status, journal_status::rolled_back);
}

// Temporaries of replacements that a crash interrupted: exactly those names go, in the folders
// of the records, so the created folders can be removed and nothing of ours is left to export.
TEST_F(RollbackTest, RemovesTheTemporariesOfInterruptedReplacementsAndNothingElse) {
  make_pending(2);
  write_file(fixture.root + "/WTF/.varnimport-Ab3dE9", "half");
  write_file(fixture.root + "/WTF/Account/ACC/Realm/Char/SavedVariables/.varnimport-zzzzzz", "half");
  // Not ours: another length, another alphabet, another folder.
  write_file(fixture.root + "/WTF/.varnimport-Ab3dE", "keep");
  write_file(fixture.root + "/WTF/.varnimport-Ab3d_9", "keep");
  write_file(fixture.root + "/Interface/AddOns/.varnimport-Ab3dE9", "keep");
  ASSERT_TRUE(recover());
  testing::Tree want = fixture.original;
  want["WTF/.varnimport-Ab3dE"] = {false, "keep", 0644};
  want["WTF/.varnimport-Ab3d_9"] = {false, "keep", 0644};
  want["Interface/AddOns/.varnimport-Ab3dE9"] = {false, "keep", 0644};
  expect_tree(want);
}

TEST_F(RollbackTest, TheForwardPassRefusesAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    AppError want;
  };
  const Case cases[] = {
      // Record 0 was replaced: its backup copy is its old file's only name.
      {"a backup copy altered", [&] { write_file(folder + "/0.backup", "altered"); },
       AppError("IMPORT_FAILED", "import.backupInvalid")},
      {"a backup copy deleted", [&] { fs::remove(folder + "/0.backup"); },
       AppError("IMPORT_FAILED", "import.backupInvalid")},
      // Record 2 was not replaced yet: the edit changes its backup copy, the same file, too.
      {"a target edited by hand", [&] { write_file(fixture.root + "/WTF/Account/ACC/macros-cache.txt", "mine"); },
       AppError("IMPORT_FAILED", "import.recoveryConflict").with_context("WTF/Account/ACC/macros-cache.txt")},
      {"a replaced target deleted by hand", [&] { fs::remove(fixture.root + "/WTF/Config.wtf"); },
       AppError("IMPORT_FAILED", "import.recoveryConflict").with_context("WTF/Config.wtf")},
      {"a game client runs", [&] { probe.set_default_installation(ProcessStatus::running); },
       AppError("IMPORT_FAILED", "import.running")},
      {"undeterminable game client", [&] { probe.set_default_installation(ProcessStatus::unknown); },
       AppError("IMPORT_FAILED", "import.processUnknown")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe.set_default_installation(ProcessStatus::not_running);
    make_pending(2);
    c.arrange();
    const testing::Tree arranged = read_tree(fixture.root);
    const std::string journal_before = read_file(folder + "/journal.json");
    EXPECT_EQ(recover(), std::unexpected(c.want));
    EXPECT_EQ(read_tree(fixture.root), arranged);
    EXPECT_EQ(read_file(folder + "/journal.json"), journal_before);
  }
}

TEST_F(RollbackTest, TwoRecordsNamingOneFileAreRefused) {
  make_pending(0);
  Journal doubled = journal();
  // The new file (no backup copy) a second time, in other letter case below an existing folder.
  doubled.records.push_back(doubled.records[1]);
  doubled.records.back().path = "WTF/ACCOUNT/ACC/Realm/CHAR/SavedVariables/new.lua";
  auto result = recover_transaction(folder, doubled, probe);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError("IMPORT_FAILED", "import.recoveryInvalid"));
}

TEST_F(RollbackTest, AFailedRestoreLeavesTheJournalPendingAndARerunFinishes) {
  make_pending(3);
  {
    testing::ScopedFaults faults;
    // The first restore of the backward pass (the last record) cannot be renamed over its target.
    faults->fail_nth(platform::Op::rename_at, 1, EIO);
    EXPECT_EQ(recover(), std::unexpected(import_io_error(platform::OsError{EIO})));
  }
  EXPECT_EQ(journal().status, journal_status::committing);
  EXPECT_EQ(read_file(fixture.root + "/WTF/Config.wtf"), fixture.files[0].new_content);
  ASSERT_TRUE(recover());
  expect_tree(fixture.original);
}

// Another program rewrites the backup copy waiting beside its target after the roll-back checked
// it and before its rename: the check after the renames finds the target not as it was before,
// and the operation stays pending instead of "rolled_back" over that program's bytes.
TEST_F(RollbackTest, ACopyRewrittenBeforeItsRenameLeavesTheOperationPending) {
  make_pending(3);
  const std::string macros = fixture.root + "/WTF/Account/ACC/macros-cache.txt";
  {
    testing::ScopedFaults faults;
    // The backward pass restores the last record first: macros-cache.txt.
    faults->before(testing::Aim::rename_of(platform::Op::rename_at, std::string(kReplacementPrefix) + "*"), 1, [&] {
      for (const auto& entry : fs::directory_iterator(fs::path(macros).parent_path())) {
        if (entry.path().filename().string().starts_with(kReplacementPrefix)) {
          std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "the other program's";
        }
      }
    });
    EXPECT_EQ(recover(), fail("IMPORT_FAILED", "import.verifyFailed"));
  }
  EXPECT_EQ(read_file(macros), "the other program's");
  EXPECT_EQ(journal().status, journal_status::committing);
  auto pending = pending_operations(fixture.data);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 1u);
  // A rerun finds the file that is neither before nor after, and names it.
  EXPECT_EQ(recover(), std::unexpected(AppError("IMPORT_FAILED", "import.recoveryConflict")
                                           .with_context("WTF/Account/ACC/macros-cache.txt")));
}

TEST_F(RollbackTest, RemoveStagedFilesDeletesWhatIsLeftAndRefusesAFolder) {
  make_pending(0);
  fs::remove(folder + "/1.stage");
  ASSERT_TRUE(remove_staged_files(folder, 3));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"0.backup", "2.backup", "journal.json"}));
  testing::make_dirs(folder + "/1.stage");
  EXPECT_EQ(remove_staged_files(folder, 3), fail("IMPORT_FAILED", "import.unsafePath"));
}

TEST(RemoveStagedFilesTest, ManyCopiesAllGoAndAFailureKeepsTheFirst) {
  testing::TempDir dir;
  const std::string folder = dir / "op";
  testing::make_dirs(folder);
  constexpr std::size_t kCount = 1500;  // enough to be shared among threads
  auto stage_all = [&] {
    for (std::size_t n = 0; n < kCount; ++n) testing::write_file(folder + "/" + staged_copy_name(n), "s");
  };
  stage_all();
  testing::write_file(folder + "/0.backup", "b");
  ASSERT_TRUE(remove_staged_files(folder, kCount));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"0.backup"}));

  // A folder in the place of one copy: the answer is the refusal, and the first copy, which the
  // next listing of the area looks for, is still there.
  stage_all();
  fs::remove(folder + "/" + staged_copy_name(900));
  testing::make_dirs(folder + "/" + staged_copy_name(900));
  EXPECT_EQ(remove_staged_files(folder, kCount), fail("IMPORT_FAILED", "import.unsafePath"));
  EXPECT_TRUE(fs::exists(folder + "/" + staged_copy_name(0)));
  EXPECT_TRUE(fs::is_directory(folder + "/" + staged_copy_name(900)));
}

// --- recover_operation --------------------------------------------------------------------

class RecoverOperationTest : public RollbackTest {
 protected:
  std::string id() { return fs::path(folder).filename().string(); }
  std::vector<std::string> configured() { return {fixture.root}; }
};

TEST_F(RecoverOperationTest, APreparingOperationIsMarkedRolledBackWithoutTouchingGameFiles) {
  make_pending(0);
  Journal preparing = journal();
  preparing.status = std::string(journal_status::preparing);
  write_file(folder + "/journal.json", *journal_text(preparing));
  // Even a game file that no longer holds what the journal expected is left alone.
  write_file(fixture.root + "/WTF/Config.wtf", "changed by the player");
  const testing::Tree arranged = read_tree(fixture.root);
  ASSERT_TRUE(recover_operation(fixture.data, id(), configured(), probe,
                                []() -> Result<std::uint64_t> { return 1'700'000'000'000; }));
  EXPECT_EQ(read_tree(fixture.root), arranged);
  const Journal done = journal();
  EXPECT_EQ(done.status, journal_status::rolled_back);
  EXPECT_EQ(done.recovered_ms, 1'700'000'000'000u);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"0.backup", "2.backup", "journal.json"}));
}

TEST_F(RecoverOperationTest, ACommittingOperationIsRolledBackWithItsRecoveryTime) {
  make_pending(2);
  ASSERT_TRUE(recover_operation(fixture.data, id(), configured(), probe,
                                []() -> Result<std::uint64_t> { return 42; }));
  expect_tree(fixture.original);
  EXPECT_EQ(journal().recovered_ms, 42u);
  auto pending = pending_operations(fixture.data);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

TEST_F(RecoverOperationTest, RefusalsUnderTheLockChangeNothing) {
  make_pending(2);
  const std::string journal_before = read_file(folder + "/journal.json");
  {
    SCOPED_TRACE("the installation is no longer configured when the journal is read under the lock");
    EXPECT_EQ(recover_operation(fixture.data, id(), std::vector<std::string>{dir / "elsewhere"}, probe),
              fail("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation"));
  }
  {
    SCOPED_TRACE("another holder has the lock");
    auto held = acquire_operation_lock(fixture.operations_folder());
    ASSERT_TRUE(held);
    EXPECT_EQ(recover_operation(fixture.data, id(), configured(), probe), fail("IMPORT_FAILED", "import.busy"));
  }
  {
    SCOPED_TRACE("an id outside the rule");
    EXPECT_EQ(recover_operation(fixture.data, "../x", configured(), probe),
              fail("IMPORT_FAILED", "import.recoveryInvalid"));
  }
  {
    SCOPED_TRACE("a clock before 1970");
    EXPECT_EQ(recover_operation(fixture.data, id(), configured(), probe,
                                []() -> Result<std::uint64_t> { return fail("IMPORT_FAILED", "import.io"); }),
              fail("IMPORT_FAILED", "import.io"));
  }
  EXPECT_EQ(read_file(folder + "/journal.json"), journal_before);
  EXPECT_EQ(read_tree(fixture.root), before_recovery);
  ASSERT_TRUE(recover_operation(fixture.data, id(), configured(), probe));
  EXPECT_EQ(recover_operation(fixture.data, id(), configured(), probe),
            fail("IMPORT_FAILED", "import.recoveryInvalid"));
}

}  // namespace
}  // namespace varnwick

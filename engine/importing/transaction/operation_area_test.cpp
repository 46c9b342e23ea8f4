/*
 * Exercises the operation area on a real temporary directory, from creating folders and files
 * through locking to verifying and restoring backup copies. Injected faults stand in for OS errors
 * that are hard to provoke, and hooks record the order of system calls. The backup tests share a
 * fixture that builds a completed operation of three records, which each test then damages,
 * cancels or reads from. Pending operations and the restore's source are covered here too, because
 * they work on the same folders.
 */
#include "engine/importing/transaction/operation_area.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/archive/blake3_hash.h"
#include "engine/importing/transaction/backups/backup_source.h"
#include "engine/importing/transaction/journal_writer.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/expected_errors.h"

// POSIX leaves the declaration of this variable to the program; posix_spawn below needs it to pass
// on the environment.
extern char** environ;

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using platform::Op;
using testing::names_in;
using testing::read_file;
using testing::Aim;
using testing::ScopedFaults;
using testing::TempDirTest;
using testing::write_file;

using testing::kUnsafe;
// The bare form, as returned when the journal itself rules verification out. For a damaged copy
// the tests add the record's path as context.
const AppError kBackupInvalid("IMPORT_FAILED", "import.backupInvalid");

// Builds the expected form of an OS failure, with the errno in the context: ENOENT, which is 2 on
// Linux, gives "OS 2".
AppError os_error(int err) { return AppError("IMPORT_FAILED", "import.io").with_context("OS " + std::to_string(err)); }

// symlink_status does not follow a link, so the mode belongs to the entry itself and not to a
// target.
unsigned mode_of(const std::string& path) { return static_cast<unsigned>(fs::symlink_status(path).permissions()); }

// --- the area and its folders -------------------------------------------------------------

TEST_F(TempDirTest, OperationsDirIsCreatedPrivateAndFlushed) {
  // Declared before the hooks, whose callbacks refer to it, so that it is destroyed after them.
  std::vector<std::string> order;
  ScopedFaults hooks;
  hooks->skip_sleeps();
  hooks->before(Aim::call(Op::make_directory_at, "import-operations"), 1, [&] { order.push_back("mkdir import-operations"); })
      .before(Aim::call(Op::flush_directory), 1, [&] { order.push_back("flush"); });
  auto area = ensure_operations_dir(dir.path());
  ASSERT_TRUE(area) << area.error().diagnostic();
  EXPECT_EQ(*area, dir / "import-operations");
  EXPECT_EQ(mode_of(*area), 0700u);
  // The order matters as much as the two calls: a flush made before the mkdir would not cover the
  // new name.
  EXPECT_EQ(order, (std::vector<std::string>{"mkdir import-operations", "flush"}));
  // Already there: nothing is made again.
  ASSERT_TRUE(ensure_operations_dir(dir.path()));
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(TempDirTest, OperationsDirRefusesWhatIsNotAPlainFolder) {
  write_file(dir / "file-area/import-operations", "x");
  // The name exists, so no mkdir is tried and the final path check is what refuses the file.
  EXPECT_EQ(ensure_operations_dir(dir / "file-area").error(), kUnsafe);
  testing::make_dirs(dir / "elsewhere");
  testing::make_dirs(dir / "link-area");
  testing::make_symlink(dir / "elsewhere", dir / "link-area/import-operations");
  // The link leads to a real folder, and is refused all the same; following it would put backups
  // outside the data directory.
  EXPECT_EQ(ensure_operations_dir(dir / "link-area").error(), kUnsafe);
  // The data directory itself is missing here. It is not created on the way, and the error from
  // opening it comes back.
  EXPECT_EQ(ensure_operations_dir(dir / "missing").error(), os_error(ENOENT));
  testing::make_symlink(dir.path(), dir / "data-link");
  // Here the data directory is reached through a link, so the refusal comes before the area is
  // looked at.
  EXPECT_EQ(ensure_operations_dir(dir / "data-link").error(), kUnsafe);
  ScopedFaults hooks;
  hooks->skip_sleeps();
  // The cases above used subfolders, so the area is still missing directly under dir and the mkdir
  // that fails is really reached.
  hooks->fail_nth(Op::make_directory_at, 1, EACCES);
  EXPECT_EQ(ensure_operations_dir(dir.path()).error(), os_error(EACCES));
}

TEST_F(TempDirTest, OperationDirAcceptsOnlyOperationIds) {
  ASSERT_TRUE(ensure_operations_dir(dir.path()));
  // Lengths 80 and 81 lie on either side of kMaxOperationIdChars. The other refused ids are short
  // enough and fail on one character: a letter, a dot, a slash or a space.
  const struct {
    std::string id;
    bool accepted;
  } cases[] = {
      {"1700000000000-4242-0", true}, {"-", true},   {std::string(80, '7'), true},
      {"", false},                    {std::string(81, '7'), false}, {"1-2-x", false},
      {"../1-2-3", false},            {"1/2", false}, {"1 2", false},
  };
  for (const auto& c : cases) {
    auto folder = operation_dir(dir.path(), c.id);
    if (c.accepted) {
      // value_or turns an unexpected failure into a mismatch with an empty path, so the remaining
      // cases still run.
      EXPECT_EQ(folder.value_or(""), dir / ("import-operations/" + c.id));
    } else {
      EXPECT_EQ(folder.error(), AppError("IMPORT_FAILED", "import.recoveryInvalid")) << c.id;
    }
  }
  // "-" was accepted above, yet no folder appeared: operation_dir computes a path and creates
  // nothing.
  EXPECT_FALSE(fs::exists(dir / "import-operations/-"));
  // The id is valid, so the error can come only from the check of the missing area.
  EXPECT_EQ(operation_dir(dir / "missing", "1-2-3").error(), os_error(ENOENT));
}

TEST_F(TempDirTest, OperationFoldersAndFilesArePrivate) {
  auto area = ensure_operations_dir(dir.path());
  ASSERT_TRUE(area);
  // The area was made before the hooks were set, so its own mkdir and flush do not show up in this
  // list.
  std::vector<std::string> order;
  ScopedFaults hooks;
  hooks->skip_sleeps();
  hooks->before(Aim::call(Op::make_directory_at), 1, [&] { order.push_back("mkdir"); })
      .before(Aim::call(Op::flush_directory), 1, [&] { order.push_back("flush"); });
  auto folder = create_operation_folder(*area, "1-2-3");
  ASSERT_TRUE(folder);
  EXPECT_EQ(order, (std::vector<std::string>{"mkdir", "flush"}));
  EXPECT_EQ(mode_of(*folder), 0700u);
  // A repeated id is an error, whereas ensure_operations_dir accepts a folder that is already
  // there.
  EXPECT_EQ(create_operation_folder(*area, "1-2-3").error(), os_error(EEXIST));

  auto file = create_operation_file(*folder, backup_copy_name(0));
  ASSERT_TRUE(file);
  EXPECT_EQ(mode_of(*folder + "/0.backup"), 0600u);
  // Refusing the second creation is what keeps a stored original from being overwritten.
  EXPECT_EQ(create_operation_file(*folder, backup_copy_name(0)).error(), os_error(EEXIST));
  EXPECT_EQ(staged_copy_name(12), "12.stage");
}

TEST_F(TempDirTest, DataDirectoryAndRootMustNotContainOneAnother) {
  testing::make_dirs(dir / "games/wow/_retail_/WTF");
  testing::make_dirs(dir / "games/wow2");
  testing::make_dirs(dir / "data");
  // This gives the games folder a second spelling. A root may be written through it and is
  // resolved; a data directory may not, as the last check shows.
  testing::make_symlink(dir / "games", dir / "alias");
  const AppError inside("IMPORT_FAILED", "import.dataInsideGame");
  const struct {
    std::string data;
    std::string root;
    bool refused;
  } cases[] = {
      {dir / "data", dir / "games/wow/_retail_", false},
      {dir / "games/wow/_retail_/WTF", dir / "games/wow/_retail_", true},  // data inside the game
      {dir / "games", dir / "games/wow/_retail_", true},                   // the game inside the data
      {dir / "games/wow/_retail_", dir / "games/wow/_retail_", true},
      {dir / "games/wow2", dir / "games/wow", false},                      // a common prefix is no parent
      // Other spellings of the same place.
      {dir / "games/wow/_retail_/WTF", dir / "alias/wow/_retail_", true},
      {dir / "games/wow/_retail_/WTF", dir / "games/wow2/../wow/_retail_/", true},
  };
  for (const auto& c : cases) {
    auto result = ensure_data_outside_root(c.data, c.root);
    if (c.refused) {
      EXPECT_EQ(result.error(), inside) << c.data << " / " << c.root;
    } else {
      EXPECT_TRUE(result) << c.data << " / " << c.root;
    }
  }
  // The alias leads to "games", which is unrelated to "data", so a comparison alone would have let
  // this pass. The error shows that the path check comes first.
  EXPECT_EQ(ensure_data_outside_root(dir / "alias", dir / "data").error(), kUnsafe);
}

// --- the lock -----------------------------------------------------------------------------

TEST_F(TempDirTest, OperationLockIsExclusiveWhileHeld) {
  const std::string area = *ensure_operations_dir(dir.path());
  const AppError busy("IMPORT_FAILED", "import.busy");
  {
    // The enclosing block ends this hold, so the attempt after it shows that destroying the object
    // is enough to release the lock.
    auto first = acquire_operation_lock(area);
    ASSERT_TRUE(first) << first.error().diagnostic();
    EXPECT_EQ(mode_of(area + "/operation.lock"), 0600u);
    // Also within one process: the lock belongs to the open file.
    EXPECT_EQ(acquire_operation_lock(area).error(), busy);
  }
  EXPECT_TRUE(acquire_operation_lock(area));
  // The file is still empty after several attempts: holding the lock leaves no mark in it.
  EXPECT_EQ(read_file(area + "/operation.lock"), "");
  ScopedFaults hooks;
  hooks->skip_sleeps();
  // ENOLCK does not mean that someone else holds the lock, but it is reported as busy too.
  hooks->fail_nth(Op::lock, 1, ENOLCK);
  EXPECT_EQ(acquire_operation_lock(area).error(), busy);
}

TEST_F(TempDirTest, OperationLockIsNotInheritedByStartedPrograms) {
  const std::string area = *ensure_operations_dir(dir.path());
  pid_t child = -1;
  {
    auto lock = acquire_operation_lock(area);
    ASSERT_TRUE(lock);
    // Thirty seconds keep the child alive well past the second attempt; it is killed right after
    // that.
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    // No file actions or attributes are passed, so nothing but the descriptor's close-on-exec flag
    // keeps it out of the child.
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  // The program still runs; had it inherited the descriptor, it would hold the lock now.
  auto again = acquire_operation_lock(area);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The result was taken while the child was running and is judged once the child is killed and
  // reaped, so a failure leaves no process behind.
  EXPECT_TRUE(again);
}

TEST_F(TempDirTest, OperationLockThatIsNoPlainFileIsRefused) {
  const std::string area = *ensure_operations_dir(dir.path());
  testing::make_dirs(area + "/operation.lock");
  EXPECT_EQ(acquire_operation_lock(area).error(), kUnsafe);
  fs::remove(area + "/operation.lock");
  write_file(dir / "elsewhere", "");
  // The target is an ordinary empty file, which would do as a lock file, so the link itself is the
  // reason for the refusal.
  testing::make_symlink(dir / "elsewhere", area + "/operation.lock");
  EXPECT_EQ(acquire_operation_lock(area).error(), kUnsafe);
  fs::remove(area + "/operation.lock");
  // Opening a FIFO can block until its other end is opened. The look at the kind refuses it before
  // any open is tried.
  testing::make_fifo(area + "/operation.lock");
  EXPECT_EQ(acquire_operation_lock(area).error(), kUnsafe);
  fs::remove(area + "/operation.lock");
  ScopedFaults hooks;
  hooks->skip_sleeps();
  // The entry was removed just above, so the look finds nothing and the open is reached. EACCES
  // says nothing about the kind of file and stays an I/O error.
  hooks->fail_nth(Op::open_lock_at, 1, EACCES);
  EXPECT_EQ(acquire_operation_lock(area).error(), os_error(EACCES));
}

// --- pending operations that never started ------------------------------------------------

TEST_F(TempDirTest, FolderThatNeverGotAJournalIsNotPending) {
  const std::string area = *ensure_operations_dir(dir.path());
  // The two folders are what a stop leaves before a journal exists: an empty folder, and one with
  // just an unfinished temporary file.
  testing::make_dirs(area + "/1-1-0");                       // stopped right after mkdir
  write_file(area + "/1-1-1/.tmpAb12Z9", "{\"version\":1,");  // stopped inside the first write
  {
    // While another holder has the lock such a folder may be a transaction that is starting:
    // it stays.
    auto other = acquire_operation_lock(area);
    ASSERT_TRUE(other);
    auto pending = list_pending_operations(area);
    ASSERT_TRUE(pending) << pending.error().diagnostic();
    EXPECT_TRUE(pending->empty());
    // The listing reports nothing pending, yet both folders must still be there, because the
    // holder of the lock might be about to write into them.
    EXPECT_EQ(names_in(area), (std::vector<std::string>{"1-1-0", "1-1-1", "operation.lock"}));
  }

  // Anything else in such a folder is damage, and damage is never taken for nothing pending.
  for (const char* stray : {"0.backup", ".tmpAb12Z", ".tmpAb12Z9x", ".varnimport-Ab12Z9"}) {
    // The name tolerated above has six characters after ".tmp". Here one name has five, one has
    // seven, one has six behind another prefix, and one is a backup without a journal.
    write_file(area + "/1-1-2/" + stray, "x");
    EXPECT_FALSE(list_pending_operations(area)) << stray;
    // Removing the folder lets the next name be judged alone; otherwise the first stray would
    // cause every later failure.
    fs::remove_all(area + "/1-1-2");
  }
}

// --- backup copies ------------------------------------------------------------------------

class BackupCopiesTest : public TempDirTest {
 protected:
  BackupCopiesTest() {
    folder = *create_operation_folder(*ensure_operations_dir(dir.path()), "1-2-3");
    journal.id = "1-2-3";
    journal.created_ms = 1;
    // This path need not exist: verification reads the operation folder and never looks at the
    // root.
    journal.root = "/games/wow";
    journal.archive_hash = std::string(64, 'a');
    journal.status = std::string(journal_status::complete);
    // Record 1 has no original, so no "1.backup" is written below. Copies are named by record
    // index, which makes the third record's copy "2.backup" and leaves a gap in the numbers.
    journal.records = {
        Record{"WTF/Config.wtf", blake3_hex(kConfig), blake3_hex("new"), 3, kConfig.size()},
        Record{"WTF/New.wtf", std::nullopt, blake3_hex("n"), 1, std::nullopt},
        Record{"WTF/Macros.txt", blake3_hex(kMacros), blake3_hex("m"), 1, kMacros.size()},
    };
    write_file(folder + "/0.backup", kConfig);
    write_file(folder + "/2.backup", kMacros);
  }

  Result<void> verify() {
    // Several tests call verify repeatedly, so reports from an earlier run must not count towards
    // the next.
    steps.clear();
    return verify_backup_copies(folder, journal, cancel, [this](std::string_view stage, std::uint64_t done,
                                                               std::uint64_t total, bool cancellable) {
      EXPECT_EQ(stage, "copies.verifying");
      EXPECT_TRUE(cancellable);
      steps.emplace_back(done, total);
    });
  }

  // Both contents are 8 bytes long, so taking one for the other is caught by the digest and not by
  // the size.
  static inline const std::string kConfig = "SET a 1\n";
  static inline const std::string kMacros = "MACRO 1\n";
  std::string folder;
  Journal journal;
  CancelFlag cancel;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
};

TEST_F(BackupCopiesTest, EveryCopyIsCheckedAndEveryRecordReported) {
  ASSERT_TRUE(verify());
  // The record without a copy counts as well, so the reports reach the total of 3 although two
  // files are hashed.
  EXPECT_EQ(steps, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(BackupCopiesTest, OperationWithoutUsableCopiesIsRefusedWithoutContext) {
  const struct {
    const char* what;
    std::function<void(Journal&)> change;
  } cases[] = {
      {"rolled back", [](Journal& j) { j.status = "rolled_back"; }},
      {"still committing", [](Journal& j) { j.status = "committing"; }},
      {"copies deleted", [](Journal& j) { j.backup_deleted = true; }},
      {"no records", [](Journal& j) { j.records.clear(); }},
  };
  // Each change stays in the fixture's journal, so every case starts again from this copy.
  const Journal original = journal;
  for (const auto& c : cases) {
    journal = original;
    c.change(journal);
    EXPECT_EQ(verify().error(), kBackupInvalid) << c.what;
    // The refusal comes before the first record is visited, hence no progress at all.
    EXPECT_TRUE(steps.empty()) << c.what;
  }
}

TEST_F(BackupCopiesTest, RecordsWithoutOriginalsNeedNoFile) {
  for (Record& record : journal.records) {
    record.before.reset();
    record.original_size.reset();
  }
  // With the files gone, any attempt to read a copy would fail the verification.
  fs::remove(folder + "/0.backup");
  fs::remove(folder + "/2.backup");
  ScopedFaults hooks;
  hooks->skip_sleeps();
  ASSERT_TRUE(verify());
  EXPECT_EQ(steps.size(), 3u);
  // Success alone would not show that the disk was left alone; the call counts do.
  EXPECT_EQ(hooks->calls(Op::open_read) + hooks->calls(Op::lstat), 0);
}

TEST_F(BackupCopiesTest, DamagedCopyNamesItsRecord) {
  const struct {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"one byte longer", [&] { write_file(folder + "/2.backup", kMacros + "!"); }},
      {"other bytes", [&] { write_file(folder + "/2.backup", "MACRO 2\n"); }},
      {"missing", [&] { fs::remove(folder + "/2.backup"); }},
      {"a folder", [&] { fs::remove(folder + "/2.backup"); testing::make_dirs(folder + "/2.backup"); }},
  };
  // The longer copy has 9 bytes instead of 8, while "MACRO 2" with its newline keeps the size and
  // differs in digest. Missing and unreadable copies must give the same error as these.
  for (const auto& c : cases) {
    c.damage();
    EXPECT_EQ(verify().error(), kBackupInvalid.with_context("WTF/Macros.txt")) << c.what;
    // Records 0 and 1 finish and report; record 2 returns its error before reaching the report.
    EXPECT_EQ(steps.size(), 2u) << c.what;
    // remove_all is needed because the last case leaves a folder under this name.
    fs::remove_all(folder + "/2.backup");
    write_file(folder + "/2.backup", kMacros);
  }
}

TEST_F(BackupCopiesTest, CancelStopsBetweenRecords) {
  // The flag is set before the run, so the test at the start of a record stops it and nothing is
  // hashed or reported.
  cancel.cancel();
  EXPECT_EQ(verify().error(), AppError("CANCELLED", "export.cancelled"));
  EXPECT_TRUE(steps.empty());
}

// --- the restore's source -----------------------------------------------------------------

TEST_F(BackupCopiesTest, RestoreCopiesABackupOnlyWhenItStillMatches) {
  RestoreSource source;
  source.operation_folder = folder;
  // The first number is the record whose copy is wanted, while write_backup_copy is given the
  // position in this list: position 0 takes "2.backup".
  source.entries = {
      RestoreSourceEntry{2, blake3_hex(kMacros), kMacros.size()},
      RestoreSourceEntry{1, std::nullopt, 0},  // removed by the restore: nothing to copy
      RestoreSourceEntry{0, blake3_hex(kMacros), kMacros.size()},
  };
  const auto staged = [&](std::size_t n) -> std::pair<Result<void>, std::string> {
    const std::string path = dir / ("stage-" + std::to_string(n));
    // Starting each time from an empty file makes the content read back the work of this call
    // alone.
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    auto result = write_backup_copy(source, n, fd);
    ::close(fd);
    return {result, read_file(path)};
  };
  auto [copied, content] = staged(0);
  EXPECT_TRUE(copied);
  EXPECT_EQ(content, kMacros);
  // An entry without an expected digest has no content to copy, so asking for it is an error and
  // not an empty file.
  EXPECT_EQ(staged(1).first.error(), AppError("IMPORT_FAILED", "import.changed"));
  // Entry 2 names the copy of record 0, which holds other bytes than the plan expects.
  EXPECT_EQ(staged(2).first.error(), AppError("IMPORT_FAILED", "import.changed"));
  // The list holds three entries, so 3 is the first position past its end; it is answered with an
  // error.
  EXPECT_EQ(staged(3).first.error(), AppError("IMPORT_FAILED", "import.changed"));
  source.cancel.cancel();
  // Entry 0 was copied successfully above, so the cancel flag is the one thing that can make it
  // fail now.
  EXPECT_EQ(staged(0).first.error(), AppError("CANCELLED", "export.cancelled"));
}

}  // namespace
}  // namespace varnwick

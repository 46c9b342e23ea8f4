/*
 * Checks how journals become summaries, how summaries and export records become history lines, and
 * how both are read back from a data directory. The first tests work in memory: they build
 * journals and summaries by hand and pass them to summarize_backup, backup_files and
 * history_entries. The later ones write journals, stray items and links into a temporary directory
 * and then read it through read_backup_summaries, read_operation_history or read_backup_detail.
 * Those tests mostly fix the border between an item that is merely counted as unreadable and an
 * error that ends the whole read. Injected faults provide the system errors that files alone would
 * not give.
 */
#include "engine/importing/transaction/backups/backup_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/importing/pending_operations.h"
#include "tests/support/backup_fixture.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transaction_fixture.h"
#include "tests/support/expected_errors.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using platform::Op;
using testing::backup_journal;
using testing::BackupFixtureFile;
using testing::make_dirs;
using testing::make_symlink;
using testing::sample_backup_files;
using testing::ScopedFaults;
using testing::TempDir;
using testing::TempDirTest;
using testing::write_backup;
using testing::write_file;

using testing::kUnsafe;
using testing::kRecoveryInvalid;

// A summary as the history sees it, built by hand.
BackupSummary summary(std::string id, std::uint64_t created_ms, std::string status, std::uint64_t files,
                      std::uint64_t originals) {
  // The kind, both deletion flags and recovered_ms keep their defaults, so the result is an
  // import, neither deleted nor recovered, until a test changes it.
  BackupSummary s;
  s.id = std::move(id);
  s.root = "/games/wow/_retail_";
  s.created_ms = created_ms;
  s.status = std::move(status);
  s.file_count = files;
  s.original_count = originals;
  return s;
}

// "id kind createdMs files status backupId" per entry.
std::vector<std::string> lines(const std::vector<HistoryEntry>& entries) {
  // An entry without a backup id ends in "-". The path is not part of the line, so a test that
  // cares about paths has to compare them separately.
  std::vector<std::string> out;
  for (const HistoryEntry& e : entries) {
    out.push_back(e.id + " " + std::string(e.kind) + " " + std::to_string(e.created_ms) + " " +
                  std::to_string(e.files) + " " + e.status + " " + e.backup_id.value_or("-"));
  }
  return out;
}

// --- summaries --------------------------------------------------------------------------------

TEST(SummarizeBackup, CountsRecordsAndOriginalsAndDerivesTheDeletionState) {
  // The two journal flags give three states: neither set is available, the first alone is pending,
  // both together are deleted and no longer pending. A summary therefore never shows both states
  // at once in these cases.
  const struct {
    const char* what;
    bool deleted_flag;
    bool purged_flag;
    bool deleted;
    bool pending;
  } cases[] = {
      {"available", false, false, false, false},
      {"deletion begun", true, false, false, true},
      {"deleted", true, true, true, false},
  };
  for (const auto& c : cases) {
    // The journal is a restore because import is the default kind: a summary that forgot to copy
    // the kind would otherwise pass.
    Journal journal = backup_journal("7-1-0", 42, "complete", sample_backup_files(), JournalKind::restore);
    journal.backup_deleted = c.deleted_flag;
    journal.backup_purged = c.purged_flag;
    BackupSummary got = summarize_backup(journal);
    EXPECT_EQ(got.deleted, c.deleted) << c.what;
    EXPECT_EQ(got.deletion_pending, c.pending) << c.what;
    // The sample has three records and one of them has no original, hence 3 files but 2 originals.
    // The counts stay the same in all three states, so deleting a backup does not change what its
    // summary says it held.
    EXPECT_EQ(got.file_count, 3u) << c.what;
    EXPECT_EQ(got.original_count, 2u) << c.what;
    EXPECT_EQ(got.kind, JournalKind::restore) << c.what;
    EXPECT_EQ(got.id, "7-1-0");
    EXPECT_EQ(got.created_ms, 42u);
    EXPECT_EQ(got.root, "/games/wow/_retail_");
    EXPECT_EQ(got.recovered_ms, std::nullopt);
  }
}

TEST(BackupFiles, CreatedFilesHaveNoHashOrSizeAndReplacedOnesTheirOriginals) {
  // The same files feed the journal and the expectations, so hashes and sizes are compared with
  // the original bytes and not with fixed numbers.
  const auto files = sample_backup_files();
  const std::vector<BackupFile> got = backup_files(backup_journal("7-1-0", 1, "complete", files));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (BackupFile{files[0].path, testing::digest_of(*files[0].original), files[0].original->size()}));
  // A file the operation created has no values at all, which keeps it apart from an original that
  // existed but was empty and would have size 0.
  EXPECT_EQ(got[1], (BackupFile{files[1].path, std::nullopt, std::nullopt}));
  EXPECT_EQ(got[2].size, files[2].original->size());
}

// --- the entry table ---------------------------------------------------------------------------

TEST(HistoryEntries, OneJournalGivesItsEntriesByTheRules) {
  // Takes the summary by value, changes that copy and returns it, so that a table row can adjust
  // one field within a single expression.
  auto with = [](BackupSummary s, const std::function<void(BackupSummary&)>& change) {
    change(s);
    return s;
  };
  // The wanted lines are in sorted order. At equal times the id decides, descending: "recovery-"
  // comes before "copy-", and "copy-" before "5-1-0", because 'r' > 'c' > '5'. With a recovery at
  // 900 the time alone puts it first; at 100 the id does. The journal line carries the file count
  // and the copy line the original count, 5 and 3 in the first row. A deletion changes the status
  // of the copy line alone.
  const struct {
    const char* what;
    BackupSummary summary;
    std::vector<std::string> want;
  } cases[] = {
      {"complete import with 3 originals of 5",
       summary("5-1-0", 100, "complete", 5, 3),
       {"copy-5-1-0 backup 100 3 complete 5-1-0", "5-1-0 import 100 5 complete 5-1-0"}},
      {"complete import of new files only",
       summary("5-1-0", 100, "complete", 2, 0),
       {"copy-5-1-0 backup 100 0 complete 5-1-0", "5-1-0 import 100 2 complete 5-1-0"}},
      {"rolled back without originals", summary("5-1-0", 100, "rolled_back", 2, 0),
       {"5-1-0 import 100 2 rolled_back 5-1-0"}},
      {"rolled back with originals",
       summary("5-1-0", 100, "rolled_back", 2, 1),
       {"copy-5-1-0 backup 100 1 rolled_back 5-1-0", "5-1-0 import 100 2 rolled_back 5-1-0"}},
      {"pending with originals",
       summary("5-1-0", 100, "committing", 2, 1),
       {"copy-5-1-0 backup 100 1 committing 5-1-0", "5-1-0 import 100 2 committing 5-1-0"}},
      {"preparing without originals", summary("5-1-0", 100, "preparing", 2, 0),
       {"5-1-0 import 100 2 preparing 5-1-0"}},
      {"recovered later",
       with(summary("5-1-0", 100, "rolled_back", 4, 2), [](BackupSummary& s) { s.recovered_ms = 900; }),
       {"recovery-5-1-0 restore 900 4 complete 5-1-0", "copy-5-1-0 backup 100 2 rolled_back 5-1-0",
        "5-1-0 import 100 4 rolled_back 5-1-0"}},
      {"recovered at the same moment",
       with(summary("5-1-0", 100, "rolled_back", 4, 2), [](BackupSummary& s) { s.recovered_ms = 100; }),
       {"recovery-5-1-0 restore 100 4 complete 5-1-0", "copy-5-1-0 backup 100 2 rolled_back 5-1-0",
        "5-1-0 import 100 4 rolled_back 5-1-0"}},
      {"a restore", with(summary("5-1-0", 100, "complete", 1, 1), [](BackupSummary& s) { s.kind = JournalKind::restore; }),
       {"copy-5-1-0 backup 100 1 complete 5-1-0", "5-1-0 restore 100 1 complete 5-1-0"}},
      {"deletion pending",
       with(summary("5-1-0", 100, "complete", 2, 2), [](BackupSummary& s) { s.deletion_pending = true; }),
       {"copy-5-1-0 backup 100 2 deleting 5-1-0", "5-1-0 import 100 2 complete 5-1-0"}},
      {"deleted", with(summary("5-1-0", 100, "rolled_back", 2, 2), [](BackupSummary& s) { s.deleted = true; }),
       {"copy-5-1-0 backup 100 2 deleted 5-1-0", "5-1-0 import 100 2 rolled_back 5-1-0"}},
  };
  for (const auto& c : cases) {
    // Each row passes one summary and no exports, so the requirement that summaries arrive sorted
    // is met without further work. ElementsAreArray compares the order as well as the lines.
    EXPECT_THAT(lines(history_entries({}, {c.summary})), ::testing::ElementsAreArray(c.want)) << c.what;
  }
}

TEST(HistoryEntries, ExportsAreCompleteWithoutBackupAndEveryEntryKeepsItsPath) {
  // Of the two last numbers, 7 is the file count that must appear in the history line. The time
  // 200 puts the export ahead of the journal's two lines at 100.
  ExportHistoryEntry exported{"00000000000000000200-0000000001-00000000000000000000.json",
                              ExportRecord{"/out/mine.varnwick", 200, ExportMode::full, std::string(64, 'b'), 10, 7}};
  auto entries = history_entries({exported}, {summary("5-1-0", 100, "complete", 1, 1)});
  EXPECT_THAT(lines(entries),
              ::testing::ElementsAre("00000000000000000200-0000000001-00000000000000000000.json export 200 7 complete -",
                                     "copy-5-1-0 backup 100 1 complete 5-1-0", "5-1-0 import 100 1 complete 5-1-0"));
  // The export shows its archive, while both lines made from the journal show the installation
  // root.
  EXPECT_EQ(entries[0].path, "/out/mine.varnwick");
  EXPECT_EQ(entries[1].path, "/games/wow/_retail_");
  EXPECT_EQ(entries[2].path, "/games/wow/_retail_");
}

TEST(HistoryEntries, NewestFirstThenIdDescendingByteByByte) {
  // The name becomes the entry's id, so these exports can carry ids chosen just for the
  // comparison.
  auto exported = [](std::string name, std::uint64_t ms) {
    return ExportHistoryEntry{std::move(name), ExportRecord{"/out/a.varnwick", ms, ExportMode::full, "", 1, 1}};
  };
  // Equal times: "zz" < "zz~" (a prefix is the smaller) and "z" < "\xC3\xA9" (bytes unsigned).
  const std::vector<ExportHistoryEntry> exports = {exported("zz", 50), exported("zz~", 50), exported("z", 60),
                                                   exported("\xC3\xA9", 60), exported("old", 1)};
  // Summaries have to be passed newest first, so the one at 60 precedes the one at 50. Being
  // rolled back without originals, each gives a single line, which keeps "copy-" ids out of the
  // comparison.
  const std::vector<BackupSummary> summaries = {summary("9-1-0", 60, "rolled_back", 1, 0),
                                                summary("10-1-0", 50, "rolled_back", 1, 0)};
  std::vector<std::string> ids;
  for (const HistoryEntry& e : history_entries(exports, summaries)) ids.push_back(e.id);
  // At 60 the first bytes decide: 0xC3, then 'z' (0x7A), then '9' (0x39). Compared as signed
  // characters, 0xC3 would be negative and come last. At 50 the longer "zz~" precedes its prefix
  // "zz", and "10-1-0" follows. "old" is last by its time, although its id is greater than
  // "10-1-0".
  EXPECT_THAT(ids, ::testing::ElementsAre("\xC3\xA9", "z", "9-1-0", "zz~", "zz", "10-1-0", "old"));
}

// --- reading the operation area ----------------------------------------------------------------

class BackupSummariesTest : public TempDirTest {
 protected:
  std::string area() const { return dir / "import-operations"; }
  // Gives the same sample files to the journal and to write_backup, so the records and what is
  // written beside them describe the same files.
  void add(const std::string& id, std::uint64_t created_ms, std::string_view status = "complete") {
    write_backup(dir.path(), backup_journal(id, created_ms, status, sample_backup_files()), sample_backup_files());
  }
  // Keeps the order of the summaries, which the tests below compare.
  std::vector<std::string> ids(const BackupSummaries& got) {
    std::vector<std::string> out;
    for (const BackupSummary& s : got.summaries) out.push_back(s.id);
    return out;
  }
};

TEST_F(BackupSummariesTest, NoAreaIsNothingAndNothingCounted) {
  auto got = read_backup_summaries(dir.path());
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_TRUE(got->summaries.empty());
  EXPECT_EQ(got->unreadable, 0u);
  // Reading must not create the area as a side effect.
  EXPECT_FALSE(fs::exists(area()));
}

TEST_F(BackupSummariesTest, NewestFirstAndEqualTimesInListingOrder) {
  add("1-1-0", 100);
  add("1-1-1", 300);
  add("1-1-2", 200);
  add("1-1-3", 200);
  auto got = read_backup_summaries(dir.path());
  ASSERT_TRUE(got) << got.error().diagnostic();
  // The order of a directory listing is up to the file system, so the test cannot write it down.
  // It lists the unchanged area again and takes the order of the two folders that share time 200
  // from there.
  std::vector<std::string> equal_in_listing;
  auto listed = list_operation_entries(area());
  ASSERT_TRUE(listed);
  for (const std::string& name : *listed) {
    if (name == "1-1-2" || name == "1-1-3") equal_in_listing.push_back(name);
  }
  // The times run 300, 200, 200, 100, and only the middle pair depends on the listing.
  EXPECT_THAT(ids(*got), ::testing::ElementsAre("1-1-1", equal_in_listing[0], equal_in_listing[1], "1-1-0"));
  EXPECT_EQ(got->unreadable, 0u);
}

TEST_F(BackupSummariesTest, ItemsThatAreNoJournalAreCountedAndTheRestListed) {
  // The rows with 0 are passed over silently: the lock, an empty folder, and a folder holding just
  // a temporary whose name is ".tmp" and six more characters. With five characters the same folder
  // counts as unreadable, as does one that holds a backup copy but no journal.
  const struct {
    const char* what;
    std::function<void(const TempDir&)> make;
    std::uint64_t unreadable;
  } cases[] = {
      {"operation.lock", [](const TempDir& t) { write_file(t / "import-operations/operation.lock", ""); }, 0},
      {"a folder that never started",
       [](const TempDir& t) { write_file(t / "import-operations/2-1-0/.tmpAb3xY9", "{\"vers"); }, 0},
      {"an empty folder that never started", [](const TempDir& t) { make_dirs(t / "import-operations/2-1-0"); }, 0},
      {"a stray file", [](const TempDir& t) { write_file(t / "import-operations/notes.txt", "x"); }, 1},
      {"a folder with copies but no journal",
       [](const TempDir& t) { write_file(t / "import-operations/2-1-0/0.backup", "x"); }, 1},
      {"a temporary of the wrong length",
       [](const TempDir& t) { write_file(t / "import-operations/2-1-0/.tmpAb3xY", "x"); }, 1},
      {"a damaged journal", [](const TempDir& t) { write_file(t / "import-operations/2-1-0/journal.json", "{"); }, 1},
      {"a journal that is a link",
       [](const TempDir& t) {
         // The link leads to a well-formed journal with the matching id, so being a link is the
         // one reason left for not reading it.
         write_backup(t / "elsewhere", backup_journal("2-1-0", 5, "complete", {}), {});
         make_dirs(t / "import-operations/2-1-0");
         make_symlink(t / "elsewhere/import-operations/2-1-0/journal.json", t / "import-operations/2-1-0/journal.json");
       },
       1},
      {"a folder named journal.json", [](const TempDir& t) { make_dirs(t / "import-operations/2-1-0/journal.json"); },
       1},
      {"an operation folder that is a link",
       [](const TempDir& t) {
         // Here too the target is a complete operation folder, and the link in place of the folder
         // is what makes it count.
         write_backup(t / "elsewhere", backup_journal("2-1-0", 5, "complete", {}), {});
         make_symlink(t / "elsewhere/import-operations/2-1-0", t / "import-operations/2-1-0");
       },
       1},
      {"a journal of another folder",
       [](const TempDir& t) {
         // The journal still says 2-1-0 while its folder is now 2-1-1. A journal is accepted only
         // under the folder name that matches its id.
         write_backup(t.path(), backup_journal("2-1-0", 5, "complete", {}), {});
         fs::rename(t / "import-operations/2-1-0", t / "import-operations/2-1-1");
       },
       1},
      {"two of them",
       [](const TempDir& t) {
         write_file(t / "import-operations/a", "");
         write_file(t / "import-operations/b", "");
       },
       2},
  };
  for (const auto& c : cases) {
    // A fresh directory for each row keeps the items of one row out of the next row's count.
    TempDir t;
    write_backup(t.path(), backup_journal("1-1-0", 100, "complete", sample_backup_files()), sample_backup_files());
    c.make(t);
    auto got = read_backup_summaries(t.path());
    ASSERT_TRUE(got) << c.what << ": " << got.error().diagnostic();
    // The good journal must still be listed beside the odd item: one bad item does not hide the
    // others.
    EXPECT_THAT(ids(*got), ::testing::ElementsAre("1-1-0")) << c.what;
    EXPECT_EQ(got->unreadable, c.unreadable) << c.what;
  }
}

TEST_F(BackupSummariesTest, AJournalThatCannotBeOpenedIsCounted) {
  add("1-1-0", 100);
  add("1-1-1", 200);
  ScopedFaults faults;
  // The pattern limits the fault to the journal of 1-1-1, so the other journal opens normally. A
  // failure on a single journal is counted, unlike the failures on the area itself in the next
  // test.
  faults->fail_nth(testing::Aim::call(Op::open_read, "*/1-1-1/journal.json"), 1, EACCES);
  auto got = read_backup_summaries(dir.path());
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_THAT(ids(*got), ::testing::ElementsAre("1-1-0"));
  EXPECT_EQ(got->unreadable, 1u);
}

TEST_F(BackupSummariesTest, AnAreaThatCannotBeReadFailsAsAWhole) {
  add("1-1-0", 100);
  // The calls cover the steps of reading the area: its attributes, opening the listing and
  // fetching an item. EACCES and EIO keep their number as context, "OS 13" and "OS 5", while
  // ENOSPC becomes a message of its own without context.
  const struct {
    Op op;
    int err;
    AppError error;
  } cases[] = {
      {Op::lstat, EACCES, AppError("IMPORT_FAILED", "import.io").with_context("OS 13")},
      {Op::list_open, EIO, AppError("IMPORT_FAILED", "import.io").with_context("OS 5")},
      {Op::list_next, EIO, AppError("IMPORT_FAILED", "import.io").with_context("OS 5")},
      {Op::list_open, ENOSPC, AppError("IMPORT_FAILED", "import.noSpace")},
  };
  for (const auto& c : cases) {
    // Created inside the loop, so each fault is gone before the next row installs its own.
    ScopedFaults faults;
    faults->fail_nth(c.op, 1, c.err);
    auto got = read_backup_summaries(dir.path());
    ASSERT_FALSE(got) << platform::op_name(c.op);
    EXPECT_EQ(got.error(), c.error) << platform::op_name(c.op);
  }
}

TEST_F(BackupSummariesTest, AnAreaThatIsNoPlainFolderIsUnsafe) {
  // In the last row the area itself is a plain folder and only its parent is a link, which shows
  // that the folders above the area are checked too.
  const struct {
    const char* what;
    std::function<void(const TempDir&)> make;
  } cases[] = {
      {"a file", [](const TempDir& t) { write_file(t / "data/import-operations", ""); }},
      {"a link",
       [](const TempDir& t) {
         make_dirs(t / "elsewhere");
         make_dirs(t / "data");
         make_symlink(t / "elsewhere", t / "data/import-operations");
       }},
      {"under a link",
       [](const TempDir& t) {
         make_dirs(t / "real/import-operations");
         make_symlink(t / "real", t / "data");
       }},
  };
  for (const auto& c : cases) {
    TempDir t;
    c.make(t);
    // The data directory is a subfolder of the temporary one, so that a row can make it a link.
    auto got = read_backup_summaries(t / "data");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), kUnsafe) << c.what;
  }
}

// Cheap items: empty files, each of which counts as unreadable.
void fill_area(const std::string& area, std::size_t items) {
  // The files are named 0, 1, 2 and so on, so they cannot collide with "operation.lock" or
  // "one-more", which the test adds afterwards.
  make_dirs(area);
  for (std::size_t i = 0; i < items; ++i) {
    const std::string path = area + "/" + std::to_string(i);
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

TEST_F(BackupSummariesTest, AtMost100000ItemsOperationLockIncluded) {
  // The lock takes a place within the limit but is not counted as unreadable. With 99999 files and
  // the lock the area holds exactly 100000 items, which is still accepted, and 99999 of them are
  // reported.
  fill_area(area(), kOperationsMaxEntries - 1);
  write_file(area() + "/operation.lock", "");
  auto got = read_backup_summaries(dir.path());
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_EQ(got->unreadable, kOperationsMaxEntries - 1);

  // Item 100001 turns the whole read into an error; no partial list is returned.
  write_file(area() + "/one-more", "");
  got = read_backup_summaries(dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError("IMPORT_FAILED", "import.limit"));
}

// --- the whole history and one backup ----------------------------------------------------------

TEST_F(TempDirTest, HistoryOfAnEmptyDataDirectoryIsEmpty) {
  // Neither the operation area nor the export history exists yet, and neither absence counts as
  // unreadable.
  auto history = read_operation_history(dir.path());
  ASSERT_TRUE(history) << history.error().diagnostic();
  EXPECT_TRUE(history->entries.empty());
  EXPECT_TRUE(history->backups.empty());
  EXPECT_EQ(history->unreadable, 0u);
}

TEST_F(TempDirTest, HistoryJoinsExportsAndJournalsAndCountsWhatItCouldNotRead) {
  // The export's time, 150, is later than the journal's 100, so it must come first in the joined
  // list.
  auto recorded = write_export_record(
      dir.path(), WrittenArchive{.path = "/out/a.varnwick", .manifest_hash = std::string(64, 'a'), .original_bytes = 1,
                                 .archive_bytes = 2, .file_count = 4, .created_ms = 150},
      ExportMode::full);
  ASSERT_TRUE(recorded);
  write_file(dir / "export-history/broken.json", "{");
  write_backup(dir.path(), backup_journal("1-1-0", 100, "complete", sample_backup_files()), sample_backup_files());
  write_file(dir / "import-operations/stray", "");

  auto history = read_operation_history(dir.path());
  ASSERT_TRUE(history) << history.error().diagnostic();
  // One line for the export and two for the completed import, its copies and the import itself.
  // The broken export record and the stray item add no line; they make up the 2 in the unreadable
  // count.
  ASSERT_EQ(history->entries.size(), 3u);
  EXPECT_EQ(history->entries[0].kind, history_kind::export_archive);
  EXPECT_EQ(history->entries[0].path, "/out/a.varnwick");
  EXPECT_EQ(history->entries[0].files, 4u);
  EXPECT_EQ(history->entries[1].id, "copy-1-1-0");
  EXPECT_EQ(history->entries[2].id, "1-1-0");
  ASSERT_EQ(history->backups.size(), 1u);
  EXPECT_EQ(history->backups[0].original_count, 2u);
  EXPECT_EQ(history->unreadable, 2u);

  // An export history that cannot be read at all is one more unreadable item; the journals stay.
  fs::remove_all(dir / "export-history");
  // A file in place of the folder makes the export history unreadable as a whole. The count is 2
  // again, but for other reasons: the broken record is gone, and the stray item is joined by the
  // history itself.
  write_file(dir / "export-history", "not a folder");
  history = read_operation_history(dir.path());
  ASSERT_TRUE(history) << history.error().diagnostic();
  EXPECT_EQ(history->entries.size(), 2u);
  EXPECT_EQ(history->unreadable, 2u);
}

TEST_F(TempDirTest, HistoryFailsWhenTheAreaDoes) {
  // The area gets no such leniency: its error ends the whole history.
  write_file(dir / "import-operations", "");
  auto history = read_operation_history(dir.path());
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error(), kUnsafe);
}

TEST_F(TempDirTest, DetailOfOneBackup) {
  const auto files = sample_backup_files();
  write_backup(dir.path(), backup_journal("1-1-0", 100, "complete", files), files);
  auto detail = read_backup_detail(dir.path(), "1-1-0");
  ASSERT_TRUE(detail) << detail.error().diagnostic();
  // The expected values come from the in-memory journal through the functions tested above, so
  // this compares what was written to disk and read back.
  EXPECT_EQ(detail->summary, summarize_backup(backup_journal("1-1-0", 100, "complete", files)));
  EXPECT_EQ(detail->files, backup_files(backup_journal("1-1-0", 100, "complete", files)));

  // The rows share one directory and run in order, so each uses an id of its own. The good backup
  // 1-1-0 stays in place as the target of both links. Asking for one id is stricter than listing:
  // a folder without a journal is an error here, although the listing passes over an empty one.
  const struct {
    const char* what;
    std::string id;
    std::function<void()> make;
    AppError error;
  } cases[] = {
      {"a malformed id", "../1-1-0", [] {}, kRecoveryInvalid},
      {"an id too long", std::string(81, '1'), [] {}, kRecoveryInvalid},
      {"no such folder", "1-1-9", [] {}, AppError("IMPORT_FAILED", "import.io").with_context("OS 2")},
      {"no journal", "1-1-8", [&] { make_dirs(dir / "import-operations/1-1-8"); },
       AppError("IMPORT_FAILED", "import.io").with_context("OS 2")},
      {"a folder named journal.json", "1-1-7", [&] { make_dirs(dir / "import-operations/1-1-7/journal.json"); },
       kRecoveryInvalid},
      {"a journal that is a link", "1-1-6",
       [&] {
         make_dirs(dir / "import-operations/1-1-6");
         // The linked journal is readable, but it is refused as an invalid recovery; a linked
         // operation folder, in the next row, is refused as an unsafe path instead.
         make_symlink(dir / "import-operations/1-1-0/journal.json", dir / "import-operations/1-1-6/journal.json");
       },
       kRecoveryInvalid},
      {"an operation folder that is a link", "1-1-5",
       [&] { make_symlink(dir / "import-operations/1-1-0", dir / "import-operations/1-1-5"); }, kUnsafe},
  };
  for (const auto& c : cases) {
    c.make();
    auto got = read_backup_detail(dir.path(), c.id);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace varnwick

/*
 * Builds operation areas in temporary directories, with real folders, links and JSON journals,
 * then lists them and compares the answer with what is left on disk. The first group of tests
 * covers which operations count as pending and which states of the area must give an error instead
 * of an empty list. The second covers the removal of leftovers, which depends on the operation
 * lock, and the memory of journals already loaded. Injected faults make a chosen system call fail,
 * and their call counters show how much was listed or read. Journal facts are remembered for the
 * whole run, so where a test counts calls, it first does the listing that fills that memory.
 */
#include "engine/importing/pending_operations.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "engine/importing/transaction/operation_area.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/expected_errors.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using platform::Op;
using testing::make_dirs;
using testing::make_symlink;
using testing::ScopedFaults;
using testing::TempDir;
using testing::write_file;

// Writes an operation folder `id` in the area of `data` whose journal has `status`.
void add_operation(const std::string& data, const std::string& id, const std::string& status) {
  // Two records, deliberately useful in this order: "WTF/Config.wtf" comes before
  // "WTF/Account/A/b.lua", which sorting would reverse, so a comparison of the files also checks
  // that record order is kept.
  Json journal = {
      {"version", 1},
      {"id", id},
      {"createdMs", 1700000000000ULL},
      {"root", "/games/wow/_retail_"},
      {"archiveHash", std::string(64, 'c')},
      {"status", status},
      {"records", Json::array({{{"path", "WTF/Config.wtf"}, {"before", nullptr},
                                {"after", std::string(64, 'd')}, {"size", 4}, {"originalSize", nullptr}},
                               {{"path", "WTF/Account/A/b.lua"}, {"before", nullptr},
                                {"after", std::string(64, 'e')}, {"size", 5}, {"originalSize", nullptr}}})},
      {"directories", Json::array()},
  };
  // Only a rolled-back journal carries a recovery time, here one millisecond after its creation;
  // the tests expect the other statuses to load without this member.
  if (status == "rolled_back") journal["recoveredMs"] = 1700000000001ULL;
  // A second call with the same id writes the same path again, which a later test uses to make a
  // remembered journal count as changed.
  write_file(data + "/import-operations/" + id + "/journal.json", journal.dump());
}

using testing::kUnsafe;

TEST(PendingOperations, NoAreaMeansNothingPending) {
  TempDir tmp;
  EXPECT_EQ(pending_operations(tmp.path())->size(), 0u);
  // Neither this folder nor its parent exists, and that still means nothing is pending rather than
  // a failed lookup.
  EXPECT_EQ(pending_operations(tmp / "missing/data")->size(), 0u);
  write_file(tmp / "file", "x");
  // A data directory that is itself a file cannot hold an area, so this is an empty answer. A file
  // in the place of the area is an error, as the damaged cases below check.
  EXPECT_EQ(pending_operations(tmp / "file")->size(), 0u);
  // Asking must not create the area as a side effect.
  EXPECT_FALSE(fs::exists(tmp / "import-operations"));
}

TEST(PendingOperations, ListsOnlyUnfinishedJournals) {
  TempDir tmp;
  add_operation(tmp.path(), "1-1-0", "complete");
  add_operation(tmp.path(), "1-1-1", "rolled_back");
  EXPECT_TRUE(pending_operations(tmp.path())->empty());

  add_operation(tmp.path(), "1-1-2", "committing");
  add_operation(tmp.path(), "1-1-3", "preparing");
  // The lock file lies among the operation folders and has to be skipped by name; another stray
  // file here would fail the whole listing.
  write_file(tmp / "import-operations/operation.lock", "");
  auto pending = pending_operations(tmp.path());
  ASSERT_TRUE(pending) << pending.error().diagnostic();
  ASSERT_EQ(pending->size(), 2u);
  // The listing follows the order in which the folder yields its entries, which the file system
  // decides, so the result is sorted before it is compared by position.
  std::sort(pending->begin(), pending->end(),
            [](const PendingOperation& a, const PendingOperation& b) { return a.id < b.id; });
  EXPECT_EQ((*pending)[0],
            (PendingOperation{"1-1-2", "/games/wow/_retail_", "committing",
                              {"WTF/Config.wtf", "WTF/Account/A/b.lua"}, 1700000000000ULL, 2}));
  EXPECT_EQ((*pending)[1].status, "preparing");
}

TEST(PendingOperations, DamagedAreaFailsInsteadOfLookingEmpty) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    AppError error;
  };
  // An empty answer in one of these cases would let an import go ahead over a transaction nobody
  // could see. The lock is skipped under its exact name only: "Operation.lock" is taken for an
  // operation entry and refused like any stray file.
  const std::vector<Case> cases = {
      {"area is a file", [](const TempDir& t) { write_file(t / "import-operations", ""); }, kUnsafe},
      {"area is a link",
       [](const TempDir& t) {
         // The link leads to a real, empty folder, so following it would look like an area with
         // nothing pending.
         make_dirs(t / "elsewhere");
         make_symlink(t / "elsewhere", t / "import-operations");
       },
       kUnsafe},
      {"area is a dangling link",
       [](const TempDir& t) { make_symlink(t / "gone", t / "import-operations"); }, kUnsafe},
      {"lock is a folder",
       [](const TempDir& t) { make_dirs(t / "import-operations/operation.lock"); }, kUnsafe},
      {"lock is a link",
       [](const TempDir& t) {
         // The link leads to a regular file, so it is refused for being a link and not for what it
         // points to.
         write_file(t / "lock", "");
         make_symlink(t / "lock", t / "import-operations/operation.lock");
       },
       kUnsafe},
      {"lock name in other case",
       [](const TempDir& t) { write_file(t / "import-operations/Operation.lock", ""); }, kUnsafe},
      {"stray file", [](const TempDir& t) { write_file(t / "import-operations/notes.txt", "x"); },
       kUnsafe},
      {"damaged journal",
       [](const TempDir& t) {
         // The journal is first a finished one and then cut to "{". Skipping what does not load
         // would give an empty list here, hence the expected error.
         add_operation(t.path(), "1-1-0", "complete");
         write_file(t / "import-operations/1-1-0/journal.json", "{");
       },
       AppError("IMPORT_FAILED", "import.recoveryInvalid")},
      // A folder without journal holding only journal temporaries never started; anything
      // else there is damage.
      {"folder without journal",
       [](const TempDir& t) { write_file(t / "import-operations/1-1-0/0.backup", "x"); },
       AppError("IMPORT_FAILED", "import.io").with_context("OS 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.make(tmp);
    auto pending = pending_operations(tmp.path());
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(), c.error);
  }
}

// An area that cannot be looked up or listed may hold a transaction awaiting recovery.
TEST(PendingOperations, LookupAndListingFailuresAreErrors) {
  TempDir tmp;
  add_operation(tmp.path(), "1-1-0", "committing");
  struct Case {
    Op op;
    int err;
    AppError error;
  };
  // The context holds the errno of the injected fault: EACCES is 13 and EIO is 5. ENOSPC has a
  // message of its own and carries no number.
  const Case cases[] = {
      {Op::lstat, EACCES, AppError("IMPORT_FAILED", "import.io").with_context("OS 13")},
      {Op::lstat, EIO, AppError("IMPORT_FAILED", "import.io").with_context("OS 5")},
      {Op::list_open, EIO, AppError("IMPORT_FAILED", "import.io").with_context("OS 5")},
      {Op::list_open, ENOSPC, AppError("IMPORT_FAILED", "import.noSpace")},
      {Op::list_next, EIO, AppError("IMPORT_FAILED", "import.io").with_context("OS 5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::op_name(c.op));
    // The faults end with each pass of the loop, so no case affects the next one or the listing
    // after the loop.
    ScopedFaults faults;
    faults->fail_nth(c.op, 1, c.err);
    auto pending = pending_operations(tmp.path());
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(), c.error);
  }
  // With no fault in place the same area lists its one pending operation, so the errors came from
  // the faults and nothing was lost through them.
  EXPECT_EQ(pending_operations(tmp.path())->size(), 1u);
}

// An area past its limit is refused without being read further, and before any journal is read.
TEST(PendingOperations, AnAreaPastItsLimitIsNeverReadFurther) {
  TempDir tmp;
  const std::string area = tmp / "import-operations";
  make_dirs(area);
  // The bound is inclusive: i runs from 0 to 100000, which makes 100001 entries, one more than the
  // limit.
  for (std::size_t i = 0; i <= kOperationsMaxEntries; ++i) {
    const std::string path = area + "/" + std::to_string(i);
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Counting starts only now, so the calls below are those of the listing alone.
  ScopedFaults faults;
  auto pending = pending_operations(tmp.path());
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), AppError("IMPORT_FAILED", "import.limit"));
  // The 100001st entry is what shows that the limit is passed, so the listing stops with that call
  // and does not ask for the end of the folder.
  EXPECT_EQ(faults->calls(Op::list_next), static_cast<int>(kOperationsMaxEntries) + 1);
  // These entries are stray files, which would give the unsafe path error if their journals were
  // looked for; the limit is reported before that.
  EXPECT_EQ(faults->calls(Op::open_read), 0);
}

// --- the tidying of finished operations --------------------------------------------------

std::string area_of(const TempDir& tmp) { return tmp / "import-operations"; }

// A finished operation with what a cut-short end or a planted stray leaves in its folder.
void plant_leftovers(const std::string& folder) {
  // Six names that must go. The journals have two records, 0 and 1, so "17.stage" shows that
  // staged copies are recognised by the form of their name and not by the number of records.
  for (const char* name : {"0.stage", "1.stage", "2.stage", "17.stage", ".tmpAb12Z9", ".tmp000000"}) {
    write_file(folder + "/" + name, "left");
  }
  // Not this program's leftovers: they stay.
  for (const char* name : {"0.backup", "1.backup", "01.stage", "x.stage", ".stage", ".tmpAb12Z", "notes.txt"}) {
    // Near misses of the two patterns: "01.stage" has a leading zero, "x.stage" and ".stage" have
    // no number, and ".tmpAb12Z" has five characters after ".tmp" instead of six.
    write_file(folder + "/" + name, "kept");
  }
  // The name fits a staged copy, but it is a folder, and only files are removed.
  make_dirs(folder + "/3.stage");
}

// Seven planted files, the folder "3.stage" and the journal make nine names, in byte order because
// they are compared with a listing as a whole: "0.backup" precedes "01.stage" since '.' sorts
// before '1'.
const std::vector<std::string> kKept = {".stage", ".tmpAb12Z", "0.backup", "01.stage", "1.backup",
                                        "3.stage", "journal.json", "notes.txt", "x.stage"};

TEST(TidyOperationArea, EveryListingRemovesEveryLeftoverOfAFinishedOperation) {
  struct Case {
    const char* name;
    std::function<Result<void>(const TempDir&)> list;
  };
  const Case cases[] = {
      {"pending_operations",
       [](const TempDir& t) -> Result<void> {
         auto listed = pending_operations(t.path());
         if (!listed) return std::unexpected(listed.error());
         return {};
       }},
      {"list_operation_facts",
       [](const TempDir& t) -> Result<void> {
         auto listed = list_operation_facts(area_of(t));
         if (!listed) return std::unexpected(listed.error());
         return {};
       }},
      {"list_pending_operations under the lock",
       [](const TempDir& t) -> Result<void> {
         // The lock lives until the lambda returns, so it covers the listing, which is told that
         // it is held and need not take it.
         auto lock = acquire_operation_lock(area_of(t));
         if (!lock) return std::unexpected(lock.error());
         auto listed = list_pending_operations(area_of(t), AreaLock::held);
         if (!listed) return std::unexpected(listed.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    add_operation(tmp.path(), "1-1-0", "complete");
    add_operation(tmp.path(), "1-1-1", "rolled_back");
    add_operation(tmp.path(), "1-1-2", "committing");
    for (const char* id : {"1-1-0", "1-1-1", "1-1-2"}) plant_leftovers(area_of(tmp) + "/" + id);
    ASSERT_TRUE(c.list(tmp));
    EXPECT_EQ(testing::names_in(area_of(tmp) + "/1-1-0"), kKept);
    EXPECT_EQ(testing::names_in(area_of(tmp) + "/1-1-1"), kKept);
    // A pending operation's staged copies are what its recovery works with.
    EXPECT_EQ(testing::names_in(area_of(tmp) + "/1-1-2").size(), kKept.size() + 6);
  }
}

TEST(TidyOperationArea, NothingIsRemovedWhileAnotherHolderHasTheLock) {
  TempDir tmp;
  add_operation(tmp.path(), "1-1-0", "complete");
  plant_leftovers(area_of(tmp) + "/1-1-0");
  // An empty folder without a journal is an operation that never started: it must not make the
  // listings fail, but its removal has to wait for the lock too.
  make_dirs(area_of(tmp) + "/1-1-1");
  {
    // Held to the end of this block. The listings inside it must succeed without waiting and
    // simply leave the tidying undone.
    auto other = acquire_operation_lock(area_of(tmp));
    ASSERT_TRUE(other);
    ASSERT_TRUE(pending_operations(tmp.path()));
    ASSERT_TRUE(list_operation_facts(area_of(tmp)));
    EXPECT_EQ(testing::names_in(area_of(tmp) + "/1-1-0").size(), kKept.size() + 6);
    EXPECT_TRUE(fs::exists(area_of(tmp) + "/1-1-1"));
  }
  // Not remembered as clean: the next listing that can have the lock finishes it.
  ASSERT_TRUE(pending_operations(tmp.path()));
  EXPECT_EQ(testing::names_in(area_of(tmp) + "/1-1-0"), kKept);
  EXPECT_FALSE(fs::exists(area_of(tmp) + "/1-1-1"));
}

TEST(TidyOperationArea, AFolderThatNeverStartedGoesUnderTheLockAndOthersStay) {
  TempDir tmp;
  const std::string area = area_of(tmp);
  make_dirs(area + "/1-1-0");                                 // stopped right after mkdir
  write_file(area + "/1-1-1/.tmpAb12Z9", "{\"version\":1,");  // stopped inside the first write
  write_file(area + "/1-1-2/.tmpAb12Z9", "x");
  write_file(area + "/1-1-2/.tmpCd34Y8", "y");
  add_operation(tmp.path(), "1-1-3", "complete");
  auto lock = acquire_operation_lock(area);
  ASSERT_TRUE(lock);
  auto pending = list_pending_operations(area, AreaLock::held);
  ASSERT_TRUE(pending) << pending.error().diagnostic();
  EXPECT_TRUE(pending->empty());
  // The lock file was created by taking the lock; beside it only the operation with a journal is
  // left.
  EXPECT_EQ(testing::names_in(area), (std::vector<std::string>{"1-1-3", "operation.lock"}));

  // Anything else in such a folder is damage: it stays, and the listing fails as it did.
  write_file(area + "/1-1-4/0.backup", "x");
  // A journal temporary beside the backup does not make the folder one that never started:
  // everything in it would have to be a temporary.
  write_file(area + "/1-1-4/.tmpAb12Z9", "x");
  auto damaged = list_pending_operations(area, AreaLock::held);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), AppError("IMPORT_FAILED", "import.io").with_context("OS 2"));
  // The temporary stays as well, so a damaged folder is left exactly as it was found.
  EXPECT_EQ(testing::names_in(area + "/1-1-4"), (std::vector<std::string>{".tmpAb12Z9", "0.backup"}));
}

TEST(TidyOperationArea, AFolderFoundCleanIsNotListedAgainUntilItsJournalChanges) {
  TempDir tmp;
  for (int i = 0; i < 5; ++i) add_operation(tmp.path(), "1-1-" + std::to_string(i), "complete");
  // This first listing loads the five journals and finds their folders clean, which the next one
  // relies on.
  ASSERT_TRUE(pending_operations(tmp.path()));
  {
    ScopedFaults faults;
    ASSERT_TRUE(pending_operations(tmp.path()));
    EXPECT_EQ(faults->calls(Op::list_open), 1) << "the area alone";
    EXPECT_EQ(faults->calls(Op::open_read), 0) << "no journal read again";
  }
  // A journal written again is read and its folder listed once more.
  add_operation(tmp.path(), "1-1-2", "complete");
  // Planted in a folder already remembered as clean, so it is only found because the journal was
  // written again.
  write_file(area_of(tmp) + "/1-1-2/4.stage", "left");
  ScopedFaults faults;
  ASSERT_TRUE(pending_operations(tmp.path()));
  // One call for the area and one for "1-1-2"; the other four folders are still remembered as
  // clean.
  EXPECT_EQ(faults->calls(Op::list_open), 2);
  EXPECT_FALSE(fs::exists(area_of(tmp) + "/1-1-2/4.stage"));
}

// The journal's text as the last listing read it, changed in place: the same size and the
// modification time put back. Only the change time shows it.
TEST(TidyOperationArea, AJournalChangedInPlaceIsReadAndCheckedAgain) {
  TempDir tmp;
  add_operation(tmp.path(), "1-1-0", "complete");
  const std::string journal = area_of(tmp) + "/1-1-0/journal.json";
  ASSERT_TRUE(pending_operations(tmp.path()));
  const auto before = platform::lstat(journal);
  ASSERT_TRUE(before);
  std::string text = testing::read_file(journal);
  const std::size_t at = text.find("complete");
  ASSERT_NE(at, std::string::npos);
  // Eight letters replace eight, so the size stays the same, while the status is no longer one
  // that the journal check accepts.
  text.replace(at, 8, "Complete");
  {
    // Opened without truncating or replacing the file, so the inode stays the same too.
    const int fd = ::open(journal.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    // The access time is left alone and the modification time is split into seconds and
    // nanoseconds: 1700000000123456789 becomes 1700000000 and 123456789. Setting it still moves
    // the change time, which cannot be put back this way.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(*before->modified_ns / 1'000'000'000ULL),
                                static_cast<long>(*before->modified_ns % 1'000'000'000ULL)}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  const auto after = platform::lstat(journal);
  ASSERT_TRUE(after);
  // Checks the setup: if the size or the modification time differed, the test would pass without
  // depending on the change time.
  ASSERT_EQ(after->size, before->size);
  ASSERT_EQ(after->modified_ns, before->modified_ns);
  auto pending = pending_operations(tmp.path());
  ASSERT_FALSE(pending);
  // An answer from memory would still say "complete" and give an empty list.
  EXPECT_EQ(pending.error(), AppError("IMPORT_FAILED", "import.recoveryInvalid"));
}

TEST(TidyOperationArea, UnchangedJournalsAnswerTheirFactsFromMemory) {
  TempDir tmp;
  add_operation(tmp.path(), "1-1-0", "committing");
  const std::string folder = area_of(tmp) + "/1-1-0";
  auto first = load_operation_facts(folder);
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_EQ((*first)->files, (std::vector<std::string>{"WTF/Config.wtf", "WTF/Account/A/b.lua"}));
  EXPECT_EQ((*first)->record_count, 2u);
  auto again = load_operation_facts(folder);
  ASSERT_TRUE(again);
  // The same address, not just equal contents: both calls share one object.
  EXPECT_EQ(first->get(), again->get());
  // The folder's own checks stay: a link in the folder's place is refused even so.
  fs::rename(folder, area_of(tmp) + "/moved");
  // Moving the folder leaves the journal's inode, size and times as they were, so through the link
  // it still matches what is remembered; the refusal has to come from checking the folder.
  make_symlink(area_of(tmp) + "/moved", folder);
  auto linked = load_operation_facts(folder);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), kUnsafe);
}

}  // namespace
}  // namespace varnwick

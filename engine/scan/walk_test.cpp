/*
 * Runs the folder walk, the game-folder walk, the entry classifier and the small-file reader on
 * real temporary trees, and injects faults into platform calls for errors a tree cannot easily
 * produce. The walk tests built on the fixture share one context within a test, so counters and
 * warnings carry over from one walk to the next unless the test resets them or makes its own
 * context. The read-ahead test instead records what a walk reports and compares a run on one
 * processor with a run on all of them. Tests that depend on the host's mounts, processors or file
 * system skip themselves when the host lacks what they need.
 */
#include "engine/scan/walk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/platform/os.h"
#include "tests/support/fault_injection.h"
#include "tests/support/scan_warnings.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::warning_lines;
using testing::make_dirs;
using testing::write_file;

// Keeps the order of the walk's own list, so a caller can check byte order with ElementsAre.
std::vector<std::string> paths_of(const WalkResult& walk) {
  std::vector<std::string> out;
  for (const auto& f : walk.files) out.push_back(f.path);
  return out;
}

// Sets access and modification time alike, on a link itself rather than its target. A failed
// ASSERT here returns only from this helper; the calling test is marked failed but runs on.
void set_mtime(const std::string& path, std::int64_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// GoogleTest builds a new fixture for each test, so counters, warnings and the cancel flag start
// fresh every time.
class WalkTest : public ::testing::Test {
 protected:
  // The context is built from `cancel`, so `cancel` must stay declared before it. The callback
  // captures `this` and appends to `progress`, which makes each report visible as a (files, bytes)
  // pair.
  WalkTest() : context(cancel, [this](std::uint64_t f, std::uint64_t b) { progress.emplace_back(f, b); }) {}

  // Successive calls go on with the same context: entries, files, bytes and warnings add up over
  // the walks of one test.
  Result<WalkResult> walk(const std::string& base, const FileVisitor& visitor = {}) {
    return walk_installation_files(context, base, "Interface/AddOns", visitor);
  }

  TempDir dir;
  CancelFlag cancel;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  ScanContext context;
};

TEST_F(WalkTest, EmptyFolderGivesNothing) {
  auto walk_result = walk(dir.path());
  ASSERT_TRUE(walk_result);
  EXPECT_THAT(walk_result->folders, IsEmpty());
  EXPECT_THAT(walk_result->files, IsEmpty());
  EXPECT_THAT(context.warnings, IsEmpty());
  // No progress is reported at the end of a walk either, so a walk of fewer than 64 files stays
  // silent.
  EXPECT_THAT(progress, IsEmpty());
}

TEST_F(WalkTest, ListsFilesAndFoldersInByteOrder) {
  write_file(dir / "a/b/deep.lua", "12345");
  write_file(dir / "a b/x", "");
  write_file(dir / "Z.txt", "zz");
  make_dirs(dir / "empty");
  std::vector<std::string> visited;
  auto walk_result = walk(dir.path(), [&](std::string_view prefix, std::string_view rel, const platform::FileInfo& info) {
    visited.push_back(std::string(prefix) + "|" + std::string(rel) + "|" + std::to_string(info.size));
  });
  ASSERT_TRUE(walk_result);
  // Byte order compares whole paths: a space (0x20) sorts before "/" (0x2F), so "a b" comes
  // between "a" and "a/b". In the file list "Z.txt" leads because capitals sort before small
  // letters.
  EXPECT_THAT(walk_result->folders, ElementsAre("a", "a b", "a/b", "empty"));
  EXPECT_THAT(paths_of(*walk_result), ElementsAre("Z.txt", "a b/x", "a/b/deep.lua"));
  EXPECT_EQ(walk_result->files[2].size, 5u);
  // Only the returned lists are sorted here; the order of the visitor's calls follows the listing,
  // so it is compared unordered.
  EXPECT_THAT(visited, ::testing::UnorderedElementsAre("Interface/AddOns|Z.txt|2", "Interface/AddOns|a b/x|0",
                                                       "Interface/AddOns|a/b/deep.lua|5"));
  EXPECT_EQ(context.files, 3u);
  EXPECT_EQ(context.bytes, 7u);
  EXPECT_EQ(context.entries, 7u);  // 4 folders, 3 files
  EXPECT_THAT(context.warnings, IsEmpty());
}

TEST_F(WalkTest, LinksAndSpecialFilesAreSkippedWithWarnings) {
  write_file(dir / "Real/file.lua", "x");
  testing::make_symlink(dir / "Real", dir / "LinkedDir");
  testing::make_symlink(dir / "Real/file.lua", dir / "Real/linked.lua");
  // A link whose target is missing still counts as a link, since the entry's own metadata is read
  // and the target is never looked up.
  testing::make_symlink(dir / "missing", dir / "dangling");
  testing::make_fifo(dir / "Real/pipe");
  auto walk_result = walk(dir.path());
  ASSERT_TRUE(walk_result);
  // "Real" appears once although "LinkedDir" leads to it too, and its file is counted once.
  EXPECT_THAT(walk_result->folders, ElementsAre("Real"));
  EXPECT_THAT(paths_of(*walk_result), ElementsAre("Real/file.lua"));
  EXPECT_THAT(warning_lines(context.warnings),
              ::testing::UnorderedElementsAre(
                  "errors.scanLink " + dir / "LinkedDir", "errors.scanLink " + dir / "dangling",
                  "errors.scanLink " + dir / "Real/linked.lua", "errors.scanRead " + dir / "Real/pipe"));
  EXPECT_EQ(context.files, 1u);
}

TEST_F(WalkTest, NamesThatCannotBeGamePathsAreSkipped) {
  // 0xE9 opens a three-byte UTF-8 sequence, but "n" cannot continue it, so the name is ill-formed.
  // The whole folder is passed over and inside.lua gets no warning of its own.
  write_file(dir / "bad\xE9name/inside.lua", "x");
  write_file(dir / "back\\slash.lua", "x");
  write_file(dir / "ok.lua", "x");
  auto walk_result = walk(dir.path());
  ASSERT_TRUE(walk_result);
  EXPECT_THAT(walk_result->folders, IsEmpty());
  EXPECT_THAT(paths_of(*walk_result), ElementsAre("ok.lua"));
  // The warning path must be valid text, so the bad byte shows as EF BF BD, which is U+FFFD. The
  // name with the backslash is valid UTF-8 and is reported unchanged.
  EXPECT_THAT(warning_lines(context.warnings),
              ::testing::UnorderedElementsAre("errors.scanRead " + dir / "bad\xEF\xBF\xBDname",
                                              "errors.scanRead " + dir / "back\\slash.lua"));
}

TEST_F(WalkTest, DepthSixtyFourIsReadSixtyFiveFails) {
  std::string deep = dir.path();
  for (int i = 0; i < 64; ++i) deep += "/d";
  make_dirs(deep);
  auto at_limit = walk(dir.path());
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->folders.size(), 64u);

  // The limit applies to the folder itself: level 65 fails the walk although there is nothing in
  // it to read.
  make_dirs(deep + "/d");  // empty, one level deeper
  // A context of its own keeps this walk's counters apart from those of the walk that succeeded.
  ScanContext fresh(cancel, {});
  auto past = walk_installation_files(fresh, dir.path(), "WTF", {});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), AppError("SCAN_LIMIT", "errors.scanLimit"));
}

TEST_F(WalkTest, EntryBudgetIsSharedAcrossWalks) {
  write_file(dir / "one/a", "");
  write_file(dir / "one/b", "");
  write_file(dir / "two/c", "");
  context.max_entries = 3;  // "a" and "b" in the first walk, "c" in the second
  ASSERT_TRUE(walk(dir / "one"));
  ASSERT_TRUE(walk(dir / "two"));
  EXPECT_EQ(context.entries, 3u);
  write_file(dir / "two/d", "");
  // Winding the counter back to 1 leaves room for exactly two entries. The next walk takes "c" and
  // "d" and ends at 3, which is still allowed; the one after fails on its first entry.
  context.entries = 1;
  ASSERT_TRUE(walk(dir / "two"));  // entries 2 and 3
  auto over = walk(dir / "two");   // entry 4
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AppError("SCAN_LIMIT", "errors.scanLimit"));
}

TEST_F(WalkTest, AFolderIsNeverReadPastTheEntryBudget) {
  for (int i = 0; i < 20; ++i) write_file(dir / ("f" + std::to_string(i)), "");
  // Twenty files against a budget of five. The error would be the same if the folder were listed
  // in full and refused afterwards, so only the count of listing calls shows that reading stops
  // early.
  context.max_entries = 5;
  testing::ScopedFaults faults;
  auto over = walk(dir.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AppError("SCAN_LIMIT", "errors.scanLimit"));
  EXPECT_EQ(faults->calls(platform::Op::list_next), 6);  // the budget, and the one past it
}

// A listing that fails midway: what was read before is walked, and the folder is warned about.
TEST_F(WalkTest, EntriesReadBeforeAListingErrorCount) {
  for (const char* name : {"a", "b", "c", "d"}) write_file(dir / name, "");
  testing::ScopedFaults faults;
  // The third step of the listing fails after two names were read. Which two depends on the file
  // system, so the test checks numbers and not names.
  faults->fail_nth(platform::Op::list_next, 3, EIO);
  auto walk_result = walk(dir.path());
  ASSERT_TRUE(walk_result);
  EXPECT_EQ(walk_result->files.size(), 2u);
  EXPECT_EQ(context.files, 2u);
  // The warning names the folder whose listing broke off, because the entries not reached are
  // unknown.
  EXPECT_THAT(warning_lines(context.warnings), ElementsAre("errors.scanRead " + dir.path()));
}

TEST_F(WalkTest, ByteTotalIsCapped) {
  write_file(dir / "f", "123456");
  // Leaves room for exactly the six bytes of "f": reaching the limit is allowed. The second walk
  // counts the same six bytes again and goes past it.
  context.bytes = kMaxScanBytes - 6;
  ASSERT_TRUE(walk(dir.path()));
  EXPECT_EQ(context.bytes, kMaxScanBytes);
  auto over = walk(dir.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AppError("SCAN_LIMIT", "errors.scanLimit"));
}

TEST_F(WalkTest, CancelStopsBeforeTheNextEntry) {
  for (int i = 0; i < 5; ++i) write_file(dir / ("f" + std::to_string(i)), "");
  // The visitor sets the flag during the first file. That file is already counted, and the check
  // before the next entry ends the walk, so `files` stays at 1.
  auto walk_result = walk(dir.path(), [&](std::string_view, std::string_view, const platform::FileInfo&) { cancel.cancel(); });
  ASSERT_FALSE(walk_result);
  EXPECT_EQ(walk_result.error(), AppError("CANCELLED", "scan.cancelled"));
  EXPECT_EQ(context.files, 1u);

  // The flag is still set from above, so this walk stops before it has counted a single entry.
  ScanContext cancelled_before(cancel, {});
  EXPECT_EQ(walk_installation_files(cancelled_before, dir.path(), "WTF", {}).error(),
            AppError("CANCELLED", "scan.cancelled"));
  EXPECT_EQ(cancelled_before.entries, 0u);
}

TEST_F(WalkTest, ProgressEverySixtyFourFiles) {
  for (int i = 0; i < 130; ++i) write_file(dir / ("f" + std::to_string(i)), "ab");
  ASSERT_TRUE(walk(dir.path()));
  // With 130 files of two bytes each, reports come at 64 files (128 bytes) and 128 files (256
  // bytes). The last two files bring no report.
  EXPECT_THAT(progress, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{64, 128},
                                    std::pair<std::uint64_t, std::uint64_t>{128, 256}));
}

TEST_F(WalkTest, ModifiedTimeBeforeAndAtEpoch) {
  write_file(dir / "before", "");
  write_file(dir / "epoch", "");
  write_file(dir / "later", "");
  // One nanosecond before 1970: -1 s plus 999,999,999 ns. Rounding toward zero would turn it into
  // 0 ms, the same as "epoch", so the sign has to be judged before the division.
  set_mtime(dir / "before", -1, 999'999'999);
  set_mtime(dir / "epoch", 0, 0);
  set_mtime(dir / "later", 1'700'000'000, 123'999'999);
  auto walk_result = walk(dir.path());
  ASSERT_TRUE(walk_result);
  ASSERT_EQ(walk_result->files.size(), 3u);
  // The indexes rely on the sorted file list: "before", "epoch", "later". Time 0 is a real value
  // and must not be confused with an absent one.
  EXPECT_EQ(walk_result->files[0].modified_ms, std::nullopt);
  EXPECT_EQ(walk_result->files[1].modified_ms, 0u);
  // 123,999,999 ns gives 123 ms: the fraction is cut off, not rounded up.
  EXPECT_EQ(walk_result->files[2].modified_ms, 1'700'000'000'123u);
}

// Past 2554 a time no longer fits in 64-bit nanoseconds; a Windows file time holds it, so
// modifiedMs must too. Needs a file system that keeps such times (tmpfs does, ext4 clamps).
TEST(WalkFarFutureTest, ModifiedTimeAfter2554IsExact) {
  std::string folder = "/dev/shm/varnwick-walk-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `folder` holds the real path from
  // here on.
  if (::mkdtemp(folder.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string file = folder + "/late";
  write_file(file, "");
  // In nanoseconds this is about 2.30e19, more than the 1.84e19 an unsigned 64-bit number can
  // hold. Seconds must therefore be turned into milliseconds without passing through nanoseconds.
  constexpr std::int64_t kYear2700 = 23'036'572'800;
  set_mtime(file, kYear2700, 456'000'000);
  struct stat st {};
  // Reads the time back to see whether the file system stored it as given; otherwise the walk
  // could not report it either.
  bool kept = ::stat(file.c_str(), &st) == 0 && st.st_mtim.tv_sec == kYear2700;
  std::optional<std::uint64_t> modified;
  if (kept) {
    CancelFlag cancel;
    ScanContext context(cancel, {});
    auto walk_result = walk_installation_files(context, folder, "WTF", {});
    if (walk_result && walk_result->files.size() == 1) modified = walk_result->files[0].modified_ms;
  }
  ::unlink(file.c_str());
  ::rmdir(folder.c_str());
  // GTEST_SKIP returns from the test, so it has to come after the file and folder are removed. The
  // walk's answer was saved in `modified` for the same reason.
  if (!kept) GTEST_SKIP() << "the file system clamps far-future times";
  EXPECT_EQ(modified, 23'036'572'800'456u);
}

TEST_F(WalkTest, OneMetadataReadPerEntry) {
  write_file(dir / "a/b/c", "");
  write_file(dir / "a/d", "");
  testing::ScopedFaults faults;
  ASSERT_TRUE(walk(dir.path()));
  EXPECT_EQ(faults->calls(platform::Op::lstat), 1);    // the base folder
  // The four entries are "a", "a/b", "a/b/c" and "a/d".
  EXPECT_EQ(faults->calls(platform::Op::stat_at), 4);  // each entry, in the folder listed
  EXPECT_EQ(faults->calls(platform::Op::open_read), 0);
}

// Everything a walk tells its caller, in the order it tells it.
struct WalkRecord {
  std::vector<std::string> visited;  // the visitor's relative paths
  std::vector<std::string> warnings;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // Set only when the walk fails; `folders` and `files` then stay empty, while the other fields
  // keep what was reported before the failure.
  std::optional<std::string> error;
  std::vector<std::string> folders;
  std::vector<std::string> files;
  bool operator==(const WalkRecord&) const = default;
};

// The walk of `base` with `max_entries`, on the processors of `cpus` (all of this process's
// when empty). On one processor no folder is read ahead.
WalkRecord record_walk(const std::string& base, std::uint64_t max_entries, const cpu_set_t* cpus,
                       bool lists = true) {
  // Remembers the caller's processor set, because pinning would otherwise last into the second
  // walk and later tests.
  cpu_set_t before;
  CPU_ZERO(&before);
  EXPECT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  if (cpus != nullptr) {
    // Pid 0 means the calling thread, and threads it starts inherit its set, so a walk begun here
    // stays on the given processors.
    EXPECT_EQ(::sched_setaffinity(0, sizeof *cpus, cpus), 0);
  }
  WalkRecord record;
  CancelFlag cancel;
  ScanContext context(cancel, [&](std::uint64_t f, std::uint64_t b) { record.progress.emplace_back(f, b); });
  context.max_entries = max_entries;
  auto walked = walk_installation_files(context, base, "WTF",
                                        [&](std::string_view, std::string_view relative, const platform::FileInfo&) {
                                          // Records the order of the visits as well, so comparing
                                          // two records also compares the order in which files
                                          // were handed over.
                                          record.visited.emplace_back(relative);
                                        },
                                        lists);
  // Restored before the result is looked at, so it happens for a failed walk too. The EXPECT
  // checks above do not leave the function early.
  EXPECT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  record.warnings = warning_lines(context.warnings);
  if (!walked) {
    record.error = walked.error().diagnostic();
  } else {
    record.folders = walked->folders;
    record.files = paths_of(*walked);
  }
  return record;
}

TEST_F(WalkTest, LargeTreeReadAheadWalksAsOneThread) {
  if (platform::usable_processor_count() < 2) GTEST_SKIP() << "one processor: nothing is read ahead";
  // Enough entries that folders are read ahead, with folders of several depths and entries the
  // walk warns about (a link, a FIFO) among the later ones.
  for (int folder = 0; folder < 30; ++folder) {
    // Each of the 30 folders gets 100 files spread over n0, n1 and n2, with sizes from 0 to 6
    // bytes, so that a wrong byte count in a progress report would show.
    for (int file = 0; file < 100; ++file) {
      write_file(dir / ("f" + std::to_string(folder) + "/n" + std::to_string(file % 3) + "/x" + std::to_string(file)),
                 std::string(static_cast<std::size_t>(file % 7), 'v'));
    }
    write_file(dir / ("f" + std::to_string(folder) + "/top.lua"), "t");
  }
  testing::make_symlink(dir / "f20/top.lua", dir / "f20/n1/linked.lua");
  ASSERT_EQ(::mkfifo((dir / "f21/n2/pipe").c_str(), 0600), 0);
  make_dirs(dir / "f22/n0/empty/deeper");

  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  // Takes the first processor this process may use; processor 0 may be outside its set, for
  // example in a container.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // Within the entry limit, and with the limit passed once folders are read ahead.
  for (std::uint64_t max_entries : {kMaxScanEntries, std::uint64_t{2700}}) {
    // The tree holds 3154 entries: 30 folders, 90 subfolders, 3030 files, the link, the FIFO,
    // "empty" and "deeper". The limit of 2700 is thus passed late in the walk.
    const WalkRecord alone = record_walk(dir.path(), max_entries, &one);
    const WalkRecord shared = record_walk(dir.path(), max_entries, nullptr);
    // Visits, warnings and progress are compared in order, so reading ahead must not change what
    // the caller sees or when, even when the walk fails at the limit.
    EXPECT_EQ(shared, alone) << "limit " << max_entries;
    // Without its lists the walk sees, counts and warns exactly as with them.
    WalkRecord unlisted = record_walk(dir.path(), max_entries, nullptr, false);
    EXPECT_THAT(unlisted.folders, IsEmpty());
    EXPECT_THAT(unlisted.files, IsEmpty());
    // Fills in the two lists that are empty by design, so that the comparison below covers all the
    // remaining fields.
    unlisted.folders = shared.folders;
    unlisted.files = shared.files;
    EXPECT_EQ(unlisted, shared) << "limit " << max_entries << ", without lists";
    if (max_entries == kMaxScanEntries) {
      // 101 per folder: the hundred numbered files and top.lua. The link and the FIFO are not
      // among them.
      EXPECT_EQ(alone.files.size(), 30u * 101u);
      EXPECT_EQ(alone.visited.size(), alone.files.size());
      EXPECT_THAT(alone.warnings, ::testing::UnorderedElementsAre("errors.scanLink " + dir / "f20/n1/linked.lua",
                                                                  "errors.scanRead " + dir / "f21/n2/pipe"));
    } else {
      EXPECT_EQ(alone.error, AppError("SCAN_LIMIT", "errors.scanLimit").diagnostic());
    }
  }
}

TEST_F(WalkTest, UnreadableEntriesBecomeWarnings) {
  write_file(dir / "sub/file", "x");
  write_file(dir / "top", "x");
  {
    testing::ScopedFaults faults;
    // The base folder is read through lstat and its entries through stat_at, so this fault leaves
    // the walk itself able to start.
    faults->fail_from(platform::Op::stat_at, 1, EACCES);  // every entry, not the base
    auto walk_result = walk(dir.path());
    ASSERT_TRUE(walk_result);
    EXPECT_THAT(walk_result->files, IsEmpty());
    EXPECT_THAT(warning_lines(context.warnings),
                ::testing::UnorderedElementsAre("errors.scanRead " + dir / "sub", "errors.scanRead " + dir / "top"));
  }
  // The context outlives the block, so the first walk's warnings would otherwise mix with the
  // second's.
  context.warnings.clear();
  {
    testing::ScopedFaults faults;
    // The first list_open is for the base folder, the second for its only subfolder.
    faults->fail_nth(platform::Op::list_open, 2, EIO);  // the listing of "sub"
    auto walk_result = walk(dir.path());
    ASSERT_TRUE(walk_result);
    // "sub" stays in the list because its metadata was read; only its content is lost, and the
    // warning tells of that.
    EXPECT_THAT(walk_result->folders, ElementsAre("sub"));
    EXPECT_THAT(paths_of(*walk_result), ElementsAre("top"));
    EXPECT_THAT(warning_lines(context.warnings), ElementsAre("errors.scanRead " + dir / "sub"));
  }
}

// Only a folder's device matters: the same foreign device makes a directory a link but leaves a
// regular file a file.
TEST(WalkEntryTest, KindAndDeviceTable) {
  constexpr std::uint64_t kHere = 7;
  struct Case {
    platform::FileKind kind;
    std::uint64_t device;
    WalkEntry expected;
  };
  const Case cases[] = {
      {platform::FileKind::directory, kHere, WalkEntry::folder},
      {platform::FileKind::directory, kHere + 1, WalkEntry::link},  // the root of another mount
      {platform::FileKind::symlink, kHere, WalkEntry::link},
      {platform::FileKind::regular, kHere, WalkEntry::file},
      {platform::FileKind::regular, kHere + 1, WalkEntry::file},  // an overlay's lower layer
      {platform::FileKind::other, kHere, WalkEntry::unreadable},
  };
  for (const Case& c : cases) {
    platform::FileInfo info;
    info.kind = c.kind;
    info.device = c.device;
    EXPECT_EQ(classify_walk_entry(info, kHere), c.expected) << static_cast<int>(c.kind) << " " << c.device;
  }
}

// The folders between the installation and the walked one are read like entries of the walk.
TEST_F(WalkTest, GameFolderIsWalkedOnlyThroughPlainFolders) {
  const std::string linked = dir / "linked";
  write_file(dir / "elsewhere/AddOns/Foo/Foo.toc", "x");
  testing::make_symlink(dir / "elsewhere", linked + "/Interface");
  // The walk stops at `Interface`, the first folder on the way that is a link, so the warning
  // names it and not `AddOns`, and Foo.toc behind it is never listed.
  auto through_link = walk_game_folder(context, linked, "Interface/AddOns", {});
  ASSERT_TRUE(through_link);
  EXPECT_THAT(through_link->files, IsEmpty());

  const std::string plain = dir / "plain";
  write_file(plain + "/Interface/AddOns/Foo/Foo.toc", "x");
  write_file(plain + "/WTF", "a file");
  auto walked = walk_game_folder(context, plain, "Interface/AddOns", {});
  ASSERT_TRUE(walked);
  // Paths are relative to the game folder, not to the installation root.
  EXPECT_THAT(paths_of(*walked), ElementsAre("Foo/Foo.toc"));
  // A regular file where the game folder should be is no error: the answer is an empty walk and a
  // scanRead warning.
  auto not_a_folder = walk_game_folder(context, plain, "WTF", {});
  ASSERT_TRUE(not_a_folder);
  EXPECT_THAT(not_a_folder->files, IsEmpty());
  // The root is checked first, so the warning names the missing root itself and not the "WTF"
  // folder below it.
  auto missing = walk_game_folder(context, dir / "missing", "WTF", {});
  ASSERT_TRUE(missing);

  // One warning for each of the three walks that could not start, in the order of the calls; the
  // successful walk adds none.
  EXPECT_THAT(warning_lines(context.warnings),
              ElementsAre("errors.scanLink " + linked + "/Interface", "errors.scanRead " + plain + "/WTF",
                          "errors.scanRead " + dir / "missing"));
}

using SmallFileTest = testing::TempDirTest;

TEST_F(SmallFileTest, ReadsOnlySmallRegularUtf8Files) {
  // The limit is inclusive: 16 bytes are read at a limit of 16, while 17 give nothing.
  write_file(dir / "exact", std::string(16, 'a'));
  write_file(dir / "over", std::string(17, 'a'));
  write_file(dir / "latin1", "caf\xE9");
  make_dirs(dir / "folder");
  testing::make_symlink(dir / "exact", dir / "link");
  testing::make_fifo(dir / "fifo");
  EXPECT_EQ(read_small_file(dir / "exact", 16), std::string(16, 'a'));
  // The FIFO has no writer, so an ordinary blocking open for reading would hang the test instead
  // of giving nothing.
  for (const char* name : {"over", "latin1", "folder", "link", "fifo", "missing"}) {
    EXPECT_EQ(read_small_file(dir / name, 16), std::nullopt) << name;
  }
  testing::ScopedFaults faults;
  // The same file was read correctly above, so the failed read alone accounts for the empty
  // answer.
  faults->fail_nth(platform::Op::read, 1, EIO);
  EXPECT_EQ(read_small_file(dir / "exact", 16), std::nullopt);
}

}  // namespace
}  // namespace varnwick

namespace varnwick {
namespace {

// A mount point inside the walked folder is treated as a link. No folder of our own can be
// made one without mounting, so this looks for a mount below /dev, as most hosts have.
TEST(WalkMounts, FolderOnAnotherDeviceCountsAsLink) {
  auto dev = platform::lstat("/dev");
  ASSERT_TRUE(dev);
  std::string mount;
  for (const char* candidate : {"/dev/pts", "/dev/shm", "/dev/mqueue"}) {
    auto info = platform::lstat(candidate);
    // A directory whose device differs from that of /dev is the root of another mount, the case
    // the walk must not enter.
    if (info && info->kind == platform::FileKind::directory && info->device != dev->device) {
      mount = candidate;
      break;
    }
  }
  if (mount.empty()) GTEST_SKIP() << "no mount point below /dev on this host";
  CancelFlag cancel;
  ScanContext context(cancel, {});
  auto walk = walk_installation_files(context, "/dev", "WTF", {});
  ASSERT_TRUE(walk);
  bool linked = false;
  // /dev also holds device nodes and links that bring warnings of their own, so the test looks for
  // this one and does not compare the whole list.
  for (const auto& w : context.warnings) linked = linked || (w.path == mount && w.message_key.view() == "errors.scanLink");
  EXPECT_TRUE(linked) << mount;
  // Neither the mount point nor a folder below it may be listed.
  for (const auto& folder : walk->folders) EXPECT_FALSE(("/dev/" + folder).starts_with(mount)) << folder;
}

}  // namespace
}  // namespace varnwick

/*
 * Drives folder-handle calls and the durability barrier against real temporary folders, and forces
 * rarer paths by injecting faults. A test builds a tree, pins a folder into a handle, creates a
 * `ScopedFaults` where it needs to fail or count calls, then checks the result, the call counts
 * and what is left on disk. Where a kernel call has a fallback, both ways run and must give one
 * answer. Counts and injected failures belong to the live `ScopedFaults`, so where it is created
 * decides which calls it sees. The barrier tests also fake the file system type, so their result
 * does not depend on the disk underneath.
 */
#include "engine/platform/dir_handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/platform/fault.h"
#include "engine/platform/posix_call.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace varnwick::platform {
namespace {

using testing::ScopedFaults;
using testing::TempDir;

// Uses lstat, so a link in the last place yields the link's own inode and not its target's. The 0
// returned on failure equals the inode an `Answer` holds for an error.
std::uint64_t inode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Reads the inode from the open descriptor, so it reports the object actually reached, whatever
// its path has become since.
std::uint64_t inode_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return st.st_ino;
}

// An answer reduced to what two ways of resolving must agree on: the errno, or the inode
// reached.
struct Answer {
  // 0 means the open succeeded. The defaulted comparison covers both fields, so two successes are
  // equal only when they reached the same inode.
  int error = 0;
  std::uint64_t inode = 0;
  bool operator==(const Answer&) const = default;
};

// Works for folder handles and file descriptors alike, since it only needs a value with `get()`.
// The inode is read while the result still owns the descriptor; a temporary passed in lives until
// the end of the full expression that calls this.
template <typename T>
Answer answer_of(const OsResult<T>& result) {
  if (!result) return Answer{result.error().number, 0};
  return Answer{0, inode_of(result->get())};
}

// A tree with every kind of obstacle a beneath-resolution meets.
class BeneathTree : public ::testing::Test {
 protected:
  // Relative link texts are read from the folder holding the link: "a" from root, "f" from root/a.
  // The links therefore lead to root/a and root/a/f, both inside the tree, while "abs" leaves it.
  // A fatal failure of the ASSERT here keeps the test body from running with an empty `root`.
  void SetUp() override {
    testing::make_dirs(dir / "root/a/b");
    testing::write_file(dir / "root/a/f", "file");
    testing::make_fifo(dir / "root/a/fifo");
    testing::make_dirs(dir / "outside/b");
    testing::make_symlink(dir / "outside", dir / "root/abs");  // absolute link
    testing::make_symlink("a", dir / "root/rel");               // relative link, stays inside
    testing::make_symlink("f", dir / "root/a/flink");
    auto pinned = pin_directory(dir / "root");
    ASSERT_TRUE(pinned);
    root = std::move(*pinned);
  }

  // Declared before `root`, and members are destroyed in reverse order, so the handle goes first
  // and the temporary folder after it.
  TempDir dir;
  DirHandle root;
};

enum class Resolution { openat2, walk };

// Runs `open` once with the kernel's openat2 and once with it answering ENOSYS.
template <typename Open>
std::pair<Answer, Answer> both_ways(Open open) {
  // Must run before `faults` exists, otherwise this answer would come from the fallback too and
  // the comparison would show nothing.
  Answer kernel = answer_of(open());
  ScopedFaults faults;
  // The failure holds from the first openat2 call onwards, not for one call only, so an `open`
  // that tries openat2 again still gets ENOSYS. It ends when `faults` goes out of scope at the
  // return.
  faults->fail_from(Op::openat2, 1, ENOSYS);
  Answer walked = answer_of(open());
  return {kernel, walked};
}

// Each path is compared with a stated answer, not just one way with the other, so an error shared
// by both ways would still show.
TEST_F(BeneathTree, OpeningAFolderGivesTheSameAnswerWithAndWithoutOpenat2) {
  struct Case {
    const char* relative;
    std::string expected;  // a path below the temporary folder, or "" for an error
    int error;
  };
  // `kLinkOnTheWay` is also the answer for leaving the root without a link. "a/b/../.." climbs two
  // levels from a depth of two and ends on root itself, which is allowed; "a/../../outside" climbs
  // two from a depth of one, passes above root and is refused. Doubled slashes, "." and a trailing
  // slash change nothing for a folder, and the empty path is ENOENT, not the root.
  const Case cases[] = {
      {"a/b", "root/a/b", 0},
      {"a//./b/", "root/a/b", 0},
      {".", "root", 0},
      {"a/b/../..", "root", 0},
      {"a/../a/b", "root/a/b", 0},
      {"rel", "", kLinkOnTheWay},       // a link, even one that stays inside
      {"rel/b", "", kLinkOnTheWay},     // a link in the middle
      {"abs/b", "", kLinkOnTheWay},     // a link out of the root
      {"..", "", kLinkOnTheWay},        // above the root
      {"a/../../outside", "", kLinkOnTheWay},
      {"/tmp", "", kLinkOnTheWay},      // absolute
      {"a/f", "", ENOTDIR},
      {"a/f/x", "", ENOTDIR},
      {"a/missing", "", ENOENT},
      {"missing/b", "", ENOENT},
      {"", "", ENOENT},
  };
  for (const Case& c : cases) {
    auto [kernel, walked] = both_ways([&] { return open_directory_beneath(root, c.relative); });
    // An expected error gets inode 0, as `answer_of` gives it. The empty `expected` of those rows
    // is not looked up, as it would name the temporary folder itself.
    Answer expected{c.error, c.error == 0 ? inode_of(dir / c.expected) : 0};
    EXPECT_EQ(kernel, expected) << c.relative;
    EXPECT_EQ(walked, expected) << c.relative;
  }
}

// The tree lies on one mount, so refusing mount crossings must make no difference to any of these
// paths, and the plain beneath call serves as the expected answer. The difference is in the
// fallback: this call has none.
TEST_F(BeneathTree, OpeningOnOneMountAnswersAsBeneathAndNeedsOpenat2) {
  for (const char* relative : {"a/b", "a/../a/b", "rel/b", "abs/b", "..", "/tmp", "a/f", "a/missing", ""}) {
    EXPECT_EQ(answer_of(open_directory_on_one_mount(root, relative)),
              answer_of(open_directory_beneath(root, relative)))
        << relative;
  }
  ScopedFaults faults;
  faults->fail_from(Op::openat2, 1, ENOSYS);
  // "a/b" opened a moment ago, so ENOSYS can only come from the injected fault. The caller sees it
  // because a component-by-component walk is not put in its place here.
  EXPECT_EQ(answer_of(open_directory_on_one_mount(root, "a/b")).error, ENOSYS);
}

// Checks that a mount boundary alone causes the refusal: the same path "proc/sys" must open with
// the plain beneath call and fail with the one-mount call. Crossing a mount is reported as
// `kLinkOnTheWay`, the same number as a link.
TEST(DirHandleTest, OpeningOnOneMountRefusesThePathIntoAnotherMount) {
  // /proc is a file system of its own on every Linux system.
  auto top = pin_directory("/");
  ASSERT_TRUE(top);
  auto top_info = fstat(top->get());
  auto proc = open_directory_beneath(*top, "proc/sys");
  ASSERT_TRUE(top_info && proc);
  auto proc_info = fstat(proc->get());
  ASSERT_TRUE(proc_info);
  // Equal device numbers mean that /proc lies on the root's own file system, so there is no
  // boundary to refuse and the next expectation would not hold.
  if (proc_info->device == top_info->device) GTEST_SKIP() << "/proc is not mounted here";
  EXPECT_EQ(answer_of(open_directory_on_one_mount(*top, "proc/sys")).error, kLinkOnTheWay);
  // The counterpart: a folder on the root's own mount still opens, so the refusal above is not a
  // refusal of everything.
  EXPECT_TRUE(open_directory_on_one_mount(*top, "etc"));
}

// A link in the last place is refused just like one in the middle. A folder or a FIFO is reported
// as `kNotRegular`, while "a/f/" is ENOTDIR because the trailing slash demands a folder.
TEST_F(BeneathTree, OpeningAFileGivesTheSameAnswerWithAndWithoutOpenat2) {
  struct Case {
    const char* relative;
    int error;
  };
  const Case cases[] = {
      {"a/f", 0},
      {"a/b/../f", 0},
      {"a/flink", kLinkOnTheWay},
      {"rel/f", kLinkOnTheWay},
      {"a/fifo", kNotRegular},  // never waits for a writer
      {"a", kNotRegular},
      {"a/f/", ENOTDIR},
      {"a/nothing", ENOENT},
  };
  for (const Case& c : cases) {
    auto [kernel, walked] = both_ways([&] { return open_read_beneath(root, c.relative); });
    // Both successful rows end on one file: "a/b/../f" goes down to b, back up to a and on to f.
    // One inode therefore serves for the whole table.
    Answer expected{c.error, c.error == 0 ? inode_of(dir / "root/a/f") : 0};
    EXPECT_EQ(kernel, expected) << c.relative;
    EXPECT_EQ(walked, expected) << c.relative;
  }
}

// Here the whole path is resolved from the top, with no held root to start from. "alias" is met
// once as a middle part and once as the last part, since the final component of a path is easily
// treated differently from the rest.
TEST_F(BeneathTree, PinningRefusesALinkAnywhereOnThePath) {
  testing::make_symlink(dir / "root", dir / "alias");
  // The first round uses openat2 as the system provides it, the second makes it answer ENOSYS so
  // that the walk has to give the same answers.
  for (bool walk : {false, true}) {
    ScopedFaults faults;
    if (walk) faults->fail_from(Op::openat2, 1, ENOSYS);
    EXPECT_EQ(pin_directory(dir / "alias/a").error().number, kLinkOnTheWay) << walk;
    EXPECT_EQ(pin_directory(dir / "alias").error().number, kLinkOnTheWay) << walk;
    EXPECT_EQ(pin_directory(dir / "root/a/f").error().number, ENOTDIR) << walk;
    EXPECT_EQ(answer_of(pin_directory(dir / "root/a/b")).inode, inode_of(dir / "root/a/b")) << walk;
    EXPECT_EQ(answer_of(pin_directory("/")).inode, inode_of("/")) << walk;
    // Shows that openat2 was asked in both rounds, so the second really reached the walk through
    // the ENOSYS answer.
    EXPECT_GT(faults->calls(Op::openat2), 0);
  }
}

TEST_F(BeneathTree, ALinkPlantedInTheMiddleAfterTheCheckIsNeverFollowed) {
  // The folder was checked; then "a" is swapped for a link to a look-alike outside.
  ASSERT_TRUE(open_directory_beneath(root, "a/b"));
  // The old folder has to move away first, because a link cannot be made under a name that is
  // taken. `root` stays pinned throughout; only what lies below it changes, so each open must
  // resolve "a" afresh.
  std::filesystem::rename(dir / "root/a", dir / "root/a.old");
  testing::make_symlink(dir / "outside", dir / "root/a");
  // outside/b exists from the set-up, and with this file both "a/b" and "a/f" would open if the
  // planted link were followed. Only the refusal of the link itself can give the expected error,
  // never a missing target.
  testing::write_file(dir / "outside/f", "outside");
  for (bool walk : {false, true}) {
    ScopedFaults faults;
    if (walk) faults->fail_from(Op::openat2, 1, ENOSYS);
    EXPECT_EQ(open_directory_beneath(root, "a/b").error().number, kLinkOnTheWay) << walk;
    EXPECT_EQ(open_read_beneath(root, "a/f").error().number, kLinkOnTheWay) << walk;
  }
}

// A held folder whose path is swapped for a link to a look-alike between the check and the use:
// every call made through the handle still lands in the folder that was checked.
TEST(DirHandleTest, EveryCallThroughAHandleActsOnTheHeldFolderAfterItsPathIsSwapped) {
  // `run` gets only the handle and `check` only the path where the folder now lies, so neither
  // goes through the swapped path. `call` labels the failure messages.
  struct Case {
    const char* call;
    std::function<bool(const DirHandle&)> run;   // true when the call succeeded
    std::function<void(const std::string&)> check;  // examines the held folder
  };
  // Each row runs on fresh folders, so rows may change or delete entries without affecting one
  // another. For stat_at the size tells the two files apart: "real" in the held folder has 4
  // bytes, "decoy" has 5.
  const Case cases[] = {
      {"create_new_at", [](const DirHandle& d) { return create_new_at(d, "new").has_value(); },
       [](const std::string& held) { EXPECT_EQ(testing::read_file(held + "/new"), ""); }},
      {"open_lock_file_at", [](const DirHandle& d) { return open_lock_file_at(d, "x.lock").has_value(); },
       [](const std::string& held) { EXPECT_EQ(testing::read_file(held + "/x.lock"), ""); }},
      {"stat_at", [](const DirHandle& d) { auto i = stat_at(d, "f"); return i && i->size == 4; },
       [](const std::string&) {}},
      {"open_read_beneath", [](const DirHandle& d) { return open_read_beneath(d, "f").has_value(); },
       [](const std::string&) {}},
      {"make_directory_at", [](const DirHandle& d) { return make_directory_at(d, "sub").has_value(); },
       [](const std::string& held) { EXPECT_TRUE(std::filesystem::is_directory(held + "/sub")); }},
      {"unlink_at", [](const DirHandle& d) { return unlink_at(d, "f").has_value(); },
       [](const std::string& held) { EXPECT_FALSE(std::filesystem::exists(held + "/f")); }},
      {"remove_directory_at", [](const DirHandle& d) { return remove_directory_at(d, "empty").has_value(); },
       [](const std::string& held) { EXPECT_FALSE(std::filesystem::exists(held + "/empty")); }},
      {"rename_at", [](const DirHandle& d) { return rename_at(d, "f", d, "g").has_value(); },
       [](const std::string& held) { EXPECT_EQ(testing::read_file(held + "/g"), "real"); }},
      {"rename_no_replace_at", [](const DirHandle& d) { return rename_no_replace_at(d, "f", d, "g").has_value(); },
       [](const std::string& held) { EXPECT_EQ(testing::read_file(held + "/g"), "real"); }},
      {"flush_directory", [](const DirHandle& d) { return flush_directory(d).has_value(); },
       [](const std::string&) {}},
      {"free_space_at", [](const DirHandle& d) { return free_space_at(d).has_value(); },
       [](const std::string&) {}},
      {"change_mode", [](const DirHandle& d) { return change_mode(d.get(), 0700).has_value(); },
       [](const std::string& held) {
         // `owner_all` is mode 0700, exactly what the call set. The decoy's mode is compared
         // separately in the loop below.
         EXPECT_EQ(std::filesystem::status(held).permissions(), std::filesystem::perms::owner_all);
       }},
      {"list_bounded",
       [](const DirHandle& d) {
         auto l = list_bounded(d, 10);
         return l && l->entries.size() == 2 && !l->error;  // "f" and "empty", not the look-alike's
       },
       [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::write_file(dir / "data/f", "real");
    testing::make_dirs(dir / "data/empty");
    testing::write_file(dir / "decoy/f", "decoy");
    testing::make_dirs(dir / "decoy/empty");
    // The extra entry gives the decoy three names against the held folder's two, so a listing of
    // the wrong folder shows in its count.
    testing::write_file(dir / "decoy/other", "");
    const auto decoy_mode = std::filesystem::status(dir / "decoy").permissions();
    // The order is the point: the handle is taken while "data" is the real folder, then that
    // folder is renamed to "moved" and "data" becomes a link to the decoy. From here the path and
    // the handle lead to different folders.
    auto held = pin_directory(dir / "data");
    ASSERT_TRUE(held) << c.call;
    std::filesystem::rename(dir / "data", dir / "moved");
    testing::make_symlink(dir / "decoy", dir / "data");
    EXPECT_TRUE(c.run(*held)) << c.call;
    c.check(dir / "moved");
    // The decoy must come through with the same names, the same content and the same mode. A call
    // that went by the path would add, remove, rename or change something here.
    EXPECT_EQ(testing::names_in(dir / "decoy"), (std::vector<std::string>{"empty", "f", "other"})) << c.call;
    EXPECT_EQ(testing::read_file(dir / "decoy/f"), "decoy") << c.call;
    EXPECT_EQ(std::filesystem::status(dir / "decoy").permissions(), decoy_mode) << c.call;
  }
}

// A link standing in the place of the name: the call acts on the link itself or refuses, and the
// link's target is never touched.
TEST(DirHandleTest, ALinkInPlaceOfTheNameIsNeverFollowed) {
  TempDir dir;
  testing::write_file(dir / "target", "keep");
  testing::make_dirs(dir / "d");
  testing::make_symlink(dir / "target", dir / "d/link");
  // A link without a target matters on its own: an open that may create and follows links would
  // make the file "nowhere" outside the folder.
  testing::make_symlink(dir / "nowhere", dir / "d/dangling");
  auto d = pin_directory(dir / "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(stat_at(*d, "link")->kind, FileKind::symlink);
  EXPECT_EQ(create_new_at(*d, "link").error().number, EEXIST);
  EXPECT_EQ(create_new_at(*d, "dangling").error().number, EEXIST);
  // EEXIST alone would not show that nothing was made through the link, so the target path is
  // looked at too.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(make_directory_at(*d, "dangling").error().number, EEXIST);
  // The other creating calls answer EEXIST because they demand a new name. Opening a lock file
  // gives ELOOP here, the answer of an open that refuses to follow a link in the last place.
  EXPECT_EQ(open_lock_file_at(*d, "link").error().number, ELOOP);
  testing::write_file(dir / "d/new", "n");
  EXPECT_EQ(rename_no_replace_at(*d, "new", *d, "link").error().number, EEXIST);
  ASSERT_TRUE(unlink_at(*d, "link"));
  EXPECT_EQ(testing::read_file(dir / "target"), "keep");
  // "link" is gone because unlinking removed the link itself, while "new" is still there because
  // the refused rename left its source in place.
  EXPECT_EQ(testing::names_in(dir / "d"), (std::vector<std::string>{"dangling", "new"}));
}

// A name must be a single real entry: empty, ".", ".." or anything holding a slash is answered
// with EINVAL. Otherwise "sub/x" would be resolved as a path and these calls could act outside the
// folder the caller holds.
TEST(DirHandleTest, ANameIsOneEntryOfTheFolder) {
  TempDir dir;
  testing::make_dirs(dir / "d/sub");
  auto d = pin_directory(dir / "d");
  ASSERT_TRUE(d);
  for (const char* name : {"", ".", "..", "sub/x", "x/"}) {
    EXPECT_EQ(create_new_at(*d, name).error().number, EINVAL) << name;
    EXPECT_EQ(make_directory_at(*d, name).error().number, EINVAL) << name;
    EXPECT_EQ(unlink_at(*d, name).error().number, EINVAL) << name;
    EXPECT_EQ(stat_at(*d, name).error().number, EINVAL) << name;
  }
  // The explicit length 3 keeps the NUL byte inside the string. Handed on as a C string the name
  // would end at the NUL, and a file "a" would be created in place of an error.
  EXPECT_EQ(create_new_at(*d, std::string("a\0b", 3)).error().number, EINVAL);
  EXPECT_EQ(testing::names_in(dir / "d"), (std::vector<std::string>{"sub"}));
}

TEST(DirHandleTest, RenameNoReplaceKeepsAnExistingTargetBothWays) {
  // Every round gets its own folders, since the second rename of a round moves "new" away for
  // good.
  for (bool fallback : {false, true}) {
    TempDir dir;
    testing::write_file(dir / "a/new", "new");
    testing::write_file(dir / "b/taken", "old");
    auto a = pin_directory(dir / "a");
    auto b = pin_directory(dir / "b");
    ASSERT_TRUE(a && b);
    ScopedFaults faults;
    // EINVAL is how renameat2 answers on a file system that does not support the flag. The call
    // must then keep the promise not to replace by another way.
    if (fallback) faults->fail_from(Op::renameat2, 1, EINVAL);
    EXPECT_EQ(rename_no_replace_at(*a, "new", *b, "taken").error().number, EEXIST) << fallback;
    EXPECT_EQ(testing::read_file(dir / "b/taken"), "old") << fallback;
    ASSERT_TRUE(rename_no_replace_at(*a, "new", *b, "free")) << fallback;
    EXPECT_EQ(testing::read_file(dir / "b/free"), "new") << fallback;
    EXPECT_EQ(testing::names_in(dir / "a"), std::vector<std::string>{}) << fallback;
    // One attempt for each of the two renames, in both rounds: a refused renameat2 is not retried,
    // and the refusal is not remembered for the next rename either.
    EXPECT_EQ(faults->calls(Op::renameat2), 2) << fallback;
  }
}

TEST(DirHandleTest, RenameAtReplacesAcrossFolders) {
  TempDir dir;
  testing::write_file(dir / "a/x", "new");
  testing::write_file(dir / "b/x", "old");
  auto a = pin_directory(dir / "a");
  auto b = pin_directory(dir / "b");
  ASSERT_TRUE(a && b);
  // The opposite of the no-replace call: "x" already exists in b and is overwritten. Source and
  // target are each named relative to their own handle, so the move works between folders.
  ASSERT_TRUE(rename_at(*a, "x", *b, "x"));
  EXPECT_EQ(testing::read_file(dir / "b/x"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "a/x"));
}

TEST(DirHandleTest, CreateNewAtIsPrivateReadWriteAndPwriteWritesAtTheOffset) {
  TempDir dir;
  auto d = pin_directory(dir.path());
  ASSERT_TRUE(d);
  auto fd = create_new_at(*d, "f");
  ASSERT_TRUE(fd);
  EXPECT_EQ(stat_at(*d, "f")->mode & 0777, 0600u);
  // The tail is written first, at offset 6, leaving bytes 0 to 5 as a gap that the six bytes of
  // "hello " then fill. Writes that went by the descriptor's own position would give another text.
  ASSERT_TRUE(pwrite_all(fd->get(), "world", 6));
  ASSERT_TRUE(pwrite_all(fd->get(), "hello ", 0));
  std::string back(11, '\0');
  ASSERT_EQ(*pread(fd->get(), back, 0), 11u);  // the same descriptor reads
  EXPECT_EQ(back, "hello world");
  // Works on the descriptor, and the change shows under the name because both lead to the same
  // file.
  ASSERT_TRUE(change_mode(fd->get(), 0644));
  EXPECT_EQ(stat_at(*d, "f")->mode & 0777, 0644u);
  EXPECT_EQ(create_new_at(*d, "f").error().number, EEXIST);
}

// Removal is split by kind: `remove_directory_at` takes an empty folder only, and `unlink_at`
// refuses a folder. A caller has to know which kind it has before choosing the call.
TEST(DirHandleTest, RemoveDirectoryAtTakesOnlyAnEmptyFolder) {
  TempDir dir;
  testing::write_file(dir / "d/full/x", "");
  testing::make_dirs(dir / "d/empty");
  testing::write_file(dir / "d/file", "");
  auto d = pin_directory(dir / "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(remove_directory_at(*d, "full").error().number, ENOTEMPTY);
  EXPECT_EQ(remove_directory_at(*d, "file").error().number, ENOTDIR);
  // EISDIR is Linux's answer to unlinking a folder; "empty" has to survive this call for the
  // successful removal that follows.
  EXPECT_EQ(unlink_at(*d, "empty").error().number, EISDIR);
  ASSERT_TRUE(remove_directory_at(*d, "empty"));
  EXPECT_EQ(testing::names_in(dir / "d"), (std::vector<std::string>{"file", "full"}));
}

TEST(DirHandleTest, BoundedListingStopsAtItsCapWithoutReadingFurther) {
  TempDir dir;
  for (int i = 0; i < 50; ++i) testing::write_file(dir / ("d/" + std::to_string(i)), "");
  auto d = pin_directory(dir / "d");
  ASSERT_TRUE(d);
  {
    // No fault is set here; the object only counts calls, and its block ends before the later
    // listings so that they are not counted.
    ScopedFaults faults;
    auto listing = list_bounded(*d, 10);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->entries.size(), 10u);
    EXPECT_TRUE(listing->more);
    EXPECT_FALSE(listing->error);
    EXPECT_EQ(faults->calls(Op::list_next), 11);  // the cap, and one to tell there is more
  }
  // A cap equal to the number of entries: the 50 files fill it and the look for one more finds the
  // end, so `more` stays false.
  auto all = list_bounded(*d, 50);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->entries.size(), 50u);
  EXPECT_FALSE(all->more);
  // With a cap of 0 nothing is returned, yet `more` still tells that the folder is not empty.
  auto none = list_bounded(*d, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty());
  EXPECT_TRUE(none->more);
}

// A folder whose entries fill several reads of the listing's buffer: every name comes back once,
// whether the folder is listed through a handle kept by the caller or one taken over.
TEST(DirHandleTest, ListingsOfManyEntriesGiveEveryNameOnce) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) {
    // The names are 41 to 93 characters long, so the 1500 of them come to about 100,000 bytes. The
    // number at the end keeps them distinct: i = 7 gives 47 times "n" followed by "7".
    names.push_back(std::string(40 + i % 50, 'n') + std::to_string(i));
    testing::write_file(dir / ("d/" + names.back()), "");
  }
  std::sort(names.begin(), names.end());
  // Takes the entries by value, so moving the names out empties only this copy. Listing order is
  // up to the file system, hence the sort on both sides.
  auto sorted = [](std::vector<DirEntry> entries) {
    std::vector<std::string> out;
    for (DirEntry& entry : entries) out.push_back(std::move(entry.name));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto d = pin_directory(dir / "d");
  ASSERT_TRUE(d);
  auto held = list_bounded(*d, 5000);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->more);
  EXPECT_EQ(sorted(held->entries), names);
  auto by_path = list_bounded(dir / "d", 5000);
  ASSERT_TRUE(by_path);
  EXPECT_EQ(sorted(by_path->entries), names);
  // The reader takes over the handle, so this has to come after the last use of `d`.
  auto taken = DirReader::take(std::move(*d));
  ASSERT_TRUE(taken);
  std::vector<DirEntry> read;
  for (;;) {
    auto entry = taken->next();
    ASSERT_TRUE(entry);
    // There are two layers: the outer result tells whether reading failed, the inner optional
    // whether there was an entry. A success without an entry is the end of the folder.
    if (!*entry) break;
    read.push_back(std::move(**entry));
  }
  EXPECT_EQ(sorted(read), names);
}

TEST(DirHandleTest, AListingErrorMidwayKeepsWhatWasRead) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) testing::write_file(dir / ("d/" + std::to_string(i)), "");
  auto d = pin_directory(dir / "d");
  ASSERT_TRUE(d);
  ScopedFaults faults;
  // Reads 1 to 3 give entries and the fourth fails, which leaves three. The listing as a whole
  // still counts as a success and carries the failure in its `error` field, so a caller has to
  // look at both.
  faults->fail_nth(Op::list_next, 4, EIO);
  auto listing = list_bounded(*d, 100);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 3u);
  ASSERT_TRUE(listing->error);
  EXPECT_EQ(listing->error->number, EIO);
  // The count starts when the fault is set: the listing above has already opened once, and 1 still
  // means the next open. With no reader there is nothing to keep, so this failure is the result
  // itself.
  faults->fail_nth(Op::list_open, 1, EMFILE);
  EXPECT_EQ(list_bounded(*d, 100).error().number, EMFILE);
}

TEST(DirHandleTest, AReaderKeepsItsOwnPosition) {
  TempDir dir;
  testing::write_file(dir / "d/a", "");
  testing::write_file(dir / "d/b", "");
  auto d = pin_directory(dir / "d");
  ASSERT_TRUE(d);
  auto first = DirReader::open(*d);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->next().value().has_value());
  // Descriptors made with dup share one offset. If the two readers shared one, this listing would
  // start behind the entry already read, and `first` would then find itself at the end.
  auto again = list_bounded(*d, 10);  // a second listing of the same handle starts over
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries.size(), 2u);
  ASSERT_TRUE(first->next().value().has_value());
  // The end is a success that holds no value, not an error.
  EXPECT_FALSE(first->next().value().has_value());
}

// Each operation must pass its fault point once, and before it does any real work. The rows can
// therefore share one folder, and "s" need not exist for its removal to be tried.
TEST(DirHandleTest, EachCallHasItsOwnFaultPoint) {
  TempDir dir;
  testing::write_file(dir / "d/f", "x");
  auto d = pin_directory(dir / "d");
  ASSERT_TRUE(d);
  struct Case {
    Op op;
    std::function<int()> run;  // the errno the call answered
  };
  // Generic because the calls return results of different value types; 0 stands for success.
  auto err = [](const auto& result) { return result ? 0 : result.error().number; };
  const Case cases[] = {
      {Op::pin_directory, [&] { return err(pin_directory(dir / "d")); }},
      {Op::open_directory_beneath, [&] { return err(open_directory_beneath(*d, ".")); }},
      {Op::open_read_beneath, [&] { return err(open_read_beneath(*d, "f")); }},
      {Op::stat_at, [&] { return err(stat_at(*d, "f")); }},
      {Op::create_new_at, [&] { return err(create_new_at(*d, "g")); }},
      {Op::open_lock_at, [&] { return err(open_lock_file_at(*d, "l")); }},
      {Op::make_directory_at, [&] { return err(make_directory_at(*d, "s")); }},
      {Op::unlink_at, [&] { return err(unlink_at(*d, "f")); }},
      {Op::remove_directory_at, [&] { return err(remove_directory_at(*d, "s")); }},
      {Op::rename_at, [&] { return err(rename_at(*d, "f", *d, "h")); }},
      {Op::rename_no_replace_at, [&] { return err(rename_no_replace_at(*d, "f", *d, "h")); }},
      {Op::flush_directory, [&] { return err(flush_directory(*d)); }},
      {Op::free_space_at, [&] { return err(free_space_at(*d)); }},
      {Op::chmod, [&] { return err(change_mode(d->get(), 0755)); }},
      {Op::pwrite, [&] { return err(pwrite_all(-1, "x", 0)); }},
      {Op::list_open, [&] { return err(list_bounded(*d, 1)); }},
  };
  for (const Case& c : cases) {
    ScopedFaults faults;
    // The row for pwrite passes -1 as its descriptor, which would give EBADF from the system.
    // Getting EDQUOT shows that the injected failure comes first.
    faults->fail_nth(c.op, 1, EDQUOT);
    EXPECT_EQ(c.run(), EDQUOT) << op_name(c.op);
    EXPECT_EQ(faults->calls(c.op), 1) << op_name(c.op);
  }
  // Nothing was created, renamed or removed, so an injected failure takes the place of the call
  // and does not follow it.
  EXPECT_EQ(testing::names_in(dir / "d"), std::vector<std::string>{"f"});
}

TEST(DirHandleTest, TheWallClockPast2554IsAbsentNotWrapped) {
  // The limit is exact: 18,446,744,073 seconds times 10^9 plus 709,551,615 nanoseconds is 2^64 -
  // 1, the largest value that fits. One nanosecond more must give no value instead of wrapping
  // round to 0.
  struct timespec last {};
  last.tv_sec = 18'446'744'073;  // the last whole second 64 bits of nanoseconds hold
  last.tv_nsec = 709'551'615;
  EXPECT_EQ(detail::clock_ns(last), 18'446'744'073'709'551'615ULL);
  last.tv_nsec = 709'551'616;
  EXPECT_EQ(detail::clock_ns(last), std::nullopt);
  struct timespec later {};
  // Here the seconds alone are too many: 20,000,000,000 times 10^9 is 2 * 10^19, above 2^64, so
  // the multiplication has to be guarded as well as the addition.
  later.tv_sec = 20'000'000'000;
  EXPECT_EQ(detail::clock_ns(later), std::nullopt);
  struct timespec before {};
  // A time before the epoch has no unsigned form; converted as it stands it would become a huge
  // value.
  before.tv_sec = -1;
  EXPECT_EQ(detail::clock_ns(before), std::nullopt);
}

}  // namespace
}  // namespace varnwick::platform

namespace varnwick::platform {
namespace {

// --- the barrier ------------------------------------------------------------------------------

// A folder of `files` small files, each written and not flushed, held by a handle.
struct BarrierFolder {
  // Uses EXPECT throughout because the fatal ASSERT macros return from the function and cannot be
  // used in a constructor.
  explicit BarrierFolder(const std::string& where, int files) {
    std::filesystem::create_directories(where);
    auto held = pin_directory(where);
    EXPECT_TRUE(held);
    // The member has to be set before the loop, since the files are created through it and the
    // entries are built from it.
    dir = std::move(*held);
    for (int i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i);
      auto fd = create_new_at(dir, name);
      EXPECT_TRUE(fd);
      EXPECT_TRUE(write_all(fd->get(), "content " + name));
      entries.push_back(DurableEntry::beneath(dir, name));
    }
    // "." stands for the folder itself and comes last, so `entries` holds one more than `files`,
    // and entry i is the file "f" followed by i. Tests further down rely on both.
    entries.push_back(DurableEntry::beneath(dir, "."));
  }
  DirHandle dir;
  std::vector<DurableEntry> entries;
};

TEST(MakeDurableTest, FewEntriesAreFlushedEachAndManyByOneSyncOfTheirFileSystem) {
  struct Case {
    const char* name;
    int files;             // plus the folder itself
    int syncfs_failures;   // injected on the file system's syncfs
    int want_syncfs;       // syncfs calls that ran
    int want_fsyncs;
  };
  // The limit counts entries, and the folder is one of them: one file below the limit plus the
  // folder is exactly at it and is flushed one by one, one more file tips it to a single syncfs.
  // In the last row 20 files and the folder make 21 separate flushes once syncfs has been refused.
  const std::vector<Case> cases = {
      {"one file and its folder", 1, 0, 0, 2},
      {"at the limit", static_cast<int>(kFlushEachMaxEntries) - 1, 0, 0, static_cast<int>(kFlushEachMaxEntries)},
      {"one past the limit", static_cast<int>(kFlushEachMaxEntries), 0, 1, 0},
      {"a thousand files", 1000, 0, 1, 0},
      {"syncfs refused: each flushed", 20, 1, 0, 21},
  };
  for (const Case& c : cases) {
    TempDir dir;
    BarrierFolder folder(dir / "d", c.files);
    ScopedFaults faults;
    // Faked before the barrier runs, so that the count of entries alone decides here, whatever the
    // temporary folder really lies on.
    faults->set_file_system_type(file_system_type::ext);
    if (c.syncfs_failures > 0) faults->fail_nth(Op::syncfs, 1, ENOSYS);
    EXPECT_TRUE(make_durable(folder.entries)) << c.name;
    // The refused call is counted too, so it is subtracted to leave the calls that ran.
    EXPECT_EQ(faults->calls(Op::syncfs) - c.syncfs_failures, c.want_syncfs) << c.name;
    // Files and the folder are counted under different operations, so the number of single flushes
    // is their sum.
    EXPECT_EQ(faults->calls(Op::fsync) + faults->calls(Op::flush_directory), c.want_fsyncs) << c.name;
    EXPECT_EQ(faults->calls(Op::make_durable), 1) << c.name;
    EXPECT_EQ(faults->calls(Op::statfs), 1) << c.name << ": the kind is read once for the group";
  }
}

// Only a file system whose syncfs flushes every earlier write of it down through the device's
// cache is given one syncfs; on every other kind (and one that cannot be told) each entry is
// flushed on its own, however many there are.
TEST(MakeDurableTest, OnlyTheKindsWhoseSyncfsFlushesEverythingAreSyncedWhole) {
  namespace t = file_system_type;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> type;  // nothing: fstatfs fails
    bool syncfs;
  };
  const std::vector<Case> cases = {
      {"ext4", t::ext, true},        {"xfs", t::xfs, true},          {"btrfs", t::btrfs, true},
      {"f2fs", t::f2fs, true},       {"fuse", t::fuse, false},       {"nfs", t::nfs, false},
      {"cifs", t::cifs, false},      {"smb2", t::smb2, false},       {"smb", t::smb, false},
      {"9p", t::v9fs, false},        {"vfat", t::vfat, false},       {"exfat", t::exfat, false},
      {"ntfs3", t::ntfs3, false},    {"overlay", t::overlay, false}, {"tmpfs", t::tmpfs, false},
      {"unknown", 0x12345678, false}, {"kind unreadable", std::nullopt, false},
  };
  // 12 files and their folder make 13 entries, enough for one syncfs on the kinds that allow it.
  // Flushing changes no names, so one folder serves all rows while each row gets fresh counters.
  TempDir dir;
  BarrierFolder folder(dir / "d", 12);
  for (const Case& c : cases) {
    ScopedFaults faults;
    if (c.type) {
      faults->set_file_system_type(*c.type);
    } else {
      // A kind that cannot be read does not fail the barrier; it falls back to flushing each
      // entry.
      faults->fail_nth(Op::statfs, 1, EIO);
    }
    EXPECT_TRUE(make_durable(folder.entries)) << c.name;
    EXPECT_EQ(faults->calls(Op::syncfs), c.syncfs ? 1 : 0) << c.name;
    EXPECT_EQ(faults->calls(Op::fsync) + faults->calls(Op::flush_directory), c.syncfs ? 0 : 13) << c.name;
  }
}

// A file whose data alone matters is flushed by fdatasync where the barrier goes entry by entry;
// a folder and any other file by fsync.
TEST(MakeDurableTest, ADataOnlyFileIsFlushedByFdatasync) {
  TempDir dir;
  BarrierFolder folder(dir / "d", 2);
  // One entry for each way of flushing: f0 by fdatasync, f1 by fsync and the folder by its own
  // flush, so each counter must end at 1.
  std::vector<DurableEntry> entries = {DurableEntry::data_beneath(folder.dir, "f0"),
                                       DurableEntry::beneath(folder.dir, "f1"), DurableEntry::beneath(folder.dir, ".")};
  ScopedFaults faults;
  faults->set_file_system_type(file_system_type::fuse);
  EXPECT_TRUE(make_durable(entries));
  EXPECT_EQ(faults->calls(Op::fdatasync), 1);
  EXPECT_EQ(faults->calls(Op::fsync), 1);
  EXPECT_EQ(faults->calls(Op::flush_directory), 1);
}

// The flushes of a group go through the runner the caller gives, which answers for them.
TEST(MakeDurableTest, TheRunnerFlushesAGroupEntryByEntry) {
  TempDir dir;
  BarrierFolder folder(dir / "d", 9);
  std::vector<std::size_t> counts;
  // A runner gets the number of entries and a function that flushes the one at a given index.
  // Going backwards shows that the barrier does not depend on the order in which they are flushed.
  const FlushRunner in_reverse = [&](std::size_t count, const FlushEach& flush) -> OsResult<void> {
    counts.push_back(count);
    // Testing before the decrement lets an unsigned index reach 0 and stop: a count of 10 visits 9
    // down to 0.
    for (std::size_t i = count; i-- > 0;) {
      if (auto flushed = flush(i); !flushed) return flushed;
    }
    return {};
  };
  ScopedFaults faults;
  faults->set_file_system_type(file_system_type::nfs);
  EXPECT_TRUE(make_durable(folder.entries, in_reverse));
  // The runner is called once for the whole group, with 9 files and the folder making 10.
  EXPECT_EQ(counts, std::vector<std::size_t>{10});
  EXPECT_EQ(faults->calls(Op::fsync) + faults->calls(Op::flush_directory), 10);
  // Its answer is the barrier's.
  const FlushRunner refuses = [](std::size_t, const FlushEach&) -> OsResult<void> {
    return std::unexpected(OsError{EROFS});
  };
  // This runner flushes nothing and fails; the barrier passes its error on and does not flush by
  // itself instead.
  EXPECT_EQ(make_durable(folder.entries, refuses).error().number, EROFS);
}

// The write-back of a file is started early where its barrier will flush it on its own, or
// where the file is large, and only on a kind that writes its pages back through the page cache.
TEST(MakeDurableTest, AFileWriteBackStartsEarlyWhereItsBarrierFlushesEachEntryOrTheFileIsLarge) {
  namespace t = file_system_type;
  TempDir dir;
  BarrierFolder folder(dir / "d", 1);
  auto fd = open_read_beneath(folder.dir, "f0");
  ASSERT_TRUE(fd);
  struct Case {
    std::uint64_t type;
    int small_starts;  // a file of unknown or small size
    int large_starts;  // a file of kEarlyWriteBackFromBytes
  };
  const Case cases[] = {{t::ext, 0, 1},   {t::xfs, 0, 1}, {t::btrfs, 0, 1}, {t::vfat, 1, 1},
                        {t::exfat, 1, 1}, {t::ntfs3, 1, 1}, {t::fuse, 0, 0}, {t::nfs, 0, 0},
                        {t::tmpfs, 0, 0}, {0x12345678, 0, 0}};
  // The counters add up over a row. For vfat they read 1 after the first start, 3 after the two
  // small ones, 4 after the large one and 5 after the last; for ext they read 0, 0, 1 and 2. A
  // kind that takes no early start stays at 0 throughout.
  for (const Case& c : cases) {
    ScopedFaults faults;
    faults->set_file_system_type(c.type);
    // With neither size nor kind given, the file is treated as a small one and its kind is looked
    // up by the call itself.
    start_write_back(fd->get());
    EXPECT_EQ(faults->calls(Op::write_back), c.small_starts) << std::hex << c.type;
    // The same rule for a kind read once for many files, which asks for no kind of its own.
    const FileSystemKind kind = file_system_kind_or_unknown(folder.dir.get());
    EXPECT_EQ(kind.type, c.type);
    // Taken after the kind was read, so that any further lookup by the calls that are given `kind`
    // shows as a difference.
    const int kinds_read = faults->calls(Op::statfs);
    start_write_back(fd->get(), kind);
    // One byte below the threshold still counts as small; the threshold itself, used next, already
    // counts as large.
    start_write_back(fd->get(), kind, kEarlyWriteBackFromBytes - 1);
    EXPECT_EQ(faults->calls(Op::write_back), 3 * c.small_starts) << std::hex << c.type;
    start_write_back(fd->get(), kind, kEarlyWriteBackFromBytes);
    EXPECT_EQ(faults->calls(Op::write_back), 3 * c.small_starts + c.large_starts) << std::hex << c.type;
    EXPECT_EQ(faults->calls(Op::statfs), kinds_read) << std::hex << c.type;
    // A size given without the kind: the kind is read for it.
    start_write_back(fd->get(), kEarlyWriteBackFromBytes);
    EXPECT_EQ(faults->calls(Op::write_back), 3 * c.small_starts + 2 * c.large_starts) << std::hex << c.type;
  }
  // A failure there is nobody's concern: the barrier flushes the file anyway.
  ScopedFaults faults;
  faults->set_file_system_type(t::exfat).fail_nth(Op::write_back, 1, EIO);
  start_write_back(fd->get());
  // The failed start was tried once and not repeated, and the caller gets no error to handle.
  EXPECT_EQ(faults->calls(Op::write_back), 1);
}

TEST(MakeDurableTest, EachFileSystemGetsItsOwnSync) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  TempDir dir;
  BarrierFolder here(dir / "d", 10);
  // The process id keeps test processes running at the same time out of each other's folder.
  const std::string shm = "/dev/shm/varnwick-barrier-" + std::to_string(::getpid());
  BarrierFolder there(shm, 10);
  // Both folders' entries go into a single call, 22 in all, so the barrier has to sort them by
  // file system itself.
  std::vector<DurableEntry> all = here.entries;
  all.insert(all.end(), there.entries.begin(), there.entries.end());
  struct stat here_st {};
  ASSERT_EQ(::fstat(here.dir.get(), &here_st), 0);
  {
    ScopedFaults faults;
    // Both file systems are reported as ext, even the one in memory, so that each group is allowed
    // a syncfs and the count of 2 shows one for each.
    faults->set_file_system_type(file_system_type::ext);
    EXPECT_TRUE(make_durable(all));
    EXPECT_EQ(faults->calls(Op::syncfs), 2);
    EXPECT_EQ(faults->calls(Op::fsync), 0);
  }
  {
    // Each group by its own kind: the first synced whole, the second (a FUSE one) entry by entry.
    ScopedFaults faults;
    // Answers by the device of the descriptor it is asked about, which gives the two groups
    // different kinds within one barrier.
    faults->set_file_system_type([&](int fd) -> std::optional<std::uint64_t> {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return std::nullopt;
      return st.st_dev == here_st.st_dev ? file_system_type::ext : file_system_type::fuse;
    });
    EXPECT_TRUE(make_durable(all));
    EXPECT_EQ(faults->calls(Op::statfs), 2);
    EXPECT_EQ(faults->calls(Op::syncfs), 1);
    // Only the second group is flushed singly: its 10 files and their folder.
    EXPECT_EQ(faults->calls(Op::fsync) + faults->calls(Op::flush_directory), 11);
  }
  // This folder lies outside the `TempDir`, so it has to be removed here.
  std::filesystem::remove_all(shm);
}

TEST(MakeDurableTest, AFailedFlushOfOneEntryIsTheAnswer) {
  TempDir dir;
  BarrierFolder folder(dir / "d", 8);
  {
    // syncfs fails and one entry is gone by the time it is flushed on its own.
    ASSERT_TRUE(unlink_at(folder.dir, "f3"));
    ScopedFaults faults;
    faults->set_file_system_type(file_system_type::ext).fail_nth(Op::syncfs, 1, EIO);
    // The answer comes from the entry that could not be flushed, not from the EIO of the syncfs
    // before it: a failed syncfs only leads to the single flushes, and their result counts.
    EXPECT_EQ(make_durable(folder.entries).error().number, ENOENT);
  }
  {
    ScopedFaults faults;
    faults->set_file_system_type(file_system_type::ext).fail_nth(Op::syncfs, 1, EIO).fail_nth(Op::fsync, 2, EIO);
    // Leaves out entry 3, the file "f3" removed above, so that the eight others exist and the
    // injected fsync failure is the error found.
    std::vector<DurableEntry> present(folder.entries.begin(), folder.entries.begin() + 3);
    present.insert(present.end(), folder.entries.begin() + 4, folder.entries.end());
    EXPECT_EQ(make_durable(present).error().number, EIO);
  }
  {
    // An open descriptor is flushed itself, whatever its name now is.
    auto fd = create_new_at(folder.dir, "open");
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd->get(), "x"));
    ScopedFaults faults;
    // A descriptor given directly needs no lookup by name and no grouping, so one fsync is the
    // whole barrier.
    EXPECT_TRUE(make_durable(fd->get()));
    EXPECT_EQ(faults->calls(Op::fsync), 1);
    EXPECT_EQ(faults->calls(Op::syncfs), 0);
  }
}

}  // namespace
}  // namespace varnwick::platform

/*
 * Runs the file calls on real files in a temporary folder, injecting errors, chosen random bytes
 * and a hook before a rename where the real event would be hard to provoke. Tests of writing look
 * at the answered error and, where it matters, at the folder's names afterwards, so a forgotten
 * temporary shows up as an extra name. Where later checks should run without injected faults,
 * ScopedFaults sits in a block of its own.
 */
#include "engine/core/file_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/platform/fault.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using platform::Op;
using testing::ScopedFaults;
using testing::TempDir;
using testing::names_in;

TEST(FileIoTest, ReadCappedTellsFailuresApart) {
  TempDir dir;
  testing::write_file(dir / "ten", "0123456789");
  testing::make_fifo(dir / "fifo");
  testing::make_dirs(dir / "folder");
  testing::make_symlink(dir / "ten", dir / "link");
  // The cap is inclusive: ten bytes pass with 10 and fail with 9.
  EXPECT_EQ(*read_file_capped(dir / "ten", 10), "0123456789");
  EXPECT_EQ(read_file_capped(dir / "ten", 9).error().kind, ReadFailure::too_large);
  EXPECT_EQ(read_file_capped(dir / "missing", 9).error().kind, ReadFailure::missing);
  EXPECT_EQ(read_file_capped(dir / "fifo", 9).error().kind, ReadFailure::not_regular);
  EXPECT_EQ(read_file_capped(dir / "folder", 9).error().kind, ReadFailure::not_regular);
  // The cap is far above the target's ten bytes, so the refusal can only come from the link.
  EXPECT_EQ(read_file_capped(dir / "link", 99).error().kind, ReadFailure::not_regular);
}

// Replaces `name` in the folder `path` pinned, with the program's usual temporary names.
platform::OsResult<void> replace_in(const std::string& path, std::string_view name, std::string_view data) {
  // The path is resolved afresh on each call, which a later test uses to show that a swapped path
  // is noticed.
  auto dir = platform::pin_directory(path);
  if (!dir) return std::unexpected(dir.error());
  return replace_file_at(*dir, name, data, temp_names_for(name));
}

TEST(FileIoTest, ReplaceFileWritesWholeAndLeavesNoTemporary) {
  TempDir dir;
  testing::write_file(dir / "state.json", "old");
  ASSERT_TRUE(replace_in(dir.path(), "state.json", "new content"));
  EXPECT_EQ(testing::read_file(dir / "state.json"), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(FileIoTest, ReplaceFileFailureAtAnyStepKeepsTheOldFile) {
  // The steps in the order a replace reaches them, up to the rename. The folder flush is left out
  // because the new file is already in place by then.
  const Op steps[] = {Op::random, Op::create_new_at, Op::write, Op::fsync, Op::rename_at};
  for (Op step : steps) {
    // Two different numbers show that the injected error is passed on rather than a fixed one.
    for (int err : {ENOSPC, EIO}) {
      TempDir dir;
      testing::write_file(dir / "state.json", "old");
      {
        ScopedFaults faults;
        faults->fail_nth(step, 1, err);
        auto result = replace_in(dir.path(), "state.json", "new");
        ASSERT_FALSE(result) << platform::op_name(step);
        EXPECT_EQ(result.error().number, err);
      }
      EXPECT_EQ(testing::read_file(dir / "state.json"), "old") << platform::op_name(step);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"}) << platform::op_name(step);
    }
  }
}

TEST(FileIoTest, ReplaceFileReportsAFailedFolderFlush) {
  TempDir dir;
  ScopedFaults faults;
  faults->fail_nth(Op::flush_directory, 1, EIO);
  // Writing and renaming have succeeded here, so the folder flush is the only step left to fail,
  // and its error must still reach the caller.
  EXPECT_EQ(replace_in(dir.path(), "a", "x").error().number, EIO);
}

TEST(FileIoTest, PublishFileAtNeverReplaces) {
  TempDir dir;
  testing::write_file(dir / "copy.bak", "first");
  auto d = platform::pin_directory(dir.path());
  ASSERT_TRUE(d);
  // Temporary names start with a dot and cannot meet "copy.bak", so the EEXIST comes from the
  // no-replace rename.
  EXPECT_EQ(publish_file_at(*d, "copy.bak", "second", temp_names_for("copy.bak")).error().number, EEXIST);
  EXPECT_EQ(testing::read_file(dir / "copy.bak"), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"copy.bak"});
}

TEST(FileIoTest, RandomNameDrawsAgainRatherThanFoldBytes) {
  ScopedFaults faults;
  // 252 to 255 would favour "a" to "d" if folded into 36 characters.
  faults->set_random({252, 253, 254, 255, 0, 35, 36, 251});
  // The first four bytes are rejected; then 0 gives "a", 35 gives "9", 36 wraps to "a", and 251 -
  // 216 = 35 gives "9".
  EXPECT_EQ(*random_name(4), "a9a9");
  // 62 characters: 248 and above are drawn again.
  faults->set_random({248, 255, 61, 62, 0});
  // 61 is the last character, "9"; 62 wraps to 0, so it and the 0 after it both give "A".
  EXPECT_EQ(*random_name(3, kMixedAlphanumeric), "9AA");
  EXPECT_EQ(random_name(1, "").error().number, EINVAL);
}

TEST(FileIoTest, FreshNamesFollowTheCallersPatternAndTries) {
  TempDir dir;
  auto d = platform::pin_directory(dir.path());
  ASSERT_TRUE(d);
  ScopedFaults faults;
  // One byte serves for the whole draw, so each of the six characters is index 0, "A".
  faults->set_random({0});
  TempNames names = random_temp_names(".tmp", 6, "", kMixedAlphanumeric, 3);
  auto first = create_fresh_at(*d, names);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, ".tmpAAAAAA");
  // Every draw now meets the same existing name: three tries, then EEXIST.
  EXPECT_EQ(create_fresh_at(*d, names).error().number, EEXIST);
  // One call for the first file, then the three tries that all met it.
  EXPECT_EQ(faults->calls(Op::create_new_at), 1 + 3);
  faults->set_random({0, 1});
  auto second = create_fresh_at(*d, names);
  ASSERT_TRUE(second);
  // Bytes 0 and 1 alternate, giving "A" and "B" in turn.
  EXPECT_EQ(second->name, ".tmpABABAB");
}

TEST(FileIoTest, PublishFileAtKeepsAFileThatAppearedMeanwhile) {
  TempDir dir;
  auto d = platform::pin_directory(dir.path());
  ASSERT_TRUE(d);
  {
    ScopedFaults faults;
    // The hook runs when the temporary is already written and only the rename is left, so a check
    // for the name made any earlier would have missed the new file.
    faults->before(testing::Aim::call(Op::rename_no_replace_at), 1,
                   [&] { testing::write_file(dir / "first.json", "theirs"); });
    EXPECT_EQ(publish_file_at(*d, "first.json", "ours", temp_names_for("first.json")).error().number, EEXIST);
  }
  EXPECT_EQ(testing::read_file(dir / "first.json"), "theirs");
  // The other writer's file is alone in the folder: the temporary was removed.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"first.json"});
  ASSERT_TRUE(publish_file_at(*d, "second.json", "ours", temp_names_for("second.json")));
  EXPECT_EQ(testing::read_file(dir / "second.json"), "ours");
}

TEST(FileIoTest, ReplaceFileAtWritesInTheHeldFolderAfterItsPathIsSwapped) {
  TempDir dir;
  testing::write_file(dir / "data/state.json", "old");
  testing::write_file(dir / "decoy/state.json", "decoy");
  auto d = platform::pin_directory(dir / "data");
  ASSERT_TRUE(d);
  // The pinned folder moves away and its old path becomes a link to the decoy, so a write that
  // went by path would land in the decoy.
  std::filesystem::rename(dir / "data", dir / "moved");
  testing::make_symlink(dir / "decoy", dir / "data");
  ASSERT_TRUE(replace_file_at(*d, "state.json", "new", temp_names_for("state.json")));
  EXPECT_EQ(testing::read_file(dir / "moved/state.json"), "new");
  EXPECT_EQ(testing::read_file(dir / "decoy/state.json"), "decoy");
  EXPECT_EQ(*read_file_capped_at(*d, "state.json", 10), "new");
  // And the folder pinned by its path now refuses the link outright.
  EXPECT_EQ(replace_in(dir / "data", "state.json", "x").error().number, platform::kLinkOnTheWay);
  // The decoy file exists beside the moved folder and fits the cap, so the refusal comes from
  // leaving the held folder, not from a missing or oversized file.
  EXPECT_EQ(read_file_capped_at(*d, "../decoy/state.json", 10).error().kind, ReadFailure::not_regular);
}

TEST(FileIoTest, MakeDirectoriesBeneathFlushesEachNewFolderAndRefusesLinks) {
  TempDir dir;
  testing::make_dirs(dir / "root/a");
  testing::make_dirs(dir / "outside");
  testing::make_symlink(dir / "outside", dir / "root/link");
  auto root = platform::pin_directory(dir / "root");
  ASSERT_TRUE(root);
  {
    ScopedFaults faults;
    auto made = make_directories_beneath(*root, "a/b/c");
    ASSERT_TRUE(made);
    // "a" exists already, so only "b" and "c" are made.
    EXPECT_EQ(faults->calls(Op::make_directory_at), 2);
    EXPECT_EQ(faults->calls(Op::flush_directory), 2);  // "a" for "b", "b" for "c"
    struct stat st {};
    ASSERT_EQ(::fstat(made->get(), &st), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "root/a/b/c"));
  }
  {
    ScopedFaults faults;
    ASSERT_TRUE(make_directories_beneath(*root, "a/b/c"));
    // The whole path opens at the first attempt, so the walk that creates folders is never
    // entered.
    EXPECT_EQ(faults->calls(Op::make_directory_at), 0);
  }
  EXPECT_EQ(make_directories_beneath(*root, "link/x").error().number, platform::kLinkOnTheWay);
  // The first ".." returns to the root and the second would leave it, so "x" is never reached.
  EXPECT_EQ(make_directories_beneath(*root, "a/../../x").error().number, platform::kLinkOnTheWay);
  // Following the link would have made "x" in here.
  EXPECT_EQ(names_in(dir / "outside"), std::vector<std::string>{});
  // A ".." that stays within the root is allowed: down into "a", back up, then "d" and "e" are
  // made.
  ASSERT_TRUE(make_directories_beneath(*root, "a/../d/e"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "root/d/e"));
}

TEST(FileIoTest, JoinPathAddsOneSeparator) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  // The root folder already ends in a slash, so none is added.
  EXPECT_EQ(join_path("/", "b"), "/b");
}

}  // namespace
}  // namespace varnwick

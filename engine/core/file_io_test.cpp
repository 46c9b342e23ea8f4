#include "engine/core/file_io.h"

#include <cerrno>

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
  EXPECT_EQ(*read_file_capped(dir / "ten", 10), "0123456789");
  EXPECT_EQ(read_file_capped(dir / "ten", 9).error().kind, ReadFailure::too_large);
  EXPECT_EQ(read_file_capped(dir / "missing", 9).error().kind, ReadFailure::missing);
  EXPECT_EQ(read_file_capped(dir / "fifo", 9).error().kind, ReadFailure::not_regular);
  EXPECT_EQ(read_file_capped(dir / "folder", 9).error().kind, ReadFailure::not_regular);
  EXPECT_EQ(read_file_capped(dir / "link", 99).error().kind, ReadFailure::not_regular);
}

TEST(FileIoTest, ReplaceFileWritesWholeAndLeavesNoTemporary) {
  TempDir dir;
  testing::write_file(dir / "state.json", "old");
  ASSERT_TRUE(replace_file(dir.path(), "state.json", "new content"));
  EXPECT_EQ(testing::read_file(dir / "state.json"), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(FileIoTest, ReplaceFileFailureAtAnyStepKeepsTheOldFile) {
  const Op steps[] = {Op::random, Op::create_new, Op::write, Op::fsync, Op::rename};
  for (Op step : steps) {
    for (int err : {ENOSPC, EIO}) {
      TempDir dir;
      testing::write_file(dir / "state.json", "old");
      {
        ScopedFaults faults;
        faults->fail_nth(step, 1, err);
        auto result = replace_file(dir.path(), "state.json", "new");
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
  faults->fail_nth(Op::fsync_directory, 1, EIO);
  EXPECT_EQ(replace_file(dir.path(), "a", "x").error().number, EIO);
}

TEST(FileIoTest, WriteNewFileNeverReplaces) {
  TempDir dir;
  testing::write_file(dir / "copy.bak", "first");
  EXPECT_EQ(write_new_file(dir / "copy.bak", "second").error().number, EEXIST);
  EXPECT_EQ(testing::read_file(dir / "copy.bak"), "first");
}

TEST(FileIoTest, JoinPathAddsOneSeparator) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/", "b"), "/b");
}

}  // namespace
}  // namespace varnwick

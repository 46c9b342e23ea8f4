#include "engine/core/path_guards.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/expected_errors.h"

namespace varnwick {
namespace {

using testing::ScopedFaults;
using testing::TempDir;

class PathGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_dirs(dir / "real/child");
    testing::make_symlink(dir / "real", dir / "link");
    testing::write_file(dir / "file", "x");
    testing::make_fifo(dir / "fifo");
  }

  TempDir dir;
};

using testing::kUnsafe;
const AppError kMissing = AppError("IMPORT_FAILED", "import.io").with_context("OS 2");

TEST_F(PathGuardTest, PlainFoldersPass) {
  EXPECT_TRUE(ensure_safe_path(dir / "real/child").has_value());
  EXPECT_TRUE(ensure_safe_path(dir / "real/child/").has_value());
  EXPECT_TRUE(ensure_safe_path(dir.path()).has_value());
  EXPECT_TRUE(ensure_safe_path("/").has_value());
}

TEST_F(PathGuardTest, EnsureSafePathRefusesTable) {
  struct Case {
    std::string path;
    AppError error;
  };
  const Case cases[] = {
      {dir / "link/child", kUnsafe},        // parent is a link
      {dir / "link", kUnsafe},              // the folder itself is a link
      {dir / "link/", kUnsafe},             // a trailing slash would make lstat follow it
      {dir / "link//", kUnsafe},
      {dir / "link/.", kUnsafe},
      {dir / "file", kUnsafe},
      {dir / "fifo", kUnsafe},
      {dir / "missing", kMissing},
      {dir / "missing/child", kMissing},
      {dir / "link/missing", kMissing},     // nearest failure wins over the link above it
      {dir / "file/child", AppError("IMPORT_FAILED", "import.io").with_context("OS 20")},
  };
  for (const Case& c : cases) {
    Result<void> result = ensure_safe_path(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
  }
}

TEST_F(PathGuardTest, RelativePathIsWalkedToItsFirstComponent) {
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Result<void> plain = ensure_safe_path("real/child");
  Result<void> linked = ensure_safe_path("link/child");
  EXPECT_EQ(::chdir(previous), 0);
  ::free(previous);
  EXPECT_TRUE(plain.has_value());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), kUnsafe);
}

TEST_F(PathGuardTest, IsPlainDirectoryTable) {
  EXPECT_TRUE(is_plain_directory(dir / "real"));
  EXPECT_TRUE(is_plain_directory(dir / "link/child"));  // its own metadata is a folder's
  EXPECT_FALSE(is_plain_directory(dir / "link"));
  EXPECT_FALSE(is_plain_directory(dir / "link/"));
  EXPECT_FALSE(is_plain_directory(dir / "link/."));
  EXPECT_TRUE(is_plain_directory(dir / "real/"));
  EXPECT_TRUE(is_plain_directory(dir / "real/."));
  EXPECT_TRUE(is_plain_directory("/"));
  EXPECT_FALSE(is_plain_directory(dir / "file"));
  EXPECT_FALSE(is_plain_directory(dir / "fifo"));
  EXPECT_FALSE(is_plain_directory(dir / "missing"));
  EXPECT_FALSE(is_plain_directory(""));
}

TEST(PathGuardMountTest, MountRootIsAnOrdinaryFolder) {
  struct stat root {}, proc {};
  if (::stat("/", &root) != 0 || ::stat("/proc", &proc) != 0 || !S_ISDIR(proc.st_mode) ||
      proc.st_dev == root.st_dev) {
    GTEST_SKIP() << "no separate /proc mount";
  }
  EXPECT_TRUE(is_plain_directory("/proc"));
  EXPECT_TRUE(ensure_safe_path("/proc").has_value());
}

TEST_F(PathGuardTest, InjectedMetadataFailures) {
  {
    ScopedFaults faults;
    faults->fail_nth(platform::Op::lstat, 1, EACCES);
    Result<void> result = ensure_safe_path(dir / "real/child");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError("IMPORT_FAILED", "import.io").with_context("OS 13"));
  }
  {
    ScopedFaults faults;
    faults->fail_from(platform::Op::lstat, 1, ENOSPC);
    Result<void> result = ensure_safe_path(dir / "real/child");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError("IMPORT_FAILED", "import.noSpace"));
  }
  {
    // A failure further up the walk is reported as well, not taken for the end of the path.
    ScopedFaults faults;
    faults->fail_from(platform::Op::lstat, 3, EIO);
    Result<void> result = ensure_safe_path(dir / "real/child");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError("IMPORT_FAILED", "import.io").with_context("OS 5"));
  }
  {
    ScopedFaults faults;
    faults->fail_from(platform::Op::lstat, 1, EACCES);
    EXPECT_FALSE(is_plain_directory(dir / "real"));
  }
}

}  // namespace
}  // namespace varnwick

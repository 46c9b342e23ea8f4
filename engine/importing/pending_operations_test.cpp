#include "engine/importing/pending_operations.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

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
  if (status == "rolled_back") journal["recoveredMs"] = 1700000000001ULL;
  write_file(data + "/import-operations/" + id + "/journal.json", journal.dump());
}

const AppError kUnsafe("IMPORT_FAILED", "import.unsafePath");

TEST(PendingOperations, NoAreaMeansNothingPending) {
  TempDir tmp;
  EXPECT_EQ(pending_operations(tmp.path())->size(), 0u);
  EXPECT_EQ(pending_operations(tmp / "missing/data")->size(), 0u);
  write_file(tmp / "file", "x");
  EXPECT_EQ(pending_operations(tmp / "file")->size(), 0u);
  EXPECT_FALSE(fs::exists(tmp / "import-operations"));
}

TEST(PendingOperations, ListsOnlyUnfinishedJournals) {
  TempDir tmp;
  add_operation(tmp.path(), "1-1-0", "complete");
  add_operation(tmp.path(), "1-1-1", "rolled_back");
  EXPECT_TRUE(pending_operations(tmp.path())->empty());

  add_operation(tmp.path(), "1-1-2", "committing");
  add_operation(tmp.path(), "1-1-3", "preparing");
  write_file(tmp / "import-operations/operation.lock", "");
  auto pending = pending_operations(tmp.path());
  ASSERT_TRUE(pending) << pending.error().diagnostic();
  ASSERT_EQ(pending->size(), 2u);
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
  const std::vector<Case> cases = {
      {"area is a file", [](const TempDir& t) { write_file(t / "import-operations", ""); }, kUnsafe},
      {"area is a link",
       [](const TempDir& t) {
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
  const Case cases[] = {
      {Op::lstat, EACCES, AppError("IMPORT_FAILED", "import.io").with_context("OS 13")},
      {Op::lstat, EIO, AppError("IMPORT_FAILED", "import.io").with_context("OS 5")},
      {Op::list_open, EIO, AppError("IMPORT_FAILED", "import.io").with_context("OS 5")},
      {Op::list_open, ENOSPC, AppError("IMPORT_FAILED", "import.noSpace")},
      {Op::list_next, EIO, AppError("IMPORT_FAILED", "import.io").with_context("OS 5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::op_name(c.op));
    ScopedFaults faults;
    faults->fail_nth(c.op, 1, c.err);
    auto pending = pending_operations(tmp.path());
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(), c.error);
  }
  EXPECT_EQ(pending_operations(tmp.path())->size(), 1u);
}

// An area past its limit is refused without being read further, and before any journal is read.
TEST(PendingOperations, AnAreaPastItsLimitIsNeverReadFurther) {
  TempDir tmp;
  const std::string area = tmp / "import-operations";
  make_dirs(area);
  for (std::size_t i = 0; i <= kOperationsMaxEntries; ++i) {
    const std::string path = area + "/" + std::to_string(i);
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ScopedFaults faults;
  auto pending = pending_operations(tmp.path());
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), AppError("IMPORT_FAILED", "import.limit"));
  EXPECT_EQ(faults->calls(Op::list_next), static_cast<int>(kOperationsMaxEntries) + 1);
  EXPECT_EQ(faults->calls(Op::open_read), 0);
}

}  // namespace
}  // namespace varnwick

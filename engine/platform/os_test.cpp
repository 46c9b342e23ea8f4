/*
 * Runs the platform layer's file, lock, directory and clock calls against real files in a
 * temporary directory, and checks the fault plan that makes those calls fail on demand. A failed
 * call hands back an error whose number is an errno value or the layer's own kNotRegular, and the
 * tests compare that number. Tests that inject faults hold a ScopedFaults, set its rules before
 * the calls they aim at, and read its counters afterwards.
 */
#include "engine/platform/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/platform/fault.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"

namespace varnwick::platform {
namespace {

using testing::ScopedFaults;
using testing::TempDir;

TEST(PlatformTest, LstatReportsKindsWithoutFollowingLinks) {
  TempDir dir;
  testing::write_file(dir / "file", "abc");
  testing::make_dirs(dir / "folder");
  testing::make_symlink(dir / "folder", dir / "link");
  testing::make_fifo(dir / "fifo");
  struct Case {
    const char* name;
    FileKind kind;
  };
  // The link points at a directory, so a lookup that followed it would report FileKind::directory
  // and fail the third case.
  for (const Case& c : {Case{"file", FileKind::regular}, Case{"folder", FileKind::directory},
                        Case{"link", FileKind::symlink}, Case{"fifo", FileKind::other}}) {
    auto info = lstat(dir / c.name);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->kind, c.kind) << c.name;
  }
  EXPECT_EQ(lstat(dir / "file")->size, 3u);
  EXPECT_EQ(lstat(dir / "missing").error().number, ENOENT);
}

// A file made one way that takes the place of a plain new file gets the mode a plain creation
// gives: the one the kernel gives a file created now.
TEST(PlatformTest, NewFileModeIsTheModeACreationGives) {
  TempDir dir;
  // Under a umask of 022, 0666 becomes 0644 and 0777 becomes 0755, while 0600 stays. Comparing
  // with a file really created here keeps the umask out of the test.
  for (std::uint32_t mode : {0666u, 0600u, 0777u, 0644u}) {
    // std::to_string prints decimal, so 0666 gives "f438". Each mode needs its own name because
    // O_EXCL fails on one that exists.
    const std::string path = dir / ("f" + std::to_string(mode));
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(new_file_mode(mode), lstat(path)->mode & 07777) << std::oct << mode;
  }
}

TEST(PlatformTest, OpenRegularReadRefusesEverythingButARegularFile) {
  TempDir dir;
  testing::write_file(dir / "file", "abc");
  testing::make_dirs(dir / "folder");
  testing::make_symlink(dir / "file", dir / "link");
  testing::make_fifo(dir / "fifo");  // opening it for reading must not hang
  EXPECT_TRUE(open_regular_read(dir / "file"));
  EXPECT_EQ(open_regular_read(dir / "fifo").error().number, kNotRegular);
  EXPECT_EQ(open_regular_read(dir / "folder").error().number, kNotRegular);
  // The target is a regular file, so following the link would succeed. ELOOP is what open reports
  // for a final symlink under O_NOFOLLOW.
  EXPECT_EQ(open_regular_read(dir / "link").error().number, ELOOP);
  EXPECT_EQ(open_regular_read(dir / "missing").error().number, ENOENT);
}

// Files keep the O_NONBLOCK of their open; a descriptor that answers EAGAIN all the same (a
// pipe stands in for such a file system here) is switched to blocking and read again.
TEST(PlatformTest, AReadWaitsForDataWhereADescriptorAnswersEagain) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  // The write end must stay open during the read: an empty pipe without a writer reports end of
  // file instead of EAGAIN.
  UniqueFd writer(ends[1]);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(::write(writer.get(), "abc", 3), 3);
  });
  char buffer[8];
  auto n = read(reader.get(), buffer);
  // Join before the ASSERT below: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  late.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buffer, *n), "abc");
  EXPECT_EQ(::fcntl(reader.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(PlatformTest, CreateNewNeverOpensAnExistingName) {
  TempDir dir;
  testing::write_file(dir / "taken", "keep");
  EXPECT_EQ(create_new(dir / "taken").error().number, EEXIST);
  EXPECT_EQ(testing::read_file(dir / "taken"), "keep");
  // Opening with O_CREAT but without O_EXCL would follow this link and create "elsewhere"; the
  // last check proves that nothing appeared there.
  testing::make_symlink(dir / "elsewhere", dir / "dangling");
  EXPECT_EQ(create_new(dir / "dangling").error().number, EEXIST);
  EXPECT_EQ(lstat(dir / "elsewhere").error().number, ENOENT);
}

TEST(PlatformTest, RenameNoReplaceKeepsAnExistingTarget) {
  TempDir dir;
  testing::write_file(dir / "a", "new");
  testing::write_file(dir / "b", "old");
  // A plain rename would silently replace "b" and lose "old".
  EXPECT_EQ(rename_no_replace(dir / "a", dir / "b").error().number, EEXIST);
  EXPECT_EQ(testing::read_file(dir / "b"), "old");
  ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c"));
  EXPECT_EQ(testing::read_file(dir / "c"), "new");
  EXPECT_EQ(lstat(dir / "a").error().number, ENOENT);
}

TEST(PlatformTest, ExclusiveLockExcludesASecondDescriptorOfTheSameProcess) {
  TempDir dir;
  auto first = open_lock_file(dir / "x.lock");
  ASSERT_TRUE(first);
  ASSERT_TRUE(lock_exclusive(first->get()));
  // The second open is what makes the conflict: the lock has to belong to the open file, not to
  // the process. Classic fcntl record locks belong to the process and would let both descriptors
  // through.
  auto second = open_lock_file(dir / "x.lock");
  ASSERT_TRUE(second);
  EXPECT_EQ(lock_exclusive(second->get()).error().number, EWOULDBLOCK);
  *first = UniqueFd();
  // Assigning an empty UniqueFd to the first holder gave up its descriptor, and the lock went with
  // it.
  EXPECT_TRUE(lock_exclusive(second->get()));
}

TEST(PlatformTest, LockFileRefusesALink) {
  TempDir dir;
  testing::write_file(dir / "target", "");
  testing::make_symlink(dir / "target", dir / "x.lock");
  EXPECT_FALSE(open_lock_file(dir / "x.lock"));
}

TEST(PlatformTest, ListDirectoryOmitsDotsAndRefusesLinks) {
  TempDir dir;
  testing::make_dirs(dir / "d/sub");
  testing::write_file(dir / "d/f", "");
  testing::make_symlink(dir / "d", dir / "l");
  auto entries = list_directory(dir / "d");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Directory entries come in no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "sub"}));
  EXPECT_FALSE(list_directory(dir / "l"));
}

TEST(PlatformTest, FaultPlanFailsTheNthCallOnly) {
  TempDir dir;
  testing::write_file(dir / "f", "x");
  ScopedFaults faults;
  faults->fail_nth(Op::lstat, 2, EIO);
  EXPECT_TRUE(lstat(dir / "f"));
  // The rule hits one call: the first and third pass. The failed call is counted too, which makes
  // three in the end.
  EXPECT_EQ(lstat(dir / "f").error().number, EIO);
  EXPECT_TRUE(lstat(dir / "f"));
  EXPECT_EQ(faults->calls(Op::lstat), 3);
}

TEST(PlatformTest, FaultPlanCanUnwindAndReplaceClocks) {
  ScopedFaults faults;
  faults->unwind_at(Op::fsync, 1).set_realtime(std::nullopt).set_monotonic(5);
  // The fault point comes ahead of the system call, so the exception leaves before descriptor 0 is
  // synced.
  EXPECT_THROW(fsync(0), testing::UnwindingFailure);
  EXPECT_EQ(now_realtime_ns(), std::nullopt);
  EXPECT_EQ(now_monotonic_ns(), 5u);
}

TEST(PlatformTest, RealpathResolvesLinksAndFreeSpaceAnswers) {
  TempDir dir;
  testing::make_dirs(dir / "real");
  testing::make_symlink(dir / "real", dir / "link");
  // Equality also needs the temporary directory's own path to be free of links, since realpath
  // resolves every component.
  EXPECT_EQ(*realpath(dir / "link"), dir / "real");
  EXPECT_TRUE(free_space(dir.path()));
  EXPECT_EQ(realpath(dir / "missing").error().number, ENOENT);
}

}  // namespace
}  // namespace varnwick::platform

namespace varnwick::platform {
namespace {

TEST(PlatformTest, APathWithANulByteNamesNothing) {
  testing::TempDir dir;
  testing::write_file(dir / "a", "x");
  // The explicit length keeps the NUL and the "b" after it. The C interface would read this path
  // as ending in "a", a file that exists, so without the check these calls would act on that file.
  const std::string cut = dir / std::string("a\0b", 3);
  EXPECT_EQ(lstat(cut).error().number, EINVAL);
  EXPECT_EQ(open_regular_read(cut).error().number, EINVAL);
  EXPECT_EQ(unlink(cut).error().number, EINVAL);
  EXPECT_EQ(rename(dir / "a", cut).error().number, EINVAL);
  EXPECT_EQ(testing::read_file(dir / "a"), "x");
}

}  // namespace
}  // namespace varnwick::platform

namespace varnwick::platform {
namespace {

using testing::Aim;
using testing::ScopedFaults;

TEST(FaultPlanTest, AnAimedRuleCountsOnlyTheCallsOfItsOpAndName) {
  testing::TempDir dir;
  ScopedFaults faults;
  // Matching creations are a.tmp (1), d.tmp (2, fails) and e.tmp (3, passes again).
  faults->fail_nth(Aim::call(Op::create_new, "*.tmp"), 2, ENOSPC);
  EXPECT_TRUE(create_new(dir / "a.tmp"));
  EXPECT_TRUE(create_new(dir / "b.json"));  // another name: not counted
  EXPECT_TRUE(make_directory(dir / "c.tmp"));  // another call: not counted
  EXPECT_EQ(create_new(dir / "d.tmp").error().number, ENOSPC);
  EXPECT_TRUE(create_new(dir / "e.tmp"));
  faults->fail_from(Aim::call(Op::rename, "target"), 1, EXDEV);  // a rename matches on either name
  EXPECT_EQ(rename(dir / "a.tmp", dir / "target").error().number, EXDEV);
  // The injected EXDEV left a.tmp in place, so it can still be renamed here.
  EXPECT_TRUE(rename(dir / "a.tmp", dir / "other"));
}

TEST(FaultPlanTest, TheKthChangeIsCountedAcrossEveryKind) {
  testing::TempDir dir;
  ScopedFaults faults;
  faults->fail_nth(Aim::change(), 3, EIO);
  ASSERT_TRUE(make_directory(dir / "d"));                  // change 1
  EXPECT_TRUE(lstat(dir / "d"));                           // reads are no change
  auto fd = create_new(dir / "d/f");                       // change 2
  ASSERT_TRUE(fd);
  EXPECT_EQ(write_all(fd->get(), "x").error().number, EIO);  // change 3
  EXPECT_TRUE(fsync(fd->get()));                           // change 4
  // The failed write counts as a change, and so does fsync, although it alters no content.
  EXPECT_EQ(faults->changes(), 4);
  EXPECT_EQ(faults->calls(Op::lstat), 1);
}

TEST(FaultPlanTest, SleepsAndRandomBytesCanBeInjected) {
  ScopedFaults faults;
  faults->skip_sleeps().set_monotonic(100).set_random({7, 9});
  sleep_ns(3'600'000'000'000ULL);  // an hour, returned at once
  EXPECT_EQ(faults->sleeps(), std::vector<std::uint64_t>{3'600'000'000'000ULL});
  // A skipped sleep still moves the injected clock forward by its full length: 100 becomes
  // 3,600,000,000,100.
  EXPECT_EQ(now_monotonic_ns(), 100u + 3'600'000'000'000ULL);
  std::vector<unsigned char> bytes(3);
  ASSERT_TRUE(random_bytes(bytes));
  // The injected bytes repeat from the start when more are asked for than were given.
  EXPECT_EQ(bytes, (std::vector<unsigned char>{7, 9, 7}));
}

TEST(FaultPlanTest, AnActionRunsBeforeItsCallAndItsOwnCallsMatchNoRule) {
  testing::TempDir dir;
  ScopedFaults faults;
  // The inner create_new fits the same rule but does not trigger it, so the action runs once and
  // cannot recurse. The call counter still sees both creations.
  faults->before(Aim::call(Op::create_new), 1, [&] { EXPECT_TRUE(create_new(dir / "planted")); });
  EXPECT_TRUE(create_new(dir / "mine"));
  EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"mine", "planted"}));
  EXPECT_EQ(faults->calls(Op::create_new), 2);
}

}  // namespace
}  // namespace varnwick::platform

/*
 * Exercises the destination checks against real folders, links and mounts in a temporary
 * directory, and the space estimate as plain arithmetic. The fixture supplies an empty "out"
 * folder and a fake installation, and its check helper passes a path and a list of roots to the
 * function under test. Refusals are compared as whole errors, so a case that fails for the wrong
 * reason does not pass. Temporary names are made predictable by feeding chosen random bytes
 * through the fault injection.
 */
#include "engine/export/export_destination.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/archive/archive_reader.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/expected_errors.h"

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeInstallation;
using testing::names_in;
using testing::TempDir;

const AppError kDestination("EXPORT_DESTINATION", "export.destination");
const AppError kInsideGame("EXPORT_INSIDE_GAME", "export.insideGame");
using testing::kInvalidArchive;

TEST(FirstSpaceNeeded, TwiceTheEstimateAndSixtyFourMebibytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(first_space_needed(0, 0), 64ull << 20);
  EXPECT_EQ(first_space_needed(1000, 2), 2 * (1000 + 10 + 2048) + (64ull << 20));
  // The percentage is an integer division, so 199 bytes add 1.
  EXPECT_EQ(first_space_needed(199, 0), 2 * (199 + 1) + (64ull << 20));
  // The estimate must stay below 2^63, and twice it plus the margin within 64 bits.
  const std::uint64_t top = (kMax - (64ull << 20)) / 2;
  EXPECT_EQ(first_space_needed(top, 0), std::nullopt);  // its 1 % pushes it past
  // The largest value divided by 1024 is 2^54 - 1. One more file makes 2^54 * 1024 = 2^64, which
  // would wrap to 0 without the test before the multiplication.
  EXPECT_EQ(first_space_needed(0, kMax / 1024 + 1), std::nullopt);
  EXPECT_EQ(first_space_needed(kMax, 0), std::nullopt);
  EXPECT_EQ(first_space_needed(0, (1ull << 53)), std::nullopt);  // 2^63 exactly
  // These files come to 2^63 - 2^27 bytes. Doubled that is 2^64 - 2^28, which leaves room for the
  // 2^26 margin.
  EXPECT_TRUE(first_space_needed(0, (1ull << 53) - (1ull << 17)).has_value());
}

class DestinationTest : public ::testing::Test {
 protected:
  DestinationTest() : game(dir / "games/_retail_") { testing::make_dirs(dir / "out"); }

  // With the default empty list no root is compared, so a refusal comes from the name or folder
  // checks.
  Result<CheckedDestination> check(const std::string& destination, std::vector<std::string> roots = {}) {
    return check_export_destination(destination, roots);
  }

  // Declared before the installation, whose constructor takes a path inside it; members are built
  // in this order.
  TempDir dir;
  FakeInstallation game;
};

TEST_F(DestinationTest, AcceptsANewArchiveNameInAPlainFolder) {
  for (std::string name : {"x.varnwick", "Settings backup.VarnWick", "..varnwick"}) {
    auto checked = check(dir / ("out/" + name), {game.root()});
    ASSERT_TRUE(checked) << name << " " << checked.error().diagnostic();
    EXPECT_EQ(checked->path, dir / ("out/" + name));
    EXPECT_EQ(checked->folder, dir / "out");
    EXPECT_EQ(checked->name, name);
    EXPECT_TRUE(checked->dir.valid());
  }
  // A folder reached through a link is named by its canonical path.
  testing::make_symlink(dir / "out", dir / "alias");
  testing::make_dirs(dir / "out/sub");
  // Here the link is above the destination's folder and is resolved. A link as the folder itself
  // is refused, as "linked/x.varnwick" shows in the next test.
  auto through = check(dir / "alias/sub/x.varnwick");
  ASSERT_TRUE(through) << through.error().diagnostic();
  EXPECT_EQ(through->path, dir / "out/sub/x.varnwick");
}

TEST_F(DestinationTest, RefusesWhatIsNoNewArchiveInAPlainFolder) {
  testing::write_file(dir / "out/taken.varnwick", "mine");
  testing::make_symlink(dir / "nowhere", dir / "out/dangling.varnwick");
  testing::make_symlink(dir / "out", dir / "linked");
  testing::write_file(dir / "file", "");
  struct Case {
    std::string destination;
    AppError error;
  };
  // The last three rows pin the order of the checks: a name that is not UTF-8 is a bad
  // destination, while "con" and "?" get as far as the path rules and bring their error.
  const Case cases[] = {
      {"out/x.varnwick", kDestination},
      {"", kDestination},
      {dir / "out/x", kDestination},
      {dir / "out/.varnwick", kDestination},
      {dir / "out/x.varnwick.bak", kDestination},
      {dir / "out/", kDestination},
      {dir / "out/taken.varnwick", kDestination},
      {dir / "out/dangling.varnwick", kDestination},
      {dir / "missing/x.varnwick", kDestination},
      {dir / "linked/x.varnwick", kDestination},
      {dir / "file/x.varnwick", kDestination},
      {dir / ("out/" + std::string(testing::kNotUtf8Name) + ".varnwick"), kDestination},
      {dir / "out/con.varnwick", kInvalidArchive},
      {dir / "out/what?.varnwick", kInvalidArchive},
  };
  for (const Case& c : cases) {
    auto checked = check(c.destination);
    ASSERT_FALSE(checked) << c.destination;
    EXPECT_EQ(checked.error(), c.error) << c.destination;
  }
  EXPECT_EQ(testing::read_file(dir / "out/taken.varnwick"), "mine");
}

TEST_F(DestinationTest, RefusesFoldersInsideAnInstallation) {
  game.folder("WTF/sub");
  testing::make_symlink(game.root(), dir / "second-spelling");
  struct Case {
    std::string destination;
    std::vector<std::string> roots;
    bool inside;
  };
  // The link stands once for the root and once for the destination, so both sides have to be made
  // canonical. "gone" comes before the real root in one row to show that an unresolvable root does
  // not end the search. "games" holds the installation but lies outside it.
  const Case cases[] = {
      {game / "x.varnwick", {game.root()}, true},
      {game / "WTF/sub/x.varnwick", {game.root()}, true},
      {game / "WTF/sub/x.varnwick", {dir / "second-spelling"}, true},
      {dir / "second-spelling/WTF/x.varnwick", {game.root()}, true},
      {game / "WTF/x.varnwick", {dir / "gone", game.root()}, true},
      {dir / "out/x.varnwick", {game.root(), dir / "gone"}, false},
      {dir / "games/x.varnwick", {game.root()}, false},
  };
  for (const Case& c : cases) {
    auto checked = check(c.destination, c.roots);
    if (c.inside) {
      ASSERT_FALSE(checked) << c.destination;
      EXPECT_EQ(checked.error(), kInsideGame) << c.destination;
    } else {
      EXPECT_TRUE(checked) << c.destination;
    }
  }
}

// A bind mount shows an installation under a path that no prefix test can tell; the folders'
// device and inode still can. Runs in a child with a mount namespace of its own, so nothing
// leaks; skipped where the system allows no such namespace.
TEST_F(DestinationTest, RefusesAnInstallationSeenThroughABindMount) {
  testing::make_dirs(dir / "alias");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making the mounts private first keeps the bind mount from spreading back to the parent's
    // namespace. Exit status 77 tells the parent to skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(game.root().c_str(), (dir / "alias").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    std::vector<std::string> roots = {game.root()};
    // The WTF folder's own identity matches no root, but its parent "alias" has the device and
    // inode of the game's root. In the second call the destination's folder is itself that match.
    auto inside = check_export_destination(dir / "alias/WTF/x.varnwick", roots);
    auto direct = check_export_destination(dir / "alias/x.varnwick", roots);
    // The child reports through its exit status, since a failed assertion there would not reach
    // the parent. Leaving with _exit also skips destructors, so the child does not remove the
    // temporary directory.
    bool refused = !inside && inside.error() == kInsideGame && !direct && direct.error() == kInsideGame;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DestinationTest, TemporaryNamesAreDrawnAgainWhileTaken) {
  auto folder = platform::pin_directory(dir / "out");
  ASSERT_TRUE(folder);
  testing::ScopedFaults faults;
  // Index 0 of the 62 characters is "A", 1 is "B": the first name is taken, the second free.
  // A name of 6 characters asks for 14 bytes (8 spare, for bytes that would be drawn again).
  std::vector<unsigned char> bytes(14, 0);
  // resize keeps the 14 zeros and appends 14 ones, so the first draw spells AAAAAA and the second
  // BBBBBB.
  bytes.resize(28, 1);
  faults->set_random(bytes);
  testing::write_file(dir / "out/.varnwick-AAAAAA.partial", "someone's");
  auto temp = archive_temp_file(*folder);
  ASSERT_TRUE(temp) << temp.error().diagnostic();
  EXPECT_EQ(temp->name, ".varnwick-BBBBBB.partial");
  struct stat st {};
  ASSERT_EQ(::fstat(temp->fd.get(), &st), 0);
  // The file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // From here the draws give AAAAAA again, which is still taken, so the call runs out of tries.
  faults->set_random({0});
  auto exhausted = archive_temp_file(*folder);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), kDestination);
  // The first call took 2 creations and the second used all 65,536, which makes 65,538.
  EXPECT_EQ(faults->calls(platform::Op::create_new_at), 2 + kPartialNameTries);
  EXPECT_EQ(testing::read_file(dir / "out/.varnwick-AAAAAA.partial"), "someone's");
}

}  // namespace
}  // namespace varnwick

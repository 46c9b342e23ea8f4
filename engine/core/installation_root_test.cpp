#include "engine/core/installation_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A Wine prefix moved to another disk and linked back: base/home/Games -> base/mnt/Games.
struct LinkedPrefix {
  explicit LinkedPrefix(const fs::path& base) {
    fs::create_directories(base / "mnt/Games/WoW/_retail_/WTF");
    fs::create_directories(base / "home");
    fs::create_symlink(base / "mnt/Games", base / "home/Games");
    fs::create_symlink(base / "mnt/Games/WoW/_retail_", base / "mnt/Games/WoW/linked_root");
    fs::create_directories(base / "mnt/Games/WoW/plain");
    std::ofstream(base / "mnt/Games/WoW/a_file") << "x";
  }
};

TEST(InstallationRootTest, LinksAboveTheRootAreFollowedOnceAndTheRootItselfMustBeAFolder) {
  TempDir dir;
  LinkedPrefix prefix(dir.path());
  const std::string real = fs::canonical(dir / "mnt/Games/WoW/_retail_").string();
  struct Case {
    std::string path;
    std::optional<AppError> error;  // none: opened, its real path `real` unless said
    std::optional<std::string> real_path;
  };
  const std::vector<Case> cases = {
      {dir / "mnt/Games/WoW/_retail_", std::nullopt, real},
      {dir / "home/Games/WoW/_retail_", std::nullopt, real},
      {dir / "home/Games/WoW/_retail_/", std::nullopt, real},
      {dir / "home/Games/WoW/linked_root", AppError("IMPORT_FAILED", "import.unsafePath"), std::nullopt},
      {dir / "home/Games/WoW/a_file", AppError("IMPORT_FAILED", "import.unsafePath"), std::nullopt},
      {dir / "home/Games/WoW/missing", AppError("IMPORT_FAILED", "import.io").with_context("OS 2"), std::nullopt},
  };
  for (const Case& c : cases) {
    auto root = open_installation_root(c.path);
    if (c.error) {
      EXPECT_EQ(root, std::unexpected(*c.error)) << c.path;
      continue;
    }
    ASSERT_TRUE(root) << c.path << ": " << root.error().diagnostic();
    EXPECT_EQ(root->path, c.path) << "the user's spelling is kept";
    EXPECT_EQ(root->real_path, *c.real_path);
    EXPECT_TRUE(check_installation_root(*root)) << c.path;
  }
}

TEST(InstallationRootTest, ARootSwappedForAnotherFolderIsNoLongerTheOneHeld) {
  TempDir dir;
  LinkedPrefix prefix(dir.path());
  auto root = open_installation_root(dir / "home/Games/WoW/_retail_");
  ASSERT_TRUE(root);
  // The link above the root now leads elsewhere, to a folder of the same name.
  fs::create_directories(dir / "other/WoW/_retail_");
  fs::remove(dir / "home/Games");
  fs::create_symlink(dir / "other", dir / "home/Games");
  EXPECT_EQ(check_installation_root(*root), std::unexpected(AppError("IMPORT_FAILED", "import.changed")));
  // The handle still holds the folder that was checked.
  EXPECT_TRUE(fs::exists(root->real_path + "/WTF"));
  fs::remove(dir / "home/Games");
  EXPECT_EQ(check_installation_root(*root), std::unexpected(AppError("IMPORT_FAILED", "import.io").with_context("OS 2")));
}

}  // namespace
}  // namespace varnwick
